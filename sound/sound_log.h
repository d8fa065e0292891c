#pragma once

#include <QLoggingCategory>

namespace sound {

// Why the program is silent, when it is. Off by default, as every failure of sound is silent;
// QT_LOGGING_RULES="piano.sound.debug=true" shows it on stderr.
Q_DECLARE_LOGGING_CATEGORY(soundLog)

} // namespace sound
