// "Wait for me": the run holds at every moment that has keys for the learner until they have
// struck each of them; no time passes for the piece meanwhile.

#include "run.h"

#include <algorithm>

namespace lesson {

namespace {

// Waiting for the learner, a key struck this long before its step, in the timed wait before it,
// counts for that step: the hand moving on a little early, not a stray key taken for the next
// note. A quarter of a beat where that is longer.
constexpr std::int32_t kEarlyStrokeMs = 500;

std::int32_t earlyStrokeWindow(std::int16_t speed)
{
    return std::max(kEarlyStrokeMs, std::int32_t{speed} * kUnitsPerBeat / 4);
}

// About how long a person takes to answer a key lighting up: a hold counts as a hesitation only
// when it outlasts the step's own time by more than this.
constexpr std::int32_t kReactionAllowanceMs = 500;

// While the run holds for the learner, the time taken goes on in the label at this pace.
constexpr std::uint32_t kHoldTickMs = 1000;

} // namespace

void Playback::Run::beginWaiting()
{
    if (toPlay_.any()) {
        // Struck a little ahead, in the timed wait before: that counts.
        struck_ = toPlay_ & pass_.waiting.ahead;
        pass_.waiting.ahead.reset();
        holdDue_ = true;
    }
}

// No time passes for the piece while it holds: the run sleeps in the window's event loop, where
// Stop, Play, closing, the phrase field and the options act as in any wait. It wakes once a second
// besides, to show the time taken go on.
Playback::Run::Outcome Playback::Run::holdForLearner(PerformancePosition pos)
{
    Stage& stage = p_.stage_;
    if ((toPlay_ & ~struck_).none()) {
        pass_.waiting.lastStep = toPlay_;
        ++pass_.waiting.steps;
        return Outcome::Played;
    }
    std::vector<KeyIndex> lit;
    for (PerformancePosition p = pos; p <= momentLast_; ++p) {
        const ScoreEvent& event = eventAt(p);
        if (event.release == kPress && hands_.play(event)) {
            stage.markKey(event.key, event.hand == kRightHand ? kRed : kGreen, event.finger);
            lit.push_back(event.key);
        }
    }
    stage.keysLitForLearner(lit);

    const std::uint32_t heldFrom = p_.clock_.now();
    holding_ = true;
    Outcome hold = Outcome::Played;
    while ((toPlay_ & ~struck_).any()) {
        const std::uint32_t nextTick =
            pass_.startedAt + ((p_.clock_.now() - pass_.startedAt) / kHoldTickMs + 1) * kHoldTickMs;
        if (!p_.pump_.waitForEvents(nextTick) || p_.closed_) {
            p_.closed_ = true;
            hold = Outcome::Closed;
            break;
        }
        if (stopped()) {
            hold = Outcome::Stopped;
            break;
        }
        // Unticked: the run goes on as a plain performance from this moment.
        if (!stage.waitForMeTicked()) {
            practice_ = Practice::None;
            break;
        }
        if (since(nextTick, p_.clock_.now()) >= 0)
            showGrade();
    }
    holding_ = false;
    if (hold != Outcome::Played)
        return hold;
    // The moment's notes and the time after it belong to the learner: the timeline starts again.
    const std::uint32_t now = p_.clock_.now();
    due_ = now;
    if (practice_ == Practice::WaitForMe) {
        if (since(heldFrom, now) > eventAt(momentLast_).waitUnits * stage.speed() + kReactionAllowanceMs)
            ++pass_.waiting.hesitations;
        pass_.waiting.lastStep = toPlay_;
        ++pass_.waiting.steps;
        showGrade();
    }
    return hold;
}

// Waiting for the learner, a stroke counts for the step it belongs to: the one held for, or, in the
// timed wait before it, the next one. Striking again a key just played, or one the learner still
// sounds for the piece, is no mistake; any other key is.
void Playback::Run::waitingStroke(KeyIndex k, std::uint32_t at)
{
    const std::size_t key = bit(k);
    if (holding_ && toPlay_.test(key)) {
        struck_.set(key);
        return;
    }
    if (!holding_ && countsForNextStep(k, at)) {
        pass_.waiting.ahead.set(key);
        return;
    }
    if (pass_.waiting.lastStep.test(key) || learnerSounds_.test(key))
        return;
    wrongKey(k, momentFirst_);
}

// The next step is the next moment with keys for the learner; it is due when the waits before it
// have passed at the present speed.
bool Playback::Run::countsForNextStep(KeyIndex k, std::uint32_t at) const
{
    const Hands hands = handsLit(p_.stage_);
    const PerformancePosition now = p_.state_.playPos;
    std::int32_t units = eventAt(now).waitUnits;
    for (PerformancePosition first = static_cast<PerformancePosition>(now + 1); first <= endBound_;) {
        const PerformancePosition last = momentEnd(first, endBound_);
        const Keys keys = keysFor(hands, first, last);
        if (keys.any()) {
            if (!keys.test(bit(k)))
                return false;
            const std::uint32_t due = due_ + static_cast<std::uint32_t>(units * p_.stage_.speed());
            return since(at, due) <= earlyStrokeWindow(p_.stage_.speed());
        }
        units += eventAt(last).waitUnits;
        first = static_cast<PerformancePosition>(last + 1);
    }
    return false;
}

void Playback::Run::wrongKey(KeyIndex k, PerformancePosition near)
{
    ++pass_.waiting.wrongKeys;
    // Marked on the score at the step's first note of the learner's.
    for (PerformancePosition p = near; p <= momentLast_; ++p)
        if (eventAt(p).release == kPress && hands_.play(eventAt(p))) {
            pass_.waiting.mistakes.push_back({p, MistakeKind::WrongKey});
            break;
        }
    p_.stage_.showWrongKey(k);
    showGrade();
}

} // namespace lesson
