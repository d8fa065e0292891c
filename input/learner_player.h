#pragma once

#include "key_holders.h"
#include "midi_input.h"
#include "sound/keys.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace input {

using sound::KeyIndex;

// The window's side of the learner's playing.
class LearnerKeysListener {
public:
    virtual ~LearnerKeysListener() = default;
    // Every press of a key, and its release once no hand of the learner's holds it any more. Called
    // on the thread the note came on, under the player's lock, in the order the notes came: hand it
    // on, never call back into the player. `at` is the stroke's stamp on the millisecond counter,
    // `velocity` how hard it was struck (1 to 127); a release's is stamped alike, none where no hand
    // let go (its source gone), with whether the sustain pedal was down then.
    virtual void learnerKeyDown(KeyIndex k, std::uint32_t at, int velocity) = 0;
    virtual void learnerKeyUp(KeyIndex k, std::optional<std::uint32_t> at, bool pedalDown) = 0;
    // The sustain pedal's value, as it has just gone out to the sound.
    virtual void learnerPedal(int value) = 0;
};

// Sounds what the learner plays, from MIDI keyboards and the computer keyboard alike, at once (on
// the program's channel, with the learner's own velocity and pedal, through the key holders so that
// nobody cuts anybody's note) and tells the window which keys are down.
//
// Any thread: each MIDI source's notes come on the input's thread, the computer keyboard's on the
// window's. Each note is handled whole under the player's lock, the key holders' lock inside it
// (never the other way round), and the listener is told under it.
class LearnerPlayer final : public MidiInputSink {
public:
    LearnerPlayer(KeyHolders& holders, LearnerKeysListener& listener) : holders_(holders), listener_(listener)
    {
    }

    void noteOn(std::uint32_t source, int note, int velocity, std::uint32_t at) override;
    void noteOff(std::uint32_t source, int note, std::uint32_t at) override;
    void sustainPedal(std::uint32_t source, int value) override;
    void sourceGone(std::uint32_t source) override;

private:
    void keyUpUnlessHeld(int note, std::optional<std::uint32_t> at);
    void setPedal(std::uint32_t source, int value);

    KeyHolders& holders_;
    LearnerKeysListener& listener_;
    std::mutex mutex_; // one note at a time, so that the window hears them in the order played
    std::vector<std::uint32_t> pedalsDown_; // the sources holding the pedal down
};

} // namespace input
