// "Play in time": the run never waits for the learner; each stroke is held against its note's time
// on the timeline by the pass's judge (judge.h).

#include "run.h"

namespace lesson {

void Playback::Run::beginInTime(PerformancePosition pos)
{
    Stage& stage = p_.stage_;
    InTime& timed = pass_.timed;
    stage.clearMissed();
    // The moment has come: its notes are due now, whatever speed the prediction took.
    for (PerformancePosition p = pos; p <= momentLast_; ++p)
        timed.judge.reschedule(p, due_);
    if (timed.expectedThrough < momentLast_)
        expectInTime(pos, due_, (unit_ - timed.previousMomentUnit) * stage.speed());
    timed.previousMomentUnit = unit_;
    // The next moment's window opens within this moment's wait.
    const PerformancePosition next = static_cast<PerformancePosition>(momentLast_ + 1);
    if (next <= endBound_) {
        const std::int32_t gap = eventAt(momentLast_).waitUnits * stage.speed();
        expectInTime(next, due_ + static_cast<std::uint32_t>(gap), gap);
    }
}

// The learner's notes of the moment that begins at `first`, due at `due`, for the judge.
void Playback::Run::expectInTime(PerformancePosition first, std::uint32_t due, std::int32_t gapBefore)
{
    const PerformancePosition last = momentEnd(first, endBound_);
    const std::int32_t gapAfter = last < endBound_ ? eventAt(last).waitUnits * p_.stage_.speed() : 2 * kGoodMs;
    const Window window = windowBetween(gapBefore, gapAfter);
    for (PerformancePosition p = first; p <= last; ++p) {
        const ScoreEvent& event = eventAt(p);
        if (event.release == kPress && hands_.play(event))
            pass_.timed.judge.expect({p, event.key, due, window});
    }
    pass_.timed.expectedThrough = last;
}

void Playback::Run::closeWindows(std::uint32_t now)
{
    if (practice_ != Practice::InTime)
        return;
    const std::vector<DueNote> missed = pass_.timed.judge.closeWindows(now);
    for (const DueNote& note : missed)
        p_.stage_.showMissed(note.key);
    if (!missed.empty())
        showGrade();
}

void Playback::Run::inTimeStroke(KeyIndex k, std::uint32_t at)
{
    // Any window that closed before this stroke came is judged first.
    closeWindows(at - 1);
    if (const std::optional<Hit> hit = pass_.timed.judge.strike(k, at))
        p_.stage_.showHit(k, hit->exact());
    else
        p_.stage_.showWrongKey(k);
    showGrade();
}

} // namespace lesson
