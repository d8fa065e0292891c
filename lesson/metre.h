#pragma once

#include "score.h"

#include <array>
#include <stdexcept>

namespace lesson {

// The piece's time is counted in wait units, the steps of the score table that the speed bar
// paces, from the first note of the piece at unit 0. A count-in before that note counts
// negative units, so that its clicks fall on the piece's own beats.

struct TimeSignature {
    int beatsPerBar;
    int beatNote; // the note value of a beat: 8 for an eighth
};

inline constexpr TimeSignature kTimeSignature{3, 8};
inline constexpr int kUnitNote = 16; // a wait unit is a sixteenth
inline constexpr int kUnitsPerBeat = kUnitNote / kTimeSignature.beatNote;
inline constexpr int kBeatsPerBar = kTimeSignature.beatsPerBar;
inline constexpr int kUnitsPerBar = kUnitsPerBeat * kBeatsPerBar;

// The piece opens with an upbeat of two sixteenths, on the last beat of its bar.
inline constexpr int kFirstFullBarUnit = 2;

namespace detail {

// Floor division and its remainder: a count-in's units lie below zero.
constexpr int floorDiv(int a, int b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }
constexpr int floorMod(int a, int b) { return a - floorDiv(a, b) * b; }

constexpr std::array<int, kPositionCount + 1> unitsBefore()
{
    std::array<int, kPositionCount + 1> units{};
    for (PerformancePosition p = 0; p < kPositionCount; ++p)
        units[static_cast<std::size_t>(p) + 1] = units[static_cast<std::size_t>(p)] + eventAt(p).waitUnits;
    return units;
}

inline constexpr std::array<int, kPositionCount + 1> kUnitsBefore = unitsBefore();

} // namespace detail

// The unit at which a position is played: the wait units of every position before it, the repeat
// plan unrolled. kPositionCount stands for the end of the piece. Throws std::out_of_range for any
// other position outside 0..587.
constexpr int unitOf(PerformancePosition pos)
{
    if (pos < 0 || pos > kPositionCount)
        throw std::out_of_range("performance position outside 0..588");
    return detail::kUnitsBefore[static_cast<std::size_t>(pos)];
}

// Bars are numbered as a score counts them: the first full bar is bar 1, the upbeat's bar is bar
// 0 (a count-in's last units share it), a count-in's earlier units fall in bars below 0.
constexpr int barOf(int unit) { return detail::floorDiv(unit - kFirstFullBarUnit, kUnitsPerBar) + 1; }

// 0 for the downbeat, up to kBeatsPerBar - 1. The upbeat's first note stands on the last beat.
constexpr int beatInBar(int unit)
{
    return detail::floorMod(unit - kFirstFullBarUnit, kUnitsPerBar) / kUnitsPerBeat;
}

constexpr bool isBeat(int unit) { return detail::floorMod(unit - kFirstFullBarUnit, kUnitsPerBeat) == 0; }

constexpr bool beginsBar(int unit) { return detail::floorMod(unit - kFirstFullBarUnit, kUnitsPerBar) == 0; }

// The speed bar's value, milliseconds a wait unit, as a player reads a tempo: beats a minute,
// rounded down, rising as the music gets faster. Its value is at least 1.
constexpr int beatsPerMinute(int speed) { return 60000 / (kUnitsPerBeat * speed); }

} // namespace lesson
