#include "run.h"

#include "sound/midi_out.h"

#include <algorithm>
#include <cstdlib>

namespace lesson {

Playback::Run::Outcome Playback::Run::playPass(PerformancePosition first)
{
    Stage& stage = p_.stage_;
    LessonState& state = p_.state_;
    if (!pass_.countedIn) {
        // The first event is due now: the timeline starts with it.
        due_ = p_.clock_.now();
        unit_ = unitOf(first);
        startSound(first, unit_);
    }
    // Counted in, the timeline goes on from the count-in's, which the sound ahead has walked on.
    if (!pass_.inTime)
        pass_.startedAt = due_;
    PerformancePosition pos = first;
    bool momentBegins = true;
    for (;;) {
        state.playPos = pos;
        if (pos > endBound_)
            return closeEndedWindows() ? Outcome::Played : Outcome::Closed;
        if (momentBegins)
            beginMoment(pos);
        const ScoreEvent& event = eventAt(pos);
        // The moment's releases have gone out: only what the learner must play now is lit.
        if (holdDue_ && event.release == kPress) {
            holdDue_ = false;
            const Outcome hold = holdForLearner(pos);
            if (hold != Outcome::Played)
                return hold;
            soundFromHere(pos, beatPending_);
        }
        if (!holdDue_)
            beatPending_ = false; // its click goes out with the sound
        // Due now at the latest: the event's sound, unless it went out ahead already.
        soundAhead(p_.clock_.now());
        perform(event);
        stage.advanceScroll(state.playPos);

        if (!wait(event.waitUnits))
            return Outcome::Closed;
        if (stopped())
            return Outcome::Stopped;
        momentBegins = event.waitUnits != 0;
        pos = static_cast<PerformancePosition>(state.playPos + 1);
    }
}

void Playback::Run::beginMoment(PerformancePosition pos)
{
    Stage& stage = p_.stage_;
    holdDue_ = false;
    beatPending_ = isBeat(unit_);
    momentFirst_ = pos;
    const bool waitForMe = stage.waitForMeTicked();
    const bool inTime = !waitForMe && pass_.inTime && stage.playInTimeTicked();
    practice_ = waitForMe ? Practice::WaitForMe : inTime ? Practice::InTime : Practice::None;
    if (practice_ == Practice::None)
        return;
    hands_ = handsLit(stage);
    momentLast_ = momentEnd(pos, endBound_);
    toPlay_ = keysFor(hands_, pos, momentLast_);
    if (!pass_.practised) {
        pass_.practised = true;
        showGrade();
    }
    if (practice_ == Practice::InTime)
        beginInTime(pos);
    else
        beginWaiting();
}

// The window's side of an event: its key lit or cleared; its sound went out ahead.
void Playback::Run::perform(const ScoreEvent& event)
{
    Stage& stage = p_.stage_;
    soundOf(event, practice_ != Practice::None, hands_, learnerSounds_);
    if (event.release == kRelease) {
        stage.unmarkKey(event.key);
        return;
    }
    if (practice_ == Practice::None) {
        if (event.hand == kRightHand && !stage.leftHandOptionSelected())
            stage.markKey(event.key, kRed, event.finger);
        else if (event.hand == kLeftHand && !stage.rightHandOptionSelected())
            stage.markKey(event.key, kGreen, event.finger);
    } else if (hands_.play(event)) {
        stage.markKey(event.key, event.hand == kRightHand ? kRed : kGreen, event.finger);
    }
}

bool Playback::Run::wait(std::int16_t waitUnits)
{
    Stage& stage = p_.stage_;
    for (;;) {
        // The speed bar may move during the wait and then acts on it at once.
        const std::int32_t speed = stage.speed();
        const std::uint32_t now = p_.clock_.now();
        followOptions(now);
        const std::optional<std::uint32_t> nextSound = soundAhead(now);
        const std::uint32_t elapsed = now - due_; // modulo 2^32: survives the wrap
        const std::int32_t due = std::int32_t{waitUnits} * speed;
        // A stopped run counting in has nothing to count in for.
        if (due <= 0 || elapsed >= static_cast<std::uint32_t>(due) || (countingIn_ && stopped())) {
            due_ += static_cast<std::uint32_t>(std::max(due, 0));
            unit_ += waitUnits;
            return true;
        }
        if (practice_ == Practice::InTime)
            retime();
        if (closeWindowsAfterQueue(now)) {
            if (p_.closed_)
                return false;
            continue; // what the events did is looked at afresh
        }

        std::uint32_t wake = due_ + static_cast<std::uint32_t>(due);
        if (nextSound)
            wake = earlier(wake, *nextSound - kLookaheadMs);
        if (practice_ == Practice::InTime)
            if (const auto close = nextWindowClose())
                wake = earlier(wake, *close);
        if (!p_.pump_.handleEvents(wake) || p_.closed_) {
            // Runs further down the stack must not touch the closed window either.
            p_.closed_ = true;
            return false;
        }
    }
}

void Playback::Run::learnerPressed(KeyIndex k, std::uint32_t at, int velocity)
{
    takeLearners(k, at, learnerNoteMessage(k, velocity));
    if (practice_ == Practice::WaitForMe && p_.stage_.waitForMeTicked())
        waitingStroke(k, at);
    else if (practice_ == Practice::InTime)
        inTimeStroke(k, at);
}

void Playback::Run::learnerReleased(KeyIndex k, std::uint32_t at, bool pedalDown)
{
    takeLearners(k, at, learnerReleaseMessage(k));
    if (practice_ == Practice::InTime)
        inTimeRelease(k, at, pedalDown);
}

Grade Playback::Run::grade(bool finished) const
{
    Grade g;
    // Ticking "wait for me" in a pass in time turns the rest of it into waiting.
    const bool inTime = pass_.inTime && practice_ != Practice::WaitForMe;
    g.practice = inTime ? Grade::Practice::InTime : Grade::Practice::WaitForMe;
    g.pass = pass_.number;
    g.finished = finished;
    g.hesitations = pass_.waiting.hesitations;
    g.milliseconds = p_.clock_.now() - pass_.startedAt;
    if (inTime) {
        const Tally& tally = pass_.timed.judge.tally();
        g.wrongKeys = tally.wrong;
        g.hits = tally.hits;
        g.notes = tally.notes();
        g.missed = tally.missed;
        g.cutShort = tally.cutShort;
        g.meanOffset = tally.meanOffset();
        g.offset95 = tally.offset95();
    } else {
        g.wrongKeys = pass_.waiting.wrongKeys;
    }
    if (finished) {
        g.passedAt = pass_.passedAt;
        g.advice = pass_.advice;
    }
    return g;
}

void Playback::Run::showGrade(bool finished)
{
    // Until the pass's first note is judged, the grade before it stands: the last pass's, through
    // the count-in.
    if (!pass_.judged())
        return;
    p_.stage_.showGrade(grade(finished));
}

void Playback::Run::learnerPedal(int value, std::uint32_t at)
{
    if (practice_ != Practice::None)
        pass_.take.events.push_back({intoThePass(at), sound::midi::pedalMessage(value)});
}

std::uint32_t Playback::Run::intoThePass(std::uint32_t at) const
{
    return static_cast<std::uint32_t>(std::max(since(pass_.startedAt, at), 0));
}

void Playback::Run::takeLearners(KeyIndex k, std::uint32_t at, std::uint32_t message)
{
    if (practice_ == Practice::None)
        return;
    TakeEvent e{intoThePass(at), message, true, k, 0, 0};
    // Lit as the pass lit it: in the colour and with the finger of the learner's note of that key
    // nearest the moment; a key the score has none for, in the colour of the hand it lies under.
    std::optional<PerformancePosition> nearest;
    const auto near = [&](PerformancePosition p) {
        return std::abs(static_cast<int>(p) - static_cast<int>(momentFirst_));
    };
    for (PerformancePosition p = std::max<PerformancePosition>(pass_.first, momentFirst_ - 12);
         p <= std::min<PerformancePosition>(endBound_, momentLast_ + 12); ++p) {
        const ScoreEvent& event = eventAt(p);
        if (event.release == kPress && event.key == k && hands_.play(event) && (!nearest || near(p) < near(*nearest)))
            nearest = p;
    }
    if (nearest) {
        e.colour = eventAt(*nearest).hand == kRightHand ? kRed : kGreen;
        e.finger = eventAt(*nearest).finger;
    } else {
        e.colour = hands_.right && (!hands_.left || k >= sound::kMiddleC) ? kRed : kGreen;
    }
    pass_.take.events.push_back(e);
}

void Playback::Run::takeWhatSounded(std::uint32_t now)
{
    std::erase_if(sentAhead_, [&](const SoundSent& sent) {
        if (since(now, sent.due) >= 0)
            return false;
        // A count-in before a pass that is not timed from it is not the pass's.
        if (pass_.practised && since(pass_.startedAt, sent.due) >= 0)
            pass_.take.events.push_back({static_cast<std::uint32_t>(since(pass_.startedAt, sent.due)), sent.message});
        return true;
    });
}

void Playback::Run::keepTake(std::uint32_t now)
{
    takeWhatSounded(now + 1);
    Take& take = pass_.take;
    take.startedAt = pass_.startedAt;
    take.length = intoThePass(now);
    std::ranges::stable_sort(take.events, {}, &TakeEvent::at);
    if (pass_.practised && take.hasLearnersNotes())
        p_.lastTake_ = std::move(take);
    take = {};
}

} // namespace lesson
