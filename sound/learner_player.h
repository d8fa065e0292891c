#pragma once

#include "keys.h"
#include "midi_input.h"
#include "midi_out.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sound {

// The window's side of the learner's playing.
class LearnerKeysListener {
public:
    virtual ~LearnerKeysListener() = default;
    // Every press of a key, and its release once no source holds it any more. Called on the thread
    // the note came on, under the player's lock: hand it on, never call back into the player.
    virtual void learnerKeyDown(KeyIndex k) = 0;
    virtual void learnerKeyUp(KeyIndex k) = 0;
};

// Sounds what the learner plays, from MIDI keyboards and the computer keyboard alike, straight on
// the synthesizer (on the program's channel, with the learner's own velocity and pedal) and tells
// the window which keys are down. It keeps what each source holds, so that a source that goes away
// leaves nothing sounding, and so that two sources on one key do not cut each other off.
class LearnerPlayer final : public MidiInputSink {
public:
    // The source id of the computer keyboard; MIDI sources use theirs below it.
    static constexpr std::uint32_t kComputerKeyboard = 0xFFFFFFFF;

    LearnerPlayer(MidiDevice& synthesizer, LearnerKeysListener& listener)
        : synthesizer_(synthesizer), listener_(listener)
    {
    }

    void noteOn(std::uint32_t source, int note, int velocity) override;
    void noteOff(std::uint32_t source, int note) override;
    void sustainPedal(std::uint32_t source, int value) override;
    void sourceGone(std::uint32_t source) override;

private:
    struct Source {
        std::uint32_t id;
        std::bitset<128> held;
        bool pedalDown = false;
    };

    Source& sourceFor(std::uint32_t id);
    void release(Source& source, int note);
    void setPedal(Source& source, bool down, int value);

    MidiDevice& synthesizer_;
    LearnerKeysListener& listener_;
    std::mutex mutex_; // the MIDI input's thread and the window's both play
    std::vector<Source> sources_;
    std::array<std::uint8_t, 128> holders_{}; // sources holding each note
    int pedalsDown_ = 0;
};

} // namespace sound
