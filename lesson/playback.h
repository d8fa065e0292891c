#pragma once

#include "coach.h"
#include "replay.h"
#include "stage.h"

#include <cstdint>

namespace sound {
class MidiOut;
}

namespace lesson {

// Threads. A run is the window's: Playback's calls, the runs they start and every seam a run
// reaches (Clock, EventPump, Stage, sound::MidiOut) are called on the window's thread only. Strokes
// that come in on other threads (the MIDI input's, the learner player's) are posted to the window's
// thread with the counter value read where they came in, and reach the run there.

// The millisecond counter: 32 bits, wrapping. Window's thread.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint32_t now() = 0;
};

// Runs the window's pending events on the calling thread (the window's), nested. Both calls return
// false once the window has closed (or the program is quitting): the caller must then touch nothing of it.
class EventPump {
public:
    virtual ~EventPump() = default;
    // Sleeps until an event arrives or until the millisecond counter reaches `due`, whichever
    // comes first, and handles what came. `due` is kept to the millisecond.
    virtual bool handleEvents(std::uint32_t due) = 0;
    // Handles every event already waiting, without sleeping: a stroke struck before the call is
    // judged before anything the caller decides after it.
    virtual bool handlePendingEvents() = 0;
    // Sleeps until an event arrives (a click, a key the learner plays...) or, give or take a few
    // milliseconds, until the counter reaches `wakeBy`, and handles what came.
    virtual bool waitForEvents(std::uint32_t wakeBy) = 0;
};

// Guided playback: the play button's click handler and the runs it starts.
//
// A run keeps one exact timeline: each event is due at the previous event's due time plus its wait
// (its wait units times the speed bar's value, read live), so a late wake-up delays one note, not
// every note after it. The practice boxes change what a run does with it:
//
// - "wait for me": the run waits for the learner at every step, a moment (the events from one
//   timed wait to the next: a chord, or a note with its bass) that has keys for the learner, the
//   hands that the hand options light. The moment's releases go out first; then its keys for the
//   learner light up, and the run holds until the learner has struck each of them. The program's
//   own notes of the moment go out then, the timeline starts again from there, and the timed wait
//   follows.
// - "play in time": after a bar counted in with clicks, the run plays the other hand and lights the
//   learner's keys on time without sounding them, and never waits: every stroke of the learner is
//   judged against its note's time (lesson/judge.h), shown on the keys as it comes and on the score
//   at the end.
// - "loop": a run that reaches its end bound counts in a bar and plays its range again, until Stop,
//   the window closing, or the box unticked; a clean pass in time speeds the bar up a step.
// - "metronome": every beat of the 3/8 bar clicks on the timeline, the bar's first accented.
//
// In practice the learner's notes are theirs to sound and to end.
//
// Window's thread only. The run's inside, its core and each practice kind, stands in run.h.
class Playback {
public:
    Playback(LessonState& state, Stage& stage, sound::MidiOut& midiOut, Clock& clock, EventPump& pump);
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // Command2_Click: the Play path when the caption reads "播放", the Stop path otherwise.
    // The Play path returns when its run has ended.
    void command2Click();

    // The learner struck key k: on a MIDI keyboard, the computer keyboard or with the mouse. `at` is
    // the counter value when the stroke came, read where it came in.
    void learnerPressed(KeyIndex k, std::uint32_t at, int velocity = sound::midi::kVelocity);
    // The learner let key k go at `at`, stamped as its stroke was, the sustain pedal down or not.
    void learnerReleased(KeyIndex k, std::uint32_t at, bool pedalDown);
    // The learner's sustain pedal went to `value` at `at`: kept with their pass, as it sounded.
    void learnerPedal(int value, std::uint32_t at);

    // What the session's passes have come to, phrase by phrase: kept for the window's life.
    const SessionRecord& record() const { return record_; }
    // The last pass of practice the learner played in, as it sounded: empty until one was.
    const Take& lastTake() const { return lastTake_; }

private:
    class Run;

    void stop();

    LessonState& state_;
    Stage& stage_;
    sound::MidiOut& midiOut_;
    Clock& clock_;
    EventPump& pump_;
    std::uint32_t stops_ = 0; // every run compares it with the value it started with
    bool closed_ = false;     // the pump reported the window closed: every run unwinds untouched
    Run* newest_ = nullptr;   // the run on top of the stack: the only one that may play
    SessionRecord record_{};
    Take lastTake_;
};

} // namespace lesson
