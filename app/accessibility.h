#pragma once

namespace app {

// What a screen reader finds that Qt's defaults get wrong here: the window reports itself as a
// window, a key's "Press" action plays it as a click would, and the announcer is a notification.
// Installed once per process.
void installAccessibility();

} // namespace app
