#pragma once

#include "score.h"

#include <cstdint>

namespace lesson {

// How the learner got one of the score's notes wrong in a practice run.
enum class MistakeKind : std::uint8_t {
    Missed,   // not struck
    WrongKey, // a wrong key struck near it
    Early,    // struck, but before its time, outside the exact window
    Late,     // struck, but after its time, outside the exact window
    CutShort, // struck in time, but let go well before its written end, the pedal up
};

struct Mistake {
    PerformancePosition position;
    MistakeKind kind;
    std::int32_t offset = 0; // early and late: ms from the note's time, negative early
    bool missed = false;     // early or late beyond its window: counted as the note missed
};

} // namespace lesson
