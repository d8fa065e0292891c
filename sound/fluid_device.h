#pragma once

#include "midi_out.h"

#include <cstdint>
#include <string>

struct _fluid_hashtable_t;
struct _fluid_synth_t;
struct _fluid_audio_driver_t;

namespace sound {

// Device 0: an embedded software synthesizer standing where a platform MIDI API would.
class FluidSynthDevice final : public MidiDevice {
public:
    struct Options {
        // Empty: the system's default General MIDI soundfont.
        std::string soundfontPath;
        // Off for tests, which then pull samples through render().
        bool audioOutput = true;
        // The library's PulseAudio output asks the server for one period in all (its sink's share
        // included) and ignores `periods`, which only the ALSA fallback uses. Measured with a
        // server's clocked null sink and the other core busy, 5 phrases each: 128 frames (2.7 ms)
        // broke up 56-118 times a phrase, 256: 5-19, 512: 0-26, 768: 0-2, 1024 (21 ms) never.
        // Below 1024 the library's client thread, not real-time, misses the server's requests.
        double sampleRate = 48000.0;
        int periodSize = 1024;
        int periods = 2;
    };

    FluidSynthDevice();
    explicit FluidSynthDevice(Options options);
    ~FluidSynthDevice() override;
    FluidSynthDevice(const FluidSynthDevice&) = delete;
    FluidSynthDevice& operator=(const FluidSynthDevice&) = delete;

    void open() override;
    void shortMessage(std::uint32_t message) override;
    void close() override;

    bool isOpen() const { return synth_ != nullptr; }
    double sampleRate() const;
    double nominalLatencyMs() const;

    // Pulls `frames` samples per side straight from the synth; only for a device opened without
    // audio output (the driver's thread would otherwise be rendering too). Silence otherwise.
    void render(float* left, float* right, int frames);

private:
    void freeAll();

    Options options_;
    _fluid_hashtable_t* settings_ = nullptr;
    _fluid_synth_t* synth_ = nullptr;
    _fluid_audio_driver_t* driver_ = nullptr;
};

} // namespace sound
