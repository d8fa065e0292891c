#pragma once

// The inside of a run of the play button, shared by the files that make it up: the core that walks
// the timeline (run.cpp) and the practice kinds, each in its own file: waiting for the learner
// (waiting.cpp), playing in time with its judge (in_time.cpp), the loop with its count-in and its
// ramp of speed (loop.cpp). Private to the lesson: nothing outside it includes this.
//
// Thread rule: a run lives and acts on the window's thread only, the thread of Playback's calls
// (playback.h). Every seam it reaches through Playback is called from there.

#include "judge.h"
#include "metre.h"
#include "playback.h"
#include "score.h"
#include "timing.h"
#include "sound/midi_out.h"

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lesson {

using Keys = std::bitset<kKeyCount>;

inline std::size_t bit(KeyIndex k)
{
    return static_cast<std::size_t>(k);
}

// The hands the learner plays: those the hand options light.
struct Hands {
    bool right = false;
    bool left = false;

    bool play(const ScoreEvent& event) const { return event.hand == kRightHand ? right : left; }
    bool operator==(const Hands&) const = default;
};

inline Hands handsLit(const Stage& stage)
{
    return {!stage.leftHandOptionSelected(), !stage.rightHandOptionSelected()};
}

// The last event of the moment that begins at `first`: the next one with a timed wait, or the
// run's end bound.
inline PerformancePosition momentEnd(PerformancePosition first, PerformancePosition endBound)
{
    PerformancePosition last = first;
    while (eventAt(last).waitUnits == 0 && last < endBound)
        ++last;
    return last;
}

// What an event sounds in a moment of practice for `hands` (none in a plain performance), and the
// piece's notes that the learner sounds after it: theirs to end.
inline std::optional<std::uint32_t> soundOf(const ScoreEvent& event, bool practice, Hands hands, Keys& learnerSounds)
{
    const std::size_t key = bit(event.key);
    if (event.release == kRelease) {
        if (practice && learnerSounds.test(key)) {
            learnerSounds.reset(key);
            return std::nullopt;
        }
        learnerSounds.reset(key);
        return sound::noteOffMessage(event.key);
    }
    if (practice && hands.play(event)) {
        learnerSounds.set(key);
        return std::nullopt;
    }
    learnerSounds.reset(key);
    return sound::noteOnMessage(event.key);
}

inline Keys keysFor(Hands hands, PerformancePosition first, PerformancePosition last)
{
    Keys keys;
    for (PerformancePosition p = first; p <= last; ++p) {
        const ScoreEvent& event = eventAt(p);
        if (event.release == kPress && hands.play(event))
            keys.set(bit(event.key));
    }
    return keys;
}

// One run of the play button, from its Play click until it has ended. It lives on the stack of that
// click, and owns everything the run keeps: a run nested in its wait has its own.
class Playback::Run {
public:
    explicit Run(Playback& playback) : p_(playback), outer_(std::exchange(playback.newest_, this)) {}
    ~Run() { p_.newest_ = outer_; }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // The passes of the run, looping while the loop box asks (loop.cpp).
    void play();
    bool stopped() const { return p_.stops_ != stopsAtStart_; }
    void learnerPressed(KeyIndex k, std::uint32_t at, int velocity);
    void learnerReleased(KeyIndex k, std::uint32_t at, bool pedalDown);
    void learnerPedal(int value, std::uint32_t at);

private:
    enum class Practice : std::uint8_t { None, WaitForMe, InTime };
    enum class Outcome { Played, Stopped, Closed };

    // What waiting for the learner keeps through a pass.
    struct Waiting {
        Keys lastStep; // the keys of the step played last: striking one again is no mistake
        Keys ahead;    // keys of the next step struck in the timed wait before it
        int wrongKeys = 0;
        int steps = 0; // played through
        int hesitations = 0;
        std::vector<Mistake> mistakes;
    };

    // A moment whose notes the judge expects, as the score places it: its due time and windows
    // follow the timeline at the speed it runs at, until the moment comes.
    struct ExpectedMoment {
        PerformancePosition first;
        PerformancePosition last;
        int unit;
        int unitsBefore;                 // since the beat or moment before it
        std::optional<int> unitsAfter;   // to the next moment; none at the range's end
        std::optional<std::uint32_t> came; // the counter value when it came: its time for good
    };

    // What playing in time keeps through a pass.
    struct InTime {
        Judge judge;
        PerformancePosition expectedThrough = -1; // the last position whose notes the judge has
        int previousMomentUnit = 0;
        std::vector<ExpectedMoment> moments; // those whose windows may still move
    };

    // Everything one pass through the range keeps: a loop starts each pass afresh.
    struct Pass {
        int number = 0;         // counted from 1 while looping, 0 otherwise
        PerformancePosition first = 0;
        bool inTime = false;    // "play in time" was ticked as it began
        bool countedIn = false; // a bar was counted in before it
        bool practised = false; // some practice happened: it has a grade
        std::uint32_t startedAt = 0;
        // A clean pass of the loop at the speed the run began with or faster: the speed.
        std::optional<std::int16_t> passedAt;
        std::string advice; // once played to its end
        Waiting waiting;
        InTime timed;
        Take take; // what the learner heard, from startedAt on

        bool clean() const { return inTime ? timed.judge.tally().clean() : waiting.wrongKeys == 0; }
        // Some note of the pass has been judged: struck, missed or a wrong key.
        bool judged() const
        {
            const Tally& tally = timed.judge.tally();
            return tally.notes() + tally.wrong + waiting.steps + waiting.wrongKeys > 0;
        }
    };

    // The core: the timeline (run.cpp).
    Outcome playPass(PerformancePosition first);
    void beginMoment(PerformancePosition pos);
    void perform(const ScoreEvent& event);
    // Waits out the current event; false when the window closed meanwhile.
    bool wait(std::int16_t waitUnits);
    Grade grade(bool finished) const;
    void showGrade(bool finished = false);

    // The pass as it sounded, for the learner to hear again (run.cpp): the learner's stroke or
    // release of a key, lit as the pass lit it.
    void takeLearners(KeyIndex k, std::uint32_t at, std::uint32_t message);
    // How far into the pass `at` is; a stroke stamped a little before its start, at its start.
    std::uint32_t intoThePass(std::uint32_t at) const;
    // What was handed to the device and due before `now`: it sounded, and can no longer be taken back.
    void takeWhatSounded(std::uint32_t now);
    // The pass has ended at `now`: its take, if the learner played in it, is the one to play back.
    void keepTake(std::uint32_t now);

    // The sound, handed to the device ahead of the window's walk (sound_ahead.cpp). The window's
    // walk lights the keys and moves the score at each event's time; a second walk of the same
    // timeline, ahead of it, hands every note and click to the device early, stamped with its time.
    // A wait-for-me hold ends it: what follows the hold has no time until the learner gives it one.
    struct Ahead {
        bool walking = false;
        PerformancePosition pos = 0; // the next event to sound
        int unit = 0;                // the next unit whose beat may click; pos's unit at most
        bool decided = false;        // pos's moment has its practice, hands and keys
        bool holds = false;          // the moment holds for the learner at its first press
        bool beatPending = false;
        Practice practice = Practice::None;
        Hands hands;
        PerformancePosition momentLast = 0;
        Keys learnerSounds;
    };
    // The order of what goes out: by unit, a beat's click before the events at its unit.
    using SoundKey = std::pair<int, int>; // unit, then -1 for the click or the event's position
    struct SoundSent {
        SoundKey key;
        std::uint32_t due;
        std::uint32_t message;
    };
    // What the sound ahead depends on besides the timeline: when one moves, what is ahead is
    // taken back and handed over anew.
    struct SoundOptions {
        std::int16_t speed = 0;
        bool leftOption = false;
        bool rightOption = false;
        bool waitForMe = false;
        bool playInTime = false;
        bool metronome = false;
        bool operator==(const SoundOptions&) const = default;
    };
    SoundOptions soundOptions() const;
    // A fresh walk of the sound from `pos`, the beats from `unit` on (a pass or a count-in begins).
    void startSound(PerformancePosition pos, int unit);
    // The sound walks on from the window's own place: after a hold, with what it decided.
    void soundFromHere(PerformancePosition pos, bool beatPending);
    // In a wait: the speed bar, the hand options or a box moved, so what is ahead goes back and
    // is handed over again from where the window is.
    void followOptions(std::uint32_t now);
    // Hands over everything due by now and the lookahead after it; the due time of the next thing
    // to hand over, if any.
    std::optional<std::uint32_t> soundAhead(std::uint32_t now);
    void decideAhead(int unit);
    void send(SoundKey key, std::uint32_t due, std::uint32_t message, std::uint32_t now);

    // The loop (loop.cpp).
    bool countIn(PerformancePosition first);
    // After a pass that was not closed under it: its grade and the ramp; whether another pass follows.
    bool endPass(Outcome outcome);
    void recordPass();

    // Waiting for the learner (waiting.cpp).
    void beginWaiting();
    Outcome holdForLearner(PerformancePosition pos);
    void waitingStroke(KeyIndex k, std::uint32_t at);
    bool countsForNextStep(KeyIndex k, std::uint32_t at) const;
    void wrongKey(KeyIndex k, PerformancePosition near);

    // Playing in time (in_time.cpp).
    void beginInTime(PerformancePosition pos);
    void expectInTime(PerformancePosition first, int unit, int unitsBefore);
    // Every note not yet judged takes its time and window from the timeline at today's speed.
    void retime();
    // Closes the windows that no stroke still on its way can fall in, the window's queued events
    // handled first: whether it handled any (the window may have closed meanwhile).
    bool closeWindowsAfterQueue(std::uint32_t now);
    void closeWindows(std::uint32_t now);
    // At the end of the pass: the windows that have ended by now; false when the window closed.
    bool closeEndedWindows();
    // When the wait must wake to close the next window: its end and the grace after it.
    std::optional<std::uint32_t> nextWindowClose() const;
    void inTimeStroke(KeyIndex k, std::uint32_t at);
    void inTimeRelease(KeyIndex k, std::uint32_t at, bool pedalDown);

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
    PerformancePosition passFirst_ = 0; // the units before it are the count-in's

    Ahead ahead_;
    std::optional<SoundKey> lastSent_; // of the sound ahead; none after a fresh start or a hold
    std::uint32_t keptBefore_ = 0;     // a withdrawal at this count kept what was due before it
    std::vector<SoundSent> sentAhead_; // what was handed over and may still be taken back
    SoundOptions soundOptions_;

    Pass pass_;
    // The grade of the last pass of this run that was played to its end, and how many failed
    // passes in time came in a row before now.
    std::optional<Grade> lastFinished_;
    int failedInARow_ = 0;

    // The moment now playing. Its practice, hands and keys are fixed when it begins: the options
    // and the boxes act from the next moment on.
    Practice practice_ = Practice::None;
    Hands hands_;
    PerformancePosition momentFirst_ = 0;
    PerformancePosition momentLast_ = 0;
    Keys toPlay_; // the learner's keys of the moment
    Keys struck_; // those the learner has struck since (waiting for them)
    bool holdDue_ = false;
    bool holding_ = false;
    Keys learnerSounds_; // the piece's notes that the learner struck: theirs to end
};

} // namespace lesson
