// Playing in time, looping and the metronome, on the run's one timeline: a scripted learner strikes
// keys at chosen moments, and the score's own units and the metre are the oracle for when every
// note and click is due.

#include "lesson/metre.h"
#include "lesson/replay.h"
#include "playback_rig.h"

#include <map>

using namespace rig;

namespace {

constexpr std::uint32_t kStart = 10000;
constexpr int kSpeed = 200;

bool isClick(const Note& n)
{
    return sound::midi::channelOf(sound::midi::statusOf(n.message)) == sound::midi::kPercussionChannel;
}

std::vector<Note> clicksOf(const std::vector<Note>& sent)
{
    std::vector<Note> clicks;
    std::copy_if(sent.begin(), sent.end(), std::back_inserter(clicks), isClick);
    return clicks;
}

std::vector<Note> notesOf(const std::vector<Note>& sent)
{
    std::vector<Note> notes;
    std::copy_if(sent.begin(), sent.end(), std::back_inserter(notes), [](const Note& n) { return !isClick(n); });
    return notes;
}

// The clicks of every beat among the units from `firstUnit` up to, not including, `endUnit`, the
// first of them at `start`.
std::vector<Note> beatClicks(int firstUnit, int endUnit, std::uint32_t start, int speed)
{
    std::vector<Note> clicks;
    for (int unit = firstUnit; unit < endUnit; ++unit)
        if (lesson::isBeat(unit))
            clicks.push_back({start + static_cast<std::uint32_t>((unit - firstUnit) * speed),
                              sound::midi::clickMessage(lesson::beginsBar(unit))});
    return clicks;
}

// The right hand is the learner's, playing in time.
void playInTime(Rig& rig)
{
    rig.window().inTimeTicked = true;
    rig.window().leftHandOption = false;
    rig.window().rightHandOption = true;
}

// When a position is due in a run in time from `first` started at `start`: a bar counted in, then
// the score's own units.
std::uint32_t dueOf(PerformancePosition pos, PerformancePosition first, std::uint32_t start, int speed)
{
    return start + static_cast<std::uint32_t>((lesson::kUnitsPerBar + lesson::unitOf(pos) - lesson::unitOf(first)) * speed);
}

std::vector<PerformancePosition> rightHandPresses(PerformancePosition first, PerformancePosition last)
{
    std::vector<PerformancePosition> presses;
    for (PerformancePosition p = first; p <= last; ++p)
        if (lesson::eventAt(p).release == lesson::kPress && lesson::eventAt(p).hand == lesson::kRightHand)
            presses.push_back(p);
    return presses;
}

// The learner strikes each of the right hand's notes of phrase 1 at its time plus an offset.
void strikeRightHand(Rig& rig, std::uint32_t start, const std::map<PerformancePosition, std::int32_t>& offsets)
{
    for (const auto& [pos, offset] : offsets) {
        const std::uint32_t at = dueOf(pos, 0, start, kSpeed) + static_cast<std::uint32_t>(offset);
        const KeyIndex key = lesson::eventAt(pos).key;
        rig.pump.at(at, [&rig, key, at] { rig.playback.learnerPressed(key, at); });
    }
}

// What the program plays of a range when the right hand is the learner's: the left hand's notes.
std::vector<Note> leftHandOf(PerformancePosition first, PerformancePosition last, std::uint32_t start)
{
    std::vector<Note> leftHand;
    const std::vector<Note> all = schedule(first, last, start, kSpeed);
    for (PerformancePosition p = first; p <= last; ++p)
        if (lesson::eventAt(p).hand == lesson::kLeftHand)
            leftHand.push_back(all[static_cast<std::size_t>(p - first)]);
    return leftHand;
}

std::map<PerformancePosition, std::int32_t> onTime(PerformancePosition first, PerformancePosition last)
{
    std::map<PerformancePosition, std::int32_t> offsets;
    for (PerformancePosition p : rightHandPresses(first, last))
        offsets[p] = 0;
    return offsets;
}

} // namespace

class InTimeTests : public QObject {
    Q_OBJECT

private slots:
    void countInThenTheOtherHandOnTheTimeline();
    void strokesAreJudgedAsTheyCome();
    void strokeHandledLateIsJudgedByItsStamp_data();
    void strokeHandledLateIsJudgedByItsStamp();
    void keyLetGoWellBeforeTheWrittenEndCutsTheNoteShort_data();
    void keyLetGoWellBeforeTheWrittenEndCutsTheNoteShort();
    void speedMovedDuringTheRunJudgesOnTheNewBeat_data();
    void speedMovedDuringTheRunJudgesOnTheNewBeat();
    void stopOrCloseDuringTheCountIn_data();
    void stopOrCloseDuringTheCountIn();
    void missedBandGoesWithTheRun();
    void metronomeClicksEveryBeat_data();
    void metronomeClicksEveryBeat();
    void metronomePausesDuringAHold();
    void loopPlaysPassAfterPassUntilStop();
    void cleanPassesSpeedUpAndPass();
    void faultyPassLeavesTheSpeed();
    void untickingTheLoopMakesThisPassTheLast();
    void phraseChosenDuringAPassIsForTheNextPass();
    void loopRampsBothWays_data();
    void loopRampsBothWays();
    void stopKeepsTheLastWholePassesGrade_data();
    void stopKeepsTheLastWholePassesGrade();
    void passPlaysBackAsItSounded();
    void playBackStoppedEndsWhatItSounded();
    void keysLetGoAfterThePassAreKept();
};

void InTimeTests::countInThenTheOtherHandOnTheTimeline()
{
    Rig rig(0, 23, kStart, kSpeed);
    playInTime(rig);

    rig.click();

    // Phrase 1 opens on the upbeat at unit 0: the bar counted in before it clicks at units -6, -4
    // (the bar's first beat, accented) and -2.
    QCOMPARE(clicksOf(rig.device.sent), beatClicks(-lesson::kUnitsPerBar, 0, kStart, kSpeed));
    // The left hand on the timeline, the right hand not sounded by the program but lit on time.
    compareNotes(notesOf(rig.device.sent), leftHandOf(0, 23, dueOf(0, 0, kStart, kSpeed)));
    std::vector<KeyIndex> lit;
    for (const auto& [key, colour, finger] : rig.stage.marks)
        if (colour == lesson::kRed)
            lit.push_back(key);
    QCOMPARE(lit.size(), rightHandPresses(0, 23).size());
    QCOMPARE(rig.pump.holds, 0); // it never waits for the learner
    // Nobody played: every note missed, and marked so on the score.
    const lesson::Grade& grade = rig.window().grades.back();
    QVERIFY(grade.finished);
    QCOMPARE(grade.notes, 9);
    QCOMPARE(grade.missed, 9);
    QCOMPARE(rig.window().mistakesOnScore.size(), std::size_t{9});
    QCOMPARE(rig.window().missedShown.size(), std::size_t{9});
}

void InTimeTests::strokesAreJudgedAsTheyCome()
{
    Rig rig(0, 23, kStart, kSpeed);
    playInTime(rig);
    // At 200 ms a unit every window is 100 ms on either side: E5 on time, D#5 early but good, E5
    // late but good, D#5 left out, and a wrong key near the B4.
    std::map<PerformancePosition, std::int32_t> offsets = onTime(0, 23);
    offsets[2] = -80;
    offsets[4] = 60;
    offsets.erase(6);
    strikeRightHand(rig, kStart, offsets);
    const std::uint32_t wrongAt = dueOf(10, 0, kStart, kSpeed) + 20;
    rig.pump.at(wrongAt, [&] { rig.playback.learnerPressed(30, wrongAt); });

    rig.click();

    const lesson::Grade& grade = rig.window().grades.back();
    QVERIFY(grade.finished);
    QCOMPARE(grade.hits, 8);
    QCOMPARE(grade.notes, 9);
    QCOMPARE(grade.missed, 1);
    QCOMPARE(grade.wrongKeys, 1);
    QCOMPARE(grade.meanOffset, -3); // (-80 + 60) / 8, rounded away from zero
    // Phrase 1 failed once: the label's last line says to play it again.
    QCOMPARE(lesson::gradeText(grade), std::string("正确 8/9  错音 1\n漏音 1  偏差 -3毫秒\n下一步：再练一遍"));
    // Shown on the keys as they came: exact flashes, the two good ones, the missed D#5, the wrong key.
    int exact = 0;
    for (const auto& [key, isExact] : rig.window().hitsShown)
        exact += isExact;
    QCOMPARE(exact, 6);
    QCOMPARE(rig.window().hitsShown.size(), std::size_t{8});
    QCOMPARE(rig.window().missedShown, std::vector<KeyIndex>{54});
    QCOMPARE(rig.window().wrongKeysShown, std::vector<KeyIndex>{30});
    // The score marks each where it happened.
    std::vector<std::pair<PerformancePosition, lesson::MistakeKind>> marks;
    for (const lesson::Mistake& m : rig.window().mistakesOnScore)
        marks.emplace_back(m.position, m.kind);
    std::sort(marks.begin(), marks.end());
    QCOMPARE(marks, (std::vector<std::pair<PerformancePosition, lesson::MistakeKind>>{
                        {2, lesson::MistakeKind::Early}, {4, lesson::MistakeKind::Late}, {6, lesson::MistakeKind::Missed},
                        {10, lesson::MistakeKind::WrongKey}}));
    // The learner's notes are theirs: the program sounded the left hand only.
    compareNotes(notesOf(rig.device.sent), leftHandOf(0, 23, dueOf(0, 0, kStart, kSpeed)));
}

void InTimeTests::strokeHandledLateIsJudgedByItsStamp_data()
{
    QTest::addColumn<int>("stamp");   // ms after E5's time at position 4; its window ends at +100
    QTest::addColumn<int>("queued");  // when the stroke reaches the window's queue
    QTest::addColumn<int>("busyTill"); // the window's thread is held up from +90 until then; 0: calm
    QTest::newRow("+95, handled at +104") << 95 << 104 << 0;
    QTest::newRow("+95, handled at +125, inside the grace") << 95 << 125 << 0;
    QTest::newRow("+95, queued at +100 behind a 70 ms repaint") << 95 << 100 << 160;
    QTest::newRow("+99, queued at +110 behind a 400 ms resize") << 99 << 110 << 490;
    QTest::newRow("-95, queued at -90 behind a 150 ms repaint") << -95 << -90 << 60;
}

// However late the window's thread gets round to a stroke, the stroke counts where it was struck.
void InTimeTests::strokeHandledLateIsJudgedByItsStamp()
{
    QFETCH(int, stamp);
    QFETCH(int, queued);
    QFETCH(int, busyTill);
    Rig rig(0, 23, kStart, kSpeed);
    playInTime(rig);
    std::map<PerformancePosition, std::int32_t> offsets = onTime(0, 23);
    offsets.erase(4);
    strikeRightHand(rig, kStart, offsets);
    const std::uint32_t due = dueOf(4, 0, kStart, kSpeed);
    const std::uint32_t at = due + static_cast<std::uint32_t>(stamp);
    const KeyIndex key = lesson::eventAt(4).key;
    rig.pump.at(due + static_cast<std::uint32_t>(queued), [&rig, key, at] { rig.playback.learnerPressed(key, at); });
    if (busyTill != 0) {
        const std::uint32_t busyFrom = due + static_cast<std::uint32_t>(std::min(queued, 90) - 1);
        rig.pump.at(busyFrom, [&rig, until = due + static_cast<std::uint32_t>(busyTill)] { rig.clock.time = until; });
    }

    rig.click();

    const lesson::Grade& grade = rig.window().grades.back();
    QCOMPARE(grade.hits, 9);
    QCOMPARE(grade.missed, 0);
    QCOMPARE(grade.wrongKeys, 0);
    QVERIFY(rig.window().missedShown.empty());
    QVERIFY(rig.window().wrongKeysShown.empty());
    QCOMPARE(rig.window().mistakesOnScore.size(), std::size_t{1}); // that one note, early or late
}

void InTimeTests::keyLetGoWellBeforeTheWrittenEndCutsTheNoteShort_data()
{
    // The piece's first note, E5, is written one unit long: 400 ms at 400 a unit, where 150 ms is
    // the limit, and 200 ms at 200, where half its length, 100 ms, is.
    QTest::addColumn<int>("speed");
    QTest::addColumn<int>("early"); // ms before its written end that E5's key is let go
    QTest::addColumn<bool>("pedal");
    QTest::addColumn<bool>("struck"); // E5 struck on time, or left out
    QTest::addColumn<int>("cutShort");
    QTest::newRow("long note, 149 ms early") << 400 << 149 << false << true << 0;
    QTest::newRow("long note, 150 ms early") << 400 << 150 << false << true << 0;
    QTest::newRow("long note, 151 ms early") << 400 << 151 << false << true << 1;
    QTest::newRow("long note, 151 ms early, pedal down") << 400 << 151 << true << true << 0;
    QTest::newRow("short note, 99 ms early") << 200 << 99 << false << true << 0;
    QTest::newRow("short note, 101 ms early") << 200 << 101 << false << true << 1;
    QTest::newRow("short note, held 50 ms past its end") << 200 << -50 << false << true << 0;
    QTest::newRow("left out, then its key let go early") << 200 << 150 << false << false << 0;
}

// A hit whose key comes up well before the note's written end, the pedal up, is cut short: a word
// of its own in the grade, and a mark on the score.
void InTimeTests::keyLetGoWellBeforeTheWrittenEndCutsTheNoteShort()
{
    QFETCH(int, speed);
    QFETCH(int, early);
    QFETCH(bool, pedal);
    QFETCH(bool, struck);
    QFETCH(int, cutShort);
    Rig rig(0, 23, kStart, static_cast<std::int16_t>(speed));
    playInTime(rig);
    for (PerformancePosition pos : rightHandPresses(0, 23)) {
        if (pos == 0 && !struck)
            continue;
        const std::uint32_t at = dueOf(pos, 0, kStart, speed);
        const KeyIndex key = lesson::eventAt(pos).key;
        rig.pump.at(at, [&rig, key, at] { rig.playback.learnerPressed(key, at); });
    }
    QCOMPARE(lesson::eventAt(1).key, lesson::eventAt(0).key);
    QCOMPARE(lesson::eventAt(1).release, lesson::kRelease);
    const std::uint32_t end = dueOf(1, 0, kStart, speed);
    const std::uint32_t upAt = end - static_cast<std::uint32_t>(early);
    const KeyIndex e5 = lesson::eventAt(0).key;
    // Handled a little after it came, by its stamp.
    rig.pump.at(upAt + 10, [&rig, e5, upAt, pedal] { rig.playback.learnerReleased(e5, upAt, pedal); });

    rig.click();

    const lesson::Grade& grade = rig.window().grades.back();
    QCOMPARE(grade.cutShort, cutShort);
    QCOMPARE(grade.hits, struck ? 9 : 8);
    const std::string text = lesson::gradeText(grade);
    const std::string second = text.substr(text.find('\n') + 1, text.find('\n', text.find('\n') + 1) - text.find('\n') - 1);
    QCOMPARE(second, std::string(struck ? "漏音 0  偏差 0毫秒" : "漏音 1  偏差 0毫秒") + (cutShort > 0 ? "  断音 1" : ""));
    const auto& marks = rig.window().mistakesOnScore;
    const auto cut = std::count_if(marks.begin(), marks.end(), [](const lesson::Mistake& m) {
        return m.kind == lesson::MistakeKind::CutShort;
    });
    QCOMPARE(cut, cutShort);
    if (cutShort > 0)
        QVERIFY(std::find_if(marks.begin(), marks.end(), [](const lesson::Mistake& m) {
                    return m.kind == lesson::MistakeKind::CutShort && m.position == 0;
                }) != marks.end());
}

void InTimeTests::speedMovedDuringTheRunJudgesOnTheNewBeat_data()
{
    QTest::addColumn<int>("moveAt"); // ms after the run's start
    QTest::addColumn<int>("speed");
    const int countIn = lesson::kUnitsPerBar * kSpeed;
    // E5 at position 4 comes a unit after the moment before it; its window opens 100 ms ahead.
    const int windowOpen = static_cast<int>(dueOf(4, 0, kStart, kSpeed) - kStart) - 60;
    QTest::newRow("slower in the count-in") << 300 << 400;
    QTest::newRow("faster in the count-in") << 300 << 150;
    QTest::newRow("slower at the count-in's end, the first window open") << countIn - 60 << 500;
    QTest::newRow("slower with a window open") << windowOpen << 400;
    QTest::newRow("much slower with a window open") << windowOpen << 1000;
    QTest::newRow("faster with a window open") << windowOpen << 150;
    QTest::newRow("a little slower with a window open") << windowOpen << 300;
}

// The speed bar moves during a run in time: the learner striking on the beat as it now runs, every
// note after the move included, is exact each time.
void InTimeTests::speedMovedDuringTheRunJudgesOnTheNewBeat()
{
    QFETCH(int, moveAt);
    QFETCH(int, speed);
    Rig rig(0, 23, kStart, kSpeed);
    playInTime(rig);
    const std::uint32_t moved = kStart + static_cast<std::uint32_t>(moveAt);
    rig.pump.at(moved, [&rig, speed] { rig.window().speedValue = static_cast<std::int16_t>(speed); });
    // The event in progress when the speed moved: the timeline goes on from its time at the new pace.
    int unitThen = -lesson::kUnitsPerBar;
    std::uint32_t dueThen = kStart;
    for (PerformancePosition p = 0; p <= 23 && static_cast<std::int32_t>(dueOf(p, 0, kStart, kSpeed) - moved) <= 0; ++p) {
        unitThen = lesson::unitOf(p);
        dueThen = dueOf(p, 0, kStart, kSpeed);
    }
    for (PerformancePosition p : rightHandPresses(0, 23)) {
        const std::uint32_t old = dueOf(p, 0, kStart, kSpeed);
        const std::uint32_t at = static_cast<std::int32_t>(old - moved) <= 0
                                     ? old
                                     : dueThen + static_cast<std::uint32_t>((lesson::unitOf(p) - unitThen) * speed);
        QVERIFY(static_cast<std::int32_t>(at - moved) > 0 || static_cast<std::int32_t>(old - moved) <= 0);
        const KeyIndex key = lesson::eventAt(p).key;
        rig.pump.at(at, [&rig, key, at] { rig.playback.learnerPressed(key, at); });
    }

    rig.click();

    const lesson::Grade& grade = rig.window().grades.back();
    QCOMPARE(grade.hits, 9);
    QCOMPARE(grade.missed, 0);
    QCOMPARE(grade.wrongKeys, 0);
    QCOMPARE(grade.offset95, 0);
    QVERIFY(rig.window().mistakesOnScore.empty());
}

void InTimeTests::stopOrCloseDuringTheCountIn_data()
{
    QTest::addColumn<bool>("close");
    QTest::newRow("Stop") << false;
    QTest::newRow("closing the window") << true;
}

void InTimeTests::stopOrCloseDuringTheCountIn()
{
    QFETCH(bool, close);
    Rig rig(0, 23, kStart, kSpeed);
    playInTime(rig);
    int touchesAtClose = -1;
    rig.pump.at(kStart + 500, [&] {
        if (close) {
            rig.closeWindow();
            touchesAtClose = rig.stage.touches;
        } else {
            rig.click();
        }
    });

    rig.click();

    QVERIFY(notesOf(rig.device.sent).empty());
    QCOMPARE(clicksOf(rig.device.sent).size(), std::size_t{2}); // the clicks before the action only
    if (close) {
        QCOMPARE(rig.stage.touches, touchesAtClose);
    } else {
        QCOMPARE(rig.window().caption, std::string("播放"));
        QCOMPARE(rig.clock.time, kStart + 500); // a stopped count-in counts no further
    }
}

// Stopped while a missed note's band stands on its key: no next moment comes to take it away.
void InTimeTests::missedBandGoesWithTheRun()
{
    Rig rig(0, 23, kStart, kSpeed);
    playInTime(rig);
    const std::uint32_t firstDue = kStart + lesson::kUnitsPerBar * kSpeed;
    // The first note's window closes half a unit after it; the next moment is a unit after it.
    std::size_t bandsBeforeStop = 0;
    rig.pump.at(firstDue + kSpeed * 3 / 4, [&] {
        bandsBeforeStop = rig.window().missedMarked.size();
        rig.click();
    });

    rig.click();

    QCOMPARE(bandsBeforeStop, std::size_t{1});
    QVERIFY(rig.window().missedMarked.empty());
}

void InTimeTests::metronomeClicksEveryBeat_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::newRow("phrase 1, opening on the upbeat") << 0 << 23;
    QTest::newRow("phrase 2") << 24 << 37;
    QTest::newRow("phrase 11, the closing chord's three units") << 574 << 587;
}

void InTimeTests::metronomeClicksEveryBeat()
{
    QFETCH(int, first);
    QFETCH(int, last);
    const auto from = static_cast<PerformancePosition>(first);
    const auto to = static_cast<PerformancePosition>(last);
    Rig rig(from, to, kStart, kSpeed);
    rig.window().metronomeBoxTicked = true;

    rig.click();

    // On the piece's own beats, from the first note to the end, the notes untouched.
    QCOMPARE(clicksOf(rig.device.sent), beatClicks(lesson::unitOf(from), lesson::unitOf(static_cast<PerformancePosition>(to + 1)), kStart, kSpeed));
    compareNotes(notesOf(rig.device.sent), schedule(from, to, kStart, kSpeed));
}

void InTimeTests::metronomePausesDuringAHold()
{
    // Waiting for the right hand: the run holds at E5 for 2 s, then the learner plays it all.
    Rig rig(0, 23, kStart, kSpeed);
    rig.window().metronomeBoxTicked = true;
    rig.window().waitTicked = true;
    rig.window().leftHandOption = false;
    rig.window().rightHandOption = true;
    bool struck = false;
    rig.pump.at(kStart + 2000, [&] { struck = true; });
    rig.pump.learner = [&] {
        if (!struck)
            return false;
        for (KeyIndex k = 0; k < sound::kKeyCount; ++k)
            if (rig.window().isLit(k) && rig.window().key(k).colour == lesson::kRed && !rig.window().key(k).caption.empty())
                rig.playback.learnerPressed(k, rig.clock.time);
        return true;
    };

    rig.click();

    const std::vector<Note> clicks = clicksOf(rig.device.sent);
    QVERIFY(!clicks.empty());
    // The first beat clicks when the learner has played the first note: not during the hold.
    QCOMPARE(clicks.front().time, kStart + 2000);
}

void InTimeTests::loopPlaysPassAfterPassUntilStop()
{
    Rig rig(0, 23, kStart, kSpeed);
    rig.window().loopBoxTicked = true;
    const std::uint32_t passTime = 11 * kSpeed; // phrase 1's units
    const std::uint32_t secondPass = kStart + passTime + lesson::kUnitsPerBar * kSpeed;
    const std::uint32_t thirdPass = secondPass + passTime + lesson::kUnitsPerBar * kSpeed;
    rig.pump.at(thirdPass + 3 * kSpeed, [&] { rig.click(); });

    rig.click();

    // Two whole passes and the start of a third, a bar counted in before each pass after the first.
    std::vector<Note> expected = schedule(0, 23, kStart, kSpeed);
    for (const Note& n : schedule(0, 23, secondPass, kSpeed))
        expected.push_back(n);
    for (const Note& n : before(schedule(0, 23, thirdPass, kSpeed), thirdPass + 3 * kSpeed))
        expected.push_back(n);
    compareNotes(notesOf(rig.device.sent), expected);
    std::vector<Note> clicks = beatClicks(-lesson::kUnitsPerBar, 0, kStart + passTime, kSpeed);
    for (const Note& n : beatClicks(-lesson::kUnitsPerBar, 0, secondPass + passTime, kSpeed))
        clicks.push_back(n);
    QCOMPARE(clicksOf(rig.device.sent), clicks);
    QCOMPARE(rig.window().caption, std::string("播放"));
    QCOMPARE(rig.window().litKeys(), 0);
}

void InTimeTests::cleanPassesSpeedUpAndPass()
{
    Rig rig(0, 23, kStart, kSpeed);
    playInTime(rig);
    rig.window().loopBoxTicked = true;
    // Two clean passes, each at the speed it is played at, then the loop is unticked.
    std::uint32_t start = kStart;
    for (int speed : {200, 190}) {
        for (PerformancePosition p : rightHandPresses(0, 23)) {
            const std::uint32_t at = start + static_cast<std::uint32_t>((lesson::kUnitsPerBar + lesson::unitOf(p)) * speed);
            rig.pump.at(at, [&rig, p, at] { rig.playback.learnerPressed(lesson::eventAt(p).key, at); });
        }
        start += static_cast<std::uint32_t>((lesson::kUnitsPerBar + 11) * speed);
    }
    rig.pump.at(start - 1, [&] { rig.window().loopBoxTicked = false; });

    rig.click();

    QCOMPARE(rig.window().speedSteps, 2);
    QCOMPARE(rig.window().speedValue, std::int16_t(180));
    std::vector<lesson::Grade> finished;
    for (const lesson::Grade& g : rig.window().grades)
        if (g.finished)
            finished.push_back(g);
    QCOMPARE(finished.size(), std::size_t{2});
    QCOMPARE(finished[0].pass, 1);
    QCOMPARE(finished[0].passedAt, std::optional<std::int16_t>(200));
    QCOMPARE(finished[1].pass, 2);
    QCOMPARE(finished[1].passedAt, std::optional<std::int16_t>(190));
    QCOMPARE(lesson::gradeText(finished[1]), std::string("正确 9/9  错音 0\n漏音 0  偏差 0毫秒\n第2遍  过关 速度157"));
}

void InTimeTests::faultyPassLeavesTheSpeed()
{
    Rig rig(0, 23, kStart, kSpeed);
    playInTime(rig);
    rig.window().loopBoxTicked = true;
    std::map<PerformancePosition, std::int32_t> offsets = onTime(0, 23);
    offsets.erase(8); // one note left out
    strikeRightHand(rig, kStart, offsets);
    rig.pump.at(kStart + (lesson::kUnitsPerBar + 11) * kSpeed - 1, [&] { rig.window().loopBoxTicked = false; });

    rig.click();

    QCOMPARE(rig.window().speedSteps, 0);
    QCOMPARE(rig.window().grades.back().passedAt, std::nullopt);
    QCOMPARE(rig.window().grades.back().missed, 1);
}

void InTimeTests::untickingTheLoopMakesThisPassTheLast()
{
    Rig rig(0, 23, kStart, kSpeed);
    rig.window().loopBoxTicked = true;
    rig.pump.at(kStart + 500, [&] { rig.window().loopBoxTicked = false; });

    rig.click();

    compareNotes(rig.device.sent, schedule(0, 23, kStart, kSpeed));
    QCOMPARE(rig.state.playPos, 24);
    QCOMPARE(rig.window().caption, std::string("播放"));
}

void InTimeTests::phraseChosenDuringAPassIsForTheNextPass()
{
    Rig rig(0, 23, kStart, kSpeed);
    rig.window().loopBoxTicked = true;
    // Phrase 2 chosen in the first pass; the loop unticked in the second.
    rig.pump.at(kStart + 500, [&] {
        rig.state.phraseStart = 24;
        rig.state.phraseEnd = 37;
        rig.window().scrollToPosition(24);
    });
    const std::uint32_t secondPass = kStart + (11 + lesson::kUnitsPerBar) * kSpeed;
    rig.pump.at(secondPass + 100, [&] { rig.window().loopBoxTicked = false; });

    rig.click();

    std::vector<Note> expected = schedule(0, 23, kStart, kSpeed);
    for (const Note& n : schedule(24, 37, secondPass, kSpeed))
        expected.push_back(n);
    compareNotes(notesOf(rig.device.sent), expected);
    // The count-in before phrase 2 falls on the piece's own beats: phrase 2 opens between two.
    QCOMPARE(clicksOf(rig.device.sent),
             beatClicks(lesson::unitOf(24) - lesson::kUnitsPerBar, lesson::unitOf(24), secondPass - lesson::kUnitsPerBar * kSpeed, kSpeed));
    QCOMPARE(rig.window().scrollOffset, lesson::scrollOffsetFor(24));
}

namespace {

// A loop of phrase 1 in time, the right hand the learner's: in each pass, at the speed the test
// says it plays at, every note struck on time, or all but one. Returns when the last pass begins.
std::uint32_t scriptPasses(Rig& rig, const QList<bool>& clean, const QList<int>& speeds)
{
    std::uint32_t start = kStart;
    for (qsizetype i = 0; i < clean.size(); ++i) {
        const int speed = speeds[i];
        for (PerformancePosition p : rightHandPresses(0, 23)) {
            if (!clean[i] && p == 8)
                continue; // left out
            const std::uint32_t at = start + static_cast<std::uint32_t>((lesson::kUnitsPerBar + lesson::unitOf(p)) * speed);
            rig.pump.at(at, [&rig, p, at] { rig.playback.learnerPressed(lesson::eventAt(p).key, at); });
        }
        start += static_cast<std::uint32_t>((lesson::kUnitsPerBar + 11) * speed);
    }
    return start;
}

std::vector<lesson::Grade> finishedGrades(const fake::Stage& window)
{
    std::vector<lesson::Grade> finished;
    for (const lesson::Grade& g : window.grades)
        if (g.finished)
            finished.push_back(g);
    return finished;
}

} // namespace

// Up a step after each clean pass, down a step after two failed ones in a row, never past the
// bar's slow end; each pass's grade stays until the next pass's first note is judged: no pass
// shows an empty grade, and after a clean one its speed as the tempo shows.
void InTimeTests::loopRampsBothWays_data()
{
    QTest::addColumn<int>("startSpeed");
    QTest::addColumn<QList<bool>>("clean");
    QTest::addColumn<QList<int>>("speeds"); // each pass is played at
    QTest::addColumn<int>("endSpeed");
    QTest::newRow("clean, then two failed") << 200 << QList<bool>{true, false, false} << QList<int>{200, 190, 190} << 200;
    QTest::newRow("four failed: two steps slower") << 200 << QList<bool>{false, false, false, false}
                                                   << QList<int>{200, 200, 210, 210} << 220;
    QTest::newRow("failures apart do not count") << 200 << QList<bool>{false, true, false} << QList<int>{200, 200, 190} << 190;
    QTest::newRow("at the slow end") << 1000 << QList<bool>{false, false} << QList<int>{1000, 1000} << 1000;
}

void InTimeTests::loopRampsBothWays()
{
    QFETCH(int, startSpeed);
    QFETCH(QList<bool>, clean);
    QFETCH(QList<int>, speeds);
    QFETCH(int, endSpeed);
    Rig rig(0, 23, kStart, static_cast<std::int16_t>(startSpeed));
    playInTime(rig);
    rig.window().loopBoxTicked = true;
    const std::uint32_t end = scriptPasses(rig, clean, speeds);
    rig.pump.at(end - 1, [&] { rig.window().loopBoxTicked = false; });

    rig.click();

    QCOMPARE(int(rig.window().speedValue), endSpeed);
    const std::vector<lesson::Grade> finished = finishedGrades(rig.window());
    QCOMPARE(finished.size(), std::size_t(clean.size()));
    for (qsizetype i = 0; i < clean.size(); ++i) {
        QCOMPARE(finished[i].pass, i + 1);
        QCOMPARE(finished[i].missed, clean[i] ? 0 : 1);
        QCOMPARE(finished[i].passedAt.has_value(), clean[i] && speeds[i] <= startSpeed);
    }
    if (clean.front())
        QVERIFY(lesson::gradeText(finished.front()).ends_with("第1遍  过关 速度" + std::to_string(60000 / (2 * speeds.front()))));
    // A failed pass's next step stands on its pass's line: slower after two in a row.
    for (qsizetype i = 1; i < clean.size(); ++i)
        if (!clean[i] && !clean[i - 1])
            QVERIFY2(lesson::gradeText(finished[i]).ends_with("第" + std::to_string(i + 1) + "遍  放慢一档"), lesson::gradeText(finished[i]).c_str());
    for (const lesson::Grade& g : rig.window().grades)
        QVERIFY(g.notes + g.wrongKeys > 0);
}

void InTimeTests::stopKeepsTheLastWholePassesGrade_data()
{
    QTest::addColumn<int>("stopAfterMs"); // from the start of the run, at 200 ms a unit
    QTest::addColumn<int>("lastPass");    // whose final grade the label keeps; 0: none was shown
    const int pass = (lesson::kUnitsPerBar + 11) * kSpeed;
    QTest::newRow("in the first count-in") << 500 << 0;
    QTest::newRow("in the second count-in") << pass + 500 << 1;
    QTest::newRow("amid the second pass") << pass + lesson::kUnitsPerBar * kSpeed + 5 * kSpeed << 1;
    QTest::newRow("in the third count-in") << 2 * pass + 500 << 2;
}

void InTimeTests::stopKeepsTheLastWholePassesGrade()
{
    QFETCH(int, stopAfterMs);
    QFETCH(int, lastPass);
    Rig rig(0, 23, kStart, kSpeed);
    playInTime(rig);
    rig.window().loopBoxTicked = true;
    scriptPasses(rig, {false, false, false}, {200, 200, 200});
    rig.pump.at(kStart + static_cast<std::uint32_t>(stopAfterMs), [&] { rig.click(); });

    rig.click();

    QCOMPARE(rig.window().caption, std::string("播放"));
    if (lastPass == 0) {
        QVERIFY(rig.window().grades.empty());
        return;
    }
    const lesson::Grade& shown = rig.window().grades.back();
    QVERIFY(shown.finished);
    QCOMPARE(shown.pass, lastPass);
    QCOMPARE(shown.notes, 9);
    QCOMPARE(shown.missed, 1);
}

namespace {

struct Stroke {
    KeyIndex key;
    std::uint32_t at;
    std::uint32_t upAt;
    int velocity;
};

// Phrase 1's right hand struck a little off each beat, each note at a velocity of its own and let go
// before its next; every stroke is handled a few milliseconds after its stamp.
std::vector<Stroke> strikeWithFeeling(Rig& rig)
{
    std::vector<Stroke> strokes;
    const std::vector<PerformancePosition> presses = rightHandPresses(0, 23);
    for (std::size_t i = 0; i < presses.size(); ++i) {
        const std::uint32_t due = dueOf(presses[i], 0, kStart, kSpeed);
        const Stroke s{lesson::eventAt(presses[i]).key, due + static_cast<std::uint32_t>(static_cast<int>(i % 3) * 9 - 9),
                       due + 120, 30 + static_cast<int>(i) * 10};
        strokes.push_back(s);
        rig.pump.at(s.at + 4, [&rig, s] { rig.playback.learnerPressed(s.key, s.at, s.velocity); });
        rig.pump.at(s.upAt + 4, [&rig, s] { rig.playback.learnerReleased(s.key, s.upAt, false); });
    }
    return strokes;
}

} // namespace

// The learner's pass played back: their strokes at their own times and velocities, the left hand
// and the clicks as they went out, their keys lit as struck and in their hand's colour and finger.
void InTimeTests::passPlaysBackAsItSounded()
{
    Rig rig(0, 23, kStart, kSpeed);
    playInTime(rig);
    rig.window().metronomeBoxTicked = true;
    const std::vector<Stroke> strokes = strikeWithFeeling(rig);
    // The pedal held over the third and fourth notes.
    const std::uint32_t pedalDown = strokes[2].at - 20;
    const std::uint32_t pedalUp = strokes[3].upAt + 30;
    rig.pump.at(pedalDown + 3, [&rig, pedalDown] { rig.playback.learnerPedal(127, pedalDown); });
    rig.pump.at(pedalUp + 3, [&rig, pedalUp] { rig.playback.learnerPedal(0, pedalUp); });
    rig.click();
    const std::vector<Note> program = rig.device.sent; // the count-in, the clicks and the left hand
    QVERIFY(!clicksOf(program).empty() && !notesOf(program).empty());
    QVERIFY(rig.playback.lastTake().hasLearnersNotes());

    constexpr std::uint32_t kReplayStart = 90000;
    const std::uint32_t shift = kReplayStart - kStart;
    rig.device.sent.clear();
    rig.clock.time = kReplayStart;
    lesson::Replay replay(rig.stage, rig.midiOut);
    replay.start(rig.playback.lastTake(), rig.clock.time);
    using Look = std::pair<std::uint32_t, std::string>;
    std::vector<Look> looks;
    const std::size_t markedBefore = rig.stage.marks.size();
    // Called as the window's timer calls it: at the time it asked for.
    const auto advance = [&] {
        const std::size_t marked = rig.stage.marks.size();
        const std::size_t unmarked = rig.stage.unmarks.size();
        const std::optional<std::uint32_t> next = replay.advance(rig.clock.time);
        for (std::size_t i = marked; i < rig.stage.marks.size(); ++i) {
            const auto& [key, colour, finger] = rig.stage.marks[i];
            looks.emplace_back(rig.clock.time, "+" + std::to_string(key) + " " + std::to_string(colour) + " " + std::to_string(finger));
        }
        for (std::size_t i = unmarked; i < rig.stage.unmarks.size(); ++i)
            looks.emplace_back(rig.clock.time, "-" + std::to_string(rig.stage.unmarks[i]));
        return next;
    };
    for (std::optional<std::uint32_t> next = advance(); next; next = advance()) {
        QVERIFY2(static_cast<std::int32_t>(*next - rig.clock.time) > 0, "asked to be called again at once");
        rig.clock.time = *next;
    }
    QVERIFY(!replay.playing());
    QVERIFY(rig.stage.marks.size() > markedBefore);

    // What the pass sounded, moved to the replay's start: the program's as it went out, the
    // learner's at their stamps.
    std::vector<Note> expected;
    for (const Note& n : program)
        expected.push_back({n.time + shift, n.message});
    expected.push_back({pedalDown + shift, sound::midi::pedalMessage(127)});
    expected.push_back({pedalUp + shift, sound::midi::pedalMessage(0)});
    std::vector<Look> expectedLooks;
    for (const Stroke& s : strokes) {
        expected.push_back({s.at + shift, sound::midi::shortMessage(sound::midi::kNoteOn | sound::midi::kChannel,
                                                                    static_cast<std::uint8_t>(sound::noteOfKey(s.key)),
                                                                    static_cast<std::uint8_t>(s.velocity))});
        expected.push_back({s.upAt + shift, sound::noteOffMessage(s.key)});
        const std::vector<PerformancePosition> presses = rightHandPresses(0, 23);
        const auto note = std::ranges::find_if(presses, [&](PerformancePosition p) { return lesson::eventAt(p).key == s.key; });
        expectedLooks.emplace_back(s.at + shift, "+" + std::to_string(s.key) + " " + std::to_string(lesson::kRed) + " " +
                                                     std::to_string(lesson::eventAt(*note).finger));
        expectedLooks.emplace_back(s.upAt + shift, "-" + std::to_string(s.key));
    }
    const auto order = [](const Note& a, const Note& b) { return std::pair{a.time, a.message} < std::pair{b.time, b.message}; };
    std::ranges::sort(expected, order);
    std::vector<Note> played = rig.device.sent;
    std::ranges::sort(played, order);
    compareNotes(played, expected);
    QCOMPARE(rig.device.sentAfterItsTime, false);
    std::ranges::sort(expectedLooks);
    std::ranges::sort(looks);
    QCOMPARE(looks, expectedLooks);
}

// Stopped halfway, nothing more sounds, every key it struck is ended, the pedal it put down is up,
// and no key stays lit.
void InTimeTests::playBackStoppedEndsWhatItSounded()
{
    Rig rig(0, 23, kStart, kSpeed);
    playInTime(rig);
    const std::vector<Stroke> strokes = strikeWithFeeling(rig);
    rig.pump.at(strokes[1].at, [&rig, at = strokes[1].at] { rig.playback.learnerPedal(127, at); });
    rig.click();
    rig.device.sent.clear();

    lesson::Replay replay(rig.stage, rig.midiOut);
    rig.clock.time = kStart;
    replay.start(rig.playback.lastTake(), kStart);
    const std::uint32_t stopAt = strokes[4].at + 30; // the fifth note down, the sixth handed over ahead
    for (std::optional<std::uint32_t> next = replay.advance(rig.clock.time); next && static_cast<std::int32_t>(*next - stopAt) <= 0;
         next = replay.advance(rig.clock.time))
        rig.clock.time = *next;
    rig.clock.time = stopAt;
    QVERIFY(rig.window().litKeys() > 0);
    replay.stop();

    QVERIFY(!replay.playing());
    QCOMPARE(rig.window().litKeys(), 0);
    std::map<int, int> down; // note: on minus off, nothing due after the stop
    for (const Note& n : rig.device.sent) {
        QVERIFY2(static_cast<std::int32_t>(n.time - stopAt) <= 0, "a message left after the stop");
        const std::uint8_t kind = sound::midi::kindOf(sound::midi::statusOf(n.message));
        if (sound::midi::channelOf(sound::midi::statusOf(n.message)) == sound::midi::kChannel)
            down[sound::midi::data1Of(n.message)] += kind == sound::midi::kNoteOn ? 1 : -1;
    }
    QVERIFY(!down.empty());
    for (const auto& [note, count] : down)
        QVERIFY2(count <= 0, qPrintable(QStringLiteral("note %1 left sounding").arg(note)));
    const auto pedal = std::find_if(rig.device.sent.rbegin(), rig.device.sent.rend(), [](const Note& n) {
        return sound::midi::kindOf(sound::midi::statusOf(n.message)) == sound::midi::kControlChange;
    });
    QVERIFY(pedal != rig.device.sent.rend());
    QCOMPARE(pedal->message, sound::midi::pedalMessage(0));
    QCOMPARE(replay.advance(rig.clock.time), std::nullopt);
}

// The learner holds the last notes past the pass's end, under the pedal: the take keeps how long,
// until a few seconds after the last let-go; keys not held, and what comes later, are not its.
void InTimeTests::keysLetGoAfterThePassAreKept()
{
    Rig rig(0, 23, kStart, kSpeed);
    playInTime(rig);
    const KeyIndex e5 = lesson::eventAt(0).key;
    const KeyIndex dSharp5 = lesson::eventAt(2).key;
    for (const auto& [key, pos] : {std::pair{e5, 0}, std::pair{dSharp5, 2}}) {
        const std::uint32_t at = dueOf(pos, 0, kStart, kSpeed);
        rig.pump.at(at, [&rig, key, at] { rig.playback.learnerPressed(key, at, 80); });
    }
    const std::uint32_t pedalAt = dueOf(2, 0, kStart, kSpeed) + 10;
    rig.pump.at(pedalAt, [&rig, pedalAt] { rig.playback.learnerPedal(127, pedalAt); });
    rig.click();
    const lesson::Take& take = rig.playback.lastTake();
    const std::size_t inThePass = take.events.size();
    const std::uint32_t end = take.startedAt + take.length;
    QVERIFY(static_cast<std::int32_t>(end - pedalAt) > 0);

    rig.playback.learnerReleased(e5, end + 500, true);
    rig.playback.learnerPedal(0, end + 600);
    rig.playback.learnerReleased(e5, end + 700, false); // no longer held
    rig.playback.learnerReleased(30, end + 700, false); // never struck
    rig.playback.learnerReleased(dSharp5, end + 600 + 8001, false); // long after the last let-go

    QCOMPARE(take.events.size(), inThePass + 2);
    QCOMPARE(take.events[inThePass].at, end + 500 - take.startedAt);
    QCOMPARE(take.events[inThePass].message, sound::noteOffMessage(e5));
    QCOMPARE(take.events[inThePass + 1].message, sound::midi::pedalMessage(0));
    QCOMPARE(take.length, end + 600 - take.startedAt);
}

QTEST_APPLESS_MAIN(InTimeTests)
#include "in_time_tests.moc"
