/*
 * Reads the monotonic clock as whole milliseconds, both as a wrapping 32-bit counter and back from
 * a counter reading to a time point.
 */
#include "millisecond_counter.h"

namespace sound {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::uint32_t millisecondCounter()
{
    const auto ms = std::chrono::duration_cast<milliseconds>(steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(ms.count());
}

std::chrono::steady_clock::time_point momentOfCount(std::uint32_t count, std::uint32_t now)
{
    const auto ms = std::chrono::duration_cast<milliseconds>(steady_clock::now().time_since_epoch());
    // Whole milliseconds since the epoch at which the counter read `now`, then step to `count`.
    const auto base = ms.count() - static_cast<std::uint32_t>(static_cast<std::uint32_t>(ms.count()) - now);
    // Example: with now at 4294967290 and count at 6, count - now wraps to 12, so the moment lies
    // 12 ms after the counter read now.
    return steady_clock::time_point(milliseconds(base + static_cast<std::uint32_t>(count - now)));
}

std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace sound
