#pragma once

namespace app {

// What a screen reader finds that Qt's defaults get wrong here: the window reports itself as a
// window, and a key's "Press" action plays it as a click would. Installed once per process.
void installAccessibility();

} // namespace app
