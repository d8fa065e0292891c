#pragma once

#include "mistakes.h"
#include "score.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace lesson {

// Playing in time: how far from its note's time on the timeline a learner's stroke may come.
//
// Within kExactMs a stroke is exact: closer than a player hears. Within kGoodMs it is good, a hit;
// but never more than half the gap to the neighbouring moment, so that at fast speeds two moments
// never share a stroke.
inline constexpr std::int32_t kExactMs = 50;
inline constexpr std::int32_t kGoodMs = 150;

// A hit note's key let go more than this before the note's written end, the sustain pedal up, cuts
// it short; for a short note, more than its length divided by kCutShortDivisor, where that is less,
// since a quick note let go a little early still sounds whole.
inline constexpr std::int32_t kCutShortMs = 150;
inline constexpr std::int32_t kCutShortDivisor = 2;

// The stretch of the timeline around a note's time in which its key's stroke is a hit.
struct Window {
    std::int32_t early; // ms before the note's time
    std::int32_t late;  // ms after it
};

// For a moment `gapBefore` ms after the moment before it and `gapAfter` ms before the next.
constexpr Window windowBetween(std::int32_t gapBefore, std::int32_t gapAfter)
{
    return {std::min(kGoodMs, gapBefore / 2), std::min(kGoodMs, gapAfter / 2)};
}

// One of the learner's notes on the timeline.
struct DueNote {
    PerformancePosition position;
    KeyIndex key;
    std::uint32_t due; // the counter's value at the note's time
    Window window;
    std::int32_t length = 0; // ms from its time to its written end; 0 where it has none
};

// A stroke in its note's window; the offset is negative when early.
struct Hit {
    PerformancePosition position;
    KeyIndex key;
    std::int32_t offset;
    // False for a stroke outside every window of its key that its nearest note of the key takes
    // as its one fault: that note missed, early or late.
    bool inWindow = true;

    bool exact() const { return offset >= -kExactMs && offset <= kExactMs; }
};

// What the judging of a run has come to.
struct Tally {
    int hits = 0;
    int exact = 0;
    int missed = 0;
    int wrong = 0;
    int cutShort = 0; // hits let go well before their written ends
    std::vector<std::int32_t> offsets; // of the hits, in the order struck
    std::vector<Mistake> mistakes;     // for the score: missed notes, wrong keys near a note, hits outside exact or cut short

    // The learner's notes judged so far: struck or missed.
    int notes() const { return hits + missed; }
    bool clean() const { return missed == 0 && wrong == 0; }
    // The mean signed offset of the hits, rounded; 0 without hits.
    std::int32_t meanOffset() const;
    // 95 % of the hits came at most this far from their time; 0 without hits.
    std::int32_t offset95() const;
};

// The judge of a run in time: every stroke of the learner is held against the notes whose windows
// are open. A stroke in the window of an unstruck note of its key is a hit (the nearest such note,
// in a chord each note by itself); any other stroke is a wrong key. A note whose window closes
// unstruck is missed. Only strokes count: a key held from before its window never strikes it.
class Judge {
public:
    // A note of the learner's is coming; its window may open before its time.
    void expect(const DueNote& note);
    // The note at `pos`, unless already judged, is due at `due` with `window` after all: the speed
    // bar moved, and the timeline runs at its new pace.
    void retime(PerformancePosition pos, std::uint32_t due, Window window, std::int32_t length = 0);
    // A stroke of key k at counter value `at`: the hit it makes, or none for a wrong key. Outside
    // every window of its key, a stroke is its nearest note's one fault if that note has not been
    // struck: missed, early or late, marked so on it, not a wrong key too (a Hit not in window). A
    // wrong key's cross goes on the nearest moment of the hand the key belongs to: that of the
    // learner's note nearest in pitch.
    std::optional<Hit> strike(KeyIndex k, std::uint32_t at);
    // Key k let go at counter value `at`, the sustain pedal down or not: true when that cut short
    // the note its last hit struck. Holding on past the end is no fault.
    bool release(KeyIndex k, std::uint32_t at, bool pedalDown);
    // The notes whose windows closed by `now` unstruck: missed.
    std::vector<DueNote> closeWindows(std::uint32_t now);
    // When the next open window closes, if one is open.
    std::optional<std::uint32_t> nextClose() const;

    const Tally& tally() const { return tally_; }

private:
    struct Expected {
        DueNote note;
        bool struck = false;  // judged: hit, or its window closed
        bool hit = false;     // struck in its window
        bool claimed = false; // a stroke outside its window took it as its fault
        bool released = false; // its hit's key has been let go
    };

    // The stroke's nearest note of its key, if that note takes it as its fault.
    std::optional<Hit> strokeOutsideItsWindow(KeyIndex k, std::uint32_t at);

    static std::uint32_t closesAt(const DueNote& note) { return note.due + static_cast<std::uint32_t>(note.window.late); }

    std::vector<Expected> expected_; // in the order expected; the run's whole pass
    Tally tally_;
};

// Judges a whole scripted performance at once: the notes, and the strokes in the order played.
// The same rules as the run's live judging, for tests and for anyone replaying a run.
struct LearnerStroke {
    KeyIndex key;
    std::uint32_t at;
};
Tally judgePerformance(const std::vector<DueNote>& notes, const std::vector<LearnerStroke>& strokes);

} // namespace lesson
