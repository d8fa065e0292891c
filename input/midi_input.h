#pragma once

#include <cstdint>

namespace input {

// Where a MIDI input reports what the learner plays. Notes and values are MIDI's 0 to 127, whatever
// the channel they came on.
//
// Every call comes on the input's own thread, one at a time, from the start() that was given the
// sink until the stop() that ends it returns; never after. A sink that other threads call too (the
// learner player, which the window's thread plays as well) guards itself.
class MidiInputSink {
public:
    virtual ~MidiInputSink() = default;
    // `source` tells apart the keyboards connected at once; a note-on at velocity 0 is a note-off,
    // as MIDI's running status sends it. `at` is the millisecond counter's value
    // (sound/millisecond_counter.h) when the key was struck, as near its source as the input can
    // tell: the judging of a stroke rests on it, not on when the stroke is handled. A note-off's `at`
    // is stamped the same way: how long a note was held is judged too.
    virtual void noteOn(std::uint32_t source, int note, int velocity, std::uint32_t at) = 0;
    virtual void noteOff(std::uint32_t source, int note, std::uint32_t at) = 0;
    // The sustain pedal (control 64): 64 and above holds the notes.
    virtual void sustainPedal(std::uint32_t source, int value) = 0;
    // The source was unplugged or closed: whatever it holds must end.
    virtual void sourceGone(std::uint32_t source) = 0;
};

// The machine's MIDI keyboards: every source is connected at start and whenever one appears. Nothing
// is ever reported to the user; without a MIDI system the input simply stays quiet.
//
// start() and stop() are its owner's: one thread (the window's), never from inside a sink's call,
// where stop() would wait for itself. The sink must outlive the stop() that follows its start().
class MidiInput {
public:
    virtual ~MidiInput() = default;
    // Returns at once; the sink hears from the input's thread from then on.
    virtual void start(MidiInputSink& sink) = 0;
    // Once it returns, the sink is called no more, whatever the input's thread was doing.
    virtual void stop() = 0;
};

} // namespace input
