#pragma once

#include "call_gate.h"
#include "limiter.h"
#include "metronome_click.h"
#include "midi_out.h"
#include "output_stream.h"
#include "timed_messages.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct _fluid_hashtable_t;
struct _fluid_synth_t;
struct _fluid_audio_driver_t;

namespace sound {

// Device 0: an embedded software synthesizer standing where a platform MIDI API would.
//
// open() returns at once: the soundfont loads on a thread of its own, and messages that come before
// it has loaded are dropped (a key pressed then sounds not at all rather than late). The sound goes
// out through our own stream to the sound server: a native PipeWire stream where PipeWire serves
// the sound, a PulseAudio stream otherwise (or where PULSE_SERVER names a server), and on a machine
// with a sound card and no server the library's ALSA driver. Whatever the output, the metronome's
// clicks are mixed in and a limiter keeps the sum below full scale.
//
// Timed messages wait in a queue of their own until the output renders the block their moment falls
// in: a note starts within half the synthesizer's 64-frame grain of its frame, a click at its very
// frame, where the frames are placed on the steady clock by the output's own pace of pulling them.
//
// open() and close() belong to the thread that owns the device. shortMessage(), timedMessage() and
// withdrawTimed() may be called from any thread, also while close() runs: they never wait for the
// loading or the output's thread, and close() waits out the calls in flight before it takes the
// synthesizer away.
class FluidSynthDevice final : public MidiDevice, private StreamSource {
public:
    // Where a timed message started to sound.
    struct TimedOnset {
        std::uint32_t message;
        std::uint32_t due;
        std::int64_t frame; // counted from the first frame the device rendered
        double atNs;        // that frame's moment on the steady clock, by the output's pace
        bool late;          // its moment had passed when its block began
    };

    struct Options {
        // Tried in order until one loads. Empty: the program's own choice, programSoundfonts().
        std::vector<std::string> soundfonts;
        // Off for tests, which then pull samples through render().
        bool audioOutput = true;
        double sampleRate = 48000.0;
        // The stream's first requested latency; it doubles on each underflow or xrun up to 1024
        // frames, and comes back down after a clean while.
        int streamStartFrames = 256;
        // The stream stays active this long after the last sound, unless the learner practises.
        double restSeconds = OutputStream::Options{}.restSeconds;
        // The ALSA fallback only, the library's own driver.
        int periodSize = 1024;
        int periods = 2;
        // For benchmarks: room for this many onsets of timed messages, kept as they are applied.
        std::size_t timedOnsets = 0;
    };

    FluidSynthDevice();
    explicit FluidSynthDevice(Options options);
    ~FluidSynthDevice() override;
    FluidSynthDevice(const FluidSynthDevice&) = delete;
    FluidSynthDevice& operator=(const FluidSynthDevice&) = delete;

    void open() override;
    void shortMessage(std::uint32_t message) override;
    void timedMessage(std::uint32_t message, std::uint32_t due) override;
    void withdrawTimed() override;
    void close() override;
    // While on, the output stays active, ready for the learner's first key. Any thread; never waits.
    void keepAwake(bool on) override;

    // Waits for a load still running, then tells whether the synthesizer is there. The program
    // itself never asks; tests and benchmarks do.
    bool isOpen() const;
    // Loaded and taking messages; never waits.
    bool isReady() const { return phase_.load() == Phase::Ready; }
    // The soundfont that loaded; empty until then, or without one.
    std::string soundfont() const;
    double sampleRate() const { return options_.sampleRate; }
    // The output's latency as granted: the server's grant for the stream, or the ALSA driver's
    // buffer; 0 without an output.
    double grantedLatencyMs() const;
    // Our stream, once loaded and while it is the output: its state and figures.
    const OutputStream* stream() const;
    // The limiter at the end of the write path; none until loaded.
    const Limiter* limiter() const;

    // Pulls `frames` samples per side through the whole write path, as an output would; only for a
    // device opened without audio output (the output's thread would otherwise be rendering too).
    // Silence otherwise.
    void render(float* left, float* right, int frames);
    // The counter's reading at which the first frame pulled through render() sounds: the frames
    // that follow sound at the sample rate from there, however fast they are pulled. On the thread
    // that calls render(), after its first call.
    std::uint32_t renderOrigin() const;

    // The onsets kept so far (Options::timedOnsets), in the order they were applied. Any thread.
    std::vector<TimedOnset> timedOnsets() const;
    // How often the output's frames were placed on the clock afresh. Any thread.
    int clockAnchors() const { return clock_.anchorCount(); }

private:
    enum class Phase : std::uint8_t { Closed, Loading, Ready, Closing };

    bool load();
    void startOutput();
    std::unique_ptr<OutputStream> firstAnsweringStream();
    std::unique_ptr<OutputStream> pulseStream();
    std::unique_ptr<OutputStream> makeStream(std::unique_ptr<StreamBackend> (*backend)(OutputStream&, double));
    void passAwake();
    void freeAll();
    // Synthesizer, clicks, limiter: the write path, for whichever output renders.
    void renderPath(float* left, float* right, int frames, int stride);
    void renderSpan(float* left, float* right, int frames, int stride);
    // Hands a checked message to the synthesizer or the clicks; false if it went nowhere.
    bool play(std::uint32_t message, bool heard);
    bool heard() const;
    void keepOnset(const TimedMessages::Due& due);
    static int renderForAlsa(void* self, int frames, int, float*[], int outputs, float* out[]);

    // StreamSource, on the stream's threads.
    void render(float* frames, int count) override;
    void startAfresh() override;
    void dropWaitingNotes() override;
    void atRest() override;

    Options options_;
    // Ready once the loading thread has made everything below; only then do others touch it.
    std::atomic<Phase> phase_{Phase::Closed};
    // shortMessage() against close(): open only while Ready.
    CallGate calls_;
    std::thread loader_;
    std::shared_future<bool> loaded_;
    std::string soundfont_;
    _fluid_hashtable_t* settings_ = nullptr;
    _fluid_synth_t* synth_ = nullptr;
    std::unique_ptr<MetronomeClick> click_;
    std::unique_ptr<Limiter> limiter_;
    int limiterActionsSaid_ = 0; // on the output's thread, which reports them at rest
    std::unique_ptr<OutputStream> stream_;
    std::atomic<bool> awake_{false};
    _fluid_audio_driver_t* alsaDriver_ = nullptr;

    // Timed messages and the frames they go at; the clock and the count on the rendering thread.
    TimedMessages timed_;
    FrameClock clock_;
    std::atomic<bool> startedAfresh_{false};
    // Frames the synthesizer has rendered through the write path: where its grain stands.
    std::int64_t synthFrames_ = 0;
    int underrunsSeen_ = 0;
    int synthGrain_ = 64;
    bool synthQuiet_ = false; // the last frames synthesized were silence, with no voice left
    std::vector<TimedOnset> onsets_;
    std::atomic<std::size_t> onsetCount_{0};
};

// The program's soundfonts, best first: Debian's FluidR3 (package fluid-soundfont-gm), then the
// system's default General MIDI soundfont as the library and Debian name it.
std::vector<std::string> programSoundfonts();

} // namespace sound
