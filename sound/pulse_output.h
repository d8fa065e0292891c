#pragma once

#include "output_stream.h"

#include <atomic>
#include <cstdint>

struct pa_context;
struct pa_io_event;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_time_event;

namespace sound {

// The program's own playback stream through the PulseAudio client library's asynchronous API on
// its threaded main loop: for PulseAudio servers, and for PipeWire's where its own library fails.
//
// Latency starts small and doubles on every underflow up to `largestFrames`, where it stays for the
// connection; underflows before the first note has started to flow are the server's start, not a
// shortage, and change nothing. It connects corked and is corked again after `restSeconds` of
// silence; the server's word that it started makes it playing. Without a server it tries again
// every `retrySeconds` on a timer.
class PulseOutput final : public OutputStream {
public:
    struct Options {
        double sampleRate = 48000.0;
        // Requested latency, the sink's part included: 256 frames is 5.3 ms at 48 kHz.
        int startFrames = 256;
        // 21 ms: what the library's own output needed to play without a break on a busy machine.
        int largestFrames = 1024;
        double restSeconds = 3.0;
        double retrySeconds = 1.0;
    };

    PulseOutput(StreamSource& source, Options options);
    ~PulseOutput() override;

    bool start() override;
    bool serverAnswered() override;
    void stop() override;

    const char* serverName() const override { return "PulseAudio"; }
    double requestedLatencyMs() const override;
    // Our buffer and the sink's share of the latency.
    double grantedLatencyMs() const override;

private:
    // The library's callbacks, on the main loop's thread.
    friend struct PulseCallbacks;

    void connect();
    void openStream();
    void lose(const char* what, const char* reason);
    void dropConnection();
    void answerFirstTry(bool serverAnswered);
    void wake() override; // through an eventfd that the main loop watches
    void cork();
    void resume();
    void startFlowing();
    void readGrantedLatency();

    const Options options_;

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_io_event* wakeEvent_ = nullptr;
    pa_time_event* retryEvent_ = nullptr;
    int wakeFd_ = -1;

    // Touched on the main loop's thread, or under its lock.
    enum class FirstTry { Pending, Answered, Unanswered } firstTry_ = FirstTry::Pending;
    std::int64_t quietFrames_ = 0;
    std::uint64_t notesSeen_ = 0; // notesSoFar() when the quiet frames were last counted from 0
    int bufferFrames_ = 0;        // our share of the granted latency
    bool growing_ = false;        // a larger buffer has been asked for and not yet granted
    bool flowed_ = false;         // a note has started the sound since the stream connected
    bool lastTryFailed_ = false;  // logs one line per outage, not one a second

    std::atomic<int> frames_;
    std::atomic<int> grantedFrames_{0};
};

} // namespace sound
