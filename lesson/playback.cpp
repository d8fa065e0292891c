#include "playback.h"

#include "score.h"
#include "sound/midi_out.h"


namespace lesson {

Playback::Playback(LessonState& state, Stage& stage, sound::MidiOut& midiOut, Clock& clock, EventPump& pump)
    : state_(state), stage_(stage), midiOut_(midiOut), clock_(clock), pump_(pump)
{
}

void Playback::command2Click()
{
    // Once the window is gone nothing of it may be read, not even the caption.
    if (closed_)
        return;
    if (stage_.playButtonCaption() == kPlayCaption)
        play();
    else
        stop();
}

void Playback::play()
{
    stage_.setPlayButtonCaption(kStopCaption);
    const PerformancePosition first = state_.phraseStart;
    // A phrase chosen while this run plays is for the next run: the bound stays.
    const PerformancePosition endBound = state_.phraseEnd;
    const std::uint32_t stopsAtStart = stops_;

    PerformancePosition pos = first;
    for (;;) {
        state_.playPos = pos;
        if (pos > endBound)
            break;
        const ScoreEvent& event = eventAt(pos);
        // Read before the note goes out, so that sending, lighting and scrolling count into the
        // wait instead of adding up over the piece.
        const std::uint32_t eventStart = clock_.now();

        if (event.release == kRelease)
            midiOut_.noteOff(event.key);
        else
            midiOut_.noteOn(event.key);

        if (event.release == kRelease)
            stage_.unmarkKey(event.key);
        else if (event.hand == kRightHand && !stage_.leftHandOptionSelected())
            stage_.markKey(event.key, kRed, event.finger);
        else if (event.hand == kLeftHand && !stage_.rightHandOptionSelected())
            stage_.markKey(event.key, kGreen, event.finger);

        stage_.advanceScroll(state_.playPos);

        if (!wait(eventStart, event.waitUnits))
            return; // the window closed under us: no end steps, nothing more of it is touched
        if (stops_ != stopsAtStart)
            break;
        pos = static_cast<PerformancePosition>(state_.playPos + 1);
    }

    stage_.setPlayButtonCaption(kPlayCaption);
    stage_.scrollToPosition(state_.phraseStart);
}

void Playback::stop()
{
    stage_.setPlayButtonCaption(kPlayCaption);
    stage_.scrollToPosition(state_.phraseStart);
    state_.playPos = state_.phraseEnd;
    stage_.resetKeyboard();
    // Notes still sounding are left to ring; every run in progress ends after its current wait.
    ++stops_;
}

bool Playback::wait(std::uint32_t eventStart, std::int16_t waitUnits)
{
    for (;;) {
        // The speed bar may move during the wait and then acts on it at once.
        const std::int32_t due = std::int32_t{waitUnits} * stage_.speed();
        const std::uint32_t elapsed = clock_.now() - eventStart; // modulo 2^32: survives the wrap
        if (due <= 0 || elapsed >= static_cast<std::uint32_t>(due))
            return true;
        if (!pump_.handleEvents(eventStart + static_cast<std::uint32_t>(due)) || closed_) {
            // Runs further down the stack must not touch the closed window either.
            closed_ = true;
            return false;
        }
    }
}

} // namespace lesson
