#pragma once

#include <chrono>
#include <cstdint>

namespace sound {

// Milliseconds of the system's monotonic clock as a 32-bit count that wraps after about 49.7 days.
std::uint32_t millisecondCounter();

// The moment at which millisecondCounter() first reads `count`, given that it read `now` just before
// (`count` is at most 2^31 ms ahead of `now`).
std::chrono::steady_clock::time_point momentOfCount(std::uint32_t count, std::uint32_t now);

// The same monotonic clock in nanoseconds, as the output's threads stamp what they see.
std::int64_t steadyNs();

} // namespace sound
