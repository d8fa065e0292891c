#include "output_stream.h"

#include <chrono>

namespace sound {

namespace {

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

const char* stateName(StreamState state)
{
    switch (state) {
    case StreamState::Off: return "off";
    case StreamState::Connecting: return "connecting";
    case StreamState::Paused: return "paused";
    case StreamState::Starting: return "starting";
    case StreamState::Playing: return "playing";
    case StreamState::Retrying: return "retrying";
    }
    return "?";
}

void OutputStream::noteComing()
{
    const CallGate::Pass pass = calls_.enter();
    if (!pass)
        return;
    notes_.fetch_add(1);
    const StreamState state = state_.load();
    if (state != StreamState::Paused && state != StreamState::Starting)
        return;
    std::int64_t none = 0;
    firstWaitingNs_.compare_exchange_strong(none, nowNs());
    if (state == StreamState::Paused)
        wake();
}

bool OutputStream::notesWaitedTooLong() const
{
    const std::int64_t first = firstWaitingNs_.load();
    return first != 0 && static_cast<double>(nowNs() - first) > kLongestWaitSeconds * 1e9;
}

} // namespace sound
