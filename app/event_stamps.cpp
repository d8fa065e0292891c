#include "event_stamps.h"

#include "sound/sound_log.h"

namespace app {

namespace {

// Beyond this the window system's clock and ours are taken for two clocks: no window holds an
// event back that long without the learner giving up on the stroke anyway.
constexpr std::int32_t kApartMs = 1000;

} // namespace

EventStamps::EventStamps(std::uint32_t (*counter)()) : counter_(counter) {}

std::uint32_t EventStamps::strokeAt(std::uint64_t eventTime)
{
    const std::uint32_t arrival = counter_();
    if (eventTime == 0)
        return arrival;
    const auto time = static_cast<std::uint32_t>(eventTime);
    const std::uint32_t gap = arrival - time;
    if (!related_) {
        related_ = true;
        offset_ = gap;
        qCDebug(sound::soundLog, "input events: the window system's clock reads %d ms from the counter",
                static_cast<std::int32_t>(gap));
    }
    const auto beyond = static_cast<std::int32_t>(gap - offset_);
    if (beyond < 0) {
        offset_ = gap;
        return arrival;
    }
    const bool apart = beyond > kApartMs;
    if (apart != apart_)
        qCDebug(sound::soundLog, apart ? "input events: %d ms off the window system's clock; stamped on arrival"
                                       : "input events: back on the window system's clock (%d ms)",
                beyond);
    apart_ = apart;
    return apart ? arrival : time + offset_;
}

} // namespace app
