#pragma once

#include "lesson/playback.h"

#include <chrono>
#include <cstdint>
#include <memory>

class QAbstractEventDispatcher;
class QTimer;

namespace app {

// The platform's millisecond counter.
class SystemClock final : public lesson::Clock {
public:
    std::uint32_t now() override;
};

// Qt's event loop as the playback's event pump.
class QtEventPump final : public lesson::EventPump {
public:
    // `windowClosed` is the window's own flag, set when it unloads.
    explicit QtEventPump(const bool& windowClosed);
    ~QtEventPump() override;

    bool handleEvents(std::uint32_t due) override;
    bool handlePendingEvents() override;
    bool waitForEvents(std::uint32_t wakeBy) override;

private:
    class QuitWatch;

    bool closed() const;
    bool finishWait(QAbstractEventDispatcher& dispatcher, std::chrono::steady_clock::time_point dueMoment,
                    std::chrono::microseconds awake);

    const bool& windowClosed_;
    std::unique_ptr<QuitWatch> quitWatch_;
    QTimer* armed_ = nullptr; // the wake-up timer of the innermost wait in progress
    std::uint32_t lastDue_ = 0; // the due count last slept to, for the pace of the notes
};

} // namespace app
