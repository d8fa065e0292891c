// The judge of playing in time, as a pure function over the score's own notes and a scripted
// learner's strokes: exact, early and late at the windows' edges, missed, wrong, chords, repeated
// notes, keys held across their window, and the narrow windows of a fast speed.

#include "lesson/judge.h"
#include "lesson/metre.h"

#include <QTest>

#include <vector>

using namespace lesson;

namespace {

using Notes = std::vector<DueNote>;
using Strokes = std::vector<LearnerStroke>;
using Offsets = std::vector<std::int32_t>;
using Mistakes = std::vector<std::pair<PerformancePosition, MistakeKind>>;

// Positions 0 and 2 of the piece: E5, then D#5 one unit later; position 4: E5 again. At 200 ms a
// unit the neighbouring moments are 200 ms apart, so each window is half that on either side.
DueNote note(PerformancePosition pos, std::uint32_t due, std::int32_t gapMs = 200)
{
    return {pos, eventAt(pos).key, due, windowBetween(gapMs, gapMs)};
}

const Notes kPhrase{note(0, 1000), note(2, 1200), note(4, 1400)};
// Position 16 and 17: A4 with A2 in the left hand, one moment.
const Notes kChord{note(16, 1000), note(17, 1000)};

} // namespace

Q_DECLARE_METATYPE(Notes)
Q_DECLARE_METATYPE(Strokes)
Q_DECLARE_METATYPE(Mistakes)

class JudgeTests : public QObject {
    Q_OBJECT

private slots:
    void strokesAgainstTheirNotes_data();
    void strokesAgainstTheirNotes();
    void gradeAddsUp();
    void faultsCarryTheirOffset_data();
    void faultsCarryTheirOffset();
};

void JudgeTests::strokesAgainstTheirNotes_data()
{
    QTest::addColumn<Notes>("notes");
    QTest::addColumn<Strokes>("strokes");
    QTest::addColumn<Offsets>("hits");
    QTest::addColumn<int>("exact");
    QTest::addColumn<int>("missed");
    QTest::addColumn<int>("wrong");
    QTest::addColumn<Mistakes>("mistakes");

    const Notes e5{note(0, 1000)};
    QTest::newRow("on time") << e5 << Strokes{{55, 1000}} << Offsets{0} << 1 << 0 << 0 << Mistakes{};
    QTest::newRow("exact window's early edge") << e5 << Strokes{{55, 950}} << Offsets{-50} << 1 << 0 << 0 << Mistakes{};
    QTest::newRow("just before it: early") << e5 << Strokes{{55, 949}} << Offsets{-51} << 0 << 0 << 0
                                           << Mistakes{{0, MistakeKind::Early}};
    QTest::newRow("exact window's late edge") << e5 << Strokes{{55, 1050}} << Offsets{50} << 1 << 0 << 0 << Mistakes{};
    QTest::newRow("just after it: late") << e5 << Strokes{{55, 1051}} << Offsets{51} << 0 << 0 << 0
                                         << Mistakes{{0, MistakeKind::Late}};
    QTest::newRow("good window's early edge") << e5 << Strokes{{55, 900}} << Offsets{-100} << 0 << 0 << 0
                                              << Mistakes{{0, MistakeKind::Early}};
    // Outside its window, a stroke nearer its note than any other of its key is that note's one
    // fault: missed, early or late, marked so; not a wrong key too.
    QTest::newRow("before the window: missed early, once")
        << e5 << Strokes{{55, 899}} << Offsets{} << 0 << 1 << 0 << Mistakes{{0, MistakeKind::Early}};
    QTest::newRow("120 ms early at 200 ms a unit, in a phrase: missed early, once")
        << kPhrase << Strokes{{55, 880}, {54, 1200}, {55, 1400}} << Offsets{0, 0} << 2 << 1 << 0 << Mistakes{{0, MistakeKind::Early}};
    QTest::newRow("good window's late edge") << e5 << Strokes{{55, 1100}} << Offsets{100} << 0 << 0 << 0
                                             << Mistakes{{0, MistakeKind::Late}};
    QTest::newRow("after the window: missed late, once")
        << e5 << Strokes{{55, 1101}} << Offsets{} << 0 << 1 << 0 << Mistakes{{0, MistakeKind::Late}};
    QTest::newRow("struck twice late: the second is a wrong key")
        << e5 << Strokes{{55, 1101}, {55, 1150}} << Offsets{} << 0 << 1 << 1 << Mistakes{{0, MistakeKind::Late}, {0, MistakeKind::WrongKey}};
    // A2 (left) and A4 (right) at 1000, E5 (right) at 1200: a G3 struck at 1150 is nearest E5 in
    // time, but its cross goes on the left hand's A2, the hand of the notes nearest its pitch.
    QTest::newRow("a wrong key's cross in its own hand")
        << Notes{note(16, 1000), note(17, 1000), note(0, 1200)} << Strokes{{48, 1000}, {24, 1000}, {34, 1150}, {55, 1200}}
        << Offsets{0, 0, 0} << 3 << 0 << 1 << Mistakes{{17, MistakeKind::WrongKey}};
    QTest::newRow("no stroke: missed") << kPhrase << Strokes{{55, 1000}, {54, 1200}} << Offsets{0, 0} << 2 << 1 << 0
                                       << Mistakes{{4, MistakeKind::Missed}};
    QTest::newRow("a wrong key, marked at the nearest note")
        << kPhrase << Strokes{{55, 1000}, {60, 1180}, {54, 1200}, {55, 1400}} << Offsets{0, 0, 0} << 3 << 0 << 1
        << Mistakes{{2, MistakeKind::WrongKey}};
    QTest::newRow("a chord, right hand first") << kChord << Strokes{{48, 990}, {24, 1030}} << Offsets{-10, 30} << 2 << 0 << 0
                                               << Mistakes{};
    QTest::newRow("a chord, left hand first") << kChord << Strokes{{24, 960}, {48, 1020}} << Offsets{-40, 20} << 2 << 0 << 0
                                              << Mistakes{};
    QTest::newRow("a chord's key struck twice: the second is wrong")
        << kChord << Strokes{{48, 1000}, {48, 1010}} << Offsets{0} << 1 << 1 << 1
        << Mistakes{{16, MistakeKind::WrongKey}, {17, MistakeKind::Missed}};
    // E5 at 1000 and at 1400: one stroke strikes one note, the repeat needs its own.
    QTest::newRow("a repeated note needs a new stroke") << kPhrase << Strokes{{55, 1000}, {54, 1200}} << Offsets{0, 0} << 2 << 1 << 0
                                                        << Mistakes{{4, MistakeKind::Missed}};
    QTest::newRow("a repeated note struck again") << kPhrase << Strokes{{55, 1000}, {54, 1200}, {55, 1390}} << Offsets{0, 0, -10}
                                                  << 3 << 0 << 0 << Mistakes{};
    // At 20 ms a unit the moments are 20 ms apart and each window 10 ms wide on either side: a stroke
    // between E5 and D#5 belongs to one of them only.
    const Notes fast{note(0, 1000, 20), note(2, 1020, 20)};
    QTest::newRow("fast: neighbours' windows do not meet")
        << fast << Strokes{{55, 1011}, {54, 1011}} << Offsets{-9} << 1 << 1 << 0 << Mistakes{{0, MistakeKind::Late}};
    QTest::newRow("fast: each in its own window") << fast << Strokes{{55, 1010}, {54, 1010}} << Offsets{10, -10} << 2 << 0 << 0
                                                  << Mistakes{};
}

void JudgeTests::strokesAgainstTheirNotes()
{
    QFETCH(Notes, notes);
    QFETCH(Strokes, strokes);
    QFETCH(Offsets, hits);
    QFETCH(int, exact);
    QFETCH(int, missed);
    QFETCH(int, wrong);
    QFETCH(Mistakes, mistakes);

    const Tally tally = judgePerformance(notes, strokes);

    QCOMPARE(tally.offsets, hits);
    QCOMPARE(tally.hits, int(hits.size()));
    QCOMPARE(tally.exact, exact);
    QCOMPARE(tally.missed, missed);
    QCOMPARE(tally.wrong, wrong);
    QCOMPARE(tally.notes(), int(notes.size()));
    Mistakes marked;
    for (const Mistake& m : tally.mistakes)
        marked.emplace_back(m.position, m.kind);
    QCOMPARE(marked, mistakes);
}

void JudgeTests::faultsCarryTheirOffset_data()
{
    QTest::addColumn<std::uint32_t>("at"); // E5's stroke; its note is due at 1000
    QTest::addColumn<int>("offset");
    QTest::addColumn<bool>("missed");
    QTest::newRow("early, in its window") << std::uint32_t{949} << -51 << false;
    QTest::newRow("late, in its window") << std::uint32_t{1100} << 100 << false;
    QTest::newRow("before its window: missed early") << std::uint32_t{899} << -101 << true;
    QTest::newRow("after its window: missed late") << std::uint32_t{1101} << 101 << true;
}

// The mark of a stroke off its time says by how much, and whether the note counted as missed.
void JudgeTests::faultsCarryTheirOffset()
{
    QFETCH(std::uint32_t, at);
    QFETCH(int, offset);
    QFETCH(bool, missed);
    const Tally tally = judgePerformance({note(0, 1000)}, {{55, at}});
    QCOMPARE(tally.mistakes.size(), std::size_t{1});
    QCOMPARE(tally.mistakes[0].offset, offset);
    QCOMPARE(tally.mistakes[0].missed, missed);
    QCOMPARE(tally.missed, missed ? 1 : 0);
}

void JudgeTests::gradeAddsUp()
{
    Tally tally;
    QCOMPARE(tally.meanOffset(), 0);
    QCOMPARE(tally.offset95(), 0);
    // Twenty hits: nineteen within 20 ms, one 90 ms late.
    for (int i = 0; i < 19; ++i)
        tally.offsets.push_back(i % 2 == 0 ? -20 : 10);
    tally.offsets.push_back(90);
    QCOMPARE(tally.meanOffset(), -1); // (10 x -20 + 9 x 10 + 90) / 20
    QCOMPARE(tally.offset95(), 20);   // the 19th of 20 distances
}

QTEST_APPLESS_MAIN(JudgeTests)
#include "judge_tests.moc"
