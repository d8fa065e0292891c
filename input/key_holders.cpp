/*
 * Tracks which holder holds which key on the program's channel and decides, under one lock,
 * whether each note message reaches the synthesizer. send() and sendTimed() both go through
 * count(), which records presses, hands note-offs to release() and passes everything else straight
 * on. release() decides from who still holds the key. A timed message also records a Change in
 * pending_, so that withdrawTimed() can undo the holds of messages not yet due.
 */
#include "key_holders.h"

#include <algorithm>

namespace input {

namespace {

namespace midi = sound::midi;

// The note-off that ends a note whichever holder's release it is.
std::uint32_t noteOffFor(int note)
{
    // releaseAll() hands this straight to release(), which passes it on only when a release from
    // that holder would go out anyway.
    return midi::shortMessage(midi::kNoteOff | midi::kChannel, static_cast<std::uint8_t>(note), midi::kVelocity);
}

} // namespace

bool KeyHolders::send(Holder holder, std::uint32_t message)
{
    const std::lock_guard lock(mutex_);
    return count(holder, message, false, 0);
}

void KeyHolders::sendTimed(Holder holder, std::uint32_t message, std::uint32_t due)
{
    const std::lock_guard lock(mutex_);
    const std::uint32_t now = counter_();
    // Those due already stand for good.
    std::erase_if(pending_, [now](const Change& c) { return static_cast<std::int32_t>(c.due - now) < 0; });
    count(holder, message, true, due);
}

void KeyHolders::withdrawTimed()
{
    const std::lock_guard lock(mutex_);
    synthesizer_.withdrawTimed();
    const std::uint32_t now = counter_();
    // Undone newest first, so that a press and a release of one key come out as before either.
    for (auto change = pending_.rbegin(); change != pending_.rend(); ++change) {
        // A change already due has sounded, so its hold stands.
        if (static_cast<std::int32_t>(change->due - now) < 0)
            continue;
        const Hold hold{change->holder, change->note};
        const auto held = std::find(holds_.begin(), holds_.end(), hold);
        if (change->pressed && held != holds_.end())
            holds_.erase(held);
        else if (!change->pressed && held == holds_.end())
            holds_.push_back(hold);
    }
    // Every change left is either undone or already due, so none needs keeping.
    pending_.clear();
}

bool KeyHolders::count(Holder holder, std::uint32_t message, bool timed, std::uint32_t due)
{
    const std::uint8_t status = midi::statusOf(message);
    // Keys are the program's channel's: a metronome's click on another is nobody's key.
    const std::uint8_t kind = midi::channelOf(status) == midi::kChannel ? midi::kindOf(status) : 0;
    const int note = midi::data1Of(message);
    // A note-on with velocity zero is a note-off, as MIDI has it.
    const bool noteOn = kind == midi::kNoteOn && midi::data2Of(message) != 0;
    const bool noteOff = kind == midi::kNoteOff || (kind == midi::kNoteOn && midi::data2Of(message) == 0);
    if (noteOn && midi::isDataValue(note)) {
        const Hold hold{holder, note};
        // A key struck again by the same holder is held once, but its press still goes out.
        if (std::find(holds_.begin(), holds_.end(), hold) == holds_.end()) {
            holds_.push_back(hold);
            if (timed)
                pending_.push_back({holder, note, true, due});
        }
        pass(message, timed, due);
        return false;
    }
    if (noteOff && midi::isDataValue(note))
        return release(holder, note, message, timed, due);
    pass(message, timed, due);
    return false;
}

void KeyHolders::pass(std::uint32_t message, bool timed, std::uint32_t due)
{
    if (timed)
        synthesizer_.timedMessage(message, due);
    else
        synthesizer_.shortMessage(message);
}

bool KeyHolders::release(Holder holder, int note, std::uint32_t message, bool timed, std::uint32_t due)
{
    const auto held = std::find(holds_.begin(), holds_.end(), Hold{holder, note});
    const bool wasHeld = held != holds_.end();
    if (wasHeld) {
        *held = holds_.back();
        holds_.pop_back();
        if (timed)
            pending_.push_back({holder, note, false, due});
    }
    if (isLearnersHand(holder)) {
        // A learner's hand lets go only of what it struck, and never of a note someone holds.
        if (wasHeld && !heldByAnyone(note))
            pass(message, timed, due);
        return wasHeld;
    }
    // For the mouse or the performance, the release goes out unless a learner's hand holds the
    // note, even while the other window holder still holds it.
    if (!heldByLearnerLocked(note))
        pass(message, timed, due);
    return wasHeld;
}

std::vector<int> KeyHolders::releaseAll(Holder holder)
{
    std::vector<int> notes;
    const std::lock_guard lock(mutex_);
    for (const Hold& hold : holds_)
        if (hold.holder == holder)
            notes.push_back(hold.note);
    // The notes are gathered first because release() reorders holds_ as it erases from it.
    for (const int note : notes)
        release(holder, note, noteOffFor(note));
    return notes;
}

void KeyHolders::forget(Holder holder)
{
    const std::lock_guard lock(mutex_);
    std::erase_if(holds_, [holder](const Hold& hold) { return hold.holder == holder; });
    // Dropping the holder's pending changes too keeps withdrawTimed() from restoring a hold for
    // it.
    std::erase_if(pending_, [holder](const Change& c) { return c.holder == holder; });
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
