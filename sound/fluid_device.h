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
        // 128 frames × 2 periods at 48 kHz is 5.3 ms of output buffering, against the library's
        // 23 ms. PulseAudio is asked for one period (2.7 ms), which a busy machine still keeps fed.
        double sampleRate = 48000.0;
        int periodSize = 128;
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
