#pragma once

#include "sound/midi_out.h"
#include "sound/millisecond_counter.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace test {

// A device that keeps every call made to it, in order, for tests and benchmarks. A timed message is
// kept with its due count, and a withdrawal takes back those whose count has not passed, judged by
// `counter`: the program's own, or a test's fake clock.
class RecordingDevice final : public sound::MidiDevice {
public:
    enum class Call { Open, Message, Close };
    struct Entry {
        Call call;
        std::uint32_t message;            // the short message; 0 for open and close
        std::optional<std::uint32_t> due = std::nullopt; // a timed message's count
        bool operator==(const Entry&) const = default;
    };

    std::function<std::uint32_t()> counter = sound::millisecondCounter;

    void open() override { entries_.push_back({Call::Open, 0}); }
    void shortMessage(std::uint32_t message) override { entries_.push_back({Call::Message, message}); }
    void timedMessage(std::uint32_t message, std::uint32_t due) override
    {
        entries_.push_back({Call::Message, message, due});
    }
    void withdrawTimed() override
    {
        const std::uint32_t now = counter();
        std::erase_if(entries_, [now](const Entry& e) { return e.due && static_cast<std::int32_t>(*e.due - now) >= 0; });
    }
    void close() override { entries_.push_back({Call::Close, 0}); }

    const std::vector<Entry>& entries() const { return entries_; }

    std::vector<std::uint32_t> messages() const
    {
        std::vector<std::uint32_t> result;
        for (const Entry& e : entries_)
            if (e.call == Call::Message)
                result.push_back(e.message);
        return result;
    }

    void clear() { entries_.clear(); }

private:
    std::vector<Entry> entries_;
};

} // namespace test
