// The run's sound, handed to the device ahead of its time. The window's thread walks the timeline
// and wakes at each event's time to light its keys; were the notes sent then, every hold-up of that
// thread (a repaint of the score at 200 %, a resize, a screen reader reading the keys) would move
// them. So a second walk of the same timeline goes ahead of the first and hands each note and click
// to the device early, stamped with its time, and the device starts it at that very sample.

#include "run.h"

#include <algorithm>

namespace lesson {

Playback::Run::SoundOptions Playback::Run::soundOptions() const
{
    const Stage& stage = p_.stage_;
    return {stage.speed(),           stage.leftHandOptionSelected(), stage.rightHandOptionSelected(),
            stage.waitForMeTicked(), stage.playInTimeTicked(),       stage.metronomeTicked()};
}

void Playback::Run::startSound(PerformancePosition pos, int unit)
{
    ahead_ = Ahead{};
    ahead_.walking = true;
    ahead_.pos = pos;
    ahead_.unit = unit;
    lastSent_.reset();
    sentAhead_.clear();
    soundOptions_ = soundOptions();
}

void Playback::Run::soundFromHere(PerformancePosition pos, bool beatPending)
{
    ahead_ = Ahead{};
    ahead_.walking = true;
    ahead_.pos = pos;
    ahead_.unit = unit_;
    ahead_.decided = true;
    ahead_.beatPending = beatPending;
    ahead_.practice = practice_;
    ahead_.hands = hands_;
    ahead_.momentLast = momentLast_;
    ahead_.learnerSounds = learnerSounds_;
    // Nothing after the hold went out: everything from here is new.
    lastSent_.reset();
    soundOptions_ = soundOptions();
}

void Playback::Run::followOptions(std::uint32_t now)
{
    if (stopped() || p_.closed_)
        return;
    const SoundOptions options = soundOptions();
    if (options == soundOptions_)
        return;
    soundOptions_ = options;
    // Even with nothing ahead, the walk may have stopped at a hold that is no longer to come.
    if (!sentAhead_.empty())
        p_.midiOut_.withdrawTimed();
    keptBefore_ = now;
    // What the window has reached stands: what of it was due this very millisecond was taken back
    // with the rest, and goes out again at once.
    const SoundKey here = countingIn_ ? SoundKey{unit_, -1} : SoundKey{unit_, p_.state_.playPos};
    for (const SoundSent& sent : sentAhead_)
        if (sent.key <= here && since(now, sent.due) >= 0)
            p_.midiOut_.message(sent.message);
    std::erase_if(sentAhead_, [&](const SoundSent& sent) { return sent.key > here; });
    // The rest is walked again from the window's place, as the options now stand.
    ahead_ = Ahead{};
    ahead_.walking = true;
    ahead_.unit = unit_ + 1;
    if (countingIn_) {
        ahead_.pos = passFirst_;
        return;
    }
    ahead_.pos = static_cast<PerformancePosition>(p_.state_.playPos + 1);
    ahead_.decided = eventAt(p_.state_.playPos).waitUnits == 0;
    ahead_.holds = holdDue_;
    ahead_.practice = practice_;
    ahead_.hands = hands_;
    ahead_.momentLast = momentLast_;
    ahead_.learnerSounds = learnerSounds_;
}

// The same choices as the window's walk makes when the moment comes (beginMoment): with the options
// as they stand now, which followOptions keeps true.
void Playback::Run::decideAhead(int unit)
{
    const Stage& stage = p_.stage_;
    Ahead& a = ahead_;
    const bool waitForMe = stage.waitForMeTicked();
    const bool inTime = !waitForMe && pass_.inTime && stage.playInTimeTicked();
    a.practice = waitForMe ? Practice::WaitForMe : inTime ? Practice::InTime : Practice::None;
    a.decided = true;
    a.holds = false;
    a.beatPending = isBeat(unit);
    if (a.practice == Practice::None)
        return;
    a.hands = handsLit(stage);
    a.momentLast = momentEnd(a.pos, endBound_);
    a.holds = a.practice == Practice::WaitForMe && keysFor(a.hands, a.pos, a.momentLast).any();
}

void Playback::Run::send(SoundKey key, std::uint32_t due, std::uint32_t message, std::uint32_t now)
{
    // Walked again after a withdrawal: what was due before it was kept and sounds already.
    const bool kept = lastSent_ && key <= *lastSent_ && since(keptBefore_, due) < 0;
    if (!kept) {
        if (since(now, due) > 0)
            p_.midiOut_.messageAt(message, due);
        else
            p_.midiOut_.message(message);
        sentAhead_.push_back({key, due, message});
    }
    if (!lastSent_ || key > *lastSent_)
        lastSent_ = key;
}

std::optional<std::uint32_t> Playback::Run::soundAhead(std::uint32_t now)
{
    if (stopped() || p_.closed_ || !ahead_.walking)
        return std::nullopt;
    // What was due before now can no longer be taken back.
    takeWhatSounded(now);
    const std::int32_t speed = p_.stage_.speed();
    const std::uint32_t horizon = now + kLookaheadMs;
    // The timeline as it now runs: from the window's event, at today's speed.
    const auto dueAt = [&](int unit) { return due_ + static_cast<std::uint32_t>((unit - unit_) * speed); };
    const int countInEnd = unitOf(passFirst_);
    const auto clicks = [&](int unit) { return isBeat(unit) && (unit < countInEnd || p_.stage_.metronomeTicked()); };
    Ahead& a = ahead_;
    for (;;) {
        const int eventUnit = unitOf(std::min(a.pos, static_cast<PerformancePosition>(endBound_ + 1)));
        if (a.unit < eventUnit) {
            // A unit within a wait: a beat may click there. A box ticked later walks it again.
            const std::uint32_t due = dueAt(a.unit);
            if (!clicks(a.unit)) {
                ++a.unit;
                continue;
            }
            if (since(horizon, due) > 0)
                return due;
            send({a.unit, -1}, due, sound::midi::clickMessage(beginsBar(a.unit)), now);
            ++a.unit;
            continue;
        }
        if (a.pos > endBound_) {
            a.walking = false;
            return std::nullopt;
        }
        const std::uint32_t due = dueAt(eventUnit);
        if (since(horizon, due) > 0)
            return due;
        if (!a.decided)
            decideAhead(eventUnit);
        const ScoreEvent& event = eventAt(a.pos);
        // The moment's releases go at its time; the rest waits for the learner.
        if (a.holds && event.release == kPress) {
            a.walking = false;
            return std::nullopt;
        }
        if (a.beatPending && !a.holds) {
            a.beatPending = false;
            if (clicks(eventUnit))
                send({eventUnit, -1}, due, sound::midi::clickMessage(beginsBar(eventUnit)), now);
        }
        if (const std::optional<std::uint32_t> message = soundOf(event, a.practice != Practice::None, a.hands, a.learnerSounds))
            send({eventUnit, a.pos}, due, *message, now);
        a.unit = eventUnit + 1;
        a.decided = event.waitUnits == 0;
        ++a.pos;
    }
}

} // namespace lesson
