// "Play in time": the run never waits for the learner; each stroke is held against its note's time
// on the timeline by the pass's judge (judge.h), by the counter value it was struck at, however late
// the window's thread gets round to it.

#include "run.h"

#include <algorithm>

namespace lesson {

namespace {

// A stroke reaches the window's queue this long after it was struck, at most: the input's own
// thread (the MIDI reader, the window system) passing it on. A note's window is closed as missed
// only once its end lies this far behind, and the strokes already queued have been handled.
constexpr std::int32_t kStrokeGraceMs = 30;

// Units from the press at `pos` to its key's release in the score; 0 where the score never lets go.
int writtenUnits(PerformancePosition pos)
{
    const KeyIndex key = eventAt(pos).key;
    int units = 0;
    for (PerformancePosition p = pos; p < kLastPosition; ++p) {
        units += eventAt(p).waitUnits;
        const ScoreEvent& next = eventAt(static_cast<PerformancePosition>(p + 1));
        if (next.key == key && next.release != kPress)
            return units;
    }
    return 0;
}

} // namespace

std::optional<std::uint32_t> Playback::Run::nextWindowClose() const
{
    if (const std::optional<std::uint32_t> close = pass_.timed.judge.nextClose())
        return *close + static_cast<std::uint32_t>(kStrokeGraceMs);
    return std::nullopt;
}

void Playback::Run::beginInTime(PerformancePosition pos)
{
    InTime& timed = pass_.timed;
    p_.stage_.clearMissed();
    if (timed.expectedThrough < momentLast_)
        expectInTime(pos, unit_, unit_ - timed.previousMomentUnit);
    timed.previousMomentUnit = unit_;
    // The moment has come: its notes are due now, whatever speed the prediction took. Moments
    // before it are past moving: their windows closed before this one's opened.
    std::erase_if(timed.moments, [&](const ExpectedMoment& m) { return m.unit < unit_ && m.came; });
    for (ExpectedMoment& m : timed.moments)
        if (m.first == pos)
            m.came = due_;
    // The next moment's window opens within this moment's wait.
    const PerformancePosition next = static_cast<PerformancePosition>(momentLast_ + 1);
    if (next <= endBound_) {
        const int gap = eventAt(momentLast_).waitUnits;
        expectInTime(next, unit_ + gap, gap);
    }
    retime();
}

// The learner's notes of the moment that begins at `first`, at `unit` on the timeline, for the judge.
void Playback::Run::expectInTime(PerformancePosition first, int unit, int unitsBefore)
{
    const PerformancePosition last = momentEnd(first, endBound_);
    ExpectedMoment moment{first, last, unit, unitsBefore, std::nullopt, std::nullopt};
    if (last < endBound_)
        moment.unitsAfter = eventAt(last).waitUnits;
    for (PerformancePosition p = first; p <= last; ++p) {
        const ScoreEvent& event = eventAt(p);
        if (event.release == kPress && hands_.play(event))
            pass_.timed.judge.expect({p, event.key, 0, {}});
    }
    pass_.timed.moments.push_back(moment);
    pass_.timed.expectedThrough = last;
    retime();
}

void Playback::Run::retime()
{
    const std::int32_t speed = p_.stage_.speed();
    for (const ExpectedMoment& m : pass_.timed.moments) {
        const std::uint32_t due = m.came ? *m.came : due_ + static_cast<std::uint32_t>((m.unit - unit_) * speed);
        const Window window = windowBetween(m.unitsBefore * speed, m.unitsAfter ? *m.unitsAfter * speed : 2 * kGoodMs);
        for (PerformancePosition p = m.first; p <= m.last; ++p)
            pass_.timed.judge.retime(p, due, window, writtenUnits(p) * speed);
    }
}

bool Playback::Run::closeWindowsAfterQueue(std::uint32_t now)
{
    if (practice_ != Practice::InTime)
        return false;
    const std::uint32_t settled = now - static_cast<std::uint32_t>(kStrokeGraceMs);
    const std::optional<std::uint32_t> close = pass_.timed.judge.nextClose();
    if (!close || since(*close, settled) < 0)
        return false;
    // Every stroke struck by `settled` was queued by `now`: handled here, before the close.
    if (!p_.pump_.handlePendingEvents() || p_.closed_) {
        p_.closed_ = true;
        return true;
    }
    // The events may have ended this practice, or moved the speed bar.
    if (practice_ == Practice::InTime) {
        retime();
        closeWindows(settled);
    }
    return true;
}

bool Playback::Run::closeEndedWindows()
{
    if (practice_ != Practice::InTime || !pass_.timed.judge.nextClose())
        return true;
    // The next pass of a loop counts in at once: no grace is waited out, but the strokes queued go
    // first.
    const std::uint32_t now = p_.clock_.now();
    if (!p_.pump_.handlePendingEvents() || p_.closed_) {
        p_.closed_ = true;
        return false;
    }
    closeWindows(now);
    return true;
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
    // The speed bar may have moved in the same batch of events, before this stroke.
    retime();
    // Any window that closed before this stroke was struck is judged first.
    closeWindows(at - 1);
    const std::optional<Hit> hit = pass_.timed.judge.strike(k, at);
    if (!hit)
        p_.stage_.showWrongKey(k);
    else if (hit->inWindow)
        p_.stage_.showHit(k, hit->exact());
    else
        p_.stage_.showMissed(k); // its note's one fault: missed, too early or too late
    showGrade();
}

void Playback::Run::inTimeRelease(KeyIndex k, std::uint32_t at, bool pedalDown)
{
    retime();
    if (pass_.timed.judge.release(k, at, pedalDown))
        showGrade();
}

} // namespace lesson
