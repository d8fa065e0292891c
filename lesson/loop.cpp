// The passes of a run: one, or while "loop" is ticked one after another, each after a bar counted
// in; a clean pass in time speeds the bar up a step.

#include "run.h"

namespace lesson {

void Playback::Run::play()
{
    Stage& stage = p_.stage_;
    LessonState& state = p_.state_;
    stage.setPlayButtonCaption(kStopCaption);
    startSpeed_ = stage.speed();
    stage.showMistakes({});

    for (int passes = 1;; ++passes) {
        const PerformancePosition first = state.phraseStart;
        passFirst_ = first;
        // A phrase chosen while this pass plays is for the next one: the bound stays.
        endBound_ = state.phraseEnd;
        pass_ = Pass{};
        pass_.number = passes > 1 || stage.loopTicked() ? passes : 0;
        pass_.first = first;
        pass_.inTime = stage.playInTimeTicked() && !stage.waitForMeTicked();
        if (pass_.inTime || passes > 1) {
            pass_.countedIn = true;
            if (!countIn(first))
                return;
            if (stopped())
                break;
        }
        const Outcome outcome = playPass(first);
        if (outcome == Outcome::Closed)
            return; // the window closed under us: no end steps, nothing more of it is touched
        if (!endPass(outcome))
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
        expectInTime(first, unitOf(first), unitOf(first) - lastBeat);
        pass_.practised = true;
        pass_.startedAt = due_;
        showGrade();
    }
    countingIn_ = true;
    startSound(first, unit_);
    const bool open = wait(kUnitsPerBar);
    countingIn_ = false;
    return open;
}

bool Playback::Run::endPass(Outcome outcome)
{
    Stage& stage = p_.stage_;
    keepTake(p_.clock_.now());
    // A missed note's band stands until the next moment; after the pass there is none.
    stage.clearMissed();
    const bool cleanLoop = outcome == Outcome::Played && pass_.number > 0 && pass_.clean();
    // A pass stopped before its first note was judged has no grade; one stopped later in a loop
    // gives way to the last pass played to its end, whose grade the learner earned.
    if (pass_.practised && pass_.judged()) {
        if (outcome == Outcome::Stopped && lastFinished_) {
            stage.showGrade(*lastFinished_);
        } else {
            if (cleanLoop && stage.speed() <= startSpeed_)
                pass_.passedAt = stage.speed();
            if (outcome == Outcome::Played)
                recordPass();
            stage.showMistakes(pass_.inTime ? pass_.timed.judge.tally().mistakes : pass_.waiting.mistakes);
            showGrade(true);
            if (outcome == Outcome::Played)
                lastFinished_ = grade(true);
        }
    }
    if (outcome == Outcome::Played && pass_.number > 0 && pass_.inTime && pass_.practised) {
        // The ramp both ways: up after a clean pass, down after two failed ones in a row.
        failedInARow_ = cleanLoop ? 0 : failedInARow_ + 1;
        if (cleanLoop) {
            stage.speedUpOneStep();
        } else if (failedInARow_ == 2) {
            failedInARow_ = 0;
            stage.slowDownOneStep();
        }
    }
    return outcome != Outcome::Stopped && stage.loopTicked();
}

// Into the session's record, at the speed the pass ended at; the record's advice goes with its grade.
void Playback::Run::recordPass()
{
    const std::optional<int> which = recordFor(pass_.first, endBound_);
    if (!which)
        return;
    lesson::recordPass(p_.record_, *which, grade(true), p_.stage_.speed());
    pass_.advice = adviceText(adviceAfter(p_.record_, *which));
    p_.stage_.showRecord(p_.record_);
}

} // namespace lesson
