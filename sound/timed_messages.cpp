#include "timed_messages.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sound {

namespace {

// A pull this much later than the line is no wake-up delay: the output stopped and started again.
constexpr double kGapNs = 50e6;
// After the output ran dry the line moves to the earliest of this many pulls, if they all come
// this much later than it.
constexpr int kLostPulls = 8;
constexpr double kLostNs = 1e6;
// An output that does not say when it runs dry: pulls this much later than the line for this long
// in a row, longer than a busy machine keeps a thread from waking.
constexpr double kSilentLostNs = 3e6;
constexpr double kSilentLostSpanNs = 150e6;
// The share of a pull's lateness by which the line creeps up, at most as fast as an output's clock
// can drift from the steady one: a thread kept from waking for a while moves it little, while an
// output clock that runs slow is followed.
constexpr double kCreep = 1.0 / 256.0;
constexpr double kMostDrift = 500e-6;

} // namespace

FrameClock::FrameClock(double sampleRate) : nsPerFrame_(1e9 / sampleRate) {}

double FrameClock::timeOfFrame(std::int64_t frame) const
{
    return anchorNs_ + static_cast<double>(frame - anchorFrame_) * nsPerFrame_;
}

void FrameClock::anchor(std::int64_t nowNs)
{
    anchorNs_ = static_cast<double>(nowNs);
    anchorFrame_ = frame_;
    lastPull_ = frame_;
    anchored_ = true;
    watching_ = 0;
    lateFrom_ = -1;
    anchors_.fetch_add(1, std::memory_order_relaxed);
}

void FrameClock::blockPulled(std::int64_t nowNs, bool ranDry)
{
    if (!anchored_) {
        // On a whole millisecond of the counter where nothing but the pulls sets the pace, so that
        // the caller can tell which frame a count falls on.
        anchor(ideal_ ? nowNs - nowNs % 1'000'000 : nowNs);
        return;
    }
    if (ideal_)
        return;
    const double late = static_cast<double>(nowNs) - timeOfFrame(frame_);
    const std::int64_t lastPull = std::exchange(lastPull_, frame_);
    if (late > kGapNs) {
        anchor(nowNs);
        return;
    }
    if (ranDry) {
        watching_ = kLostPulls;
        lateLeast_ = kGapNs;
    }
    if (late < 0.0) {
        anchorNs_ += late;
        watching_ = 0;
        lateFrom_ = -1;
        return;
    }
    if (watching_ > 0) {
        lateLeast_ = std::min(lateLeast_, late);
        if (--watching_ == 0 && lateLeast_ > kLostNs)
            moveUp(lateLeast_);
        return;
    }
    if (!dryReported_ && late > kSilentLostNs) {
        if (lateFrom_ < 0) {
            lateFrom_ = frame_;
            lateLeast_ = late;
        }
        lateLeast_ = std::min(lateLeast_, late);
        if (static_cast<double>(frame_ - lateFrom_) * nsPerFrame_ >= kSilentLostSpanNs)
            moveUp(lateLeast_);
        return;
    }
    lateFrom_ = -1;
    anchorNs_ += std::min(late * kCreep, static_cast<double>(frame_ - lastPull) * nsPerFrame_ * kMostDrift);
}

void FrameClock::moveUp(double ns)
{
    anchorNs_ += ns;
    lateFrom_ = -1;
    anchors_.fetch_add(1, std::memory_order_relaxed);
}

TimedMessages::TimedMessages() : ring_(kCapacity), waiting_(kCapacity), due_(kCapacity) {}

bool TimedMessages::push(std::uint32_t message, std::uint32_t due)
{
    const std::lock_guard lock(sending_);
    const std::uint64_t written = written_.load(std::memory_order_relaxed);
    if (written - read_.load(std::memory_order_acquire) >= ring_.size())
        return false;
    ring_[written % ring_.size()] = Entry{message, due, written, 0};
    written_.store(written + 1, std::memory_order_release);
    return true;
}

void TimedMessages::withdraw()
{
    const std::lock_guard lock(sending_);
    withdrawnBelow_.store(written_.load(std::memory_order_relaxed), std::memory_order_release);
}

std::int64_t TimedMessages::nsOfCount(std::uint32_t count, std::int64_t nowNs)
{
    const std::int64_t nowMs = nowNs / 1'000'000;
    const auto ahead = static_cast<std::int32_t>(count - static_cast<std::uint32_t>(nowMs));
    return (nowMs + ahead) * 1'000'000;
}

void TimedMessages::takeNew(std::int64_t nowNs)
{
    const std::uint64_t below = withdrawnBelow_.load(std::memory_order_acquire);
    const auto end = std::remove_if(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(waitingCount_),
                                    [below](const Entry& e) { return e.sequence < below; });
    waitingCount_ = static_cast<std::size_t>(end - waiting_.begin());

    std::uint64_t read = read_.load(std::memory_order_relaxed);
    const std::uint64_t written = written_.load(std::memory_order_acquire);
    // What does not fit waits in the ring for a later block.
    for (; read < written && waitingCount_ < waiting_.size(); ++read) {
        Entry entry = ring_[read % ring_.size()];
        if (entry.sequence < below)
            continue;
        entry.dueNs = nsOfCount(entry.due, nowNs);
        std::size_t at = waitingCount_++;
        for (; at > 0 && waiting_[at - 1].dueNs > entry.dueNs; --at)
            waiting_[at] = waiting_[at - 1];
        waiting_[at] = entry;
    }
    read_.store(read, std::memory_order_release);
}

std::span<const TimedMessages::Due> TimedMessages::dueIn(const FrameClock& clock, int frames, bool (*exact)(std::uint32_t message))
{
    const double blockNs = clock.timeOfFrame(clock.frame());
    takeNew(static_cast<std::int64_t>(blockNs));
    std::size_t dueCount = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waitingCount_; ++i) {
        const Entry& entry = waiting_[i];
        const double frame = (static_cast<double>(entry.dueNs) - blockNs) / clock.nsPerFrame();
        const std::int64_t at = std::llround(frame) - (exact(entry.message) ? 0 : leadFrames_);
        if (at >= frames)
            waiting_[kept++] = entry;
        else
            due_[dueCount++] = Due{entry.message, entry.due, entry.sequence, static_cast<int>(std::max<std::int64_t>(at, 0)), frame < 0.0};
    }
    waitingCount_ = kept;
    // Stable: those at the same frame stay in the order of their moments, then of their sending.
    for (std::size_t i = 1; i < dueCount; ++i)
        for (std::size_t j = i; j > 0 && due_[j - 1].offset > due_[j].offset; --j)
            std::swap(due_[j - 1], due_[j]);
    return {due_.data(), dueCount};
}

void TimedMessages::dropPassed(std::int64_t nowNs)
{
    takeNew(nowNs);
    const auto end = std::remove_if(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(waitingCount_),
                                    [nowNs](const Entry& e) { return e.dueNs < nowNs; });
    waitingCount_ = static_cast<std::size_t>(end - waiting_.begin());
}

} // namespace sound
