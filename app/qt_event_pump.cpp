#include "qt_event_pump.h"

#include "sound/millisecond_counter.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace app {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::uint32_t SystemClock::now()
{
    return sound::millisecondCounter();
}

// Once the application has begun to quit (quit(), or the last window closed), its event loops
// return at once for good, so a wait that went on pumping would spin. The Quit event is the sign.
class QtEventPump::QuitWatch final : public QObject {
public:
    bool quitting = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit)
            quitting = true;
        return false;
    }
};

QtEventPump::QtEventPump(const bool& windowClosed)
    : windowClosed_(windowClosed), quitWatch_(std::make_unique<QuitWatch>())
{
    if (QCoreApplication* application = QCoreApplication::instance())
        application->installEventFilter(quitWatch_.get());
}

QtEventPump::~QtEventPump() = default; // the filter goes with its object

bool QtEventPump::closed() const
{
    return windowClosed_ || quitWatch_->quitting;
}

namespace {

// Even precise timers wake late, by about a thousandth of the interval (the kernel's timer slack)
// and up to a millisecond more (the event loop counts whole milliseconds). Waking this much early
// and sleeping out the rest on the clock keeps every wait to the millisecond: each wait counts from
// its own note's start, so any lateness would carry over to every later note.
microseconds finishSpan(std::int32_t msLeft)
{
    return microseconds(1500 + 3 * static_cast<std::int64_t>(msLeft));
}

// A timer shorter than this could itself overshoot the due count.
constexpr milliseconds kShortestTimer{2};

// Waking a sleeping thread takes a busy machine (or a virtual one) up to a millisecond or two, and
// lateness past the due count carries over to every later note. So the last fraction of a
// millisecond is spent awake, watching the clock: 2 % of the time between two due counts, at most
// 0.7 ms, which keeps the cost to a fiftieth of a core at the fastest speed and far less at the
// usual ones.
microseconds awakeSpan(std::uint32_t msSinceLastDue)
{
    return std::min(microseconds(700), microseconds(20 * static_cast<std::int64_t>(std::min(msSinceLastDue, 1000U))));
}

// Between two looks at the window's events in the last stretch of a wait: short enough that a click
// there is handled within a fraction of a millisecond, long enough to cost nothing.
constexpr microseconds kLookInterval{250};

void sleepUntil(steady_clock::time_point moment, microseconds awake)
{
    std::this_thread::sleep_until(moment - awake);
    while (steady_clock::now() < moment) {
    }
}

} // namespace

// Sleeps instead of polling: a run polling the counter would take a whole core for the whole
// piece, away from the synthesizer's audio thread. Qt's event wait returns after any event (a
// click, the speed bar, closing), so user actions still reach the run at once.
bool QtEventPump::handleEvents(std::uint32_t due)
{
    if (closed())
        return false;
    const std::uint32_t now = sound::millisecondCounter();
    const steady_clock::time_point dueMoment = sound::momentOfCount(due, now);
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    const microseconds awake = awakeSpan(due - lastDue_);
    if (dispatcher == nullptr) {
        sleepUntil(dueMoment, awake);
        lastDue_ = due;
        return !closed();
    }

    const auto msLeft = static_cast<std::int32_t>(due - now);
    const auto bulk = duration_cast<milliseconds>(dueMoment - steady_clock::now() - finishSpan(msLeft));
    if (bulk >= kShortestTimer) {
        // A wait further down the stack needs no wake-up while a nested run plays: it looks at
        // the counter again once control comes back to it.
        if (armed_ != nullptr)
            armed_->stop();
        QTimer wake;
        wake.setTimerType(Qt::PreciseTimer);
        wake.setSingleShot(true);
        wake.start(bulk);
        QTimer* const outer = std::exchange(armed_, &wake);
        dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
        armed_ = outer;
        // Woken past the due count on a busy machine: what came before it is handled before the
        // wait ends all the same, as the last stretch of the wait would have.
        if (!closed() && steady_clock::now() >= dueMoment)
            dispatcher->processEvents(QEventLoop::AllEvents);
    } else if (finishWait(*dispatcher, dueMoment, awake)) {
        lastDue_ = due;
    }
    return !closed();
}

// Posted events (the strokes of the input threads) and the window system's queued input go in one
// pass.
bool QtEventPump::handlePendingEvents()
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (closed())
        return false;
    if (dispatcher != nullptr)
        dispatcher->processEvents(QEventLoop::AllEvents);
    return !closed();
}

// A run holding for the learner: nothing is due, so it sleeps until the next event of any kind, or
// until the counter reaches `wakeBy`, on a coarse timer: a hold wakes no more than that asks.
bool QtEventPump::waitForEvents(std::uint32_t wakeBy)
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (closed() || dispatcher == nullptr)
        return false;
    if (armed_ != nullptr)
        armed_->stop();
    QTimer* const outer = armed_;
    const auto msLeft = static_cast<std::int32_t>(wakeBy - sound::millisecondCounter());
    if (msLeft <= 0) {
        armed_ = nullptr;
        dispatcher->processEvents(QEventLoop::AllEvents);
    } else {
        QTimer wake;
        wake.setTimerType(Qt::CoarseTimer);
        wake.setSingleShot(true);
        wake.start(msLeft);
        armed_ = &wake;
        dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
    }
    armed_ = outer;
    return !closed();
}

// The last few milliseconds, too short for a timer to hit: short sleeps, then awake on the clock,
// with a look at the window's events between them and once more at the due moment, so that what
// the user does here (Stop, the speed bar, a key) is still handled before the next note goes out.
// Returns true when the due moment has come, false when events were handled first.
bool QtEventPump::finishWait(QAbstractEventDispatcher& dispatcher, steady_clock::time_point dueMoment, microseconds awake)
{
    for (;;) {
        if (dispatcher.processEvents(QEventLoop::AllEvents) || closed())
            return false;
        const steady_clock::time_point now = steady_clock::now();
        if (now >= dueMoment)
            return true;
        const steady_clock::time_point nextLook = std::min(now + kLookInterval, dueMoment);
        std::this_thread::sleep_until(std::min(nextLook, dueMoment - awake));
        while (steady_clock::now() < nextLook) {
        }
    }
}

} // namespace app
