/*
 * Keeps a session record for each phrase and for the whole piece, and turns it into advice and
 * badges. recordFor maps a played range to a record index, and recordPass updates that record's
 * counts. adviceAfter then reads the failure streak and the clean count, falling back on the
 * weakest other phrase. badgeOf and the text functions turn a record into the strings the window
 * shows.
 */
#include "coach.h"

#include "metre.h"

namespace lesson {

std::optional<int> recordFor(PerformancePosition first, PerformancePosition last)
{
    // The whole piece is matched first. A range matches only when both ends match exactly; a
    // partial phrase gets no record.
    if (first == 0 && last == kLastPosition)
        return kWholePieceRecord;
    for (std::size_t i = 0; i < phraseTable.size(); ++i)
        if (phraseTable[i].start == first && phraseTable[i].end == last)
            return static_cast<int>(i);
    return std::nullopt;
}

bool cleanPass(const Grade& grade)
{
    // Missed notes count against a pass only in time; waiting, only wrong keys do.
    return grade.wrongKeys == 0 && (grade.practice != Grade::Practice::InTime || grade.missed == 0);
}

void recordPass(SessionRecord& record, int which, const Grade& grade, std::int16_t speed)
{
    // at() throws for an index outside 0 to kWholePieceRecord.
    PhraseRecord& r = record.at(static_cast<std::size_t>(which));
    // Indexed by Practice's value: 0 for WaitForMe, 1 for InTime.
    ++r.passes[static_cast<std::size_t>(grade.practice)];
    r.lastPass = grade;
    if (!cleanPass(grade)) {
        ++r.failedInARow;
        return;
    }
    r.failedInARow = 0;
    ++r.cleanPasses;
    // Only a clean pass in time sets the best. For example, clean passes at 120 and then 100 keep
    // 100, because smaller is faster.
    if (grade.practice == Grade::Practice::InTime && (!r.bestCleanSpeed || speed < *r.bestCleanSpeed))
        r.bestCleanSpeed = speed;
}

namespace {

// The phrase, other than `except`, not yet clean with the most failed passes; else the first not
// yet tried; none when every other phrase has come clean.
std::optional<int> weakestNotClean(const SessionRecord& record, int except)
{
    std::optional<int> weakest;
    int mostFailed = 0;
    std::optional<int> firstUntried;
    // The whole piece's record is never a candidate.
    for (int i = 0; i < kWholePieceRecord; ++i) {
        const PhraseRecord& r = record[static_cast<std::size_t>(i)];
        if (i == except || r.cleanPasses > 0)
            continue;
        // A phrase with no clean pass has failed every pass it played.
        const int failed = r.passesPlayed();
        // Because the comparison is strict, a tie keeps the earlier phrase, and an untried phrase
        // can never become the weakest.
        if (failed > mostFailed) {
            mostFailed = failed;
            weakest = i;
        }
        if (failed == 0 && !firstUntried)
            firstUntried = i;
    }
    return weakest ? weakest : firstUntried;
}

} // namespace

Advice adviceAfter(const SessionRecord& record, int which)
{
    const PhraseRecord& r = record.at(static_cast<std::size_t>(which));
    // The streak is checked before the clean count, so a phrase already clean twice still gets
    // SameAgain or Slower after a failure.
    if (r.failedInARow >= 2)
        return {Advice::Step::Slower};
    if (r.failedInARow == 1)
        return {Advice::Step::SameAgain};
    // Twice clean: time for the passage that needs it most.
    if (r.cleanPasses >= 2)
        if (const std::optional<int> other = weakestNotClean(record, which))
            return {Advice::Step::OtherPhrase, *other + 1};
    // Also reached when the phrase has fewer than two clean passes, or when every other phrase is
    // clean.
    return {Advice::Step::Faster};
}

std::string adviceText(const Advice& advice)
{
    switch (advice.step) {
    case Advice::Step::SameAgain:
        return "下一步：再练一遍";
    case Advice::Step::Slower:
        return "下一步：放慢一档";
    case Advice::Step::Faster:
        return "下一步：加快一档";
    case Advice::Step::OtherPhrase:
        // advice.phrase is already 1-based, so it is printed as it stands.
        return "下一步：练第" + std::to_string(advice.phrase) + "句";
    }
    // Reached only for a step outside the enum.
    return {};
}

Badge badgeOf(const PhraseRecord& record)
{
    Badge badge;
    if (record.cleanPasses > 0)
        badge.state = Badge::State::Clean;
    else if (record.passesPlayed() > 0)
        badge.state = Badge::State::Tried;
    if (record.bestCleanSpeed)
        badge.bestTempo = beatsPerMinute(*record.bestCleanSpeed);
    return badge;
}

std::string badgeText(int phrase, const Badge& badge)
{
    // Only 12, which is one past kWholePieceRecord, names the whole piece; phrases are numbered
    // from 1.
    std::string text = phrase > kWholePieceRecord ? std::string("全曲 ") : "第" + std::to_string(phrase) + "句 ";
    switch (badge.state) {
    case Badge::State::Untried:
        return text + "未练";
    case Badge::State::Tried:
        return text + "练过";
    case Badge::State::Clean:
        text += "已过关";
        break;
    }
    // Only a Clean badge gets this far; the other states have already returned.
    if (badge.bestTempo)
        text += " " + std::to_string(*badge.bestTempo) + "拍/分";
    return text;
}

} // namespace lesson
