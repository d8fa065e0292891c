#pragma once

#include "midi_out.h"

namespace sound {

// The key buttons' mouse handlers. Only the key's index matters: any mouse button, any modifier,
// anywhere on the key sounds it alike, and nothing is remembered between press and release.
class KeyPlayer {
public:
    explicit KeyPlayer(MidiOut& midiOut) : midiOut_(midiOut) {}

    void command1MouseDown(KeyIndex index) { midiOut_.noteOn(index); }
    void command1MouseUp(KeyIndex index) { midiOut_.noteOff(index); }

private:
    MidiOut& midiOut_;
};

} // namespace sound
