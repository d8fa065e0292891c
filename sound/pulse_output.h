#pragma once

#include <atomic>
#include <cstdint>

struct pa_context;
struct pa_io_event;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_time_event;

namespace sound {

// What the stream plays, rendered on the stream's own thread when the server asks for it.
class StreamSource {
public:
    virtual ~StreamSource() = default;
    // Fills `count` frames of interleaved stereo.
    virtual void render(float* frames, int count) = 0;
    // The stream starts, or starts again after the server was gone: whatever was sounding before
    // is stale and must not come out now.
    virtual void startAfresh() = 0;
};

enum class StreamState : std::uint8_t {
    Off,        // not started, or stopped
    Connecting, // a server answered or is being asked; no stream yet
    Playing,    // the server pulls samples
    Corked,     // paused at rest: nothing renders until the next note
    Retrying,   // no server (gone, or not there yet): the next try is a second away
};

const char* toString(StreamState state);

// The program's own playback stream, through the PulseAudio client library's asynchronous API on
// its threaded main loop (PulseAudio, or the PipeWire server that speaks its protocol).
//
// Latency starts small and doubles on every underflow up to `largestFrames`, where it stays for the
// session. After `restSeconds` of silence the stream is corked; noteComing() resumes it. Without a
// server it tries again every `retrySeconds` on a timer. Every reason for a failure goes to the
// sound log.
class PulseOutput {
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
    ~PulseOutput();
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    // Returns at once: the first try happens on the stream's thread. False if the thread or its
    // main loop cannot be made (the reason is logged).
    bool start();
    // Waits for the first try's outcome: true if a server answered.
    bool serverAnswered();
    // Once it returns, the source is called no more.
    void stop();

    // A note is on its way to the source. Any thread; never takes the main loop's lock, never
    // waits: a corked stream is woken through an eventfd that the main loop watches.
    void noteComing();

    StreamState state() const { return state_.load(); }
    double requestedLatencyMs() const;
    // What the server granted for the whole path (its sink's share included); 0 without a stream.
    double grantedLatencyMs() const;
    int underruns() const { return underruns_.load(); }

private:
    // The library's callbacks, on the main loop's thread.
    friend struct PulseCallbacks;

    void connect();
    void openStream();
    void lose(const char* what, const char* reason);
    void dropConnection();
    void answerFirstTry(bool serverAnswered);
    void cork();
    void resume();
    void readGrantedLatency();

    StreamSource& source_;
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
    int bufferFrames_ = 0;       // our share of the granted latency
    bool growing_ = false;       // a larger buffer has been asked for and not yet granted
    bool lastTryFailed_ = false; // logs one line per outage, not one a second

    std::atomic<StreamState> state_{StreamState::Off};
    std::atomic<bool> noteSent_{false};
    std::atomic<int> frames_;
    std::atomic<int> grantedFrames_{0};
    std::atomic<int> underruns_{0};
};

} // namespace sound
