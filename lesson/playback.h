#pragma once

#include "stage.h"

#include <bitset>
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

// Runs the window's pending events on the calling thread, nested. Both calls return false once the
// window has closed (or the program is quitting): the caller must then touch nothing of it.
class EventPump {
public:
    virtual ~EventPump() = default;
    // Sleeps until an event arrives or until the millisecond counter reaches `due`, whichever
    // comes first, and handles what came.
    virtual bool handleEvents(std::uint32_t due) = 0;
    // Sleeps until an event arrives (a click, a key the learner plays...) and handles it.
    virtual bool waitForEvents() = 0;
};

// Guided playback: the play button's click handler and the runs it starts.
//
// With "wait for me" ticked, a run waits for the learner at every moment (the events from one
// non-zero wait to the next: a chord, or a note with its bass). The hands that the hand options
// light are the learner's: their keys of the moment light up, and the run holds until the learner
// has pressed each of them; then the program's own notes of the moment go out and the timed wait
// follows. The learner's notes are theirs to sound and to end.
class Playback {
public:
    Playback(LessonState& state, Stage& stage, sound::MidiOut& midiOut, Clock& clock, EventPump& pump);

    // Command2_Click: the Play path when the caption reads "播放", the Stop path otherwise.
    // The Play path returns when its run has ended.
    void command2Click();

    // A key the learner pressed, on the computer keyboard or a MIDI keyboard.
    void learnerPressed(KeyIndex k);

private:
    using Keys = std::bitset<kKeyCount>;

    // What the learner has to play of one moment, fixed when the moment begins.
    struct Moment {
        bool practising = false; // "wait for me" was ticked: the learner's keys are theirs
        bool learnerRight = false;
        bool learnerLeft = false;
        PerformancePosition first = 0;
        PerformancePosition last = 0; // the event with the moment's timed wait, or the run's end
        Keys keys;    // the learner's presses of the moment
        Keys pressed; // those the learner has pressed since

        bool isLearners(const ScoreEvent& event) const
        {
            return practising && (event.hand == kRightHand ? learnerRight : learnerLeft);
        }
        bool complete() const { return (keys & ~pressed).none(); }
    };
    enum class Hold { Played, Stopped, Closed };
    class RunScope;

    void play();
    void stop();
    Moment beginMoment(PerformancePosition pos, PerformancePosition endBound);
    Hold holdForLearner(Moment& moment, std::uint32_t stopsAtStart);
    void perform(const ScoreEvent& event, const Moment& moment);
    // Waits out the current event; false when the window closed meanwhile.
    bool wait(std::uint32_t eventStart, std::int16_t waitUnits);
    void showScore();

    LessonState& state_;
    Stage& stage_;
    sound::MidiOut& midiOut_;
    Clock& clock_;
    EventPump& pump_;
    std::uint32_t stops_ = 0; // every run compares it with the value it started with
    bool closed_ = false;     // the pump reported the window closed: every run unwinds untouched
    int runs_ = 0;            // runs on the stack; the newest is the one that plays

    Keys pressedAhead_;      // the learner's presses since the last moment went out
    Keys learnerSounding_;   // keys whose press the learner played: the program never ends them
    Moment* holding_ = nullptr;
    int wrongKeys_ = 0;
    std::uint32_t startedAt_ = 0;
    bool scoreShown_ = false;
};

} // namespace lesson
