/*
 * Turns note and pedal events from any number of sources into messages on the learner's channel;
 * each entry point checks its input first and then takes the one lock. Each source keeps a bitset
 * of the notes it holds and its pedal state, while holders_ and pedalsDown_ count across all
 * sources. That lets release() and setPedal() send a note-off or a pedal lift only when the last
 * holder lets go.
 */
#include "learner_player.h"

#include <algorithm>

namespace sound {

namespace {

constexpr std::uint8_t kLearnerNoteOn = midi::kNoteOn | midi::kChannel;
constexpr std::uint8_t kLearnerNoteOff = midi::kNoteOff | midi::kChannel;
constexpr std::uint8_t kLearnerControl = midi::kControlChange | midi::kChannel;
constexpr int kPedalDownFrom = 64;

bool isNote(int note)
{
    return note >= 0 && note < 128;
}

bool isKeyNote(int note)
{
    return isKey(note - kLowestNote);
}

KeyIndex keyOf(int note)
{
    return static_cast<KeyIndex>(note - kLowestNote);
}

} // namespace

void LearnerPlayer::noteOn(std::uint32_t source, int note, int velocity)
{
    // A velocity of 0 is the usual MIDI way to end a note, so it goes through noteOff's checks and
    // lock instead.
    if (velocity == 0) {
        noteOff(source, note);
        return;
    }
    if (!isNote(note) || velocity < 0 || velocity > 127)
        return;
    const std::lock_guard lock(mutex_);
    Source& s = sourceFor(source);
    synthesizer_.shortMessage(midi::shortMessage(kLearnerNoteOn, static_cast<std::uint8_t>(note), static_cast<std::uint8_t>(velocity)));
    // A repeated press from the same source sounds again but counts as one holder, so one release
    // from that source ends it.
    if (!s.held.test(static_cast<std::size_t>(note))) {
        s.held.set(static_cast<std::size_t>(note));
        ++holders_[static_cast<std::size_t>(note)];
    }
    if (isKeyNote(note))
        listener_.learnerKeyDown(keyOf(note));
}

void LearnerPlayer::noteOff(std::uint32_t source, int note)
{
    if (!isNote(note))
        return;
    const std::lock_guard lock(mutex_);
    release(sourceFor(source), note);
}

void LearnerPlayer::sustainPedal(std::uint32_t source, int value)
{
    if (value < 0 || value > 127)
        return;
    const std::lock_guard lock(mutex_);
    setPedal(sourceFor(source), value >= kPedalDownFrom, value);
}

void LearnerPlayer::sourceGone(std::uint32_t source)
{
    const std::lock_guard lock(mutex_);
    const auto gone = std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) { return s.id == source; });
    if (gone == sources_.end())
        return;
    for (int note = 0; note < 128; ++note)
        if (gone->held.test(static_cast<std::size_t>(note)))
            release(*gone, note);
    // The pedal lifts with value 0. The entry is erased only after both steps, since release() and
    // setPedal() work on it.
    if (gone->pedalDown)
        setPedal(*gone, false, 0);
    sources_.erase(gone);
}

LearnerPlayer::Source& LearnerPlayer::sourceFor(std::uint32_t id)
{
    const auto found = std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) { return s.id == id; });
    if (found != sources_.end())
        return *found;
    // emplace_back may reallocate, so a reference returned here holds only until the next new
    // source is added; each caller uses one at a time.
    return sources_.emplace_back(Source{id, {}, false});
}

// A note another source still holds keeps sounding: the synthesizer would end both at once.
void LearnerPlayer::release(Source& source, int note)
{
    const auto n = static_cast<std::size_t>(note);
    if (!source.held.test(n))
        return;
    source.held.reset(n);
    if (--holders_[n] > 0)
        return;
    // The note-off carries the program's fixed velocity, not the learner's.
    synthesizer_.shortMessage(midi::shortMessage(kLearnerNoteOff, static_cast<std::uint8_t>(note), midi::kVelocity));
    if (isKeyNote(note))
        listener_.learnerKeyUp(keyOf(note));
}

// The pedal is the channel's, so it lifts only when no source holds it down; a half pedal's value
// goes through as it is.
void LearnerPlayer::setPedal(Source& source, bool down, int value)
{
    if (down != source.pedalDown) {
        source.pedalDown = down;
        pedalsDown_ += down ? 1 : -1;
    }
    // Example: sources A and B press with 100 and 80, both sent, count 2; A's 0 drops the count to
    // 1 and sends nothing; B's 10 drops it to 0 and sends 10.
    if (down || pedalsDown_ == 0)
        synthesizer_.shortMessage(
            midi::shortMessage(kLearnerControl, midi::kSustainPedal, static_cast<std::uint8_t>(value)));
}

} // namespace sound
