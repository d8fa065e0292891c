#pragma once

#include "sound/midi_out.h"

#include <cstdint>
#include <vector>

namespace test {

// A device that keeps every call made to it, in order, for tests and benchmarks.
class RecordingDevice final : public sound::MidiDevice {
public:
    enum class Call { Open, Message, Close };
    struct Entry {
        Call call;
        std::uint32_t message; // the short message; 0 for open and close
        bool operator==(const Entry&) const = default;
    };

    void open() override { entries_.push_back({Call::Open, 0}); }
    void shortMessage(std::uint32_t message) override { entries_.push_back({Call::Message, message}); }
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
