#pragma once

#include "grade.h"
#include "phrases.h"
#include "score.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace lesson {

// What the session has seen of one phrase, or of the whole piece. Kept for the window's life and
// written nowhere: a new start knows nothing of it.
struct PhraseRecord {
    std::array<int, 2> passes{}; // played to their end, by Grade::Practice
    int cleanPasses = 0;
    // The speed bar's value of the fastest clean pass in time: smaller is faster.
    std::optional<std::int16_t> bestCleanSpeed;
    std::optional<Grade> lastPass;
    int failedInARow = 0;

    int passesPlayed() const { return passes[0] + passes[1]; }
};

// Phrases 1 to 11 at 0 to 10, then the whole piece.
inline constexpr int kWholePieceRecord = static_cast<int>(phraseTable.size());
using SessionRecord = std::array<PhraseRecord, phraseTable.size() + 1>;

// The record a range played belongs to: its phrase's, or the whole piece's; none for any other.
std::optional<int> recordFor(PerformancePosition first, PerformancePosition last);

// A pass without a wrong key and, in time, without a missed note.
bool cleanPass(const Grade& grade);

// A pass played to its end, at `speed` (the bar's value as it ended).
void recordPass(SessionRecord& record, int which, const Grade& grade, std::int16_t speed);

// What to practise next, after a pass of the record `which`: the same again after a failed pass,
// slower after two failed in a row, faster after a clean one, and once a phrase has come clean
// twice, the weakest phrase not yet clean: the one with the most failed passes, else the first not
// yet tried.
struct Advice {
    enum class Step : std::uint8_t { SameAgain, Slower, Faster, OtherPhrase };
    Step step = Step::SameAgain;
    int phrase = 0; // 1 to 11, for OtherPhrase
    bool operator==(const Advice&) const = default;
};
Advice adviceAfter(const SessionRecord& record, int which);
// In a few words, for the label's last line: "下一步：再练一遍".
std::string adviceText(const Advice& advice);

// A phrase's badge on the score: untried, tried, or clean with its best clean speed in time as
// beats a minute (none where no clean pass was in time).
struct Badge {
    enum class State : std::uint8_t { Untried, Tried, Clean };
    State state = State::Untried;
    std::optional<int> bestTempo;
};
Badge badgeOf(const PhraseRecord& record);
// As a screen reader reads it: "第3句 已过关 150拍/分"; phrase 12 is the whole piece, "全曲 …".
std::string badgeText(int phrase, const Badge& badge);

} // namespace lesson
