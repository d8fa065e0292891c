#include "replay.h"

#include "timing.h"

#include <algorithm>
#include <utility>

namespace lesson {

namespace midi = sound::midi;

namespace {

// The key a message of the program's channel turns on (true) or off (false); none for the rest,
// the clicks among them.
std::optional<std::pair<KeyIndex, bool>> keyOf(std::uint32_t message)
{
    const std::uint8_t status = midi::statusOf(message);
    if (midi::channelOf(status) != midi::kChannel)
        return std::nullopt;
    const std::uint8_t kind = midi::kindOf(status);
    if (kind != midi::kNoteOn && kind != midi::kNoteOff)
        return std::nullopt;
    const std::optional<KeyIndex> k = sound::keyOfNote(midi::data1Of(message));
    if (!k)
        return std::nullopt;
    return std::pair{*k, kind == midi::kNoteOn && midi::data2Of(message) > 0};
}

bool isPedal(std::uint32_t message)
{
    const std::uint8_t status = midi::statusOf(message);
    return midi::channelOf(status) == midi::kChannel && midi::kindOf(status) == midi::kControlChange
           && midi::data1Of(message) == midi::kSustainPedal;
}

} // namespace

bool Take::hasLearnersNotes() const
{
    return std::ranges::any_of(events, [](const TakeEvent& e) { return e.learners; });
}

// Long enough for a last chord let ring; not so long that a key struck after a pause, a new
// beginning, is taken for the end of this pass.
constexpr std::uint32_t kLetGoWithinMs = 8000;

bool Take::keepsAfterTheEnd(std::uint32_t at) const
{
    const std::int32_t after = since(startedAt + length, at);
    return !events.empty() && after >= 0 && after <= static_cast<std::int32_t>(kLetGoWithinMs);
}

void Take::keep(std::uint32_t at, std::uint32_t message, bool learners, KeyIndex k)
{
    length = at - startedAt;
    events.push_back({length, message, learners, k});
}

void Take::keyLetGoAfterTheEnd(KeyIndex k, std::uint32_t at)
{
    if (!keepsAfterTheEnd(at))
        return;
    int down = 0;
    for (const TakeEvent& e : events)
        if (e.learners && e.key == k)
            down += midi::kindOf(midi::statusOf(e.message)) == midi::kNoteOn ? 1 : -1;
    if (down > 0)
        keep(at, learnerReleaseMessage(k), true, k);
}

void Take::pedalLiftedAfterTheEnd(int value, std::uint32_t at)
{
    if (value >= midi::kPedalDownFrom || !keepsAfterTheEnd(at))
        return;
    const auto pedal = std::ranges::find_if(events.rbegin(), events.rend(), [](const TakeEvent& e) { return isPedal(e.message); });
    if (pedal != events.rend() && midi::data2Of(pedal->message) >= midi::kPedalDownFrom)
        keep(at, midi::pedalMessage(value), false, 0);
}

std::uint32_t learnerNoteMessage(KeyIndex k, int velocity)
{
    return midi::shortMessage(midi::kNoteOn | midi::kChannel, static_cast<std::uint8_t>(sound::noteOfKey(k)),
                              static_cast<std::uint8_t>(std::clamp(velocity, 1, 127)));
}

std::uint32_t learnerReleaseMessage(KeyIndex k)
{
    return sound::noteOffMessage(k);
}

void Replay::start(const Take& take, std::uint32_t now)
{
    if (playing_)
        stop();
    take_ = take;
    start_ = now;
    sent_ = 0;
    lit_ = 0;
    sounding_.reset();
    pedalDown_ = false;
    playing_ = true;
}

std::optional<std::uint32_t> Replay::advance(std::uint32_t now)
{
    if (!playing_)
        return std::nullopt;
    const std::vector<TakeEvent>& events = take_.events;
    const auto dueOf = [this](const TakeEvent& e) { return start_ + e.at; };
    // The sound goes ahead of the keys, as in a run: the device holds each message to its time.
    for (; sent_ < events.size() && since(now + kLookaheadMs, dueOf(events[sent_])) <= 0; ++sent_) {
        const TakeEvent& e = events[sent_];
        if (since(now, dueOf(e)) > 0)
            midiOut_.messageAt(e.message, dueOf(e));
        else
            midiOut_.message(e.message);
        if (const auto key = keyOf(e.message))
            sounding_.set(static_cast<std::size_t>(key->first), key->second);
        else if (isPedal(e.message))
            pedalDown_ = midi::data2Of(e.message) >= midi::kPedalDownFrom;
    }
    for (; lit_ < events.size() && since(now, dueOf(events[lit_])) <= 0; ++lit_) {
        const TakeEvent& e = events[lit_];
        if (!e.learners)
            continue;
        if (midi::kindOf(midi::statusOf(e.message)) == midi::kNoteOn)
            stage_.markKey(e.key, e.colour, e.finger);
        else
            stage_.unmarkKey(e.key);
    }
    const std::uint32_t finish = start_ + take_.length;
    if (lit_ == events.size() && since(now, finish) <= 0) {
        end();
        return std::nullopt;
    }
    std::uint32_t next = finish;
    if (lit_ < events.size())
        next = earlier(next, dueOf(events[lit_]));
    if (sent_ < events.size())
        next = earlier(next, dueOf(events[sent_]) - kLookaheadMs);
    return next;
}

void Replay::stop()
{
    if (!playing_)
        return;
    midiOut_.withdrawTimed();
    end();
}

void Replay::end()
{
    playing_ = false;
    // A stroke whose release the pass never saw, or one cut off by a stop, ends with the replay.
    for (KeyIndex k = 0; k < kKeyCount; ++k)
        if (sounding_.test(static_cast<std::size_t>(k)))
            midiOut_.noteOff(k);
    sounding_.reset();
    // Nor does the learner's pedal stay down for the sound after it.
    if (std::exchange(pedalDown_, false))
        midiOut_.message(midi::pedalMessage(0));
    stage_.resetKeyboard();
}

} // namespace lesson
