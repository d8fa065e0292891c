#include "playback.h"

#include "run.h"

namespace lesson {

Playback::Playback(LessonState& state, Stage& stage, sound::MidiOut& midiOut, Clock& clock, EventPump& pump)
    : state_(state), stage_(stage), midiOut_(midiOut), clock_(clock), pump_(pump)
{
}

Playback::~Playback() = default;

void Playback::command2Click()
{
    // Once the window is gone nothing of it may be read, not even the caption.
    if (closed_)
        return;
    if (stage_.playButtonCaption() == kPlayCaption) {
        Run run(*this);
        run.play();
    } else {
        stop();
    }
}

void Playback::stop()
{
    stage_.setPlayButtonCaption(kPlayCaption);
    stage_.scrollToPosition(state_.phraseStart);
    state_.playPos = state_.phraseEnd;
    stage_.resetKeyboard();
    // Not one more note sounds: what was handed over ahead of its time is taken back. Notes still
    // sounding are left to ring; every run in progress ends after its current wait.
    midiOut_.withdrawTimed();
    ++stops_;
}

void Playback::learnerPressed(KeyIndex k, std::uint32_t at, int velocity)
{
    if (closed_ || newest_ == nullptr || newest_->stopped() || !isKey(k))
        return;
    newest_->learnerPressed(k, at, velocity);
}

void Playback::learnerReleased(KeyIndex k, std::uint32_t at, bool pedalDown)
{
    if (!closed_ && newest_ == nullptr && isKey(k))
        lastTake_.keyLetGoAfterTheEnd(k, at);
    if (closed_ || newest_ == nullptr || newest_->stopped() || !isKey(k))
        return;
    newest_->learnerReleased(k, at, pedalDown);
}

void Playback::learnerPedal(int value, std::uint32_t at)
{
    if (!closed_ && newest_ == nullptr)
        lastTake_.pedalLiftedAfterTheEnd(value, at);
    if (closed_ || newest_ == nullptr || newest_->stopped())
        return;
    newest_->learnerPedal(value, at);
}

} // namespace lesson
