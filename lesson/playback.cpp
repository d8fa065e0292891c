#include "playback.h"

#include "score.h"
#include "sound/midi_out.h"

#include <utility>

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

// What the newest run on the stack owns; the run beneath gets it back when the newest ends.
class Playback::RunScope {
public:
    explicit RunScope(Playback& playback) : playback_(playback), outerHold_(std::exchange(playback.holding_, nullptr))
    {
        ++playback_.runs_;
    }
    ~RunScope()
    {
        --playback_.runs_;
        playback_.holding_ = outerHold_;
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    Playback& playback_;
    Moment* outerHold_;
};

void Playback::play()
{
    stage_.setPlayButtonCaption(kStopCaption);
    const PerformancePosition first = state_.phraseStart;
    // A phrase chosen while this run plays is for the next run: the bound stays.
    const PerformancePosition endBound = state_.phraseEnd;
    const std::uint32_t stopsAtStart = stops_;
    const RunScope scope(*this);
    pressedAhead_.reset();
    learnerSounding_.reset();
    wrongKeys_ = 0;
    startedAt_ = clock_.now();
    scoreShown_ = false;

    PerformancePosition pos = first;
    bool momentBegins = true;
    Moment moment;
    for (;;) {
        state_.playPos = pos;
        if (pos > endBound)
            break;
        if (momentBegins) {
            moment = beginMoment(pos, endBound);
            const Hold hold = holdForLearner(moment, stopsAtStart);
            if (hold == Hold::Closed)
                return;
            if (hold == Hold::Stopped)
                break;
        }
        const ScoreEvent& event = eventAt(pos);
        // Read before the note goes out, so that sending, lighting and scrolling count into the
        // wait instead of adding up over the piece.
        const std::uint32_t eventStart = clock_.now();
        perform(event, moment);
        stage_.advanceScroll(state_.playPos);

        if (!wait(eventStart, event.waitUnits))
            return; // the window closed under us: no end steps, nothing more of it is touched
        if (stops_ != stopsAtStart)
            break;
        momentBegins = event.waitUnits != 0;
        pos = static_cast<PerformancePosition>(state_.playPos + 1);
    }

    if (scoreShown_)
        showScore();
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

// The hands and the keys are fixed when the moment begins: the hand options and the tick box act
// from the next moment on.
Playback::Moment Playback::beginMoment(PerformancePosition pos, PerformancePosition endBound)
{
    Moment moment;
    moment.practising = stage_.waitForLearner();
    if (!moment.practising)
        return moment;
    moment.learnerRight = !stage_.leftHandOptionSelected();
    moment.learnerLeft = !stage_.rightHandOptionSelected();
    moment.first = pos;
    moment.last = pos;
    while (eventAt(moment.last).waitUnits == 0 && moment.last < endBound)
        ++moment.last;
    for (PerformancePosition p = moment.first; p <= moment.last; ++p) {
        const ScoreEvent& event = eventAt(p);
        if (event.release == kPress && moment.isLearners(event))
            moment.keys.set(static_cast<std::size_t>(event.key));
    }
    // Played a little ahead, in the timed wait before: that counts.
    moment.pressed = moment.keys & pressedAhead_;
    pressedAhead_.reset();
    if (!scoreShown_) {
        scoreShown_ = true;
        showScore();
    }
    return moment;
}

// No time passes for the piece while it holds: the run sleeps in the window's event loop, where
// Stop, Play, closing, the phrase field and the options act as in any wait.
Playback::Hold Playback::holdForLearner(Moment& moment, std::uint32_t stopsAtStart)
{
    if (moment.complete())
        return Hold::Played;
    for (PerformancePosition p = moment.first; p <= moment.last; ++p) {
        const ScoreEvent& event = eventAt(p);
        if (event.release == kPress && moment.isLearners(event))
            stage_.markKey(event.key, event.hand == kRightHand ? kRed : kGreen, event.finger);
    }

    Moment* const outer = std::exchange(holding_, &moment);
    Hold hold = Hold::Played;
    while (!moment.complete()) {
        if (!pump_.waitForEvents() || closed_) {
            closed_ = true;
            hold = Hold::Closed;
            break;
        }
        if (stops_ != stopsAtStart) {
            hold = Hold::Stopped;
            break;
        }
        // Unticked: the run goes on as a plain performance from this moment.
        if (!stage_.waitForLearner()) {
            moment = Moment{};
            break;
        }
    }
    holding_ = outer;
    if (hold == Hold::Played && moment.practising)
        showScore();
    return hold;
}

void Playback::perform(const ScoreEvent& event, const Moment& moment)
{
    const auto key = static_cast<std::size_t>(event.key);
    if (!moment.practising) {
        learnerSounding_.reset(key);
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
        return;
    }

    if (event.release == kRelease) {
        if (learnerSounding_.test(key))
            learnerSounding_.reset(key);
        else
            midiOut_.noteOff(event.key);
        stage_.unmarkKey(event.key);
        return;
    }
    if (moment.isLearners(event)) {
        learnerSounding_.set(key);
        stage_.markKey(event.key, event.hand == kRightHand ? kRed : kGreen, event.finger);
    } else {
        learnerSounding_.reset(key);
        midiOut_.noteOn(event.key);
    }
}

void Playback::learnerPressed(KeyIndex k)
{
    if (runs_ == 0 || closed_ || !isKey(k))
        return;
    const auto key = static_cast<std::size_t>(k);
    if (holding_ == nullptr) {
        pressedAhead_.set(key);
        return;
    }
    if (holding_->keys.test(key)) {
        holding_->pressed.set(key);
        return;
    }
    ++wrongKeys_;
    stage_.showWrongKey(k);
    showScore();
}

void Playback::showScore()
{
    stage_.showPracticeScore(wrongKeys_, clock_.now() - startedAt_);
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
