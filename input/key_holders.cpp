#include "key_holders.h"

#include <algorithm>

namespace input {

namespace {

namespace midi = sound::midi;

// The note-off that ends a note whichever holder's release it is.
std::uint32_t noteOffFor(int note)
{
    return midi::shortMessage(midi::kNoteOff | midi::kChannel, static_cast<std::uint8_t>(note), midi::kVelocity);
}

} // namespace

bool KeyHolders::send(Holder holder, std::uint32_t message)
{
    const std::uint8_t status = midi::statusOf(message);
    // Keys are the program's channel's: a metronome's click on another is nobody's key.
    const std::uint8_t kind = midi::channelOf(status) == midi::kChannel ? midi::kindOf(status) : 0;
    const int note = midi::data1Of(message);
    const bool noteOn = kind == midi::kNoteOn && midi::data2Of(message) != 0;
    const bool noteOff = kind == midi::kNoteOff || (kind == midi::kNoteOn && midi::data2Of(message) == 0);
    const std::lock_guard lock(mutex_);
    if (noteOn && midi::isDataValue(note)) {
        const Hold hold{holder, note};
        if (std::find(holds_.begin(), holds_.end(), hold) == holds_.end())
            holds_.push_back(hold);
        synthesizer_.shortMessage(message);
        return false;
    }
    if (noteOff && midi::isDataValue(note))
        return release(holder, note, message);
    synthesizer_.shortMessage(message);
    return false;
}

bool KeyHolders::release(Holder holder, int note, std::uint32_t message)
{
    const auto held = std::find(holds_.begin(), holds_.end(), Hold{holder, note});
    const bool wasHeld = held != holds_.end();
    if (wasHeld) {
        *held = holds_.back();
        holds_.pop_back();
    }
    if (isLearnersHand(holder)) {
        // A learner's hand lets go only of what it struck, and never of a note someone holds.
        if (wasHeld && !heldByAnyone(note))
            synthesizer_.shortMessage(message);
        return wasHeld;
    }
    if (!heldByLearnerLocked(note))
        synthesizer_.shortMessage(message);
    return wasHeld;
}

std::vector<int> KeyHolders::releaseAll(Holder holder)
{
    std::vector<int> notes;
    const std::lock_guard lock(mutex_);
    for (const Hold& hold : holds_)
        if (hold.holder == holder)
            notes.push_back(hold.note);
    for (const int note : notes)
        release(holder, note, noteOffFor(note));
    return notes;
}

void KeyHolders::forget(Holder holder)
{
    const std::lock_guard lock(mutex_);
    std::erase_if(holds_, [holder](const Hold& hold) { return hold.holder == holder; });
}

bool KeyHolders::heldByLearner(int note) const
{
    const std::lock_guard lock(mutex_);
    return heldByLearnerLocked(note);
}

bool KeyHolders::heldByAnyone(int note) const
{
    return std::any_of(holds_.begin(), holds_.end(), [note](const Hold& hold) { return hold.note == note; });
}

bool KeyHolders::heldByLearnerLocked(int note) const
{
    return std::any_of(holds_.begin(), holds_.end(),
                       [note](const Hold& hold) { return hold.note == note && isLearnersHand(hold.holder); });
}

} // namespace input
