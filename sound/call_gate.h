#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace sound {

// Calls that any thread may make into something, against the one call that ends it: shut() turns
// new calls away and waits for those in flight, so the two may overlap safely. Starts shut.
class CallGate {
public:
    // Held for the length of one call; false when the gate turned the call away.
    class Pass {
    public:
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        Pass& operator=(Pass&&) = delete;
        ~Pass()
        {
            if (gate_)
                gate_->leave();
        }
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        friend class CallGate;
        explicit Pass(CallGate* gate) : gate_(gate) {}
        CallGate* gate_;
    };

    CallGate() = default;
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // Any thread; never waits.
    [[nodiscard]] Pass enter()
    {
        if (state_.fetch_add(1) & kShut) {
            leave();
            return Pass(nullptr);
        }
        return Pass(this);
    }

    // Lets calls in.
    void open() { state_.fetch_and(~kShut); }

    // Turns new calls away, then waits until the calls in flight have left. Never from inside a
    // pass of the same gate, which would wait for itself.
    void shut()
    {
        state_.fetch_or(kShut);
        for (std::uint32_t seen = state_.load(); seen != kShut; seen = state_.load())
            state_.wait(seen);
    }

private:
    static constexpr std::uint32_t kShut = 1U << 31;

    void leave()
    {
        if (state_.fetch_sub(1) - 1 == kShut)
            state_.notify_all();
    }

    // The count of calls in flight, and the shut bit.
    std::atomic<std::uint32_t> state_{kShut};
};

} // namespace sound
