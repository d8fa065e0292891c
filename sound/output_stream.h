#pragma once

#include "call_gate.h"

#include <atomic>
#include <cstdint>

namespace sound {

// What an output stream plays. Its calls come from the stream's threads, never two at once.
class StreamSource {
public:
    virtual ~StreamSource() = default;
    // Fills `count` frames of interleaved stereo. On the thread the server's pull runs on, which
    // for PipeWire is a real-time one: no waiting, no allocation.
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

// The program's own playback stream to a sound server, through one of the servers' client
// libraries, on a thread of its own.
//
// It connects paused, and the first note starts it; a stream counts as playing only once the
// server has said that it plays. A note that comes while it is paused or starting sounds as soon
// as the sound flows, or, if that takes too long, not at all: never late and bunched with others.
// After `restSeconds` of silence it pauses again. Without a server it tries again every second.
// Every reason for a failure goes to the sound log.
class OutputStream {
public:
    // Longer than this between a note and the sound's flow, and the notes waiting are dropped.
    static constexpr double kLongestWaitSeconds = 0.1;

    explicit OutputStream(StreamSource& source) : source_(source) {}
    virtual ~OutputStream() = default;
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // start(), serverAnswered() and stop() belong to the thread that owns the output, one at a
    // time. start() returns at once: the first try happens on the stream's thread. False if that
    // thread cannot be made (the reason is logged).
    virtual bool start() = 0;
    // Waits for the first try's outcome: true if a server answered.
    virtual bool serverAnswered() = 0;
    // Once it returns the source is called no more, and noteComing() does nothing. It may overlap
    // noteComing() calls from other threads, which it waits out.
    virtual void stop() = 0;

    // A note is on its way to the source, which has it already. Any thread, also while stop()
    // runs; never takes the stream's lock and never waits: a paused stream is woken through its
    // thread's event loop.
    void noteComing();

    // Any thread.
    StreamState state() const { return state_.load(); }
    virtual const char* serverName() const = 0;
    // The latency asked of the server now.
    virtual double requestedLatencyMs() const = 0;
    // What the server granted for the whole path; 0 without a stream.
    virtual double grantedLatencyMs() const = 0;
    // The times the server ran dry on us (PulseAudio's underflows, PipeWire's xruns of our node)
    // since the first note of each connection started to flow.
    int underruns() const { return underruns_.load(); }

protected:
    // Asks the stream's thread to start a paused stream. Any thread; never waits.
    virtual void wake() = 0;

    // For start() and stop(): let noteComing() in, or turn it away and wait for the calls in flight.
    void openCalls() { calls_.open(); }
    void shutCalls() { calls_.shut(); }

    // How many notes have come so far: a stream about to pause compares it with the count it saw
    // when it found silence, and stays playing if a note has come since. Either that comparison
    // sees the note, or the note sees the stream paused and wakes it.
    std::uint64_t notesSoFar() const { return notes_.load(); }
    // Whether the first note that came while the stream was not playing has waited too long.
    bool notesWaitedTooLong() const;
    // The sound flows: no note waits any more.
    void forgetWaitingNotes() { firstWaitingNs_.store(0); }

    StreamSource& source_;
    std::atomic<StreamState> state_{StreamState::Off};
    std::atomic<int> underruns_{0};

private:
    CallGate calls_;
    std::atomic<std::uint64_t> notes_{0};
    std::atomic<std::int64_t> firstWaitingNs_{0}; // on the steady clock; 0: none waits
};

} // namespace sound
