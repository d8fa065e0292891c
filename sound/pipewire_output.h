#pragma once

#include "output_stream.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_registry;
struct pw_stream;
struct spa_source;

namespace sound {

struct PipeWireListeners;

// The program's own playback stream as a native PipeWire client: a node that asks for one small
// quantum (`startFrames`, 5.3 ms at 48 kHz) and renders in the graph's real-time cycle, where
// PipeWire's PulseAudio layer never goes below 768 frames.
//
// It adapts both ways: after an xrun of our node (a graph cycle that ran without us) it asks for
// twice the latency, up to `largestFrames`; after `calmSeconds` of playing without one, for half
// again, down to `startFrames`. Paused (inactive) at rest and at the start, woken by the next note.
// Back by itself when the server returns; it chooses itself only where the server has an audio
// sink, so that a PipeWire that serves only video leaves the sound to PulseAudio.
class PipeWireOutput final : public OutputStream {
public:
    struct Options {
        double sampleRate = 48000.0;
        int startFrames = 256;
        int largestFrames = 1024;
        double calmSeconds = 30.0;
        double restSeconds = 3.0;
        double retrySeconds = 1.0;
    };

    PipeWireOutput(StreamSource& source, Options options);
    ~PipeWireOutput() override;

    bool start() override;
    // True once the server has answered with an audio sink to play to.
    bool serverAnswered() override;
    void stop() override;

    const char* serverName() const override { return "PipeWire"; }
    double requestedLatencyMs() const override;
    // One quantum and the sink's delay to its device; 0 until a note has played.
    double grantedLatencyMs() const override;
    // The graph's cycle in frames as our node last ran in it; 0 until then.
    int quantum() const { return quantum_.load(); }

private:
    friend struct PipeWireCallbacks;

    enum class FirstTry : std::uint8_t { Pending, Answered, Unanswered };
    // What says that the sound flows after a wake: the stream's state, and the graph's call.
    static constexpr unsigned kStreaming = 1;
    static constexpr unsigned kProcessed = 2;

    // On the loop's thread.
    void connect();
    void openStream();
    void lose(const char* what, const char* reason);
    void dropConnection();
    void answerFirstTry(FirstTry answer);
    void resume();
    void rest();
    void adapt();
    void askLatency(int frames);
    void flowSign(unsigned sign);

    // On the real-time thread.
    void process();
    void watchCycle(std::uint64_t ticks, int frames);

    void wake() override; // signals an event of the loop

    const Options options_;

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    std::unique_ptr<PipeWireListeners> listeners_;
    spa_source* retryTimer_ = nullptr;
    spa_source* wakeEvent_ = nullptr;
    spa_source* restEvent_ = nullptr;
    spa_source* adaptEvent_ = nullptr;

    // Touched on the loop's thread, or under its lock.
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr; // the first try's look for an audio sink
    pw_stream* stream_ = nullptr;
    FirstTry firstTry_ = FirstTry::Pending;
    int registrySync_ = -1;
    bool sinkSeen_ = false;
    bool lastTryFailed_ = false; // logs one line per outage, not one a second
    int loggedQuantum_ = 0;

    // Touched on the real-time thread only.
    std::int64_t quietFrames_ = 0;
    std::uint64_t notesSeen_ = 0;
    std::uint64_t nextTicks_ = 0; // where the next cycle starts if none runs without us
    std::int64_t framesSinceXrun_ = 0;
    bool cycleKnown_ = false;

    // Between the threads.
    std::atomic<pw_stream*> rendering_{nullptr}; // the stream as the real-time thread sees it
    std::atomic<unsigned> flowSigns_{0};
    std::atomic<int> frames_;         // the latency asked for
    std::atomic<int> quantum_{0};
    std::atomic<int> delayFrames_{0};
    std::atomic<int> xrunsToAnswer_{0};
    std::atomic<bool> calm_{false};
    std::atomic<bool> adaptAsked_{false};
    std::atomic<bool> restAsked_{false};
    std::atomic<std::uint64_t> notesAtSilence_{0};
};

} // namespace sound
