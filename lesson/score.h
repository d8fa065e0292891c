/*
 * Holds the piece as a fixed table of key events and a plan that unrolls its repeats into 588
 * performance positions. eventAt turns a position into its event through eventForPosition, which
 * finds the plan segment covering the position and subtracts that segment's offset. A run walks
 * positions, not table indices, so events 0..97 are met four times in one pass through the piece.
 * Each event's waitUnits, times the speed bar's value, gives the wait before the next event, and
 * events with a zero wait share a moment with the ones after them. The tables and lookups are
 * constexpr and read-only.
 */
#pragma once

#include "sound/keys.h"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace lesson {

using sound::isKey;
using sound::KeyIndex;
using sound::kKeyCount;

// Step number through the piece with its repeats unrolled, 0 to 587.
using PerformancePosition = std::int16_t;

// Whether an event starts the key's note or ends it.
enum Stroke : std::int16_t { kPress = 0, kRelease = 1 };

// The hand that plays a press; releases carry one too, never read.
enum Hand : std::int16_t { kRightHand = 0, kLeftHand = 1 };

// One row of the table, filled positionally from the initializer rows in the order key, release,
// hand, finger, waitUnits; a release names the key whose press it ends, and Run::perform unmarks
// that key on the stage.
struct ScoreEvent {
    KeyIndex key;
    // Compared against kPress or kRelease by the run code, as in event.release == kPress.
    Stroke release;
    // Sets the colour a press is lit in: Run::perform marks right-hand presses red and left-hand
    // ones green, and Hands::play uses it to decide whether the learner plays the note.
    Hand hand;
    std::int16_t finger;    // 1 thumb .. 5 little finger; read only for presses
    // Zero puts the next event at the same time: momentEnd extends a moment over such events, so
    // rows 189..191 join row 192 (wait 3) in one four-note moment. Run::wait multiplies this value
    // by the speed bar's value and waits that long on the clock from the event's due time.
    std::int16_t waitUnits; // time to the next event, in units of the speed bar
};

// Must equal the number of rows in the table: fewer rows leave zero-filled events (key 0, kPress,
// wait 0) at the array's end, and more rows fail to compile.
inline constexpr std::int16_t kEventCount = 197;
// The sum of the seven segments' lengths: 106 + 105 + 83 + 105 + 83 + 98 + 8 = 588.
inline constexpr PerformancePosition kPositionCount = 588;
// The bound that eventForPosition checks, and the value that the final segment's last must equal.
inline constexpr PerformancePosition kLastPosition = kPositionCount - 1;

// The piece as the program plays it: key, release, hand, finger, waitUnits.
inline constexpr std::array<ScoreEvent, kEventCount> scoreEvents{{
    {55, kPress,   kRightHand, 5, 1}, // 0
    {55, kRelease, kRightHand, 5, 0}, // 1
    {54, kPress,   kRightHand, 4, 1}, // 2
    {54, kRelease, kRightHand, 4, 0}, // 3
    {55, kPress,   kRightHand, 5, 1}, // 4
    {55, kRelease, kRightHand, 5, 0}, // 5
    {54, kPress,   kRightHand, 4, 1}, // 6
    {54, kRelease, kRightHand, 4, 0}, // 7
    {55, kPress,   kRightHand, 5, 1}, // 8
    {55, kRelease, kRightHand, 5, 0}, // 9
    {50, kPress,   kRightHand, 2, 1}, // 10
    {50, kRelease, kRightHand, 2, 0}, // 11
    {53, kPress,   kRightHand, 4, 1}, // 12
    {53, kRelease, kRightHand, 4, 0}, // 13
    {51, kPress,   kRightHand, 3, 1}, // 14
    {51, kRelease, kRightHand, 3, 0}, // 15
    {48, kPress,   kRightHand, 1, 0}, // 16
    {24, kPress,   kLeftHand,  5, 1}, // 17
    {24, kRelease, kLeftHand,  1, 0}, // 18
    {31, kPress,   kLeftHand,  2, 1}, // 19
    {31, kRelease, kLeftHand,  2, 0}, // 20
    {48, kRelease, kRightHand, 1, 0}, // 21
    {36, kPress,   kLeftHand,  1, 1}, // 22
    {36, kRelease, kLeftHand,  1, 0}, // 23
    {39, kPress,   kRightHand, 1, 1}, // 24
    {39, kRelease, kRightHand, 1, 0}, // 25
    {43, kPress,   kRightHand, 2, 1}, // 26
    {43, kRelease, kRightHand, 2, 0}, // 27
    {48, kPress,   kRightHand, 4, 1}, // 28
    {48, kRelease, kRightHand, 4, 0}, // 29
    {50, kPress,   kRightHand, 5, 0}, // 30
    {19, kPress,   kLeftHand,  5, 1}, // 31
    {19, kRelease, kLeftHand,  5, 0}, // 32
    {31, kPress,   kLeftHand,  1, 1}, // 33
    {31, kRelease, kLeftHand,  1, 0}, // 34
    {50, kRelease, kRightHand, 5, 0}, // 35
    {35, kPress,   kLeftHand,  2, 1}, // 36
    {35, kRelease, kLeftHand,  2, 0}, // 37
    {43, kPress,   kRightHand, 1, 1}, // 38
    {43, kRelease, kRightHand, 1, 0}, // 39
    {47, kPress,   kRightHand, 2, 1}, // 40
    {47, kRelease, kRightHand, 2, 0}, // 41
    {50, kPress,   kRightHand, 4, 1}, // 42
    {50, kRelease, kRightHand, 4, 0}, // 43
    {51, kPress,   kRightHand, 5, 0}, // 44
    {24, kPress,   kLeftHand,  5, 1}, // 45
    {24, kRelease, kLeftHand,  5, 0}, // 46
    {31, kPress,   kLeftHand,  2, 1}, // 47
    {31, kRelease, kLeftHand,  2, 0}, // 48
    {51, kRelease, kRightHand, 5, 0}, // 49
    {36, kPress,   kLeftHand,  1, 1}, // 50
    {36, kRelease, kLeftHand,  1, 0}, // 51
    {43, kPress,   kRightHand, 1, 1}, // 52
    {43, kRelease, kRightHand, 1, 0}, // 53
    {55, kPress,   kRightHand, 5, 1}, // 54
    {55, kRelease, kRightHand, 5, 0}, // 55
    {54, kPress,   kRightHand, 4, 1}, // 56
    {54, kRelease, kRightHand, 4, 0}, // 57
    {55, kPress,   kRightHand, 5, 1}, // 58
    {55, kRelease, kRightHand, 5, 0}, // 59
    {54, kPress,   kRightHand, 4, 1}, // 60
    {54, kRelease, kRightHand, 4, 0}, // 61
    {55, kPress,   kRightHand, 5, 1}, // 62
    {55, kRelease, kRightHand, 5, 0}, // 63
    {50, kPress,   kRightHand, 2, 1}, // 64
    {50, kRelease, kRightHand, 2, 0}, // 65
    {53, kPress,   kRightHand, 4, 1}, // 66
    {53, kRelease, kRightHand, 4, 0}, // 67
    {51, kPress,   kRightHand, 3, 1}, // 68
    {51, kRelease, kRightHand, 3, 0}, // 69
    {48, kPress,   kRightHand, 1, 0}, // 70
    {24, kPress,   kLeftHand,  5, 1}, // 71
    {24, kRelease, kLeftHand,  1, 0}, // 72
    {31, kPress,   kLeftHand,  2, 1}, // 73
    {31, kRelease, kLeftHand,  2, 0}, // 74
    {48, kRelease, kRightHand, 1, 0}, // 75
    {36, kPress,   kLeftHand,  1, 1}, // 76
    {36, kRelease, kLeftHand,  1, 0}, // 77
    {39, kPress,   kRightHand, 1, 1}, // 78
    {39, kRelease, kRightHand, 1, 0}, // 79
    {43, kPress,   kRightHand, 2, 1}, // 80
    {43, kRelease, kRightHand, 2, 0}, // 81
    {48, kPress,   kRightHand, 4, 1}, // 82
    {48, kRelease, kRightHand, 4, 0}, // 83
    {50, kPress,   kRightHand, 5, 0}, // 84
    {19, kPress,   kLeftHand,  5, 1}, // 85
    {19, kRelease, kLeftHand,  5, 0}, // 86
    {31, kPress,   kLeftHand,  1, 1}, // 87
    {31, kRelease, kLeftHand,  1, 0}, // 88
    {50, kRelease, kRightHand, 5, 0}, // 89
    {35, kPress,   kLeftHand,  2, 1}, // 90
    {35, kRelease, kLeftHand,  2, 0}, // 91
    {43, kPress,   kRightHand, 1, 1}, // 92
    {43, kRelease, kRightHand, 1, 0}, // 93
    {51, kPress,   kRightHand, 5, 1}, // 94
    {51, kRelease, kRightHand, 5, 0}, // 95
    {50, kPress,   kRightHand, 4, 1}, // 96
    {50, kRelease, kRightHand, 4, 0}, // 97
    {48, kPress,   kRightHand, 3, 0}, // 98
    {24, kPress,   kLeftHand,  5, 1}, // 99
    {24, kRelease, kLeftHand,  5, 0}, // 100
    {31, kPress,   kLeftHand,  2, 1}, // 101
    {31, kRelease, kLeftHand,  2, 0}, // 102
    {48, kRelease, kRightHand, 3, 0}, // 103
    {36, kPress,   kLeftHand,  1, 1}, // 104
    {36, kRelease, kLeftHand,  1, 1}, // 105
    {36, kRelease, kLeftHand,  1, 0}, // 106
    {50, kPress,   kRightHand, 2, 1}, // 107
    {50, kRelease, kRightHand, 2, 0}, // 108
    {51, kPress,   kRightHand, 3, 1}, // 109
    {51, kRelease, kRightHand, 3, 0}, // 110
    {53, kPress,   kRightHand, 4, 1}, // 111
    {53, kRelease, kRightHand, 4, 0}, // 112
    {55, kPress,   kRightHand, 5, 0}, // 113
    {27, kPress,   kLeftHand,  5, 1}, // 114
    {27, kRelease, kLeftHand,  5, 0}, // 115
    {34, kPress,   kLeftHand,  2, 1}, // 116
    {34, kRelease, kLeftHand,  2, 0}, // 117
    {55, kRelease, kRightHand, 5, 0}, // 118
    {39, kPress,   kLeftHand,  1, 1}, // 119
    {39, kRelease, kLeftHand,  1, 0}, // 120
    {46, kPress,   kRightHand, 1, 1}, // 121
    {46, kRelease, kRightHand, 1, 0}, // 122
    {56, kPress,   kRightHand, 5, 1}, // 123
    {56, kRelease, kRightHand, 5, 0}, // 124
    {55, kPress,   kRightHand, 4, 1}, // 125
    {55, kRelease, kRightHand, 4, 0}, // 126
    {53, kPress,   kRightHand, 3, 0}, // 127
    {22, kPress,   kLeftHand,  5, 1}, // 128
    {22, kRelease, kLeftHand,  5, 0}, // 129
    {34, kPress,   kLeftHand,  1, 1}, // 130
    {34, kRelease, kLeftHand,  1, 0}, // 131
    {53, kRelease, kRightHand, 3, 0}, // 132
    {38, kPress,   kLeftHand,  2, 1}, // 133
    {38, kRelease, kLeftHand,  2, 0}, // 134
    {44, kPress,   kRightHand, 1, 1}, // 135
    {44, kRelease, kRightHand, 1, 0}, // 136
    {55, kPress,   kRightHand, 5, 1}, // 137
    {55, kRelease, kRightHand, 5, 0}, // 138
    {53, kPress,   kRightHand, 4, 1}, // 139
    {53, kRelease, kRightHand, 4, 0}, // 140
    {51, kPress,   kRightHand, 3, 0}, // 141
    {24, kPress,   kLeftHand,  5, 1}, // 142
    {24, kRelease, kLeftHand,  5, 0}, // 143
    {31, kPress,   kLeftHand,  2, 1}, // 144
    {31, kRelease, kLeftHand,  2, 0}, // 145
    {51, kRelease, kRightHand, 3, 0}, // 146
    {36, kPress,   kLeftHand,  1, 1}, // 147
    {36, kRelease, kLeftHand,  1, 0}, // 148
    {43, kPress,   kRightHand, 1, 1}, // 149
    {43, kRelease, kRightHand, 1, 0}, // 150
    {53, kPress,   kRightHand, 5, 1}, // 151
    {53, kRelease, kRightHand, 5, 0}, // 152
    {51, kPress,   kRightHand, 4, 1}, // 153
    {51, kRelease, kRightHand, 4, 0}, // 154
    {50, kPress,   kRightHand, 3, 0}, // 155
    {19, kPress,   kLeftHand,  5, 1}, // 156
    {19, kRelease, kLeftHand,  5, 0}, // 157
    {31, kPress,   kLeftHand,  5, 1}, // 158
    {31, kRelease, kLeftHand,  5, 0}, // 159
    {50, kRelease, kRightHand, 3, 0}, // 160
    {43, kPress,   kLeftHand,  1, 1}, // 161
    {43, kRelease, kLeftHand,  1, 0}, // 162
    {43, kPress,   kRightHand, 1, 1}, // 163
    {43, kRelease, kRightHand, 1, 0}, // 164
    {55, kPress,   kRightHand, 5, 1}, // 165
    {55, kRelease, kRightHand, 5, 0}, // 166
    {43, kPress,   kLeftHand,  5, 1}, // 167
    {43, kRelease, kLeftHand,  5, 0}, // 168
    {55, kPress,   kLeftHand,  1, 1}, // 169
    {55, kRelease, kLeftHand,  1, 0}, // 170
    {55, kPress,   kRightHand, 1, 1}, // 171
    {55, kRelease, kRightHand, 1, 0}, // 172
    {67, kPress,   kRightHand, 5, 1}, // 173
    {67, kRelease, kRightHand, 5, 0}, // 174
    {54, kPress,   kLeftHand,  3, 1}, // 175
    {54, kRelease, kLeftHand,  3, 0}, // 176
    {55, kPress,   kLeftHand,  2, 1}, // 177
    {55, kRelease, kLeftHand,  2, 0}, // 178
    {54, kPress,   kRightHand, 2, 1}, // 179
    {54, kRelease, kRightHand, 2, 0}, // 180
    {55, kPress,   kRightHand, 3, 1}, // 181
    {55, kRelease, kRightHand, 3, 0}, // 182
    {54, kPress,   kLeftHand,  3, 1}, // 183
    {54, kRelease, kLeftHand,  3, 0}, // 184
    {55, kPress,   kLeftHand,  2, 1}, // 185
    {55, kRelease, kLeftHand,  2, 0}, // 186
    {54, kPress,   kRightHand, 4, 1}, // 187
    {54, kRelease, kRightHand, 4, 0}, // 188
    {48, kPress,   kRightHand, 5, 0}, // 189
    {24, kPress,   kLeftHand,  1, 0}, // 190
    {12, kPress,   kLeftHand,  5, 0}, // 191
    {39, kPress,   kRightHand, 1, 3}, // 192
    {48, kRelease, kRightHand, 5, 0}, // 193
    {24, kRelease, kLeftHand,  1, 0}, // 194
    {12, kRelease, kLeftHand,  5, 0}, // 195
    {39, kRelease, kRightHand, 1, 0}, // 196
}};

// One stretch of the repeat plan: positions up to `last` (from the end of the stretch before)
// play the events at position - `offset`.
struct PlanSegment {
    // Inclusive; each segment starts one after the previous segment's last, and the first starts
    // at 0.
    PerformancePosition last;
    // Subtracted from the position. In {293, 105}, position 211 plays event 106 and position 293
    // plays event 188, so event 105 (a release with a wait of 1) sounds only after the first
    // opening block.
    std::int16_t offset;
};

// The opening block (events 0..104) four times, the first followed by event 105 and the last cut
// short after event 97; the middle block (106..188) after the second and third passes; the
// closing chord (189..196) last.
inline constexpr std::array<PlanSegment, 7> repeatPlan{{
    {105, 0},   // opening block and event 105
    {210, 106}, // opening block again
    {293, 105}, // middle block
    {398, 294}, // opening block a third time
    {481, 293}, // middle block again
    {579, 482}, // opening block, cut short after event 97
    {587, 391}, // closing chord
}};

// Together with the range check in eventForPosition, this makes the last segment reach
// kLastPosition, so the scan returns for any position that passed the check.
static_assert(repeatPlan.back().last == kLastPosition);

// Throws std::out_of_range outside 0..587.
constexpr std::int16_t eventForPosition(PerformancePosition pos)
{
    // Inside a constant expression a throw is a compile error, so a constexpr call with a bad
    // position fails to build; at run time it throws instead.
    if (pos < 0 || pos > kLastPosition)
        throw std::out_of_range("performance position outside 0..587");
    // Segments are scanned in order of rising last, and the first one that covers pos wins.
    // Position 300 skips 105, 210 and 293, lands in {398, 294} and gives event 6; position 587
    // gives 587 - 391 = 196.
    for (const PlanSegment& segment : repeatPlan)
        if (pos <= segment.last)
            return static_cast<std::int16_t>(pos - segment.offset);
    // Reached only if the plan stopped short of kLastPosition, which the static_assert rules out.
    throw std::out_of_range("the repeat plan ends before the last position");
}

// Under the plan every position maps to an event index from 0 to 196, so the unchecked array index
// stays inside scoreEvents. The returned reference points into the constexpr table.
constexpr const ScoreEvent& eventAt(PerformancePosition pos)
{
    return scoreEvents[static_cast<std::size_t>(eventForPosition(pos))];
}

} // namespace lesson
