#include "playback.h"

#include "judge.h"
#include "metre.h"
#include "score.h"
#include "sound/midi_out.h"

#include <algorithm>
#include <bitset>
#include <optional>
#include <utility>

namespace lesson {

namespace {

using Keys = std::bitset<kKeyCount>;

std::size_t bit(KeyIndex k)
{
    return static_cast<std::size_t>(k);
}

// Signed distance from `from` to `to` on the wrapping counter.
std::int32_t since(std::uint32_t from, std::uint32_t to)
{
    return static_cast<std::int32_t>(to - from);
}

std::uint32_t earlier(std::uint32_t a, std::uint32_t b)
{
    return since(a, b) < 0 ? b : a;
}

// Waiting for the learner, a key struck this long before its step, in the timed wait before it,
// counts for that step: the hand moving on a little early, not a stray key taken for the next
// note. A quarter of a beat where that is longer.
constexpr std::int32_t kEarlyStrokeMs = 500;

std::int32_t earlyStrokeWindow(std::int16_t speed)
{
    return std::max(kEarlyStrokeMs, std::int32_t{speed} * kUnitsPerBeat / 4);
}

// While the run holds for the learner, the time taken goes on in the label at this pace.
constexpr std::uint32_t kHoldTickMs = 1000;

// The hands the learner plays: those the hand options light.
struct Hands {
    bool right = false;
    bool left = false;

    bool play(const ScoreEvent& event) const { return event.hand == kRightHand ? right : left; }
    bool operator==(const Hands&) const = default;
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
    enum class Practice : std::uint8_t { None, WaitForMe, InTime };
    enum class Outcome { Played, Stopped, Closed };

    // Everything one pass through the range keeps: a loop starts each pass afresh.
    struct Pass {
        int number = 0;        // counted from 1 while looping, 0 otherwise
        bool inTime = false;   // "play in time" was ticked as it began
        bool practised = false; // some practice happened: it has a grade
        std::uint32_t startedAt = 0;
        // A clean pass of the loop at the speed the run began with or faster: the speed.
        std::optional<std::int16_t> passedAt;

        // Wait for me.
        Keys lastStep;      // the keys of the step played last: striking one again is no mistake
        Keys ahead;         // keys of the next step struck in the timed wait before it
        int wrongKeys = 0;
        int hesitations = 0;
        std::vector<Mistake> mistakes;

        // In time.
        Judge judge;
        PerformancePosition expectedThrough = -1; // the last position whose notes the judge has
        int previousMomentUnit = 0;

        bool clean() const { return inTime ? judge.tally().clean() : wrongKeys == 0; }
    };

    Outcome playPass(PerformancePosition first);
    bool countIn(PerformancePosition first);
    void beginMoment(PerformancePosition pos);
    void expectInTime(PerformancePosition first, std::uint32_t due, std::int32_t gapBefore);
    Outcome holdForLearner(PerformancePosition pos);
    void perform(const ScoreEvent& event);
    // Waits out the current event; false when the window closed meanwhile.
    bool wait(std::int16_t waitUnits);
    void clickOnBeat(int unit);
    bool clicksWanted() const;
    void closeWindows(std::uint32_t now);
    void waitingStroke(KeyIndex k, std::uint32_t at);
    bool countsForNextStep(KeyIndex k, std::uint32_t at) const;
    void wrongKey(KeyIndex k, PerformancePosition near);
    Grade grade(bool finished) const;
    void showGrade(bool finished = false);

    Playback& p_;
    Run* const outer_;
    const std::uint32_t stopsAtStart_ = p_.stops_;
    PerformancePosition endBound_ = 0;
    std::int16_t startSpeed_ = 0;

    // The timeline: the current event's due time and its place in the piece, in wait units.
    std::uint32_t due_ = 0;
    int unit_ = 0;
    bool countingIn_ = false;
    bool beatPending_ = false; // the current moment's own beat has not clicked yet

    Pass pass_;

    // The moment now playing. Its practice, hands and keys are fixed when it begins: the options
    // and the boxes act from the next moment on.
    Practice practice_ = Practice::None;
    Hands hands_;
    PerformancePosition momentFirst_ = 0;
    PerformancePosition momentLast_ = 0;
    Keys toPlay_;        // the learner's keys of the moment
    Keys struck_;        // those the learner has struck since (waiting for them)
    bool holdDue_ = false;
    bool holding_ = false;
    Keys learnerSounds_; // the piece's notes that the learner struck: theirs to end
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
    startSpeed_ = stage.speed();
    stage.showMistakes({});

    for (int passes = 1;; ++passes) {
        const PerformancePosition first = state.phraseStart;
        // A phrase chosen while this pass plays is for the next one: the bound stays.
        endBound_ = state.phraseEnd;
        pass_ = Pass{};
        pass_.number = passes > 1 || stage.loopTicked() ? passes : 0;
        pass_.inTime = stage.playInTimeTicked() && !stage.waitForMeTicked();
        if (pass_.inTime || passes > 1) {
            if (!countIn(first))
                return;
            if (stopped())
                break;
        }
        const Outcome outcome = playPass(first);
        if (outcome == Outcome::Closed)
            return; // the window closed under us: no end steps, nothing more of it is touched
        // A missed note's band stands until the next moment; after the pass there is none.
        stage.clearMissed();
        const bool cleanLoop = outcome == Outcome::Played && pass_.number > 0 && pass_.clean();
        if (pass_.practised) {
            if (cleanLoop && stage.speed() <= startSpeed_)
                pass_.passedAt = stage.speed();
            stage.showMistakes(pass_.inTime ? pass_.judge.tally().mistakes : pass_.mistakes);
            showGrade(true);
        }
        if (cleanLoop && pass_.inTime)
            stage.speedUpOneStep();
        if (outcome == Outcome::Stopped || !stage.loopTicked())
            break;
        // Between passes everything stands as after a run, but the button.
        stage.scrollToPosition(state.phraseStart);
    }
    stage.setPlayButtonCaption(kPlayCaption);
    stage.scrollToPosition(state.phraseStart);
}

// One bar of clicks before the first note, on the piece's own beats: the first note comes where a
// bar's counting would bring it.
bool Playback::Run::countIn(PerformancePosition first)
{
    unit_ = unitOf(first) - kUnitsPerBar;
    due_ = p_.clock_.now();
    practice_ = pass_.inTime ? Practice::InTime : Practice::None;
    if (pass_.inTime) {
        hands_ = handsLit(p_.stage_);
        // The first moment's window opens in the count-in's last beat.
        const int lastBeat = unitOf(first) - (isBeat(unitOf(first) - 1) ? 1 : kUnitsPerBeat);
        expectInTime(first, due_ + static_cast<std::uint32_t>(kUnitsPerBar * p_.stage_.speed()),
                     (unitOf(first) - lastBeat) * p_.stage_.speed());
        pass_.practised = true;
        pass_.startedAt = due_;
        showGrade();
    }
    countingIn_ = true;
    clickOnBeat(unit_);
    const bool open = wait(kUnitsPerBar);
    countingIn_ = false;
    return open;
}

Playback::Run::Outcome Playback::Run::playPass(PerformancePosition first)
{
    Stage& stage = p_.stage_;
    LessonState& state = p_.state_;
    if (!pass_.inTime) {
        // The first event is due now: the timeline starts with it.
        due_ = p_.clock_.now();
        unit_ = unitOf(first);
        pass_.startedAt = due_;
    }
    PerformancePosition pos = first;
    bool momentBegins = true;
    for (;;) {
        state.playPos = pos;
        if (pos > endBound_)
            return Outcome::Played;
        if (momentBegins)
            beginMoment(pos);
        const ScoreEvent& event = eventAt(pos);
        // The moment's releases have gone out: only what the learner must play now is lit.
        if (holdDue_ && event.release == kPress) {
            holdDue_ = false;
            const Outcome hold = holdForLearner(pos);
            if (hold != Outcome::Played)
                return hold;
        }
        if (beatPending_ && !holdDue_) {
            beatPending_ = false;
            clickOnBeat(unit_);
        }
        perform(event);
        stage.advanceScroll(state.playPos);

        if (!wait(event.waitUnits))
            return Outcome::Closed;
        if (stopped())
            return Outcome::Stopped;
        momentBegins = event.waitUnits != 0;
        pos = static_cast<PerformancePosition>(state.playPos + 1);
    }
}

void Playback::Run::beginMoment(PerformancePosition pos)
{
    Stage& stage = p_.stage_;
    holdDue_ = false;
    beatPending_ = isBeat(unit_);
    momentFirst_ = pos;
    const bool waitForMe = stage.waitForMeTicked();
    const bool inTime = !waitForMe && pass_.inTime && stage.playInTimeTicked();
    practice_ = waitForMe ? Practice::WaitForMe : inTime ? Practice::InTime : Practice::None;
    if (practice_ == Practice::None)
        return;
    hands_ = handsLit(stage);
    momentLast_ = momentEnd(pos, endBound_);
    toPlay_ = keysFor(hands_, pos, momentLast_);
    if (!pass_.practised) {
        pass_.practised = true;
        showGrade();
    }
    if (practice_ == Practice::InTime) {
        stage.clearMissed();
        // The moment has come: its notes are due now, whatever speed the prediction took.
        for (PerformancePosition p = pos; p <= momentLast_; ++p)
            pass_.judge.reschedule(p, due_);
        if (pass_.expectedThrough < momentLast_)
            expectInTime(pos, due_, (unit_ - pass_.previousMomentUnit) * stage.speed());
        pass_.previousMomentUnit = unit_;
        // The next moment's window opens within this moment's wait.
        const PerformancePosition next = static_cast<PerformancePosition>(momentLast_ + 1);
        if (next <= endBound_) {
            const std::int32_t gap = eventAt(momentLast_).waitUnits * stage.speed();
            expectInTime(next, due_ + static_cast<std::uint32_t>(gap), gap);
        }
        return;
    }
    if (toPlay_.any()) {
        // Struck a little ahead, in the timed wait before: that counts.
        struck_ = toPlay_ & pass_.ahead;
        pass_.ahead.reset();
        holdDue_ = true;
    }
}

// The learner's notes of the moment that begins at `first`, due at `due`, for the judge.
void Playback::Run::expectInTime(PerformancePosition first, std::uint32_t due, std::int32_t gapBefore)
{
    const PerformancePosition last = momentEnd(first, endBound_);
    const std::int32_t gapAfter = last < endBound_ ? eventAt(last).waitUnits * p_.stage_.speed() : 2 * kGoodMs;
    const Window window = windowBetween(gapBefore, gapAfter);
    for (PerformancePosition p = first; p <= last; ++p) {
        const ScoreEvent& event = eventAt(p);
        if (event.release == kPress && hands_.play(event))
            pass_.judge.expect({p, event.key, due, window});
    }
    pass_.expectedThrough = last;
}

// No time passes for the piece while it holds: the run sleeps in the window's event loop, where
// Stop, Play, closing, the phrase field and the options act as in any wait. It wakes once a second
// besides, to show the time taken go on.
Playback::Run::Outcome Playback::Run::holdForLearner(PerformancePosition pos)
{
    Stage& stage = p_.stage_;
    if ((toPlay_ & ~struck_).none()) {
        pass_.lastStep = toPlay_;
        return Outcome::Played;
    }
    for (PerformancePosition p = pos; p <= momentLast_; ++p) {
        const ScoreEvent& event = eventAt(p);
        if (event.release == kPress && hands_.play(event))
            stage.markKey(event.key, event.hand == kRightHand ? kRed : kGreen, event.finger);
    }

    const std::uint32_t heldFrom = p_.clock_.now();
    holding_ = true;
    Outcome hold = Outcome::Played;
    while ((toPlay_ & ~struck_).any()) {
        const std::uint32_t nextTick =
            pass_.startedAt + ((p_.clock_.now() - pass_.startedAt) / kHoldTickMs + 1) * kHoldTickMs;
        if (!p_.pump_.waitForEvents(nextTick) || p_.closed_) {
            p_.closed_ = true;
            hold = Outcome::Closed;
            break;
        }
        if (stopped()) {
            hold = Outcome::Stopped;
            break;
        }
        // Unticked: the run goes on as a plain performance from this moment.
        if (!stage.waitForMeTicked()) {
            practice_ = Practice::None;
            break;
        }
        if (since(nextTick, p_.clock_.now()) >= 0)
            showGrade();
    }
    holding_ = false;
    if (hold != Outcome::Played)
        return hold;
    // The moment's notes and the time after it belong to the learner: the timeline starts again.
    const std::uint32_t now = p_.clock_.now();
    due_ = now;
    if (practice_ == Practice::WaitForMe) {
        if (since(heldFrom, now) > eventAt(momentLast_).waitUnits * stage.speed())
            ++pass_.hesitations;
        pass_.lastStep = toPlay_;
        showGrade();
    }
    return hold;
}

void Playback::Run::perform(const ScoreEvent& event)
{
    sound::MidiOut& midiOut = p_.midiOut_;
    Stage& stage = p_.stage_;
    const std::size_t key = bit(event.key);
    if (practice_ == Practice::None) {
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
    Stage& stage = p_.stage_;
    int unitsIn = 1; // the next unit boundary within the wait, where a beat may click
    for (;;) {
        // The speed bar may move during the wait and then acts on it at once.
        const std::int32_t speed = stage.speed();
        const std::uint32_t now = p_.clock_.now();
        const std::uint32_t elapsed = now - due_; // modulo 2^32: survives the wrap
        for (; unitsIn < waitUnits && elapsed >= static_cast<std::uint32_t>(unitsIn * speed); ++unitsIn)
            clickOnBeat(unit_ + unitsIn);
        const std::int32_t due = std::int32_t{waitUnits} * speed;
        // A stopped run counting in has nothing to count in for.
        if (due <= 0 || elapsed >= static_cast<std::uint32_t>(due) || (countingIn_ && stopped())) {
            due_ += static_cast<std::uint32_t>(std::max(due, 0));
            unit_ += waitUnits;
            return true;
        }
        closeWindows(now);

        std::uint32_t wake = due_ + static_cast<std::uint32_t>(due);
        if (clicksWanted()) {
            int beat = unitsIn;
            while (beat < waitUnits && !isBeat(unit_ + beat))
                ++beat;
            if (beat < waitUnits)
                wake = earlier(wake, due_ + static_cast<std::uint32_t>(beat * speed));
        }
        if (practice_ == Practice::InTime)
            if (const auto close = pass_.judge.nextClose())
                wake = earlier(wake, *close);
        if (!p_.pump_.handleEvents(wake) || p_.closed_) {
            // Runs further down the stack must not touch the closed window either.
            p_.closed_ = true;
            return false;
        }
    }
}

bool Playback::Run::clicksWanted() const
{
    return countingIn_ || p_.stage_.metronomeTicked();
}

void Playback::Run::clickOnBeat(int unit)
{
    if (isBeat(unit) && clicksWanted())
        p_.midiOut_.click(beginsBar(unit));
}

void Playback::Run::closeWindows(std::uint32_t now)
{
    if (practice_ != Practice::InTime)
        return;
    const std::vector<DueNote> missed = pass_.judge.closeWindows(now);
    for (const DueNote& note : missed)
        p_.stage_.showMissed(note.key);
    if (!missed.empty())
        showGrade();
}

void Playback::Run::learnerPressed(KeyIndex k, std::uint32_t at)
{
    if (practice_ == Practice::WaitForMe && p_.stage_.waitForMeTicked()) {
        waitingStroke(k, at);
        return;
    }
    if (practice_ != Practice::InTime)
        return;
    // Any window that closed before this stroke came is judged first.
    closeWindows(at - 1);
    if (const std::optional<Hit> hit = pass_.judge.strike(k, at))
        p_.stage_.showHit(k, hit->exact());
    else
        p_.stage_.showWrongKey(k);
    showGrade();
}

// Waiting for the learner, a stroke counts for the step it belongs to: the one held for, or, in the
// timed wait before it, the next one. Striking again a key just played, or one the learner still
// sounds for the piece, is no mistake; any other key is.
void Playback::Run::waitingStroke(KeyIndex k, std::uint32_t at)
{
    const std::size_t key = bit(k);
    if (holding_ && toPlay_.test(key)) {
        struck_.set(key);
        return;
    }
    if (!holding_ && countsForNextStep(k, at)) {
        pass_.ahead.set(key);
        return;
    }
    if (pass_.lastStep.test(key) || learnerSounds_.test(key))
        return;
    wrongKey(k, momentFirst_);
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
            const std::uint32_t due = due_ + static_cast<std::uint32_t>(units * p_.stage_.speed());
            return since(at, due) <= earlyStrokeWindow(p_.stage_.speed());
        }
        units += eventAt(last).waitUnits;
        first = static_cast<PerformancePosition>(last + 1);
    }
    return false;
}

void Playback::Run::wrongKey(KeyIndex k, PerformancePosition near)
{
    ++pass_.wrongKeys;
    // Marked on the score at the step's first note of the learner's.
    for (PerformancePosition p = near; p <= momentLast_; ++p)
        if (eventAt(p).release == kPress && hands_.play(eventAt(p))) {
            pass_.mistakes.push_back({p, MistakeKind::WrongKey});
            break;
        }
    p_.stage_.showWrongKey(k);
    showGrade();
}

Grade Playback::Run::grade(bool finished) const
{
    Grade g;
    // Ticking "wait for me" in a pass in time turns the rest of it into waiting.
    const bool inTime = pass_.inTime && practice_ != Practice::WaitForMe;
    g.practice = inTime ? Grade::Practice::InTime : Grade::Practice::WaitForMe;
    g.pass = pass_.number;
    g.finished = finished;
    g.hesitations = pass_.hesitations;
    g.milliseconds = p_.clock_.now() - pass_.startedAt;
    if (inTime) {
        const Tally& tally = pass_.judge.tally();
        g.wrongKeys = tally.wrong;
        g.hits = tally.hits;
        g.notes = tally.notes();
        g.missed = tally.missed;
        g.meanOffset = tally.meanOffset();
        g.offset95 = tally.offset95();
    } else {
        g.wrongKeys = pass_.wrongKeys;
    }
    if (finished)
        g.passedAt = pass_.passedAt;
    return g;
}

void Playback::Run::showGrade(bool finished)
{
    p_.stage_.showGrade(grade(finished));
}

} // namespace lesson
