#pragma once

#include <cstdint>

namespace sound {

// Piano key 0 (A0) to 87 (C8); key k sounds MIDI note k + 21.
using KeyIndex = std::int16_t;

// Note-on for key 32 (note 53) on channel 14 at velocity 100; every other key is an offset from it.
inline constexpr std::uint32_t kKey32NoteOn = 0x64359D;

// Short message for key k: the 16-bit key offset (k - 32) * 256 widened and added to key 32's note-on.
constexpr std::uint32_t noteOnMessage(KeyIndex k)
{
    const auto keyOffset = static_cast<std::int16_t>((k - 32) * 256);
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(keyOffset)) + kKey32NoteOn;
}

// Status 0x9D becomes 0x8D; note and velocity stay.
constexpr std::uint32_t noteOffMessage(KeyIndex k)
{
    return noteOnMessage(k) - 0x10;
}

// The platform's MIDI output device 0: opened once, fed 32-bit short messages (status byte lowest),
// closed once. Nothing reports back: a device that cannot be opened ignores every later call.
class MidiDevice {
public:
    virtual ~MidiDevice() = default;
    virtual void open() = 0;
    virtual void shortMessage(std::uint32_t message) = 0;
    virtual void close() = 0;
};

// The program's only path to sound: one immediate device call per note, nothing buffered.
class MidiOut {
public:
    explicit MidiOut(MidiDevice& device) : device_(device) {}

    void openDevice() { device_.open(); }
    void noteOn(KeyIndex k) { device_.shortMessage(noteOnMessage(k)); }
    void noteOff(KeyIndex k) { device_.shortMessage(noteOffMessage(k)); }
    void closeDevice() { device_.close(); }

private:
    MidiDevice& device_;
};

} // namespace sound
