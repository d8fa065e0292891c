// The play button's runs, driven through an in-memory window: scripted clicks, speed moves,
// phrase changes and closing at chosen counter values, every wait passing instantly.

#include "playback_rig.h"

#include <QList>

using namespace rig;

namespace {

int nonZeroWaits(PerformancePosition first, PerformancePosition last)
{
    int n = 0;
    for (PerformancePosition pos = first; pos <= last; ++pos)
        n += lesson::eventAt(pos).waitUnits != 0;
    return n;
}

bool allCaptionsAre(const fake::Stage& w, const std::string& caption)
{
    return std::all_of(w.keys.begin(), w.keys.end(), [&](const fake::Key& k) { return k.caption == caption; });
}

} // namespace

class PlaybackTests : public QObject {
    Q_OBJECT

private slots:
    void runPlaysItsRange_data();
    void runPlaysItsRange();
    void handOptionsChooseTheLitKeys_data();
    void handOptionsChooseTheLitKeys();
    void stopDuringClosingChordLetsItRing_data();
    void stopDuringClosingChordLetsItRing();
    void stopTakesBackWhatIsAhead_data();
    void stopTakesBackWhatIsAhead();
    void playAfterStopNestsAndOnlyTheNewestPlays_data();
    void playAfterStopNestsAndOnlyTheNewestPlays();
    void speedMoveActsOnTheWaitInProgress_data();
    void speedMoveActsOnTheWaitInProgress();
    void aLateWakeUpDelaysOneNoteOnly_data();
    void aLateWakeUpDelaysOneNoteOnly();
    void phraseChangeKeepsTheRunsBound_data();
    void phraseChangeKeepsTheRunsBound();
    void closeEndsEveryRunUntouched_data();
    void closeEndsEveryRunUntouched();
};

void PlaybackTests::runPlaysItsRange_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<int>("speed");
    QTest::addColumn<std::uint32_t>("start");
    QTest::addColumn<int>("units");       // the range's length in wait units
    QTest::addColumn<int>("scrollSteps"); // times the picture moves up
    QTest::addColumn<int>("lowestOffset");

    QTest::newRow("whole piece") << 0 << 587 << 200 << 5000u << 263 << 531 << -13806;
    QTest::newRow("whole piece, fastest speed") << 0 << 587 << 10 << 0u << 263 << 531 << -13806;
    QTest::newRow("whole piece, slowest speed") << 0 << 587 << 1000 << 0u << 263 << 531 << -13806;
    QTest::newRow("whole piece, counter wraps in the first wait")
        << 0 << 587 << 200 << (kNever - 99) << 263 << 531 << -13806;
    QTest::newRow("phrase 4, opening with a release it never pressed") << 91 << 105 << 200 << 0u << 7 << 15 << -2665;
    QTest::newRow("phrase 11, picture already below the limit") << 574 << 587 << 200 << 0u << 6 << 0 << -14350;
}

void PlaybackTests::runPlaysItsRange()
{
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(int, speed);
    QFETCH(std::uint32_t, start);
    QFETCH(int, units);
    QFETCH(int, scrollSteps);
    QFETCH(int, lowestOffset);
    Rig rig(static_cast<PerformancePosition>(first), static_cast<PerformancePosition>(last), start,
            static_cast<std::int16_t>(speed));

    rig.click();

    compareNotes(rig.device.sent, schedule(rig.state.phraseStart, rig.state.phraseEnd, start, speed));
    if (QTest::currentTestFailed())
        return;
    // Every note after the run's first moment was handed over ahead of its time, and the device
    // heard them all, in the same order.
    QCOMPARE(rig.device.timedSent,
             std::count_if(rig.device.sent.begin(), rig.device.sent.end(), [&](const Note& n) { return n.time != start; }));
    QVERIFY(!rig.device.sentAfterItsTime);
    std::vector<std::uint32_t> messages;
    for (const Note& n : rig.device.sent)
        messages.push_back(n.message);
    QCOMPARE(rig.device.record.messages(), messages);
    QCOMPARE(rig.clock.time, start + static_cast<std::uint32_t>(units * speed));
    // At most two sleeps per wait that is not zero: one until the next note is handed over ahead of
    // its time, one until its time comes to light its key. Nothing polls.
    QVERIFY(rig.pump.calls >= nonZeroWaits(rig.state.phraseStart, rig.state.phraseEnd));
    QVERIFY(rig.pump.calls <= 2 * nonZeroWaits(rig.state.phraseStart, rig.state.phraseEnd));
    QCOMPARE(rig.window().scrollSteps, scrollSteps);
    QCOMPARE(rig.stage.lowestOffset, lowestOffset);

    QCOMPARE(rig.window().caption, std::string("播放"));
    QCOMPARE(rig.state.playPos, last + 1);
    QCOMPARE(rig.window().scrollOffset, lesson::scrollOffsetFor(rig.state.phraseStart));
    QCOMPARE(rig.window().litKeys(), 0);
    const lesson::ScoreEvent& opening = lesson::eventAt(rig.state.phraseStart);
    if (opening.release)
        QCOMPARE(rig.stage.unmarks.front(), opening.key);
}

void PlaybackTests::handOptionsChooseTheLitKeys_data()
{
    // Counter values from which the option stands selected; the run starts at 0.
    QTest::addColumn<std::uint32_t>("leftFrom");
    QTest::addColumn<std::uint32_t>("rightFrom");

    QTest::newRow("both hands, Option1(2)") << kNever << kNever;
    QTest::newRow("left hand, Option1(0)") << 0u << kNever;
    QTest::newRow("right hand, Option1(1)") << kNever << 0u;
    QTest::newRow("left hand chosen mid-piece") << 26'100u << kNever;
    QTest::newRow("right hand chosen mid-piece") << kNever << 26'100u;
}

void PlaybackTests::handOptionsChooseTheLitKeys()
{
    QFETCH(std::uint32_t, leftFrom);
    QFETCH(std::uint32_t, rightFrom);
    Rig rig(0, lesson::kLastPosition);
    rig.window().leftHandOption = leftFrom == 0;
    rig.window().rightHandOption = rightFrom == 0;
    if (leftFrom != 0 && leftFrom != kNever)
        rig.pump.at(leftFrom, [&] { rig.window().leftHandOption = true; });
    if (rightFrom != 0 && rightFrom != kNever)
        rig.pump.at(rightFrom, [&] { rig.window().rightHandOption = true; });

    rig.click();

    std::vector<std::tuple<KeyIndex, std::uint32_t, std::int16_t>> marks;
    std::vector<KeyIndex> unmarks;
    const std::vector<Note> notes = schedule(0, lesson::kLastPosition, 0, 200);
    for (PerformancePosition pos = 0; pos <= lesson::kLastPosition; ++pos) {
        const lesson::ScoreEvent& e = lesson::eventAt(pos);
        const std::uint32_t t = notes[static_cast<std::size_t>(pos)].time;
        if (e.release)
            unmarks.push_back(e.key);
        else if (e.hand == 0 && t < leftFrom)
            marks.emplace_back(e.key, lesson::kRed, e.finger);
        else if (e.hand == 1 && t < rightFrom)
            marks.emplace_back(e.key, lesson::kGreen, e.finger);
    }
    QCOMPARE(rig.stage.marks, marks);
    QCOMPARE(rig.stage.unmarks, unmarks);
    QCOMPARE(rig.device.sent.size(), notes.size()); // the options never change what is heard
    QCOMPARE(rig.window().litKeys(), 0);
}

void PlaybackTests::stopDuringClosingChordLetsItRing_data()
{
    QTest::addColumn<std::uint32_t>("into"); // ms into the chord's 3-unit wait

    QTest::newRow("just after the chord") << 1u;
    QTest::newRow("as its wait nearly ends") << 599u;
}

void PlaybackTests::stopDuringClosingChordLetsItRing()
{
    QFETCH(std::uint32_t, into);
    Rig rig(0, lesson::kLastPosition);
    const std::vector<Note> notes = schedule(0, lesson::kLastPosition, 0, 200);
    const std::uint32_t chord = notes[583].time; // its last press, followed by 3 units
    bool clearedAtOnce = false;
    rig.pump.at(chord + into, [&] {
        rig.click();
        const fake::Stage& w = rig.window();
        clearedAtOnce = w.caption == "播放" && w.litKeys() == 0 && allCaptionsAre(w, " ") &&
                        w.scrollOffset == 0 && rig.state.playPos == lesson::kLastPosition;
    });

    rig.click();

    QVERIFY(clearedAtOnce);
    compareNotes(rig.device.sent, before(notes, chord + 1));
    if (QTest::currentTestFailed())
        return;
    for (std::size_t i = 580; i <= 583; ++i) // the four chord notes stay on: no note-off follows
        QCOMPARE(rig.device.sent[i].message, sound::noteOnMessage(lesson::eventAt(static_cast<PerformancePosition>(i)).key));
    QCOMPARE(rig.clock.time, chord + 3 * 200);
    QCOMPARE(rig.window().caption, std::string("播放"));
    QVERIFY(allCaptionsAre(rig.window(), " "));
    QCOMPARE(rig.window().scrollOffset, 0);
}

void PlaybackTests::stopTakesBackWhatIsAhead_data()
{
    QTest::addColumn<std::uint32_t>("stopAt"); // phrase 3 at speed 200: a note every 200 ms
    QTest::addColumn<bool>("close");
    QTest::addColumn<bool>("metronome");
    QTest::newRow("Stop 30 ms before a note handed over") << 570u << false << false;
    QTest::newRow("Stop 1 ms before it") << 599u << false << false;
    QTest::newRow("Stop at its very time") << 600u << false << false;
    QTest::newRow("Stop with a click handed over") << 570u << false << true;
    QTest::newRow("the window closing 30 ms before a note") << 570u << true << false;
}

// The notes go to the device ahead of their time; Stop and closing take back what is not yet due,
// so that the device sounds exactly what it sounded when every note went out at its time.
void PlaybackTests::stopTakesBackWhatIsAhead()
{
    QFETCH(std::uint32_t, stopAt);
    QFETCH(bool, close);
    QFETCH(bool, metronome);
    Rig rig(38, 51);
    rig.window().metronomeBoxTicked = metronome;
    int timedBeforeStop = -1;
    rig.pump.at(stopAt, [&] {
        timedBeforeStop = rig.device.timedSent;
        if (close)
            rig.closeWindow();
        else
            rig.click();
    });

    rig.click();

    QVERIFY(timedBeforeStop > 0);
    QVERIFY(!rig.device.sentAfterItsTime);
    QCOMPARE(rig.device.timedSent, timedBeforeStop); // nothing more is handed over
    QVERIFY(rig.device.withdrawals >= 1);
    std::vector<Note> notes;
    for (const Note& n : rig.device.sent) {
        QVERIFY(static_cast<std::int32_t>(n.time - stopAt) < 0);
        if (sound::midi::channelOf(sound::midi::statusOf(n.message)) != sound::midi::kPercussionChannel)
            notes.push_back(n);
    }
    compareNotes(notes, before(schedule(38, 51, 0, 200), stopAt));
    // The device itself heard the same, in the same order.
    std::vector<std::uint32_t> messages;
    for (const Note& n : rig.device.sent)
        messages.push_back(n.message);
    QCOMPARE(rig.device.record.messages(), messages);
}

void PlaybackTests::playAfterStopNestsAndOnlyTheNewestPlays_data()
{
    // Counter values of the clicks on the button: stop, play, stop, play...
    QTest::addColumn<QList<std::uint32_t>>("clicks");

    // Phrase 3 at speed 200 sends notes every 200 ms from its run's start.
    QTest::newRow("stop and play together") << QList<std::uint32_t>{500, 500};
    QTest::newRow("stop, then play later in the same wait") << QList<std::uint32_t>{450, 550};
    QTest::newRow("twice: three runs on the stack") << QList<std::uint32_t>{450, 550, 900, 920};
}

void PlaybackTests::playAfterStopNestsAndOnlyTheNewestPlays()
{
    QFETCH(QList<std::uint32_t>, clicks);
    Rig rig(38, 51);
    for (std::uint32_t t : clicks)
        rig.pump.at(t, [&] { rig.click(); });

    rig.click();

    // Each run plays until the stop that precedes the next run's start, the newest one to its end.
    std::vector<Note> expected;
    std::uint32_t runStart = 0;
    for (qsizetype i = 0; i + 1 < clicks.size(); i += 2) {
        const std::vector<Note> part = before(schedule(38, 51, runStart, 200), clicks[i]);
        expected.insert(expected.end(), part.begin(), part.end());
        runStart = clicks[i + 1];
    }
    const std::vector<Note> last = schedule(38, 51, runStart, 200);
    expected.insert(expected.end(), last.begin(), last.end());
    compareNotes(rig.device.sent, expected);
    if (QTest::currentTestFailed())
        return;

    QVERIFY(!rig.pump.pending());
    QCOMPARE(rig.clock.time, last.back().time); // the runs beneath end with the newest
    QCOMPARE(rig.window().caption, std::string("播放"));
    QCOMPARE(rig.window().scrollOffset, lesson::scrollOffsetFor(38));
    QCOMPARE(rig.state.playPos, 52);
}

void PlaybackTests::speedMoveActsOnTheWaitInProgress_data()
{
    // The closing chord's last press waits 3 units; the speed bar moves 100 ms into that wait.
    QTest::addColumn<std::uint32_t>("start");
    QTest::addColumn<int>("newSpeed");
    QTest::addColumn<std::uint32_t>("waitEnds"); // ms after the press

    QTest::newRow("faster, already past the new due: ends at once") << 0u << 10 << 100u;
    QTest::newRow("faster, not yet due") << 0u << 50 << 150u;
    QTest::newRow("slower: lengthens it") << 0u << 1000 << 3000u;
    QTest::newRow("slower, the counter wrapping before the move") << kNever - 49 << 1000 << 3000u;
}

void PlaybackTests::speedMoveActsOnTheWaitInProgress()
{
    QFETCH(std::uint32_t, start);
    QFETCH(int, newSpeed);
    QFETCH(std::uint32_t, waitEnds);
    Rig rig(583, 587, start, 200);
    rig.pump.at(start + 100, [&] { rig.window().speedValue = static_cast<std::int16_t>(newSpeed); });

    rig.click();

    QCOMPARE(rig.device.sent.size(), std::size_t{5});
    QCOMPARE(rig.device.sent[1].time, start + waitEnds);
    QCOMPARE(rig.clock.time, start + waitEnds);
}

void PlaybackTests::aLateWakeUpDelaysOneNoteOnly_data()
{
    QTest::addColumn<std::uint32_t>("stall");
    QTest::addColumn<std::uint32_t>("late");
    QTest::newRow("5 ms: no note moves") << 5u << 0u;
    QTest::newRow("50 ms, inside the lookahead: no note moves") << 50u << 0u;
    QTest::newRow("100 ms, past the lookahead: that note late") << 100u << 39u;
}

// The machine holds the run up just as position 6 is to be handed over, 60 ms ahead of its time: a
// hold-up inside that lead moves no note; a longer one delays that note, every later one at its own
// time on the timeline.
void PlaybackTests::aLateWakeUpDelaysOneNoteOnly()
{
    QFETCH(std::uint32_t, stall);
    QFETCH(std::uint32_t, late);
    Rig rig(0, 23, 1000);
    const std::uint32_t sixth = 1000 + 3 * 200; // position 6's time
    rig.pump.at(sixth - 61, [&] { rig.clock.time += stall; });

    rig.click();

    std::vector<Note> expected = schedule(0, 23, 1000, 200);
    for (Note& note : expected)
        if (note.time == sixth)
            note.time += late;
    compareNotes(rig.device.sent, expected);
}

void PlaybackTests::phraseChangeKeepsTheRunsBound_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<int>("newStart");
    QTest::addColumn<int>("newEnd");
    QTest::addColumn<int>("lowestOffset"); // the picture moves on from the new phrase's place

    QTest::newRow("whole piece, phrase 3 chosen") << 0 << 587 << 38 << 51 << -13820;
    QTest::newRow("phrase 1, phrase 11 chosen") << 0 << 23 << 574 << 587 << -14350;
}

void PlaybackTests::phraseChangeKeepsTheRunsBound()
{
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(int, newStart);
    QFETCH(int, newEnd);
    QFETCH(int, lowestOffset);
    Rig rig(static_cast<PerformancePosition>(first), static_cast<PerformancePosition>(last));
    // Text1_Change, as the user types the phrase's number during the run.
    rig.pump.at(500, [&] {
        rig.state.phraseStart = static_cast<PerformancePosition>(newStart);
        rig.state.phraseEnd = static_cast<PerformancePosition>(newEnd);
        rig.window().scrollToPosition(rig.state.phraseStart);
    });

    rig.click();

    compareNotes(rig.device.sent,
                 schedule(static_cast<PerformancePosition>(first), static_cast<PerformancePosition>(last), 0, 200));
    QCOMPARE(rig.state.playPos, last + 1);
    QCOMPARE(rig.stage.lowestOffset, lowestOffset);
    QCOMPARE(rig.window().scrollOffset, lesson::scrollOffsetFor(static_cast<PerformancePosition>(newStart)));
    QCOMPARE(rig.window().caption, std::string("播放"));
}

void PlaybackTests::closeEndsEveryRunUntouched_data()
{
    QTest::addColumn<QList<std::uint32_t>>("clicks"); // stop, play... before the close at 700
    QTest::newRow("one run") << QList<std::uint32_t>{};
    QTest::newRow("a run nested over a stopped one") << QList<std::uint32_t>{450, 550};
}

void PlaybackTests::closeEndsEveryRunUntouched()
{
    QFETCH(QList<std::uint32_t>, clicks);
    Rig rig(38, 51);
    for (std::uint32_t t : clicks)
        rig.pump.at(t, [&] { rig.click(); });
    int touchesAtClose = -1;
    rig.pump.at(700, [&] {
        rig.closeWindow();
        touchesAtClose = rig.stage.touches;
    });

    rig.click();

    QVERIFY(touchesAtClose >= 0);
    QCOMPARE(rig.stage.touches, touchesAtClose);
    QCOMPARE(rig.clock.time, 700u);
    const auto& entries = rig.device.record.entries();
    QVERIFY(!entries.empty());
    QCOMPARE(entries.back().call, test::RecordingDevice::Call::Close);
    QCOMPARE(rig.state.playPos, 51); // as the unload left it
    QCOMPARE(rig.window().caption, std::string("停止"));
}

QTEST_APPLESS_MAIN(PlaybackTests)
#include "playback_tests.moc"
