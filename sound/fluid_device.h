#pragma once

#include "midi_out.h"
#include "pulse_output.h"

#include <cstdint>
#include <memory>
#include <string>

struct _fluid_hashtable_t;
struct _fluid_synth_t;
struct _fluid_audio_driver_t;

namespace sound {

// Device 0: an embedded software synthesizer standing where a platform MIDI API would.
//
// Its sound goes out through our own stream to the sound server (PulseAudio's protocol), or, on a
// machine with a sound card and no server, through the library's ALSA driver. shortMessage() may be
// called from any thread and never waits for the output's thread.
class FluidSynthDevice final : public MidiDevice, private StreamSource {
public:
    struct Options {
        // Empty: the system's default General MIDI soundfont.
        std::string soundfontPath;
        // Off for tests, which then pull samples through render().
        bool audioOutput = true;
        double sampleRate = 48000.0;
        // The stream's first requested latency; it doubles on each underflow up to 1024 frames.
        int streamStartFrames = 256;
        // The ALSA fallback only, the library's own driver.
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
    // The output's latency as granted: the server's grant for the stream, or the ALSA driver's
    // buffer; 0 without an output.
    double grantedLatencyMs() const;
    // Our stream, while it is the output: its state and figures.
    const PulseOutput* stream() const { return stream_.get(); }

    // Pulls `frames` samples per side straight from the synth; only for a device opened without
    // audio output (the output's thread would otherwise be rendering too). Silence otherwise.
    void render(float* left, float* right, int frames);

private:
    void startOutput();
    void freeAll();

    // StreamSource, on the stream's thread.
    void render(float* frames, int count) override;
    void startAfresh() override;

    Options options_;
    _fluid_hashtable_t* settings_ = nullptr;
    _fluid_synth_t* synth_ = nullptr;
    std::unique_ptr<PulseOutput> stream_;
    _fluid_audio_driver_t* alsaDriver_ = nullptr;
};

} // namespace sound
