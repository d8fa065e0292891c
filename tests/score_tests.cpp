// The built-in score and its repeat plan, its metre, and the engraved layout of the score picture
// with the table of note places taken from it.

#include "app/note_places.h"
#include "lesson/metre.h"
#include "lesson/phrases.h"
#include "lesson/score.h"
#include "lesson/twips.h"
#include "tools/engrave/score_layout.h"

#include <QTest>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <stdexcept>

using namespace lesson;
using engrave::Clef;

namespace {

// Plays a range of the plan and reports the first fault: a key struck while held, or a key
// still held at the end. A release of a key the range never struck is allowed, as phrase 4
// begins with one.
QString heldKeyFault(PerformancePosition from, PerformancePosition to)
{
    // Keys currently down; the set's insert returns false for a key already in it, and that is how
    // a second strike of a held key is caught.
    std::set<int> held;
    for (PerformancePosition p = from; p <= to; ++p) {
        const ScoreEvent& e = eventAt(p);
        if (e.release == 0 && !held.insert(e.key).second)
            return QStringLiteral("key %1 struck again at position %2").arg(e.key).arg(p);
        // A release erases its key whether or not the range struck it, so a release with no
        // matching press is quietly allowed.
        if (e.release != 0)
            held.erase(e.key);
    }
    // The set is ordered, so the fault names the lowest key still held.
    if (!held.empty())
        return QStringLiteral("key %1 still held after position %2").arg(*held.begin()).arg(to);
    return {};
}

// Key read back from a staff position, a clef and the sharp in force: what a pianist plays.
int keyFromStaff(int step, Clef clef, int sharp)
{
    // Semitones above C for the seven natural notes C, D, E, F, G, A, B.
    static constexpr int kSemitone[7] = {0, 2, 4, 5, 7, 9, 11};
    // Step 0 is the staff's bottom line; the constant turns it into a count of natural notes from
    // C0: treble E4 is 4*7+2 = 30, bass G2 is 2*7+4 = 18.
    const int diatonic = step + (clef == Clef::Treble ? 4 * 7 + 2 : 2 * 7 + 4);
    // The octave-based sum gives the MIDI note number, and 21 is subtracted from it: treble step 0
    // gives 30 → octave 4, degree 2 → 5*12+4-21 = 43, the E4 row of staffSteps_data; middle C at
    // treble step -2 gives 60-21 = 39.
    return (diatonic / 7 + 1) * 12 + kSemitone[diatonic % 7] + sharp - 21;
}

} // namespace

// Slots run in declaration order; each slot ending in _data supplies the rows its namesake is run
// once per.
class ScoreTests : public QObject {
    Q_OBJECT

private slots:
    void planEdges_data();
    void planEdges();
    void positionsOutsidePlanAreRefused();
    void tableFacts();
    void planPerformsEachEventAsOften();
    void noKeyLeftHeld();

    void metreOfUnits_data();
    void metreOfUnits();
    void unitsOfPositions_data();
    void unitsOfPositions();
    void repeatsFallOnTheSameBeats();

    void staffRows_data();
    void staffRows();
    void staffSteps_data();
    void staffSteps();
    void barsFillTheSystems();
    void writtenPitchesPlayTheKeys();
    void everyBarAddsUp();
    void musicReadsLeftToRight();
    void markersStandInTheGaps_data();
    void markersStandInTheGaps();
    void barLinesStandWhereTheMetreBeginsBars();
    void notePlacesAreTheLayouts();
};

// The plan plays positions 0 to 587 from events 0 to 196: positions 0–105 play events 0–105,
// 106–210 replay 0–104, 211–293 play 106–188, 294–398 and 399–481 repeat those two blocks, 482–579
// replay 0–97 and 580–587 play the closing events 189–196.
void ScoreTests::planEdges_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("event");
    // Each pair is the first or last position of one of those blocks, with the event it must play.
    const std::array<std::pair<int, int>, 14> edges{{{0, 0}, {105, 105}, {106, 0}, {210, 104},
                                                     {211, 106}, {293, 188}, {294, 0}, {398, 104},
                                                     {399, 106}, {481, 188}, {482, 0}, {579, 97},
                                                     {580, 189}, {587, 196}}};
    for (auto [pos, ev] : edges)
        QTest::addRow("%d", pos) << pos << ev;
}

void ScoreTests::planEdges()
{
    QFETCH(int, position);
    QFETCH(int, event);
    QCOMPARE(eventForPosition(static_cast<PerformancePosition>(position)), event);
}

void ScoreTests::positionsOutsidePlanAreRefused()
{
    // Both one before the first position and kPositionCount itself, one past the last, must be
    // refused.
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, eventForPosition(-1));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, eventForPosition(kPositionCount));
}

// These count the raw event table, not the plan: 98 presses and 99 releases make the 197 events,
// split 120 right hand (hand 0) to 77 left.
void ScoreTests::tableFacts()
{
    int presses = 0, releases = 0, right = 0, left = 0;
    std::map<int, int> waits;
    for (const ScoreEvent& e : scoreEvents) {
        (e.release == 0 ? presses : releases)++;
        (e.hand == 0 ? right : left)++;
        waits[e.waitUnits]++;
    }
    QCOMPARE(presses, 98);
    QCOMPARE(releases, 99);
    QCOMPARE(right, 120);
    QCOMPARE(left, 77);
    // Every wait is 0, 1 or 3 units, and event 192 is the only one of 3.
    QCOMPARE(waits.size(), std::size_t{3});
    QCOMPARE(waits[0], 111);
    QCOMPARE(waits[1], 85);
    QCOMPARE(waits[3], 1);
    QCOMPARE(scoreEvents[192].waitUnits, std::int16_t{3});

    // Summed over the plan rather than the table, the waits give the piece's 263 units, the figure
    // the metre and layout tests also expect.
    int units = 0;
    for (PerformancePosition p = 0; p < kPositionCount; ++p)
        units += eventAt(p).waitUnits;
    QCOMPARE(units, 263);
}

void ScoreTests::planPerformsEachEventAsOften()
{
    std::array<int, kEventCount> times{};
    for (PerformancePosition p = 0; p < kPositionCount; ++p) {
        const int e = eventForPosition(p);
        ++times[static_cast<std::size_t>(e)];
        // Event 105 is skipped by every repeat, so it is played only in the first pass.
        if (e == 105)
            QCOMPARE(p, PerformancePosition{105});
        // The closing events are played only in the last block, one position each: event 192 sits
        // at 580 + 192 - 189 = 583.
        if (e >= 189)
            QCOMPARE(p, static_cast<PerformancePosition>(580 + e - 189));
    }
    for (int e = 0; e < kEventCount; ++e) {
        // Counts follow from the blocks in planEdges_data: event 100 is in 0–104 but past 97, so
        // it is played three times.
        const int expected = e <= 97 ? 4 : e <= 104 ? 3 : e == 105 ? 1 : e <= 188 ? 2 : 1;
        QVERIFY2(times[static_cast<std::size_t>(e)] == expected, qPrintable(QString::number(e)));
    }
}

void ScoreTests::noKeyLeftHeld()
{
    QCOMPARE(heldKeyFault(0, kLastPosition), QString());
    // Each phrase is checked alone as well, since a run may start and stop at any phrase's edges.
    for (const Phrase& ph : phraseTable)
        QCOMPARE(heldKeyFault(ph.start, ph.end), QString());
}

void ScoreTests::metreOfUnits_data()
{
    QTest::addColumn<int>("unit");
    QTest::addColumn<bool>("beat");
    QTest::addColumn<bool>("barStart");
    QTest::addColumn<int>("bar");
    QTest::addColumn<int>("beatInBar");
    // A count-in of a bar and more before the first note, the upbeat, the first full bars and the
    // closing chord's bar.
    QTest::newRow("count-in -11") << -11 << false << false << -2 << 2;
    QTest::newRow("count-in -10") << -10 << true << true << -1 << 0;
    QTest::newRow("count-in -7") << -7 << false << false << -1 << 1;
    QTest::newRow("count-in -6") << -6 << true << false << -1 << 2;
    QTest::newRow("count-in -5") << -5 << false << false << -1 << 2;
    QTest::newRow("count-in -4") << -4 << true << true << 0 << 0;
    QTest::newRow("count-in -2") << -2 << true << false << 0 << 1;
    QTest::newRow("count-in -1") << -1 << false << false << 0 << 1;
    QTest::newRow("upbeat 0") << 0 << true << false << 0 << 2;
    QTest::newRow("upbeat 1") << 1 << false << false << 0 << 2;
    QTest::newRow("bar 1") << 2 << true << true << 1 << 0;
    QTest::newRow("bar 1 unit 3") << 3 << false << false << 1 << 0;
    QTest::newRow("bar 1 beat 2") << 4 << true << false << 1 << 1;
    QTest::newRow("bar 1 last unit") << 7 << false << false << 1 << 2;
    QTest::newRow("bar 2") << 8 << true << true << 2 << 0;
    QTest::newRow("bar 44") << 260 << true << true << 44 << 0;
    // The last bar, 44, starts at unit 260 and holds only units 260–262.
    QTest::newRow("last unit") << 262 << true << false << 44 << 1;
}

void ScoreTests::metreOfUnits()
{
    QFETCH(int, unit);
    QFETCH(bool, beat);
    QFETCH(bool, barStart);
    QFETCH(int, bar);
    QFETCH(int, beatInBar);
    QCOMPARE(lesson::isBeat(unit), beat);
    QCOMPARE(lesson::beginsBar(unit), barStart);
    QCOMPARE(lesson::barOf(unit), bar);
    QCOMPARE(lesson::beatInBar(unit), beatInBar);
}

void ScoreTests::unitsOfPositions_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("unit");
    // The upbeat's two sixteenths, then the first full bar; its six sixteenths, then the low A's
    // bar; the closing chord, three units before the end.
    QTest::newRow("first note") << 0 << 0;
    QTest::newRow("upbeat's second note") << 2 << 1;
    QTest::newRow("first full bar") << 4 << 2;
    QTest::newRow("second full bar") << 16 << 8;
    QTest::newRow("its bass, struck with it") << 17 << 8;
    QTest::newRow("closing chord") << 580 << 260;
    QTest::newRow("last position") << 587 << 263;
    // One past the last position is allowed and gives the end of the piece, 263; only beyond that
    // is refused.
    QTest::newRow("end of the piece") << int(kPositionCount) << 263;
}

void ScoreTests::unitsOfPositions()
{
    QFETCH(int, position);
    QFETCH(int, unit);
    QCOMPARE(lesson::unitOf(static_cast<PerformancePosition>(position)), unit);
    // unitOf is usable in a constant expression, and position 4 is where the first full bar
    // begins.
    static_assert(lesson::unitOf(4) == lesson::kFirstFullBarUnit);
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, lesson::unitOf(-1));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, lesson::unitOf(kPositionCount + 1));
}

void ScoreTests::repeatsFallOnTheSameBeats()
{
    // Each pass of a block plays its events at the same place in the bar, so a run that starts
    // at any phrase counts the same beats.
    std::map<int, std::pair<int, bool>> phaseOfEvent;
    for (PerformancePosition p = 0; p < kPositionCount; ++p) {
        const int unit = lesson::unitOf(p);
        const std::pair phase{lesson::beatInBar(unit), lesson::isBeat(unit)};
        const auto [first, added] = phaseOfEvent.try_emplace(eventForPosition(p), phase);
        QVERIFY2(added || first->second == phase, qPrintable(QStringLiteral("position %1").arg(p)));
    }
}

void ScoreTests::staffRows_data()
{
    QTest::addColumn<int>("system");
    QTest::addColumn<int>("labelTop");
    QTest::addColumn<int>("trebleTop");
    QTest::addColumn<int>("bassTop");
    QTest::addColumn<int>("nextSystemTop");
    // Per system: label top, treble staff top and bass staff top, in pixels of the score picture.
    const std::array<std::array<int, 3>, engrave::kSystemCount> rows{{{84, 99, 160},
                                                  {213, 250, 310},
                                                  {369, 402, 463},
                                                  {541, 572, 631},
                                                  {696, 736, 795},
                                                  {860, 900, 955},
                                                  {1022, 1047, 1102},
                                                  {1153, 1179, 1234}}};
    for (int s = 0; s < engrave::kSystemCount; ++s)
        QTest::addRow("system %d", s + 1) << s << rows[s][0] << rows[s][1] << rows[s][2]
                                          << (s + 1 < engrave::kSystemCount ? rows[s + 1][0] : engrave::kImageHeight);
}

void ScoreTests::staffRows()
{
    QFETCH(int, system);
    QFETCH(int, labelTop);
    QFETCH(int, trebleTop);
    QFETCH(int, bassTop);
    QFETCH(int, nextSystemTop);
    const auto& sys = engrave::scoreLayout().systems[static_cast<std::size_t>(system)];
    QCOMPARE(sys.labelTop, labelTop);
    QCOMPARE(sys.trebleTop, trebleTop);
    QCOMPARE(sys.bassTop, bassTop);
    // The pedal marks must fit under the system, above the next label.
    QVERIFY(sys.pedalTop > bassTop + 20);
    QVERIFY2(sys.pedalTop + engrave::kPedalHeight < nextSystemTop, qPrintable(QString::number(sys.pedalTop)));
}

void ScoreTests::staffSteps_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("treble");
    QTest::addColumn<int>("step");
    // Steps count lines and spaces upward from the staff's bottom line at 0; a sharp keeps the
    // step of its natural, so D sharp 5 sits on D's step 6.
    QTest::newRow("middle C, ledger line under treble") << 39 << true << -2;
    QTest::newRow("middle C, ledger line over bass") << 39 << false << 10;
    QTest::newRow("E4, treble bottom line") << 43 << true << 0;
    QTest::newRow("F5, treble top line") << 56 << true << 8;
    QTest::newRow("G2, bass bottom line") << 22 << false << 0;
    QTest::newRow("A3, bass top line") << 36 << false << 8;
    QTest::newRow("D sharp 5 on the D line") << 54 << true << 6;
    QTest::newRow("G sharp 3 in the G space") << 35 << false << 7;
    QTest::newRow("A1, three ledger lines under bass") << 12 << false << -6;
    QTest::newRow("E6, three ledger lines over treble") << 67 << true << 14;
}

void ScoreTests::staffSteps()
{
    QFETCH(int, key);
    QFETCH(bool, treble);
    QFETCH(int, step);
    QCOMPARE(engrave::staffStep(static_cast<KeyIndex>(key), treble ? Clef::Treble : Clef::Bass), step);
}

void ScoreTests::barsFillTheSystems()
{
    const auto& L = engrave::scoreLayout();
    // Eight systems hold 6*7+3 = 45 bars, bar 0 being the upbeat's.
    const std::array<int, engrave::kSystemCount> barsPerSystem{6, 6, 6, 6, 6, 6, 6, 3}; // system 1: upbeat and 5
    int units = 0;
    for (int s = 0; s < engrave::kSystemCount; ++s) {
        const auto& sys = L.systems[static_cast<std::size_t>(s)];
        QCOMPARE(sys.barCount, barsPerSystem[static_cast<std::size_t>(s)]);
        for (int b = sys.firstBar; b < sys.firstBar + sys.barCount; ++b) {
            const auto& bar = L.bars[static_cast<std::size_t>(b)];
            QCOMPARE(bar.system, s);
            // Each bar must be more than 10 pixels wide per unit it holds.
            QVERIFY(bar.right - bar.left > 10 * bar.units);
            // Bars in one system share edges, with no gap between them.
            if (b + 1 < sys.firstBar + sys.barCount)
                QCOMPARE(bar.right, L.bars[static_cast<std::size_t>(b + 1)].left);
            units += bar.units;
        }
        const double end = L.bars[static_cast<std::size_t>(sys.firstBar + sys.barCount - 1)].right;
        // Every full system ends at x 583; the last, shorter one at 291.
        QCOMPARE(end, s + 1 < engrave::kSystemCount ? 583.0 : 291.0);
    }
    QCOMPARE(L.bars.front().units, 2);
    QCOMPARE(L.bars.back().units, 3);
    QCOMPARE(units, 263);

    // Every note inside its own bar, clear of the bar lines.
    for (const auto& n : L.notes) {
        const auto& bar = L.bars[static_cast<std::size_t>(n.bar)];
        // A note's time must fall within its bar's units and its head more than a pixel clear of
        // either bar line.
        QVERIFY(n.time >= bar.startTime && n.time < bar.startTime + bar.units);
        QVERIFY2(n.left > bar.left + 1 && n.right < bar.right - 1,
                 qPrintable(QStringLiteral("note at position %1").arg(n.position)));
    }
}

void ScoreTests::writtenPitchesPlayTheKeys()
{
    // Read the picture as a pianist does: an accidental holds for the rest of its bar on its
    // staff, and each bar starts afresh in A minor (no key signature).
    const auto& L = engrave::scoreLayout();
    // Sharps in force per bar and staff; a fresh bar or staff starts with none, and operator[]
    // gives 0 for an unmarked step, a natural.
    std::map<std::pair<int, int>, std::map<int, int>> sharps;
    int notes = 0;
    for (const auto& n : L.notes) {
        // The upper staff is always treble; the lower staff's clef is taken per bar.
        const Clef clef = n.staff == 0 ? Clef::Treble : L.bars[static_cast<std::size_t>(n.bar)].lowerClef;
        auto& inForce = sharps[{n.bar, n.staff}];
        if (n.accidental == engrave::Accidental::Sharp)
            inForce[n.step] = 1;
        if (n.accidental == engrave::Accidental::Natural)
            inForce[n.step] = 0;
        QVERIFY2(keyFromStaff(n.step, clef, inForce[n.step]) == n.key,
                 qPrintable(QStringLiteral("note at position %1").arg(n.position)));
        // Staff index and hand index agree: the right hand's notes are on the upper staff.
        QCOMPARE(n.staff, n.hand);
        ++notes;
    }
    int presses = 0;
    for (PerformancePosition p = 0; p < kPositionCount; ++p)
        presses += eventAt(p).release == 0;
    // Every press in the plan has exactly one written note.
    QCOMPARE(notes, presses);

    // Event 16's key stays down while the left hand plays four events: an eighth, not a
    // sixteenth.
    const auto held = std::find_if(L.notes.begin(), L.notes.end(),
                                   [](const auto& n) { return n.position == 16; });
    QVERIFY(held != L.notes.end());
    // Two units with a single flag: an eighth.
    QCOMPARE(held->duration, 2);
    QCOMPARE(held->flags, 1);
}

void ScoreTests::everyBarAddsUp()
{
    // Each staff of each bar: notes (a chord once) and rests cover every sixteenth exactly once.
    const auto& L = engrave::scoreLayout();
    std::map<std::pair<int, int>, std::map<int, int>> cover; // (bar, staff) -> unit -> count
    std::set<std::tuple<int, int, int>> chords;
    for (const auto& n : L.notes) {
        // Notes with the same bar, staff and unit are one chord; only the first one seen adds its
        // span, so a chord is not counted twice.
        if (!chords.insert({n.bar, n.staff, n.unit}).second)
            continue;
        for (int u = n.unit; u < n.unit + n.duration; ++u)
            ++cover[{n.bar, n.staff}][u];
    }
    for (const auto& r : L.rests)
        for (int u = r.unit; u < r.unit + r.duration; ++u)
            ++cover[{r.bar, r.staff}][u];
    for (int b = 0; b < engrave::kBarCount; ++b)
        for (int staff = 0; staff < 2; ++staff)
            for (int u = 0; u < L.bars[static_cast<std::size_t>(b)].units; ++u) {
                // operator[] yields 0 for a unit nothing covered, so a gap fails just as an
                // overlap does.
                const int times = cover[std::pair{b, staff}][u];
                QVERIFY2(times == 1,
                         qPrintable(QStringLiteral("bar %1 staff %2 unit %3").arg(b).arg(staff).arg(u)));
            }
}

void ScoreTests::musicReadsLeftToRight()
{
    const auto& L = engrave::scoreLayout();
    for (const auto& a : L.notes)
        for (const auto& b : L.notes) {
            // Each pair is checked once from its earlier note; a pair at the same time is checked
            // both ways, including a note with itself.
            if (a.system != b.system || a.time > b.time)
                continue;
            // Notes struck together stand in one column.
            if (a.time == b.time)
                QCOMPARE(a.x, b.x);
            else
                QVERIFY2(a.x < b.x && (a.staff != b.staff || a.right < b.left),
                         qPrintable(QStringLiteral("positions %1 and %2").arg(a.position).arg(b.position)));
        }
}

void ScoreTests::markersStandInTheGaps_data()
{
    QTest::addColumn<int>("phrase");
    for (int i = 0; i < static_cast<int>(phraseTable.size()); ++i)
        QTest::addRow("phrase %d", i + 1) << i;
}

void ScoreTests::markersStandInTheGaps()
{
    QFETCH(int, phrase);
    const Phrase& ph = phraseTable[static_cast<std::size_t>(phrase)];
    const auto& L = engrave::scoreLayout();

    // The phrase begins when its first key is struck and ends when its last wait is over.
    PerformancePosition first = ph.start;
    // Leading releases are skipped so the phrase starts at its first struck key; phrase 4 begins
    // with a release.
    while (eventAt(first).release != 0)
        ++first;
    const int from = L.onset[static_cast<std::size_t>(first)];
    // The onset table has an entry at kPositionCount, so ph.end + 1 stays valid for the last
    // phrase.
    const int to = L.onset[static_cast<std::size_t>(ph.end) + 1];
    QCOMPARE(L.onset[kPositionCount], 263);

    for (auto [marker, time] : {std::pair{ph.firstMarker, from}, std::pair{ph.secondMarker, to}}) {
        const MarkerPlace& place = markerPlaces[static_cast<std::size_t>(marker)];
        // Marker places are kept in twips and converted to pixels before comparing with the
        // layout.
        const double x = pixelsOf(place.left);
        const double top = pixelsOf(place.top);
        const double bottom = top + pixelsOf(kMarkerHeight);
        const auto& bar = L.bars[static_cast<std::size_t>(engrave::barAtTime(L, time))];
        const auto& sys = L.systems[static_cast<std::size_t>(bar.system)];
        const QByteArray where = QStringLiteral("marker %1").arg(marker).toUtf8();

        // The marker must run from the treble staff top or above to more than 20 pixels below the
        // bass staff top.
        QVERIFY2(top <= sys.trebleTop && bottom >= sys.bassTop + 20, where);
        QVERIFY2(x > bar.left && x < bar.right, where);
        // The marker's pixel column is clear of every note and rest of its system: those before
        // the moment end left of it, those from the moment on start right of it.
        for (const auto& n : L.notes) {
            if (n.system != bar.system)
                continue;
            // Half a pixel either side of the marker's column must be free.
            QVERIFY2(n.time < time ? n.right < x - 0.5 : n.left > x + 0.5, where);
        }
        for (const auto& r : L.rests) {
            if (r.system != bar.system)
                continue;
            QVERIFY2(r.time < time ? r.right < x - 0.5 : r.left > x + 0.5, where);
        }
        // And no beam runs across it.
        std::map<int, std::set<bool>> sides;
        for (const auto& n : L.notes)
            if (n.system == bar.system && n.beam >= 0)
                sides[n.beam].insert(n.time < time);
        for (const auto& [beam, side] : sides)
            QVERIFY2(side.size() == 1, where);
    }
}

void ScoreTests::barLinesStandWhereTheMetreBeginsBars()
{
    const auto& L = engrave::scoreLayout();
    // Positions 0 to kPositionCount inclusive, so the end of the piece is checked too.
    for (PerformancePosition p = 0; p <= kPositionCount; ++p)
        QCOMPARE(L.onset[static_cast<std::size_t>(p)], lesson::unitOf(p));

    // The engraving opens with the upbeat's bar and draws a bar line wherever the metre begins a
    // bar, and nowhere else.
    QCOMPARE(L.bars.front().startTime, 0);
    // Unit 0 opens the upbeat bar without a bar line, which is why bar 0's start is left out
    // below.
    QVERIFY(!lesson::beginsBar(0));
    std::set<int> barLines;
    for (std::size_t b = 0; b < L.bars.size(); ++b) {
        const auto& bar = L.bars[b];
        for (int u = bar.startTime; u < bar.startTime + bar.units; ++u)
            QCOMPARE(lesson::barOf(u), int(b));
        if (b > 0)
            barLines.insert(bar.startTime);
    }
    // A bar line must appear at every unit where the metre begins a bar, and nowhere else.
    for (int u = 0; u < L.onset[kPositionCount]; ++u)
        QVERIFY2(lesson::beginsBar(u) == barLines.contains(u), qPrintable(QStringLiteral("unit %1").arg(u)));
    for (const auto& n : L.notes)
        QCOMPARE(lesson::barOf(lesson::unitOf(n.position)), n.bar);
}

void ScoreTests::notePlacesAreTheLayouts()
{
    // Head centres of the engraved notes, keyed by the position they play.
    std::map<PerformancePosition, engrave::TwipPoint> heads;
    for (const auto& n : engrave::scoreLayout().notes)
        heads[n.position] = engrave::headCentre(n);

    int presses = 0;
    for (PerformancePosition p = 0; p < kPositionCount; ++p) {
        const auto place = app::notePlaceOf(p);
        const QByteArray where = QStringLiteral("position %1").arg(p).toUtf8();
        // Releases have no written note and so no place.
        if (eventAt(p).release != 0) {
            QVERIFY2(!place, where);
            continue;
        }
        ++presses;
        QVERIFY2(place && heads.contains(p), where);
        QCOMPARE(place->position, p);
        QCOMPARE(place->x, heads[p].x);
        QCOMPARE(place->y, heads[p].y);
    }
    // The table has one place per press and nothing else.
    QCOMPARE(int(app::notePlaces.size()), presses);
    // Positions outside the plan give no place rather than throwing.
    QVERIFY(!app::notePlaceOf(-1));
    QVERIFY(!app::notePlaceOf(kPositionCount));

    // Inside the picture, in twips.
    for (const app::NotePlace& place : app::notePlaces) {
        // The picture's size is in pixels and the places in twips, hence the scaling.
        QVERIFY(place.x > 0 && place.x < engrave::kImageWidth * kTwipsPerPixel);
        QVERIFY(place.y > 0 && place.y < engrave::kImageHeight * kTwipsPerPixel);
    }
}

// No application object is made: these tests use no widgets or event loop.
QTEST_APPLESS_MAIN(ScoreTests)
#include "score_tests.moc"
