#include "playback.h"

#include "score.h"
#include "sound/midi_out.h"

#include <algorithm>
#include <bitset>
#include <utility>

namespace lesson {

namespace {

using Keys = std::bitset<kKeyCount>;

std::size_t bit(KeyIndex k)
{
    return static_cast<std::size_t>(k);
}

// A wait unit is a sixteenth; a beat, the eighth of the 3/8 bar, is two.
constexpr int kUnitsPerBeat = 2;

// A key struck this long before its step, in the timed wait before it, counts for that step: the
// hand moving on a little early, not a stray key taken for the next note. A quarter of a beat where
// that is longer.
constexpr std::int32_t kEarlyStrokeMs = 500;

std::int32_t earlyStrokeWindow(std::int16_t speed)
{
    return std::max(kEarlyStrokeMs, std::int32_t{speed} * kUnitsPerBeat / 4);
}

// The hands the learner plays: those the hand options light.
struct Hands {
    bool right = false;
    bool left = false;

    bool play(const ScoreEvent& event) const { return event.hand == kRightHand ? right : left; }
};

Hands handsLit(const Stage& stage)
{
    return {!stage.leftHandOptionSelected(), !stage.rightHandOptionSelected()};
}

// The last event of the moment that begins at `first`: the next one with a timed wait, or the
// run's end bound.
PerformancePosition momentEnd(PerformancePosition first, PerformancePosition endBound)
{
    PerformancePosition last = first;
    while (eventAt(last).waitUnits == 0 && last < endBound)
        ++last;
    return last;
}

Keys keysFor(Hands hands, PerformancePosition first, PerformancePosition last)
{
    Keys keys;
    for (PerformancePosition p = first; p <= last; ++p) {
        const ScoreEvent& event = eventAt(p);
        if (event.release == kPress && hands.play(event))
            keys.set(bit(event.key));
    }
    return keys;
}

} // namespace

// One run of the play button, from its Play click until it has ended. It lives on the stack of that
// click, and owns everything the run keeps: a run nested in its wait has its own.
class Playback::Run {
public:
    explicit Run(Playback& playback) : p_(playback), outer_(std::exchange(playback.newest_, this)) {}
    ~Run() { p_.newest_ = outer_; }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    void play();
    bool stopped() const { return p_.stops_ != stopsAtStart_; }
    void learnerPressed(KeyIndex k, std::uint32_t at);

private:
    enum class Hold { Played, Stopped, Closed };

    void beginMoment(PerformancePosition pos);
    Hold holdForLearner(PerformancePosition pos);
    void perform(const ScoreEvent& event);
    // Waits out the current event; false when the window closed meanwhile.
    bool wait(std::int16_t waitUnits);
    bool countsForNextStep(KeyIndex k, std::uint32_t at) const;
    void wrongKey(KeyIndex k);
    void showScore();

    Playback& p_;
    Run* const outer_;
    const std::uint32_t stopsAtStart_ = p_.stops_;
    PerformancePosition endBound_ = 0;
    std::uint32_t eventStart_ = 0;

    // Wait for me. The hands and the keys are fixed when a moment begins: the hand options and the
    // tick box act from the next moment on.
    bool practising_ = false;
    Hands hands_;
    Keys toPlay_;        // the learner's keys of the moment
    Keys struck_;        // those the learner has struck since
    bool holdDue_ = false;
    bool holding_ = false;
    Keys lastStep_;      // the keys of the step played last: striking one again is no mistake
    Keys learnerSounds_; // the piece's notes that the learner struck: theirs to end
    Keys ahead_;         // keys of the next step struck in the timed wait before it
    int wrongKeys_ = 0;
    std::uint32_t startedAt_ = 0;
    bool scoreShown_ = false;
};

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
    // Notes still sounding are left to ring; every run in progress ends after its current wait.
    ++stops_;
}

void Playback::learnerPressed(KeyIndex k, std::uint32_t at)
{
    if (closed_ || newest_ == nullptr || newest_->stopped() || !isKey(k))
        return;
    newest_->learnerPressed(k, at);
}

void Playback::Run::play()
{
    Stage& stage = p_.stage_;
    LessonState& state = p_.state_;
    stage.setPlayButtonCaption(kStopCaption);
    const PerformancePosition first = state.phraseStart;
    // A phrase chosen while this run plays is for the next run: the bound stays.
    endBound_ = state.phraseEnd;
    startedAt_ = p_.clock_.now();

    PerformancePosition pos = first;
    bool momentBegins = true;
    for (;;) {
        state.playPos = pos;
        if (pos > endBound_)
            break;
        if (momentBegins)
            beginMoment(pos);
        const ScoreEvent& event = eventAt(pos);
        // The moment's releases have gone out: only what the learner must play now is lit.
        if (holdDue_ && event.release == kPress) {
            holdDue_ = false;
            const Hold hold = holdForLearner(pos);
            if (hold == Hold::Closed)
                return;
            if (hold == Hold::Stopped)
                break;
        }
        // Read before the note goes out, so that sending, lighting and scrolling count into the
        // wait instead of adding up over the piece.
        eventStart_ = p_.clock_.now();
        perform(event);
        stage.advanceScroll(state.playPos);

        if (!wait(event.waitUnits))
            return; // the window closed under us: no end steps, nothing more of it is touched
        if (stopped())
            break;
        momentBegins = event.waitUnits != 0;
        pos = static_cast<PerformancePosition>(state.playPos + 1);
    }

    if (scoreShown_)
        showScore();
    stage.setPlayButtonCaption(kPlayCaption);
    stage.scrollToPosition(state.phraseStart);
}

void Playback::Run::beginMoment(PerformancePosition pos)
{
    holdDue_ = false;
    practising_ = p_.stage_.waitForMeTicked();
    if (!practising_)
        return;
    hands_ = handsLit(p_.stage_);
    toPlay_ = keysFor(hands_, pos, momentEnd(pos, endBound_));
    if (toPlay_.any()) {
        // Struck a little ahead, in the timed wait before: that counts.
        struck_ = toPlay_ & ahead_;
        ahead_.reset();
        holdDue_ = true;
    }
    if (!scoreShown_) {
        scoreShown_ = true;
        showScore();
    }
}

// No time passes for the piece while it holds: the run sleeps in the window's event loop, where
// Stop, Play, closing, the phrase field and the options act as in any wait. It wakes once a second
// besides, to show the time taken go on.
Playback::Run::Hold Playback::Run::holdForLearner(PerformancePosition pos)
{
    if ((toPlay_ & ~struck_).none()) {
        lastStep_ = toPlay_;
        return Hold::Played;
    }
    for (PerformancePosition p = pos; p <= endBound_; ++p) {
        const ScoreEvent& event = eventAt(p);
        if (event.release == kPress && hands_.play(event))
            p_.stage_.markKey(event.key, event.hand == kRightHand ? kRed : kGreen, event.finger);
        if (event.waitUnits != 0)
            break;
    }

    holding_ = true;
    Hold hold = Hold::Played;
    while ((toPlay_ & ~struck_).any()) {
        constexpr std::uint32_t kTick = 1000;
        const std::uint32_t nextTick = startedAt_ + ((p_.clock_.now() - startedAt_) / kTick + 1) * kTick;
        if (!p_.pump_.waitForEvents(nextTick) || p_.closed_) {
            p_.closed_ = true;
            hold = Hold::Closed;
            break;
        }
        if (stopped()) {
            hold = Hold::Stopped;
            break;
        }
        // Unticked: the run goes on as a plain performance from this moment.
        if (!p_.stage_.waitForMeTicked()) {
            practising_ = false;
            break;
        }
        if (static_cast<std::int32_t>(p_.clock_.now() - nextTick) >= 0)
            showScore();
    }
    holding_ = false;
    if (hold == Hold::Played && practising_) {
        lastStep_ = toPlay_;
        showScore();
    }
    return hold;
}

void Playback::Run::perform(const ScoreEvent& event)
{
    sound::MidiOut& midiOut = p_.midiOut_;
    Stage& stage = p_.stage_;
    const std::size_t key = bit(event.key);
    if (!practising_) {
        learnerSounds_.reset(key);
        if (event.release == kRelease)
            midiOut.noteOff(event.key);
        else
            midiOut.noteOn(event.key);

        if (event.release == kRelease)
            stage.unmarkKey(event.key);
        else if (event.hand == kRightHand && !stage.leftHandOptionSelected())
            stage.markKey(event.key, kRed, event.finger);
        else if (event.hand == kLeftHand && !stage.rightHandOptionSelected())
            stage.markKey(event.key, kGreen, event.finger);
        return;
    }

    if (event.release == kRelease) {
        if (learnerSounds_.test(key))
            learnerSounds_.reset(key);
        else
            midiOut.noteOff(event.key);
        stage.unmarkKey(event.key);
        return;
    }
    if (hands_.play(event)) {
        learnerSounds_.set(key);
        stage.markKey(event.key, event.hand == kRightHand ? kRed : kGreen, event.finger);
    } else {
        learnerSounds_.reset(key);
        midiOut.noteOn(event.key);
    }
}

bool Playback::Run::wait(std::int16_t waitUnits)
{
    for (;;) {
        // The speed bar may move during the wait and then acts on it at once.
        const std::int32_t due = std::int32_t{waitUnits} * p_.stage_.speed();
        const std::uint32_t elapsed = p_.clock_.now() - eventStart_; // modulo 2^32: survives the wrap
        if (due <= 0 || elapsed >= static_cast<std::uint32_t>(due))
            return true;
        if (!p_.pump_.handleEvents(eventStart_ + static_cast<std::uint32_t>(due)) || p_.closed_) {
            // Runs further down the stack must not touch the closed window either.
            p_.closed_ = true;
            return false;
        }
    }
}

// A stroke counts for the step it belongs to: the one held for, or, in the timed wait before it,
// the next one. Striking again a key just played, or one the learner still sounds for the piece,
// is no mistake; any other key is.
void Playback::Run::learnerPressed(KeyIndex k, std::uint32_t at)
{
    if (!p_.stage_.waitForMeTicked())
        return;
    const std::size_t key = bit(k);
    if (holding_ && toPlay_.test(key)) {
        struck_.set(key);
        return;
    }
    if (!holding_ && countsForNextStep(k, at)) {
        ahead_.set(key);
        return;
    }
    if (lastStep_.test(key) || learnerSounds_.test(key))
        return;
    wrongKey(k);
}

// The next step is the next moment with keys for the learner; it is due when the waits before it
// have passed at the present speed.
bool Playback::Run::countsForNextStep(KeyIndex k, std::uint32_t at) const
{
    const Hands hands = handsLit(p_.stage_);
    const PerformancePosition now = p_.state_.playPos;
    std::int32_t units = eventAt(now).waitUnits;
    for (PerformancePosition first = static_cast<PerformancePosition>(now + 1); first <= endBound_;) {
        const PerformancePosition last = momentEnd(first, endBound_);
        const Keys keys = keysFor(hands, first, last);
        if (keys.any()) {
            if (!keys.test(bit(k)))
                return false;
            const std::uint32_t due = eventStart_ + static_cast<std::uint32_t>(units * p_.stage_.speed());
            return static_cast<std::int32_t>(due - at) <= earlyStrokeWindow(p_.stage_.speed());
        }
        units += eventAt(last).waitUnits;
        first = static_cast<PerformancePosition>(last + 1);
    }
    return false;
}

void Playback::Run::wrongKey(KeyIndex k)
{
    ++wrongKeys_;
    p_.stage_.showWrongKey(k);
    showScore();
}

void Playback::Run::showScore()
{
    p_.stage_.showPracticeScore(wrongKeys_, p_.clock_.now() - startedAt_);
}

} // namespace lesson
