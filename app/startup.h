#pragma once

class QApplication;

namespace app {

// What the program sets on its application before the window is made: names, icon, font.
void prepareApplication(QApplication& application);

} // namespace app
