#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace sound {

// Where the frames an output pulls sit on the steady clock. The output's thread pulls block after
// block; the frames it has pulled so far, against the moments it pulled them, give the frames' time
// from the output's own pace: a line through the earliest pulls, since a pull can only come late (the
// thread woke late), never early. The line follows the lowest pulls at once and creeps up slowly,
// which also follows an output clock that runs slower than the steady one; it starts afresh after a
// gap (a pause, a restart), and moves up to the pulls when the output ran dry (what it played
// meanwhile was not ours, and ours now plays that much later). An output that does not say when it
// runs dry is taken to have done so when the pulls stay late for a while.
//
// Only the rendering thread touches it, except anchorCount(), any thread.
class FrameClock {
public:
    explicit FrameClock(double sampleRate);

    // A block starting at frame position frame() is pulled at `nowNs` (steady clock, ns); `ranDry`:
    // the output says it ran dry since the last pull.
    void blockPulled(std::int64_t nowNs, bool ranDry = false);
    // The output says when it runs dry: late pulls alone then never move the line up.
    void setDryReported(bool reported) { dryReported_ = reported; }
    // Pulls from a thread that is no output (the tests' and benchmarks' render()): each block's time
    // is taken from the line as it was anchored at the first pull, never from when it was pulled.
    void setIdeal(bool ideal) { ideal_ = ideal; }
    // The next pull starts a new line: the output started again.
    void reanchor() { anchored_ = false; }
    void advance(int frames) { frame_ += frames; }

    // The frames pulled so far: the position of the next block's first frame.
    std::int64_t frame() const { return frame_; }
    // When `frame` sounds relative to the others, in steady-clock ns, from the line as it is now.
    double timeOfFrame(std::int64_t frame) const;
    double nsPerFrame() const { return nsPerFrame_; }
    // How often a line started afresh.
    int anchorCount() const { return anchors_.load(std::memory_order_relaxed); }

private:
    void anchor(std::int64_t nowNs);
    void moveUp(double ns);

    const double nsPerFrame_;
    bool ideal_ = false;
    bool dryReported_ = false;
    bool anchored_ = false;
    std::int64_t frame_ = 0;
    std::int64_t anchorFrame_ = 0;
    std::int64_t lastPull_ = 0;
    double anchorNs_ = 0.0;
    int watching_ = 0;           // pulls still to watch after the output ran dry
    std::int64_t lateFrom_ = -1; // where the pulls began to stay late; -1: they do not
    double lateLeast_ = 0.0;
    std::atomic<int> anchors_{0};
};

// Messages to sound at a moment of the millisecond counter, handed from any thread to the rendering
// thread, which applies each one at the frame of its block where its moment falls.
//
// push() and withdraw() may be called from any thread: senders hold a short lock among themselves
// only, and never wait for the rendering thread. Everything else belongs to the rendering thread,
// which takes no lock and allocates nothing: the room for the messages is made up front.
class TimedMessages {
public:
    // A message and the offset into the block at which it is to be applied.
    struct Due {
        std::uint32_t message;
        std::uint32_t due;
        std::uint64_t sequence;
        int offset;
        bool late; // its moment had passed when its block began: at the block's start
    };

    // The lead: how much earlier than its frame a message that is not exact is applied. The
    // synthesizer starts a note at the first boundary of its 64-frame grain after the message, so
    // a message applied half a grain early starts within half a grain of its frame.
    TimedMessages();
    // Before the rendering thread starts.
    void setLeadFrames(int frames) { leadFrames_ = frames; }

    // False when the queue is full (the caller plays the message at once instead).
    bool push(std::uint32_t message, std::uint32_t due);
    // Every message pushed before is dropped unapplied.
    void withdraw();

    // Rendering thread. The messages due within the next `frames` frames of `clock`, whose block
    // has just been pulled, in the order to apply them: by frame, and in the order they were pushed
    // where the frames are equal. `exact` tells the messages applied at their very frame. The span
    // is good until the next call.
    std::span<const Due> dueIn(const FrameClock& clock, int frames, bool (*exact)(std::uint32_t message));
    // Rendering thread: whether a message taken for the block has been withdrawn since.
    bool withdrawn(const Due& due) const { return due.sequence < withdrawnBelow_.load(std::memory_order_acquire); }
    // Rendering thread: drops the messages whose moment passed before `nowNs`.
    void dropPassed(std::int64_t nowNs);

    static constexpr std::size_t kCapacity = 1024;

private:
    struct Entry {
        std::uint32_t message = 0;
        std::uint32_t due = 0;
        std::uint64_t sequence = 0; // its place in the ring's stream
        std::int64_t dueNs = 0; // set when the rendering thread takes it
    };

    void takeNew(std::int64_t nowNs);
    static std::int64_t nsOfCount(std::uint32_t count, std::int64_t nowNs);

    int leadFrames_ = 0;

    // Senders.
    std::mutex sending_;

    // A ring from the senders to the rendering thread.
    std::vector<Entry> ring_;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> withdrawnBelow_{0}; // sequences below it are withdrawn

    // Rendering thread: taken from the ring, ordered by moment then sequence.
    std::vector<Entry> waiting_;
    std::size_t waitingCount_ = 0;
    std::vector<Due> due_;
};

} // namespace sound
