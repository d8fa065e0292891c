#pragma once

#include "coach.h"
#include "grade.h"
#include "mistakes.h"
#include "score.h"
#include "sound/midi_out.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lesson {

// The window-level state that the window keeps for its whole life and the handlers share.
struct LessonState {
    PerformancePosition phraseStart = 0; // first position the next performance plays
    PerformancePosition phraseEnd = 0;   // last position, inclusive
    PerformancePosition playPos = 0;     // current position of a performance
};

// Form_Load's part in the lesson: the device opens before anything else, then the whole piece is
// the range to play.
inline void loadLesson(LessonState& state, sound::MidiOut& midiOut)
{
    midiOut.openDevice();
    state.phraseStart = 0;
    state.phraseEnd = kLastPosition;
}

// Form_Unload: the same write as a stop, then the device closes. No note-off goes out first.
inline void unloadLesson(LessonState& state, sound::MidiOut& midiOut)
{
    state.playPos = state.phraseEnd;
    // A run's notes handed over ahead of their time go unsounded, as after a stop.
    midiOut.withdrawTimed();
    midiOut.closeDevice();
}

inline constexpr std::uint32_t kRed = 0x000000FF;   // 0x00BBGGRR: right hand
inline constexpr std::uint32_t kGreen = 0x0000FF00; // left hand

// Texts that the lesson reads and writes in the window.
inline constexpr std::string_view kPlayCaption = "播放";
inline constexpr std::string_view kStopCaption = "停止";
inline constexpr std::string_view kWholePieceText = "全曲"; // the phrase field naming no phrase

// What a lesson reads and writes in the window. Form1 plays this part in the program; tests put a
// scripted fake in its place. Texts are UTF-8.
class Stage {
public:
    virtual ~Stage() = default;

    // Command2, the play button.
    virtual std::string playButtonCaption() const = 0;
    virtual void setPlayButtonCaption(std::string_view caption) = 0;

    // Option1(0) and Option1(1); the speed bar HScroll1 in milliseconds per wait unit.
    virtual bool leftHandOptionSelected() const = 0;
    virtual bool rightHandOptionSelected() const = 0;
    virtual std::int16_t speed() const = 0;

    // Keyboard. A finger of 0 shows no digit: a key the learner struck that the score gives none.
    virtual void markKey(KeyIndex k, std::uint32_t colour, std::int16_t finger) = 0;
    virtual void unmarkKey(KeyIndex k) = 0;
    virtual void resetKeyboard() = 0;

    // ScoreView.
    virtual void scrollToPosition(PerformancePosition pos) = 0;
    virtual void advanceScroll(PerformancePosition playPos) = 0;
    virtual void showPhraseMarkers(std::int16_t a, std::int16_t b) = 0;
    virtual void hideAllMarkers() = 0;

    // The practice boxes: "等我弹" (wait for me), "按拍弹" (play in time), "循环" (loop) and
    // "节拍器" (metronome).
    virtual bool waitForMeTicked() const = 0;
    virtual bool playInTimeTicked() const = 0;
    virtual bool loopTicked() const = 0;
    virtual bool metronomeTicked() const = 0;
    // The speed bar one arrow step faster, short of its fast end: a clean pass of a loop in time.
    virtual void speedUpOneStep() = 0;
    // One arrow step slower, short of its slow end: two failed passes in a row of a loop in time.
    virtual void slowDownOneStep() = 0;

    // What shows the learner's practice on the keys, over what the lesson shows there. The learner
    // holds key k, which is none of the keys to play: it shows so until released.
    virtual void showWrongKey(KeyIndex k) = 0;
    // A stroke in its note's window: a brief flash, one colour for exact and another for good.
    virtual void showHit(KeyIndex k, bool exact) = 0;
    // A note of the learner's went by unstruck: its key is marked until the next moment begins.
    virtual void showMissed(KeyIndex k) = 0;
    virtual void clearMissed() = 0;
    // The practice label: the run's grade so far, or once finished its final one (a screen reader
    // is told of that).
    virtual void showGrade(const Grade& grade) = 0;
    // Waiting for the learner, the keys just lit for them to strike (already marked), for a
    // screen reader to say.
    virtual void keysLitForLearner(const std::vector<KeyIndex>& keys) = 0;
    // The session's record after a pass played to its end: each phrase's badge on the score.
    virtual void showRecord(const SessionRecord& record) = 0;
    // Marks on the score at the learner's notes that went wrong; an empty list clears them.
    virtual void showMistakes(const std::vector<Mistake>& mistakes) = 0;

    // Text1, the phrase field. A write that changes the text runs its change handler, nested;
    // a write of the text it already holds runs nothing.
    virtual std::string phraseFieldText() const = 0;
    virtual void setPhraseFieldText(std::string_view text) = 0;
};

} // namespace lesson
