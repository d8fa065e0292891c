#pragma once

#include "keys.h"

#include <cstdint>

namespace sound {

// The parts of a MIDI channel message.
namespace midi {

// Status bytes, upper nibble; the lower nibble is the channel.
enum Status : std::uint8_t {
    kNoteOff = 0x80,
    kNoteOn = 0x90,
    kKeyPressure = 0xA0,
    kControlChange = 0xB0,
    kProgramChange = 0xC0,
    kChannelPressure = 0xD0,
    kPitchBend = 0xE0,
    kSystem = 0xF0,
};

inline constexpr std::uint8_t kSustainPedal = 64; // control number
inline constexpr int kPedalDownFrom = 64;          // its values from here up hold the notes

// Every note of the program goes to channel 14 of 16 (13 counted from 0) at one velocity.
inline constexpr std::uint8_t kChannel = 13;
inline constexpr std::uint8_t kVelocity = 100;

// The metronome's clicks, on General MIDI's percussion channel (10 of 16, 9 counted from 0): its
// high wood block for the accented first beat of a bar, its low one for the other beats.
inline constexpr std::uint8_t kPercussionChannel = 9;
inline constexpr std::uint8_t kAccentClick = 76;
inline constexpr std::uint8_t kPlainClick = 77;

// A short message as the platform takes it: status byte lowest, then the two data bytes.
constexpr std::uint32_t shortMessage(std::uint8_t status, std::uint8_t data1, std::uint8_t data2)
{
    return std::uint32_t{status} | std::uint32_t{data1} << 8 | std::uint32_t{data2} << 16;
}

constexpr std::uint8_t statusOf(std::uint32_t message) { return message & 0xFF; }
constexpr std::uint8_t data1Of(std::uint32_t message) { return (message >> 8) & 0xFF; }
constexpr std::uint8_t data2Of(std::uint32_t message) { return (message >> 16) & 0xFF; }

// The status byte's halves: what the message does, and to which channel.
constexpr std::uint8_t kindOf(std::uint8_t status) { return status & 0xF0; }
constexpr std::uint8_t channelOf(std::uint8_t status) { return status & 0x0F; }

// Data bytes run 0 to 127: a byte with its top bit set starts a message.
constexpr bool isDataByte(std::uint8_t byte) { return byte < 0x80; }
// Notes, velocities and controller values as other programs hand them over, in a wider type.
constexpr bool isDataValue(int value) { return value >= 0 && value < 0x80; }

// The sustain pedal on the program's channel, where the learner's notes sound too.
constexpr std::uint32_t pedalMessage(int value)
{
    return shortMessage(kControlChange | kChannel, kSustainPedal, static_cast<std::uint8_t>(value));
}

constexpr std::uint32_t clickMessage(bool accent)
{
    return shortMessage(kNoteOn | kPercussionChannel, accent ? kAccentClick : kPlainClick, kVelocity);
}

} // namespace midi

constexpr std::uint32_t noteOnMessage(KeyIndex k)
{
    return midi::shortMessage(midi::kNoteOn | midi::kChannel, static_cast<std::uint8_t>(noteOfKey(k)), midi::kVelocity);
}

constexpr std::uint32_t noteOffMessage(KeyIndex k)
{
    return midi::shortMessage(midi::kNoteOff | midi::kChannel, static_cast<std::uint8_t>(noteOfKey(k)), midi::kVelocity);
}

// The platform's MIDI output device 0: opened once, fed 32-bit short messages (status byte lowest),
// closed once. Nothing reports back: a device that cannot be opened ignores every later call.
class MidiDevice {
public:
    virtual ~MidiDevice() = default;
    virtual void open() = 0;
    virtual void shortMessage(std::uint32_t message) = 0;
    // The message is to sound when the millisecond counter (millisecond_counter.h) reads `due`, a
    // little ahead of now: a device that renders its own sound starts it at that sample, whatever
    // the caller's thread does meanwhile. Messages due at the same count keep the order they came
    // in. A device that cannot time its messages plays them at once.
    virtual void timedMessage(std::uint32_t message, std::uint32_t due)
    {
        (void)due;
        shortMessage(message);
    }
    // Every timed message whose count has not yet come goes unsounded; what sounds rings on.
    virtual void withdrawTimed() {}
    // The learner practises, and a key may come at any moment: a device that rests its output
    // between notes keeps it ready meanwhile. Any thread; never waits.
    virtual void keepAwake(bool) {}
    virtual void close() = 0;
};

// The program's only path to sound: one device call per note, at once or timed to its count.
class MidiOut {
public:
    explicit MidiOut(MidiDevice& device) : device_(device) {}

    void openDevice() { device_.open(); }
    void noteOn(KeyIndex k) { device_.shortMessage(noteOnMessage(k)); }
    void noteOff(KeyIndex k) { device_.shortMessage(noteOffMessage(k)); }
    void click(bool accent) { device_.shortMessage(midi::clickMessage(accent)); }
    // The same, to sound when the millisecond counter reads `due`.
    void noteOnAt(KeyIndex k, std::uint32_t due) { device_.timedMessage(noteOnMessage(k), due); }
    void noteOffAt(KeyIndex k, std::uint32_t due) { device_.timedMessage(noteOffMessage(k), due); }
    void clickAt(bool accent, std::uint32_t due) { device_.timedMessage(midi::clickMessage(accent), due); }
    // Any of the above as its message.
    void message(std::uint32_t message) { device_.shortMessage(message); }
    void messageAt(std::uint32_t message, std::uint32_t due) { device_.timedMessage(message, due); }
    void withdrawTimed() { device_.withdrawTimed(); }
    void closeDevice() { device_.close(); }

private:
    MidiDevice& device_;
};

} // namespace sound
