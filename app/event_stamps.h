#pragma once

#include <cstdint>

namespace app {

// When the learner struck a key on the computer keyboard or clicked one with the mouse: the window
// system's own time of the event (QInputEvent::timestamp(), the X server's or the Wayland
// compositor's milliseconds), carried to the millisecond counter, so that a stroke the window's
// thread gets round to late keeps the time it was struck at.
//
// The two clocks are related by the first event and checked at every one after: the least gap seen
// between an event's time and its arrival is the truest relation (a late arrival only widens it),
// so it follows any event that came quicker. Where the gap exceeds the relation by more than a
// second, the two clocks are not one (a server of another machine, a test's made-up times): the
// event takes its arrival, and the log says so once. A time of 0 means the event has none.
//
// The window's thread only.
class EventStamps {
public:
    explicit EventStamps(std::uint32_t (*counter)());

    std::uint32_t strokeAt(std::uint64_t eventTime);

private:
    std::uint32_t (*counter_)();
    bool related_ = false;
    std::uint32_t offset_ = 0; // counter minus the event's time, modulo 2^32
    bool apart_ = false;       // the last event came more than a second off the relation
};

} // namespace app
