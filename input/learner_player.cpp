/*
 * Sounds the learner's notes and sustain pedal from every source through the key holders, and
 * tells the listener which keys went down and up. Each call takes the one mutex, so the holders
 * and the listener see the notes in the order they arrived. A key-up is reported only when the
 * holders' send returns true and no learner hand still holds that note. The pedal is tracked as a
 * list of the sources holding it down. When a source goes away, its held notes and its pedal are
 * ended as if it had let go.
 */
#include "learner_player.h"

#include <algorithm>

namespace input {

namespace {

namespace midi = sound::midi;

// The learner's notes go out on the program's channel, whichever channel the input came on.
constexpr std::uint8_t kLearnerNoteOn = midi::kNoteOn | midi::kChannel;
constexpr std::uint8_t kLearnerNoteOff = midi::kNoteOff | midi::kChannel;

} // namespace

void LearnerPlayer::noteOn(std::uint32_t source, int note, int velocity, std::uint32_t at)
{
    // A velocity of 0 is handled as a note-off before the range check, so it is never sent as a
    // note-on.
    if (velocity == 0) {
        noteOff(source, note, at);
        return;
    }
    if (!midi::isDataValue(note) || !midi::isDataValue(velocity))
        return;
    const std::lock_guard lock(mutex_);
    holders_.send(source, midi::shortMessage(kLearnerNoteOn, static_cast<std::uint8_t>(note), static_cast<std::uint8_t>(velocity)));
    // A note with no key still sounds, but the listener hears only of notes that map to a key.
    if (const auto k = sound::keyOfNote(note))
        listener_.learnerKeyDown(*k, at, velocity);
}

void LearnerPlayer::noteOff(std::uint32_t source, int note, std::uint32_t at)
{
    if (!midi::isDataValue(note))
        return;
    const std::lock_guard lock(mutex_);
    // The key-up waits on send's result and is stamped with the release's own time.
    if (holders_.send(source, midi::shortMessage(kLearnerNoteOff, static_cast<std::uint8_t>(note), midi::kVelocity)))
        keyUpUnlessHeld(note, at);
}

void LearnerPlayer::sustainPedal(std::uint32_t source, int value)
{
    if (!midi::isDataValue(value))
        return;
    const std::lock_guard lock(mutex_);
    setPedal(source, value);
}

void LearnerPlayer::sourceGone(std::uint32_t source)
{
    const std::lock_guard lock(mutex_);
    // The notes the source still held are released unstamped, because no hand let go.
    for (const int note : holders_.releaseAll(source))
        keyUpUnlessHeld(note, std::nullopt);
    // Without this check, a source that never pressed the pedal would still send a pedal-up
    // whenever no source holds the pedal down.
    if (std::find(pedalsDown_.begin(), pedalsDown_.end(), source) != pedalsDown_.end())
        setPedal(source, 0);
}

void LearnerPlayer::keyUpUnlessHeld(int note, std::optional<std::uint32_t> at)
{
    if (const auto k = sound::keyOfNote(note); k && !holders_.heldByLearner(note))
        listener_.learnerKeyUp(*k, at, !pedalsDown_.empty());
}

// The pedal is the channel's, so it lifts only when no source holds it down; a half pedal's value
// goes through as it is.
void LearnerPlayer::setPedal(std::uint32_t source, int value)
{
    // For example, if A and B both hold the pedal and A lifts, A is erased but B remains, so
    // nothing is sent; when B lifts, the list is empty and its value goes out.
    const bool down = value >= midi::kPedalDownFrom;
    const auto held = std::find(pedalsDown_.begin(), pedalsDown_.end(), source);
    if (down && held == pedalsDown_.end())
        pedalsDown_.push_back(source);
    else if (!down && held != pedalsDown_.end())
        pedalsDown_.erase(held);
    if (down || pedalsDown_.empty()) {
        holders_.send(source, midi::pedalMessage(value));
        listener_.learnerPedal(value);
    }
}

} // namespace input
