#pragma once

#include "stage.h"

#include <cstdint>

namespace sound {
class MidiOut;
}

namespace lesson {

// The millisecond counter: 32 bits, wrapping.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint32_t now() = 0;
};

// Runs the window's pending events on the calling thread, nested, sleeping until one arrives or
// until the millisecond counter reaches `due`, whichever comes first. Returns false once the
// window has closed (or the program is quitting): the caller must then touch nothing of it.
class EventPump {
public:
    virtual ~EventPump() = default;
    virtual bool handleEvents(std::uint32_t due) = 0;
};

// Guided playback: the play button's click handler and the runs it starts.
class Playback {
public:
    Playback(LessonState& state, Stage& stage, sound::MidiOut& midiOut, Clock& clock, EventPump& pump);

    // Command2_Click: the Play path when the caption reads "播放", the Stop path otherwise.
    // The Play path returns when its run has ended.
    void command2Click();

private:
    void play();
    void stop();
    // Waits out the current event; false when the window closed meanwhile.
    bool wait(std::uint32_t eventStart, std::int16_t waitUnits);

    LessonState& state_;
    Stage& stage_;
    sound::MidiOut& midiOut_;
    Clock& clock_;
    EventPump& pump_;
    std::uint32_t stops_ = 0; // every run compares it with the value it started with
    bool closed_ = false;     // the pump reported the window closed: every run unwinds untouched
};

} // namespace lesson
