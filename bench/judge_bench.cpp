// The judge of playing in time against a busy window: a scripted learner plays the right hand of the
// whole piece in time, each stroke up to 40 ms off its beat, and the window's thread gets round to
// each stroke 0 to 40 ms after it was struck, as a window repainting or resizing does. The speed bar
// moves twice in each run, half as slow again at a third of the piece and back at two thirds, with a
// window open, and the learner plays on the new beat. Every stroke must
// come out as the hit it was, at the offset it was struck at: misjudged counts those that did not.
//
// The window is the lesson's in-memory one on a simulated counter: what is measured is the judging,
// not the machine, so the figure is the same on a loaded machine.
//
//   judge speed=200 strokes=N misjudged=0 late_handled_ms=40 mean_offset_error_ms=0
//   judge strokes=N misjudged=0 late_handled_ms=40

#include "fake_window.h"
#include "lesson/metre.h"
#include "lesson/playback.h"
#include "lesson/score.h"
#include "sound/midi_out.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using lesson::PerformancePosition;

constexpr std::uint32_t kStart = 100'000;
constexpr int kLateHandledMs = 40;
// Inside every window at speed 100 and slower (half the gap to the next moment, 50 ms at the least).
constexpr int kOffsetMs = 40;

struct Result {
    int strokes = 0;
    int misjudged = 0;
    std::int32_t meanOffsetError = 0;
};


Result run(std::int16_t speed, std::int16_t slower, std::mt19937& random)
{
    fake::Clock clock;
    clock.time = kStart;
    fake::ScriptedPump pump(clock);
    fake::Stage stage;
    test::RecordingDevice device;
    device.counter = [&clock] { return clock.time; };
    sound::MidiOut midiOut(device);
    lesson::LessonState state{0, lesson::kLastPosition, 0};
    lesson::Playback playback(state, stage, midiOut, clock, pump);
    stage.inTimeTicked = true;
    stage.rightHandOption = true; // the right hand is the learner's
    stage.speedValue = speed;

    // The timeline as the run will walk it: a bar counted in, then the score's units, at the speed
    // of the moment; a move re-paces the rest from the event in progress.
    struct Move {
        PerformancePosition after;
        std::int16_t speed;
    };
    const Move moves[] = {{lesson::kLastPosition / 3, slower}, {2 * lesson::kLastPosition / 3, speed}};
    int anchorUnit = -lesson::kUnitsPerBar;
    std::uint32_t anchorDue = kStart;
    int pace = speed;
    std::size_t nextMove = 0;
    std::uint32_t previousDue = kStart;
    int previousUnit = anchorUnit;
    std::vector<std::int32_t> offsets;
    for (PerformancePosition p = 0; p <= lesson::kLastPosition; ++p) {
        const int unit = lesson::unitOf(p);
        std::uint32_t due = anchorDue + static_cast<std::uint32_t>((unit - anchorUnit) * pace);
        if (nextMove < std::size(moves) && p > moves[nextMove].after && unit != previousUnit) {
            // Three quarters into the wait at the slower of the two paces: the next note's window is
            // open, and its new time has not passed.
            const std::int16_t to = moves[nextMove].speed;
            const std::uint32_t at = previousDue + static_cast<std::uint32_t>((unit - previousUnit) * std::min<int>(pace, to) * 3 / 4);
            pump.at(at, [&stage, to] { stage.speedValue = to; });
            anchorUnit = previousUnit;
            anchorDue = previousDue;
            pace = to;
            due = anchorDue + static_cast<std::uint32_t>((unit - anchorUnit) * pace);
            ++nextMove;
        }
        previousDue = due;
        previousUnit = unit;
        const lesson::ScoreEvent& event = lesson::eventAt(p);
        if (event.release != lesson::kPress || event.hand != lesson::kRightHand)
            continue;
        const std::int32_t offset = std::uniform_int_distribution<std::int32_t>(-kOffsetMs, kOffsetMs)(random);
        const std::uint32_t struck = due + static_cast<std::uint32_t>(offset);
        const auto late = static_cast<std::uint32_t>(std::uniform_int_distribution<int>(0, kLateHandledMs)(random));
        // The window's thread is busy from the stroke on: the stroke waits in its queue until then.
        pump.at(struck, [&clock, until = struck + late] {
            if (static_cast<std::int32_t>(until - clock.time) > 0)
                clock.time = until;
        });
        pump.at(struck, [&playback, key = event.key, struck] { playback.learnerPressed(key, struck); });
        offsets.push_back(offset);
    }

    playback.command2Click();

    const lesson::Grade& grade = stage.grades.back();
    Result result;
    result.strokes = static_cast<int>(offsets.size());
    int inexact = 0;
    for (const auto& [key, exact] : stage.hitsShown)
        inexact += exact ? 0 : 1;
    result.misjudged = std::abs(result.strokes - grade.hits) + grade.missed + grade.wrongKeys + inexact;
    double sum = 0;
    for (const std::int32_t o : offsets)
        sum += o;
    result.meanOffsetError = grade.meanOffset - static_cast<std::int32_t>(std::lround(sum / static_cast<double>(offsets.size())));
    return result;
}

} // namespace

int main()
{
    std::mt19937 random(20261213);
    int strokes = 0;
    int misjudged = 0;
    for (const std::int16_t speed : {std::int16_t{100}, std::int16_t{200}, std::int16_t{400}}) {
        const Result r = run(speed, static_cast<std::int16_t>(speed * 3 / 2), random);
        std::printf("judge speed=%d strokes=%d misjudged=%d late_handled_ms=%d mean_offset_error_ms=%d\n", speed,
                    r.strokes, r.misjudged, kLateHandledMs, r.meanOffsetError);
        strokes += r.strokes;
        misjudged += r.misjudged + (r.meanOffsetError != 0 ? 1 : 0);
    }
    std::printf("judge strokes=%d misjudged=%d late_handled_ms=%d\n", strokes, misjudged, kLateHandledMs);
    return misjudged == 0 ? 0 : 1;
}
