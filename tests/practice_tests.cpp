// "Wait for me" practice: the run holds at each moment until a scripted learner has played the lit
// keys, with the score's own moments and notes as the independent oracle.

#include "playback_rig.h"

#include <QList>

#include <algorithm>
#include <map>
#include <set>

using namespace rig;

namespace {

struct Hands {
    bool right;
    bool left;
    bool plays(const lesson::ScoreEvent& e) const { return e.hand == lesson::kRightHand ? right : left; }
};

// The window's options for a learner playing `hands`: the options light the learner's hands.
void chooseHands(fake::Stage& window, Hands hands)
{
    window.leftHandOption = !hands.right;
    window.rightHandOption = !hands.left;
}

// The learner's presses of the moment that begins at `first`: up to the next non-zero wait.
std::vector<KeyIndex> learnerKeysOfMoment(PerformancePosition first, PerformancePosition end, Hands hands)
{
    std::vector<KeyIndex> keys;
    for (PerformancePosition p = first; p <= end; ++p) {
        const lesson::ScoreEvent& e = lesson::eventAt(p);
        if (e.release == lesson::kPress && hands.plays(e))
            keys.push_back(e.key);
        if (e.waitUnits != 0)
            break;
    }
    return keys;
}

// Where the run must hold: in every moment with a key for the learner, at its first press, once its
// releases have gone out.
std::vector<PerformancePosition> holdsOf(PerformancePosition first, PerformancePosition last, Hands hands)
{
    std::vector<PerformancePosition> holds;
    bool begins = true;
    for (PerformancePosition p = first; p <= last; ++p) {
        if (begins && !learnerKeysOfMoment(p, last, hands).empty()) {
            PerformancePosition press = p;
            while (lesson::eventAt(press).release == lesson::kRelease)
                ++press;
            holds.push_back(press);
        }
        begins = lesson::eventAt(p).waitUnits != 0;
    }
    return holds;
}

// What may look like "play this" while the run holds at `at`: the moment's keys for the learner,
// and the learner's keys of earlier moments that the score still holds down.
std::set<KeyIndex> litDuringHold(PerformancePosition first, PerformancePosition at, Hands hands)
{
    std::set<KeyIndex> lit;
    for (PerformancePosition p = first; p < at; ++p) {
        const lesson::ScoreEvent& e = lesson::eventAt(p);
        if (e.release == lesson::kRelease)
            lit.erase(e.key);
        else if (hands.plays(e))
            lit.insert(e.key);
    }
    for (KeyIndex k : learnerKeysOfMoment(at, lesson::kLastPosition, hands))
        lit.insert(k);
    return lit;
}

// What the program itself sends when the learner plays instantly: the score's schedule without the
// learner's presses and without the releases of keys the learner struck.
std::vector<Note> programsPart(PerformancePosition first, PerformancePosition last, std::uint32_t start, Hands hands)
{
    const std::vector<Note> all = schedule(first, last, start, 200);
    std::vector<Note> notes;
    std::map<KeyIndex, bool> struckByLearner;
    for (PerformancePosition p = first; p <= last; ++p) {
        const lesson::ScoreEvent& e = lesson::eventAt(p);
        const Note& note = all[static_cast<std::size_t>(p - first)];
        if (e.release == lesson::kPress) {
            struckByLearner[e.key] = hands.plays(e);
            if (!hands.plays(e))
                notes.push_back(note);
        } else if (!struckByLearner[e.key]) {
            notes.push_back(note);
        }
    }
    return notes;
}

// Plays each moment's lit keys as soon as the run holds, one key per event, checking on the way
// that the run holds where the score says and lights what it should.
struct PerfectLearner {
    PerfectLearner(Rig& r, Hands h) : rig(r), hands(h), from(r.state.phraseStart) {}

    Rig& rig;
    Hands hands;
    PerformancePosition from;
    std::map<PerformancePosition, std::vector<KeyIndex>> order; // moments played in an order of the test's
    bool active = true;
    std::vector<PerformancePosition> holdsAt;
    std::vector<KeyIndex> toPress;
    QString problem;

    bool operator()()
    {
        if (!active)
            return false;
        if (toPress.empty()) {
            const PerformancePosition at = rig.state.playPos;
            holdsAt.push_back(at);
            toPress = order.count(at) ? order[at] : learnerKeysOfMoment(at, lesson::kLastPosition, hands);
            std::reverse(toPress.begin(), toPress.end()); // any order will do: the last one first
            for (KeyIndex k : toPress) {
                const fake::Key& key = rig.window().key(k);
                if (problem.isEmpty() && (key.colour == rig.window().keyColor[static_cast<std::size_t>(k)] || key.caption.empty()))
                    problem = QStringLiteral("key %1 not lit while the run holds at %2").arg(k).arg(at);
            }
            std::set<KeyIndex> lit;
            for (KeyIndex k = 0; k < sound::kKeyCount; ++k)
                if (rig.window().isLit(k))
                    lit.insert(k);
            if (problem.isEmpty() && lit != litDuringHold(from, at, hands))
                problem = QStringLiteral("%1 keys lit while the run holds at %2, %3 expected")
                              .arg(lit.size())
                              .arg(at)
                              .arg(litDuringHold(from, at, hands).size());
        }
        const KeyIndex k = toPress.back();
        toPress.pop_back();
        rig.playback.learnerPressed(k, rig.clock.time);
        return true;
    }
};

void practise(Rig& rig, Hands hands)
{
    rig.window().waitTicked = true;
    chooseHands(rig.window(), hands);
}

bool noteLeftSounding(const std::vector<Note>& notes)
{
    std::array<bool, 128> sounding{};
    for (const Note& n : notes)
        sounding[sound::midi::data1Of(n.message)] = (sound::midi::statusOf(n.message) & 0xF0) == sound::midi::kNoteOn;
    return std::find(sounding.begin(), sounding.end(), true) != sounding.end();
}

constexpr Hands kRight{true, false};
constexpr Hands kLeft{false, true};
constexpr Hands kBoth{true, true};

} // namespace

Q_DECLARE_METATYPE(Hands)

class PracticeTests : public QObject {
    Q_OBJECT

private slots:
    void perfectLearnerPlaysEveryMoment_data();
    void perfectLearnerPlaysEveryMoment();
    void chordCountsInEitherOrder_data();
    void chordCountsInEitherOrder();
    void wrongKeyIsCountedAndDoesNotAdvance();
    void withoutTheLearnerTheRunHolds();
    void windowEventsDuringAHold_data();
    void windowEventsDuringAHold();
    void keyPlayedAheadInTheTimedWaitCounts();
    void strikingAgainTheKeyJustPlayedIsNoMistake();
    void keysBetweenStepsAreJudgedToo_data();
    void keysBetweenStepsAreJudgedToo();
    void timeTakenGoesOnDuringAHold();
    void tickingDuringARunActsFromTheNextMoment();
    void hesitationIsLongerThanTheStepAndAReaction_data();
    void hesitationIsLongerThanTheStepAndAReaction();
};

void PracticeTests::perfectLearnerPlaysEveryMoment_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<Hands>("hands");

    QTest::newRow("phrase 1, right hand") << 0 << 23 << kRight;
    QTest::newRow("phrase 1, left hand") << 0 << 23 << kLeft;
    QTest::newRow("phrase 1, both hands") << 0 << 23 << kBoth;
    QTest::newRow("phrase 4, opening with a release") << 91 << 105 << kBoth;
    QTest::newRow("phrase 11, the closing chord") << 574 << 587 << kLeft;
    // Every seam of the repeat plan: 105/106, 210/211, 293/294, 398/399, 481/482, 579/580.
    QTest::newRow("whole piece, both hands") << 0 << 587 << kBoth;
    QTest::newRow("whole piece, right hand") << 0 << 587 << kRight;
    QTest::newRow("whole piece, left hand") << 0 << 587 << kLeft;
}

void PracticeTests::perfectLearnerPlaysEveryMoment()
{
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(Hands, hands);
    const auto from = static_cast<PerformancePosition>(first);
    const auto to = static_cast<PerformancePosition>(last);
    Rig rig(from, to);
    practise(rig, hands);
    PerfectLearner learner{rig, hands};
    rig.pump.learner = std::ref(learner);

    rig.click();

    QVERIFY2(learner.problem.isEmpty(), qPrintable(learner.problem));
    QCOMPARE(learner.holdsAt, holdsOf(from, to, hands));
    // One sleep per key the learner played: the hold never polls.
    std::size_t keysPlayed = 0;
    for (PerformancePosition at : learner.holdsAt)
        keysPlayed += learnerKeysOfMoment(at, to, hands).size();
    QCOMPARE(std::size_t(rig.pump.holds), keysPlayed);
    compareNotes(rig.device.sent, programsPart(from, to, 0, hands));
    QVERIFY(!noteLeftSounding(rig.device.sent));
    QCOMPARE(rig.state.playPos, last + 1);
    QCOMPARE(rig.window().caption, std::string("播放"));
    QCOMPARE(rig.window().litKeys(), 0);
    QCOMPARE(rig.window().scoreWrongKeys, 0);
    QVERIFY(!rig.pump.starved);
}

void PracticeTests::chordCountsInEitherOrder_data()
{
    // Phrase 1's moment from position 15: C5 let go, then A4 in the right hand with A2 in the left;
    // the run holds at A4, position 16.
    QTest::addColumn<QList<int>>("order");
    QTest::newRow("right hand first") << QList<int>{48, 24};
    QTest::newRow("left hand first") << QList<int>{24, 48};
}

void PracticeTests::chordCountsInEitherOrder()
{
    QFETCH(QList<int>, order);
    Rig rig(0, 23);
    practise(rig, kBoth);
    PerfectLearner learner{rig, kBoth};
    // The learner's order is reversed when played: give it back to front.
    learner.order[16] = {static_cast<KeyIndex>(order[1]), static_cast<KeyIndex>(order[0])};
    std::size_t sentAtFirstKey = 0;
    std::uint32_t clockAtFirstKey = 0;
    bool stillHeldAfterFirst = false;
    rig.pump.learner = [&] {
        if (rig.state.playPos == 16 && learner.toPress.size() == 1) {
            // One key of the chord is down: the run still holds, nothing has gone out.
            stillHeldAfterFirst = rig.device.sent.size() == sentAtFirstKey && rig.clock.time == clockAtFirstKey;
        }
        const bool played = learner();
        if (rig.state.playPos == 16 && learner.toPress.size() == 1) {
            sentAtFirstKey = rig.device.sent.size();
            clockAtFirstKey = rig.clock.time;
        }
        return played;
    };

    rig.click();

    QVERIFY(stillHeldAfterFirst);
    compareNotes(rig.device.sent, programsPart(0, 23, 0, kBoth));
    QCOMPARE(rig.state.playPos, 24);
}

void PracticeTests::wrongKeyIsCountedAndDoesNotAdvance()
{
    Rig rig(0, 23);
    practise(rig, kRight);
    PerfectLearner learner{rig, kRight};
    learner.active = false;
    // At the first hold (E5, key 55) the learner hits D#5 and C5, then the right key.
    rig.pump.at(1000, [&] { rig.playback.learnerPressed(54, rig.clock.time); });
    rig.pump.at(1500, [&] { rig.playback.learnerPressed(51, rig.clock.time); });
    rig.pump.at(2000, [&] {
        rig.playback.learnerPressed(55, rig.clock.time);
        learner.active = true;
    });
    int wrongBeforeRightKey = -1;
    rig.pump.at(1999, [&] { wrongBeforeRightKey = rig.window().scoreWrongKeys; });
    rig.pump.learner = std::ref(learner);

    rig.click();

    QCOMPARE(wrongBeforeRightKey, 2);
    QCOMPARE(rig.window().wrongKeysShown, (std::vector<KeyIndex>{54, 51}));
    QCOMPARE(rig.window().scoreWrongKeys, 2);
    // The piece went on from the right key: the learner's time, then the score's own.
    compareNotes(rig.device.sent, programsPart(0, 23, 2000, kRight));
    QCOMPARE(rig.window().scoreMilliseconds, rig.clock.time);
}

void PracticeTests::withoutTheLearnerTheRunHolds()
{
    // The left hand is the learner's: the program plays the right hand's opening and lets C5 go,
    // then holds at the moment's first press (A4 with the left hand's A2) and sends nothing more.
    Rig rig(0, 23);
    practise(rig, kLeft);

    rig.click();

    QVERIFY(rig.pump.starved);
    QCOMPARE(rig.pump.holds, 1); // one sleep, no polling
    compareNotes(rig.device.sent, schedule(0, 15, 0, 200));
    QCOMPARE(rig.state.playPos, 16);
    QCOMPARE(rig.clock.time, 8u * 200u);
    QVERIFY(rig.window().isLit(24));
    QVERIFY(!rig.window().isLit(48)); // the right hand's, played by the program, is not lit
}

void PracticeTests::windowEventsDuringAHold_data()
{
    QTest::addColumn<QString>("event");
    QTest::newRow("Stop ends the run at once") << "stop";
    QTest::newRow("closing unwinds it untouched") << "close";
    QTest::newRow("a phrase change moves the markers, not the run") << "phrase";
    QTest::newRow("unticking lets it go on as a plain performance") << "untick";
    QTest::newRow("Stop then Play nests a new run") << "stop and play";
}

void PracticeTests::windowEventsDuringAHold()
{
    QFETCH(QString, event);
    // The right hand is the learner's: the run holds at once, at E5.
    Rig rig(0, 23);
    practise(rig, kRight);
    PerfectLearner learner{rig, kRight};
    learner.active = false;
    rig.pump.learner = std::ref(learner);
    int touchesAtClose = -1;
    rig.pump.at(5000, [&] {
        if (event == "stop") {
            rig.click();
        } else if (event == "close") {
            rig.closeWindow();
            touchesAtClose = rig.stage.touches;
        } else if (event == "phrase") {
            rig.state.phraseStart = 38; // what Text1_Change does for "3"
            rig.state.phraseEnd = 51;
            rig.window().showPhraseMarkers(2, 3);
            rig.window().scrollToPosition(38);
            learner.active = true;
        } else if (event == "untick") {
            rig.window().waitTicked = false;
        } else {
            rig.click();
            learner.active = true;
            rig.click();
        }
    });

    rig.click();

    QVERIFY(!rig.pump.starved);
    if (event == "stop") {
        QVERIFY(rig.device.sent.empty());
        QCOMPARE(rig.clock.time, 5000u); // no timed wait after the hold
        QCOMPARE(rig.window().caption, std::string("播放"));
        QCOMPARE(rig.window().key(55).caption, std::string(" "));
    } else if (event == "close") {
        QCOMPARE(rig.stage.touches, touchesAtClose);
        QVERIFY(rig.device.sent.empty());
        QCOMPARE(rig.window().caption, std::string("停止"));
    } else if (event == "phrase") {
        compareNotes(rig.device.sent, programsPart(0, 23, 5000, kRight)); // the run's own range
        QCOMPARE(rig.state.playPos, 24);
        QVERIFY(rig.window().markerShown[2] && rig.window().markerShown[3]);
        QCOMPARE(rig.window().scrollOffset, lesson::scrollOffsetFor(38));
    } else if (event == "untick") {
        compareNotes(rig.device.sent, schedule(0, 23, 5000, 200)); // every note, the learner's too
        QCOMPARE(rig.window().litKeys(), 0);
    } else {
        // The new run held for the learner from its start; the stopped one played nothing more.
        compareNotes(rig.device.sent, programsPart(0, 23, 5000, kRight));
        QCOMPARE(learner.holdsAt.front(), PerformancePosition(0));
        QCOMPARE(rig.window().caption, std::string("播放"));
    }
}

void PracticeTests::keyPlayedAheadInTheTimedWaitCounts()
{
    // E5 then D#5 (positions 0 and 1-2) in the right hand; the learner plays D#5 during E5's wait,
    // so the run does not hold at D#5's press.
    Rig rig(0, 23);
    practise(rig, kRight);
    PerfectLearner learner{rig, kRight};
    rig.pump.learner = std::ref(learner);
    rig.pump.at(150, [&] { rig.playback.learnerPressed(54, rig.clock.time); });

    rig.click();

    std::vector<PerformancePosition> holds = holdsOf(0, 23, kRight);
    holds.erase(std::find(holds.begin(), holds.end(), PerformancePosition(2)));
    QCOMPARE(learner.holdsAt, holds);
    QCOMPARE(rig.window().scoreWrongKeys, 0);
    compareNotes(rig.device.sent, programsPart(0, 23, 0, kRight));
}

void PracticeTests::strikingAgainTheKeyJustPlayedIsNoMistake()
{
    // Right hand, phrase 1: E5, then D#5. Holding at D#5 the learner strikes E5 again first.
    Rig rig(0, 23);
    practise(rig, kRight);
    PerfectLearner learner{rig, kRight};
    bool struckAgain = false;
    bool litWhenStruckAgain = true;
    rig.pump.learner = [&] {
        if (rig.state.playPos == 2 && !struckAgain) {
            struckAgain = true;
            litWhenStruckAgain = rig.window().isLit(55);
            rig.playback.learnerPressed(55, rig.clock.time);
            return true;
        }
        return learner();
    };

    rig.click();

    QVERIFY(struckAgain);
    QVERIFY(!litWhenStruckAgain); // let go before the hold: only D#5 asks to be played
    QVERIFY2(learner.problem.isEmpty(), qPrintable(learner.problem));
    QCOMPARE(rig.window().scoreWrongKeys, 0);
    QVERIFY(rig.window().wrongKeysShown.empty());
}

void PracticeTests::keysBetweenStepsAreJudgedToo_data()
{
    // At 1000 ms a unit the learner strikes E5 at once and waits a second for D#5; the keys below
    // come in that second. Half a second before D#5 is due, its key counts for it.
    QTest::addColumn<std::uint32_t>("at");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("wrong");
    QTest::addColumn<bool>("countsForTheNextStep");
    QTest::newRow("a key of no step") << 300u << 50 << true << false;
    QTest::newRow("the next step's key, too early") << 499u << 54 << true << false;
    QTest::newRow("the next step's key, just in its window") << 500u << 54 << false << true;
    QTest::newRow("the next step's key, late in the wait") << 950u << 54 << false << true;
    QTest::newRow("the key just played, again") << 300u << 55 << false << false;
}

void PracticeTests::keysBetweenStepsAreJudgedToo()
{
    QFETCH(std::uint32_t, at);
    QFETCH(int, key);
    QFETCH(bool, wrong);
    QFETCH(bool, countsForTheNextStep);
    Rig rig(0, 23, 0, 1000);
    practise(rig, kRight);
    PerfectLearner learner{rig, kRight};
    rig.pump.learner = std::ref(learner);
    rig.pump.at(at, [&] { rig.playback.learnerPressed(static_cast<KeyIndex>(key), rig.clock.time); });

    rig.click();

    QCOMPARE(rig.window().scoreWrongKeys, wrong ? 1 : 0);
    QCOMPARE(rig.window().wrongKeysShown, wrong ? std::vector<KeyIndex>{static_cast<KeyIndex>(key)} : std::vector<KeyIndex>{});
    const bool heldAtDSharp = std::find(learner.holdsAt.begin(), learner.holdsAt.end(), PerformancePosition(2)) != learner.holdsAt.end();
    QCOMPARE(heldAtDSharp, !countsForTheNextStep);
}

void PracticeTests::timeTakenGoesOnDuringAHold()
{
    // The learner strikes E5 at once, then nobody plays until 3.5 s while the run holds at D#5: the
    // time shown goes on once a second, and the hold wakes no more often than that. Before the
    // first stroke nothing of the pass shows: the label keeps what stood there.
    Rig rig(0, 23);
    practise(rig, kRight);
    PerfectLearner learner{rig, kRight};
    bool away = false;
    rig.pump.learner = [&] {
        if (learner.holdsAt.size() == 1 && learner.toPress.empty())
            away = true;
        return !away && learner();
    };
    std::uint32_t shownAtLastTick = 0;
    int wakesBeforeTheKey = 0;
    rig.pump.at(3500, [&] {
        shownAtLastTick = rig.window().scoreMilliseconds;
        wakesBeforeTheKey = rig.pump.holds;
        away = false;
    });

    rig.click();

    QCOMPARE(rig.window().grades.front().milliseconds, 0u); // shown as E5 was played
    QCOMPARE(shownAtLastTick, 3000u);
    QCOMPARE(wakesBeforeTheKey, 5); // for E5, at 1, 2 and 3 s, and for the scripted key
}

void PracticeTests::tickingDuringARunActsFromTheNextMoment()
{
    Rig rig(0, 23);
    PerfectLearner learner{rig, kBoth};
    rig.pump.learner = std::ref(learner);
    rig.pump.at(100, [&] { rig.window().waitTicked = true; });

    rig.click();

    QCOMPARE(rig.device.sent.front(), (Note{0, sound::noteOnMessage(55)})); // played, not held
    QCOMPARE(learner.holdsAt.front(), PerformancePosition(2));
    const std::vector<Note> rest = programsPart(1, 23, 200, kBoth);
    QCOMPARE(rig.device.sent.size(), rest.size() + 1);
}

void PracticeTests::hesitationIsLongerThanTheStepAndAReaction_data()
{
    QTest::addColumn<int>("answerMs"); // after each step lights, the learner strikes it this late
    QTest::addColumn<int>("hesitations");
    // Phrase 1's right hand at 200 ms a unit: nine steps, none longer than three units.
    QTest::newRow("at once") << 0 << 0;
    QTest::newRow("a person's reaction to a light") << 250 << 0;
    QTest::newRow("longer than any step by more than a reaction") << 1200 << 9;
}

void PracticeTests::hesitationIsLongerThanTheStepAndAReaction()
{
    QFETCH(int, answerMs);
    QFETCH(int, hesitations);
    Rig rig(0, 23);
    practise(rig, kRight);
    PerfectLearner learner{rig, kRight};
    rig.pump.learner = [&] {
        if (learner.toPress.empty())
            rig.clock.time += static_cast<std::uint32_t>(answerMs);
        return learner();
    };

    rig.click();

    QVERIFY2(learner.problem.isEmpty(), qPrintable(learner.problem));
    QCOMPARE(learner.holdsAt.size(), std::size_t(9));
    QVERIFY(rig.window().grades.back().finished);
    QCOMPARE(rig.window().grades.back().hesitations, hesitations);
    // Each step's keys were offered to be said as they lit.
    QCOMPARE(rig.window().keysLit.size(), std::size_t(9));
    QCOMPARE(rig.window().keysLit.front(), std::vector<KeyIndex>{55}); // E5
}

QTEST_APPLESS_MAIN(PracticeTests)
#include "practice_tests.moc"
