#pragma once

#include "call_gate.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace sound {

// The stream's pace as the server gives it, for the cycle being rendered. A plain copy, made on the
// rendering thread before each render and read there.
struct StreamTiming {
    std::int64_t frame = 0;    // the frames rendered since the stream connected, before this cycle
    std::int64_t steadyNs = 0; // the steady clock as the cycle began
    int cycleFrames = 0;       // what the server takes in this cycle
    int delayFrames = 0;       // from this cycle's first frame to the sink's output, as far as the server says
};

// What an output stream plays. Its calls come from the stream's threads, never two at once.
class StreamSource {
public:
    virtual ~StreamSource() = default;
    // Fills `count` frames of interleaved stereo. On the thread the server's pull runs on, which
    // for PipeWire is a real-time one: no waiting, no allocation. A stream kept active at rest
    // pulls silence for a minute: with nothing sounding, that should cost next to nothing.
    virtual void render(float* frames, int count) = 0;
    // The stream starts, or starts again after the server was gone: whatever was sounding before
    // is stale and must not come out now. On the output's own thread, before any render.
    virtual void startAfresh() = 0;
    // The notes that waited for the stream to flow waited too long: silence them rather than let
    // them come out late and together. On the rendering thread, just before a render.
    virtual void dropWaitingNotes() = 0;
    // The stream goes to rest: a moment to report what happened while it played. On the output's
    // own thread, which is not the real-time one.
    virtual void atRest() = 0;
};

enum class StreamState : std::uint8_t {
    Off,        // not started, or stopped
    Connecting, // a server answered or is being asked; no stream yet
    Paused,     // connected and at rest, as it starts: nothing renders until the next note
    Starting,   // a note has woken it; the server has not yet said that the sound flows
    Playing,    // the server pulls samples and plays them
    Retrying,   // no server (gone, or not there yet): the next try is a second away
};

// The state's name for the logs. Not `toString`: QtTest would find that by argument-dependent lookup
// for every comparison of states, take it for its own, and free the literal it returns.
const char* stateName(StreamState state);

class OutputStream;

// The seam between the output's policy and one server's client library. A backend speaks only its
// server's API: it connects, makes the stream, starts and rests it, asks a latency, and reports
// to its OutputStream what the server says (connected, flowing, ran dry, granted, gone), from its
// own threads: a loop thread for the library's calls, and the thread the server pulls samples on
// (the same one for PulseAudio, a real-time one for PipeWire).
//
// start(), serverAnswered() and stop() belong to the owner's thread; poke() to any thread, never
// waiting; every other call comes on the loop thread, from inside OutputStream::service() or from
// one of the backend's own reports.
class StreamBackend {
public:
    virtual ~StreamBackend() = default;
    virtual const char* serverName() const = 0;
    // Starts the loop thread, whose first act is to connect; false if it cannot be started.
    virtual bool start() = 0;
    // Once it returns nothing reports any more.
    virtual void stop() = 0;
    // Has the loop thread call OutputStream::service() soon.
    virtual void poke() = 0;
    // The stream flows (the server pulls samples), or rests (it pulls none and costs nothing).
    virtual void activate(bool flowing) = 0;
    virtual void askLatency(int frames) = 0;
    // Whatever the server holds of ours that has not played yet goes unheard. On the thread that
    // reported the flow.
    virtual void discard() = 0;
    // The server is gone: let go of the connection, and connect again in `seconds`.
    virtual void retryIn(double seconds) = 0;
};

// The program's own playback stream to a sound server: the one policy over either server's
// backend, on the backend's threads.
//
// It connects paused, and the first note starts it; a stream counts as playing only once the
// server has said that it plays. A note sounds within `kLongestWaitSeconds` of the moment it comes
// or not at all: never late and bunched with others, whether it waited for a paused stream to
// start or for a server that stopped taking samples. The stream stays active while the learner
// practises and for `restSeconds` after the last sound otherwise, and pauses after that. It asks for twice the latency when the server runs dry
// and half again after a clean while. Without a server it tries again every second. Every reason
// for a failure goes to the sound log.
class OutputStream {
public:
    struct Options {
        double sampleRate = 48000.0;
        // The latency asked first and the least asked: 256 frames is 5.3 ms at 48 kHz.
        int startFrames = 256;
        // 21 ms: what the library's own output needed to play without a break on a busy machine.
        int largestFrames = 1024;
        double restSeconds = 60.0;
    };
    using MakeBackend = std::function<std::unique_ptr<StreamBackend>(OutputStream&)>;

    // Longer than this between a note and its first render, and the notes waiting are dropped.
    static constexpr double kLongestWaitSeconds = 0.1;
    // A server that is gone is asked again this often; a log line says so once per outage.
    static constexpr double kRetrySeconds = 1.0;
    // After a step up the latency comes down a step once the stream has played this long without
    // running dry. The hiccups of a loaded machine come tens of seconds apart, so the stream spends
    // most of a piece at its smallest buffer; where the smaller step is really too small, each try
    // costs one more glitch and doubles the wait before the next (up to `kLongestCleanSeconds`), so
    // a machine that cannot keep up is tried a handful of times a piece, not every few seconds.
    static constexpr double kCleanSeconds = 5.0;
    static constexpr double kLongestCleanSeconds = 80.0;

    OutputStream(StreamSource& source, Options options, const MakeBackend& makeBackend);
    ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // start(), serverAnswered() and stop() belong to the thread that owns the output, one at a
    // time. start() returns at once: the first try happens on the stream's thread. False if that
    // thread cannot be made (the reason is logged).
    bool start();
    // Waits for the first try's outcome: true if a server answered.
    bool serverAnswered();
    // Once it returns the source is called no more, and noteComing() does nothing. It may overlap
    // noteComing() calls from other threads, which it waits out.
    void stop();

    // A note is on its way to the source, which has it already. Any thread, also while stop()
    // runs; never takes a lock and never waits: a paused stream is woken through its thread.
    void noteComing();
    // While on, the stream does not rest, and a resting one starts: the learner practises, and the
    // first key must not wait for a wake. Any thread; never waits.
    void keepAwake(bool on);

    // Any thread.
    StreamState state() const { return state_.load(); }
    const char* serverName() const { return backend_->serverName(); }
    // The latency asked of the server now.
    double requestedLatencyMs() const { return msOf(asked_.load()); }
    // What the server granted for the whole path; 0 without a stream.
    double grantedLatencyMs() const { return msOf(granted_.load()); }
    // The frames the server took in its last cycle (PipeWire's quantum); 0 until a cycle.
    int cycleFrames() const { return cycleFrames_.load(); }
    // The times the server ran dry on us (PulseAudio's underflows, PipeWire's xruns of our node)
    // since a note first came on each connection.
    int underruns() const { return underruns_.load(); }
    // The server's cycles (render calls) so far: a wake-up of the rendering thread each.
    std::uint64_t cycles() const { return cycles_.load(); }
    // The granted latency over the frames played since the last call, weighted by time: its mean
    // and its largest, in ms.
    struct LatencyFigures {
        double meanMs = 0.0;
        double maxMs = 0.0;
    };
    LatencyFigures takeLatencyFigures();
    // The last wake: from the first note that waited to the server's first cycle, and the frames
    // of that cycle (0 where the server does not say).
    struct Wake {
        double waitMs = 0.0;
        int firstCycleFrames = 0;
    };
    Wake lastWake() const { return {lastWakeUs_.load() / 1000.0, lastWakeFrames_.load()}; }

    // What the backend reports, on its loop thread unless said otherwise.
    void connecting() { state_ = StreamState::Connecting; }
    void answerFirstTry(bool answered);
    // The stream is made, and paused: it takes notes from now on.
    void connected();
    // The server says the sound flows, at `steadyNs` on the steady clock, in a cycle of
    // `cycleFrames` where it says; on the loop or the rendering thread.
    void flowing(std::int64_t steadyNs, int cycleFrames = 0);
    // The server is gone, or never was: `what` and `reason` go to the log once per outage.
    void lost(const char* what, const char* reason);
    // The latency the server grants for the whole path, in frames; any of the backend's threads.
    void granted(int frames) { granted_.store(frames); }
    // The latency last asked for has taken effect; any of the backend's threads.
    void askAnswered() { asking_.store(false); }
    // The latency asked for now, in frames.
    int askedFrames() const { return asked_.load(); }
    // The server ran dry on us; on the rendering thread.
    void glitch();
    // Fills `count` frames for the server; on the rendering thread, with the cycle's timing.
    void render(float* frames, int count, const StreamTiming& timing);
    // The timing of the cycle being rendered: for the source, on the rendering thread.
    const StreamTiming& timing() const { return timing_; }
    // What poke() asked for: start, rest, a latency; on the loop thread.
    void service();

    // For tests that drive two threads through one interleaving: called at each named point, on
    // the thread that reaches it.
    enum class Point : std::uint8_t { RestPausing, NoteSawState };
    void setInterleave(std::function<void(Point)> interleave) { interleave_ = std::move(interleave); }

private:
    double msOf(int frames) const { return 1000.0 * frames / options_.sampleRate; }
    void at(Point point)
    {
        if (interleave_)
            interleave_(point);
    }
    void rest();
    void resume();
    void changeLatency(int frames);
    bool countsGlitches() const { return notes_.load() != notesAtConnect_.load(); }

    StreamSource& source_;
    const Options options_;
    std::unique_ptr<StreamBackend> backend_;
    std::function<void(Point)> interleave_;
    CallGate calls_;

    std::atomic<StreamState> state_{StreamState::Off};
    std::atomic<std::uint64_t> notes_{0};
    std::atomic<std::uint64_t> notesAtConnect_{0};
    std::atomic<std::int64_t> waitingSince_{0}; // the first note not yet rendered, on the steady clock; 0: none
    std::atomic<bool> awake_{false};
    std::atomic<bool> wakeWanted_{false};
    std::atomic<bool> restWanted_{false};
    std::atomic<bool> latencyWanted_{false};
    std::atomic<int> dropsToSay_{0};
    std::atomic<std::uint64_t> notesAtSilence_{0};

    std::atomic<int> asked_;
    std::atomic<int> granted_{0};
    std::atomic<bool> asking_{false};
    std::atomic<int> cycleFrames_{0};
    std::atomic<int> underruns_{0};
    std::atomic<std::uint64_t> cycles_{0};
    std::atomic<double> weightedFrames_{0.0};
    std::atomic<std::int64_t> playedFrames_{0};
    std::atomic<int> largestGranted_{0};
    std::atomic<std::int64_t> lastWakeUs_{0};
    std::atomic<int> lastWakeFrames_{0};

    // The first try's outcome, for serverAnswered().
    enum class FirstTry : std::uint8_t { Pending, Answered, Unanswered };
    std::mutex firstTryLock_;
    std::condition_variable firstTryDone_;
    FirstTry firstTry_ = FirstTry::Pending;

    // On the loop thread.
    bool lastTryFailed_ = false; // logs one line per outage, not one a second

    // On the rendering thread.
    StreamTiming timing_;
    std::int64_t quietFrames_ = 0;
    std::uint64_t notesSeen_ = 0;
    std::int64_t cleanFrames_ = 0;     // played since the last glitch or step
    std::int64_t sinceStepDown_ = -1;  // played since the last step down; -1: none to watch
    double cleanSeconds_ = kCleanSeconds;
};

} // namespace sound
