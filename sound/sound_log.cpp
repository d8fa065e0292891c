#include "sound_log.h"

namespace sound {

// Everything goes out at debug level, which this threshold keeps off.
Q_LOGGING_CATEGORY(soundLog, "piano.sound", QtInfoMsg)

} // namespace sound
