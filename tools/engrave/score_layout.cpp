#include "score_layout.h"

#include "lesson/phrases.h"
#include "lesson/twips.h"
#include "sound/keys.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

namespace engrave {

using lesson::KeyIndex;
using lesson::PerformancePosition;

namespace {

// Rows of each system as the score view's marker table expects them.
struct SystemRows {
    int labelTop, trebleTop, bassTop, bars;
};
constexpr std::array<SystemRows, kSystemCount> kRows{{
    {84, 99, 160, 5},
    {213, 250, 310, 6},
    {369, 402, 463, 6},
    {541, 572, 631, 6},
    {696, 736, 795, 6},
    {860, 900, 955, 6},
    {1022, 1047, 1102, 6},
    {1153, 1179, 1234, 3},
}};

// Note values, in sixteenths.
constexpr int kSixteenth = 1;
constexpr int kEighth = 2;
constexpr int kDottedEighth = 3;
constexpr int kHalfBar = kUnitsPerBar / 2;

constexpr int kMiddleLine = 4; // staff step of the middle line: stems turn there

constexpr double kStaffLeft = 16;
constexpr double kClefIndent = 3;            // from the staff's start to the clef
constexpr double kTimeSignatureIndent = 21;  // to the 3/8, just after the clef
constexpr double kMusicStart = kStaffLeft + 19; // systems 2 to 8 have no time signature
constexpr double kPadLeft = 4;               // from a bar line to its first slot
constexpr double kPadRight = 2;              // from the last slot to the closing bar line
constexpr double kAccidentalRoom = 4;        // more before a slot that holds an accidental
constexpr double kStemLength = 17.5;         // from the near head of a lone note or chord
constexpr double kSecondFlagRoom = 3.5;      // a lone sixteenth's stem is longer by this
constexpr double kMinBeamedStem = 16;
constexpr double kMaxBeamSlope = 0.25;       // rise per pixel of beam length
constexpr int kBeamLevels = 2;               // only sixteenths are beamed
constexpr double kMarkerClearance = 6;       // after the last note of the piece
constexpr double kPedalLead = 1;             // "Ped." starts this far left of its bar's first ink
constexpr double kPedalReleaseLead = 9;      // the release mark starts this far left of the bar line
constexpr double kPedalDrop = 9;             // pedal marks hang at least this far under the bass staff
constexpr double kPedalClearance = 4;        // and this far under the lower staff's lowest ink
constexpr KeyIndex kLowestUpperClefKey = 51; // C5: a left hand this high reads in the treble clef
constexpr KeyIndex kMiddleC = 39;

// Slots of one bar, one per sixteenth: whether an accidental stands in it and how far its ink
// reaches.
struct Slot {
    bool accidental = false;
    double leftInk = 0;  // reach to the left of the slot's centre
    double rightInk = 0; // and to the right
};

struct BarPlan {
    std::vector<Slot> slots;
    Clef lowerClef = Clef::Bass;
    bool clefChangeAfter = false;
};

// Notes (indices into Layout::notes) under one beam, left to right.
using BeamGroups = std::vector<std::vector<std::size_t>>;

// Half bars are the spacing's pieces, so a marker at a half bar can bend the spacing there.
int segmentOf(const Bar& bar, int unit) { return bar.units == kUnitsPerBar && unit >= kHalfBar ? 1 : 0; }
int segmentCount(const Bar& bar) { return bar.units == kUnitsPerBar ? 2 : 1; }

double staffTopOf(const SystemFrame& sys, int staff) { return staff == 0 ? sys.trebleTop : sys.bassTop; }

// Of two distances from the middle line (in staff steps), the one that decides a stem: the
// farther, or on a tie the one above, whose stem points down.
int fartherFromMiddle(int far, int step)
{
    const int off = step - kMiddleLine;
    return std::abs(off) > std::abs(far) || (std::abs(off) == std::abs(far) && off > far) ? off : far;
}

// Onset of every position, and the notes from press to release, in time order.
void collectNotes(Layout& L)
{
    int t = 0;
    for (PerformancePosition p = 0; p < lesson::kPositionCount; ++p) {
        L.onset[static_cast<std::size_t>(p)] = t;
        t += lesson::eventAt(p).waitUnits;
    }
    L.onset[lesson::kPositionCount] = t;

    std::map<KeyIndex, std::size_t> held;
    for (PerformancePosition p = 0; p < lesson::kPositionCount; ++p) {
        const auto& e = lesson::eventAt(p);
        const int time = L.onset[static_cast<std::size_t>(p)];
        if (e.release == 0) {
            Note n{};
            n.time = time;
            n.hand = e.hand;
            n.staff = e.hand;
            n.key = e.key;
            n.position = p;
            n.beam = -1;
            held[e.key] = L.notes.size();
            L.notes.push_back(n);
        } else if (auto it = held.find(e.key); it != held.end()) {
            L.notes[it->second].duration = time - L.notes[it->second].time;
            held.erase(it);
        }
    }
    if (!held.empty())
        throw std::logic_error("a key is left held at the end of the piece");
    std::stable_sort(L.notes.begin(), L.notes.end(),
                     [](const Note& a, const Note& b) { return a.time < b.time; });
}

// Bars and systems, and each note in its bar.
void divideIntoBars(Layout& L)
{
    const int totalUnits = L.onset[lesson::kPositionCount];
    int start = 0;
    for (int b = 0; b < kBarCount; ++b) {
        Bar bar{};
        bar.startTime = start;
        bar.units = b == 0 ? lesson::kFirstFullBarUnit : b == kBarCount - 1 ? totalUnits - start : kUnitsPerBar;
        start += bar.units;
        L.bars.push_back(bar);
    }
    if (start != totalUnits || L.bars.back().units <= 0)
        throw std::logic_error("the piece does not fill its bars");

    int firstBar = 0;
    for (int s = 0; s < kSystemCount; ++s) {
        const bool holdsUpbeat = s == 0;
        const int count = kRows[s].bars + (holdsUpbeat ? 1 : 0);
        // The staff lines end on the last column of the closing bar line.
        const double staffRight = (s == kSystemCount - 1 ? kFinalBarRight : kSystemEndRight) + 1;
        L.systems[s] = {kRows[s].labelTop, kRows[s].trebleTop, kRows[s].bassTop,
                        kStaffLeft, staffRight, firstBar, count, 0};
        for (int b = firstBar; b < firstBar + count; ++b)
            L.bars[b].system = s;
        firstBar += count;
    }
    if (firstBar != kBarCount)
        throw std::logic_error("systems and bars disagree");

    for (Note& n : L.notes) {
        n.bar = barAtTime(L, n.time);
        n.unit = n.time - L.bars[n.bar].startTime;
        n.system = L.bars[n.bar].system;
        if (n.unit + n.duration > L.bars[n.bar].units)
            throw std::logic_error("a note is held over a bar line");
    }
}

// The lower staff reads in the treble clef in bars where the left hand plays high; a change
// inside a system is written before the bar line.
std::vector<BarPlan> chooseClefs(Layout& L)
{
    std::vector<BarPlan> plan(kBarCount);
    for (int b = 0; b < kBarCount; ++b)
        plan[b].slots.resize(static_cast<std::size_t>(L.bars[b].units));
    for (const Note& n : L.notes)
        if (n.staff == 1 && n.key >= kLowestUpperClefKey)
            plan[n.bar].lowerClef = Clef::Treble;
    for (int b = 0; b < kBarCount; ++b)
        L.bars[b].lowerClef = plan[b].lowerClef;
    for (int b = 1; b < kBarCount; ++b)
        if (plan[b].lowerClef != plan[b - 1].lowerClef && L.bars[b].system == L.bars[b - 1].system)
            plan[b - 1].clefChangeAfter = true;
    return plan;
}

// Pitch, accidentals (they hold to the end of the bar, on their own staff) and durations.
void spellNotes(Layout& L, const std::vector<BarPlan>& plan)
{
    std::map<std::pair<int, int>, std::map<int, bool>> altered; // (bar, staff) -> step -> sharp
    for (Note& n : L.notes) {
        const Clef clef = n.staff == 0 ? Clef::Treble : plan[n.bar].lowerClef;
        n.step = staffStep(n.key, clef);
        const bool sharp = sound::isBlackKey(n.key);
        auto& state = altered[{n.bar, n.staff}];
        const bool was = state.count(n.step) ? state[n.step] : false;
        n.accidental = sharp == was ? Accidental::None : sharp ? Accidental::Sharp : Accidental::Natural;
        state[n.step] = sharp;
        n.dotted = n.duration == kDottedEighth;
        if (n.duration != kSixteenth && n.duration != kEighth && n.duration != kDottedEighth)
            throw std::logic_error("a note value the engraver cannot write");
    }
}

// Rests fill the silences of each staff, an eighth only on the beat.
void fillRests(Layout& L)
{
    for (int b = 0; b < kBarCount; ++b) {
        const Bar& bar = L.bars[b];
        for (int staff = 0; staff < 2; ++staff) {
            std::vector<bool> sounding(static_cast<std::size_t>(bar.units), false);
            for (const Note& n : L.notes)
                if (n.bar == b && n.staff == staff)
                    for (int u = n.unit; u < n.unit + n.duration; ++u)
                        sounding[static_cast<std::size_t>(u)] = true;
            if (std::none_of(sounding.begin(), sounding.end(), [](bool s) { return s; }) &&
                bar.units == kUnitsPerBar) {
                L.rests.push_back({bar.system, b, 0, bar.startTime, staff, kUnitsPerBar, 0, 0, 0});
                continue;
            }
            if (b == kBarCount - 1)
                continue; // the closing chord ends the piece; nothing follows it
            for (int u = 0; u < bar.units;) {
                if (sounding[static_cast<std::size_t>(u)]) {
                    ++u;
                    continue;
                }
                int len = kSixteenth;
                if (u % kEighth == 0 && u + 1 < bar.units && !sounding[static_cast<std::size_t>(u + 1)])
                    len = kEighth;
                L.rests.push_back({bar.system, b, u, bar.startTime + u, staff, len, 0, 0, 0});
                u += len;
            }
        }
    }
}

// Beams: six running sixteenths of one hand under one beam, otherwise runs within each half
// bar; lone notes get flags.
BeamGroups groupBeams(Layout& L)
{
    BeamGroups groups;
    for (int b = 0; b < kBarCount; ++b) {
        for (int staff = 0; staff < 2; ++staff) {
            std::vector<std::size_t> idx;
            for (std::size_t i = 0; i < L.notes.size(); ++i)
                if (L.notes[i].bar == b && L.notes[i].staff == staff)
                    idx.push_back(i);
            const bool fullRun = idx.size() == kUnitsPerBar &&
                                 std::all_of(idx.begin(), idx.end(), [&](std::size_t i) {
                                     return L.notes[i].duration == kSixteenth;
                                 });
            std::vector<std::size_t> run;
            auto flush = [&] {
                if (run.size() >= 2)
                    groups.push_back(run);
                run.clear();
            };
            for (std::size_t i : idx) {
                const Note& n = L.notes[i];
                const bool joins = !run.empty() && n.duration == kSixteenth &&
                                   L.notes[run.back()].unit + 1 == n.unit &&
                                   (fullRun || segmentOf(L.bars[b], n.unit) ==
                                                   segmentOf(L.bars[b], L.notes[run.back()].unit));
                if (!joins)
                    flush();
                if (n.duration == kSixteenth)
                    run.push_back(i);
            }
            flush();
        }
    }
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (std::size_t i : groups[g])
            L.notes[i].beam = static_cast<int>(g);
    return groups;
}

// Stem directions: the note farthest from the middle line decides, for a beam's notes together
// and for each lone note or chord.
void chooseStems(Layout& L, const BeamGroups& groups)
{
    for (const auto& group : groups) {
        int far = 0;
        for (std::size_t i : group)
            far = fartherFromMiddle(far, L.notes[i].step);
        for (std::size_t i : group)
            L.notes[i].stemUp = far < 0;
    }
    for (Note& n : L.notes) {
        if (n.beam >= 0)
            continue;
        int far = 0;
        for (const Note& m : L.notes)
            if (m.time == n.time && m.staff == n.staff)
                far = fartherFromMiddle(far, m.step);
        n.stemUp = far < 0;
        n.flags = n.duration == kSixteenth ? 2 : 1;
    }
}

// Ink of each slot, relative to its centre.
void measureSlots(const Layout& L, std::vector<BarPlan>& plan)
{
    for (const Note& n : L.notes) {
        Slot& s = plan[n.bar].slots[static_cast<std::size_t>(n.unit)];
        double left = kHeadWidth / 2;
        if (n.accidental != Accidental::None) {
            s.accidental = true;
            left += kAccidentalGap +
                    (n.accidental == Accidental::Sharp ? kSharpWidth : kNaturalWidth);
        }
        double right = kHeadWidth / 2;
        if (n.dotted)
            right += kDotGap + kDotSize;
        if (n.flags > 0 && n.stemUp)
            right = std::max(right, kStemOffset + kStemWidth / 2 + kFlagWidth);
        s.leftInk = std::max(s.leftInk, left);
        s.rightInk = std::max(s.rightInk, right);
    }
    for (const Rest& r : L.rests) {
        if (r.duration == kUnitsPerBar)
            continue;
        Slot& s = plan[r.bar].slots[static_cast<std::size_t>(r.unit)];
        s.leftInk = std::max(s.leftInk, kRestWidth[r.duration] / 2);
        s.rightInk = std::max(s.rightInk, kRestWidth[r.duration] / 2);
    }
}

// A moment of the piece where a marker of the score view stands, and the marker's column.
struct Boundary {
    int bar;
    int unit;
    double x;
};

// Each phrase's first marker stands at the moment its first note is struck, its second marker
// at the moment the phrase is over.
std::vector<Boundary> markerBoundaries(const Layout& L)
{
    std::vector<Boundary> boundaries;
    for (const auto& ph : lesson::phraseTable) {
        PerformancePosition first = ph.start;
        while (lesson::eventAt(first).release != 0)
            ++first;
        const int from = L.onset[static_cast<std::size_t>(first)];
        const int to = L.onset[static_cast<std::size_t>(ph.end + 1)];
        for (auto [marker, time] : {std::pair{ph.firstMarker, from}, std::pair{ph.secondMarker, to}}) {
            const int b = barAtTime(L, time);
            const Boundary bd{b, time - L.bars[b].startTime,
                              lesson::pixelsOf(lesson::markerPlaces[marker].left)};
            const bool known = std::any_of(boundaries.begin(), boundaries.end(), [&](const Boundary& o) {
                return o.bar == bd.bar && o.unit == bd.unit;
            });
            if (!known)
                boundaries.push_back(bd);
        }
    }
    return boundaries;
}

// An affine function of the unknowns of one system's spacing.
struct Affine {
    double constant = 0;
    std::vector<double> coeff;
    explicit Affine(std::size_t n) : coeff(n, 0.0) {}
    double eval(const std::vector<double>& z) const
    {
        double v = constant;
        for (std::size_t i = 0; i < coeff.size(); ++i)
            v += coeff[i] * z[i];
        return v;
    }
};

// One system's columns as affine functions of its spacing's unknowns: z[0] is where its music
// starts, the others the sixteenth step of each half bar.
struct SystemGrid {
    int firstBar = 0;
    int endBar = 0; // one past the last
    std::size_t unknowns = 1;
    std::vector<Affine> barLeft;             // per bar
    std::vector<std::vector<Affine>> centre; // per bar and slot
    Affine end{0};                           // after the last bar's closing pad
};

SystemGrid gridOf(const Layout& L, const std::vector<BarPlan>& plan, int s)
{
    SystemGrid g;
    g.firstBar = L.systems[s].firstBar;
    g.endBar = g.firstBar + L.systems[s].barCount;
    std::vector<std::size_t> firstStep;
    for (int b = g.firstBar; b < g.endBar; ++b) {
        firstStep.push_back(g.unknowns);
        g.unknowns += static_cast<std::size_t>(segmentCount(L.bars[b]));
    }
    Affine cursor(g.unknowns);
    cursor.coeff[0] = 1;
    for (int b = g.firstBar; b < g.endBar; ++b) {
        g.barLeft.push_back(cursor);
        Affine x = cursor;
        x.constant += kPadLeft;
        std::vector<Affine> cs;
        for (int u = 0; u < L.bars[b].units; ++u) {
            const std::size_t step = firstStep[static_cast<std::size_t>(b - g.firstBar)] +
                                     static_cast<std::size_t>(segmentOf(L.bars[b], u));
            if (plan[b].slots[static_cast<std::size_t>(u)].accidental)
                x.constant += kAccidentalRoom;
            Affine c = x;
            c.coeff[step] += 0.5;
            cs.push_back(c);
            x.coeff[step] += 1;
        }
        g.centre.push_back(cs);
        cursor = x;
        cursor.constant += kPadRight + (plan[b].clefChangeAfter ? kClefChangeWidth : 0);
    }
    g.end = cursor;
    return g;
}

// A column that a function of the unknowns must reach.
struct Pin {
    Affine at;
    double x;
};

// Systems 2 to 8 start their music after the clef; a marker stands halfway between the ink
// before its moment and the ink from it on, or just after the piece's last note; a system
// without that last marker ends at its bar line.
std::vector<Pin> pinsOf(const Layout& L, const std::vector<BarPlan>& plan,
                        const std::vector<Boundary>& boundaries, const SystemGrid& g, int s)
{
    std::vector<Pin> pins;
    if (s != 0) {
        Affine start(g.unknowns);
        start.coeff[0] = 1;
        pins.push_back({start, kMusicStart});
    }
    bool endPinned = false;
    for (const Boundary& bd : boundaries) {
        if (bd.bar < g.firstBar || bd.bar >= g.endBar)
            continue;
        const auto bi = static_cast<std::size_t>(bd.bar - g.firstBar);
        const auto& slots = plan[bd.bar].slots;
        Affine leftEdge = g.barLeft[bi];
        if (bd.unit > 0) {
            leftEdge = g.centre[bi][static_cast<std::size_t>(bd.unit - 1)];
            leftEdge.constant += slots[static_cast<std::size_t>(bd.unit - 1)].rightInk;
        }
        Affine m = leftEdge;
        if (bd.unit == L.bars[bd.bar].units) {
            m.constant += kMarkerClearance;
            endPinned = true;
        } else {
            const Affine& c = g.centre[bi][static_cast<std::size_t>(bd.unit)];
            for (std::size_t i = 0; i < g.unknowns; ++i)
                m.coeff[i] = (leftEdge.coeff[i] + c.coeff[i]) / 2;
            m.constant = (leftEdge.constant + c.constant -
                          slots[static_cast<std::size_t>(bd.unit)].leftInk) / 2;
        }
        pins.push_back({m, bd.x});
    }
    if (!endPinned)
        pins.push_back({g.end, kSystemEndLeft});
    return pins;
}

std::vector<double> solveLinear(std::vector<std::vector<double>> m, std::vector<double> rhs)
{
    constexpr double kSingular = 1e-12;
    const std::size_t n = rhs.size();
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < n; ++r)
            if (std::abs(m[r][col]) > std::abs(m[pivot][col]))
                pivot = r;
        if (std::abs(m[pivot][col]) < kSingular)
            throw std::runtime_error("score spacing has no unique solution");
        std::swap(m[col], m[pivot]);
        std::swap(rhs[col], rhs[pivot]);
        for (std::size_t r = 0; r < n; ++r) {
            if (r == col)
                continue;
            const double f = m[r][col] / m[col][col];
            for (std::size_t c = col; c < n; ++c)
                m[r][c] -= f * m[col][c];
            rhs[r] -= f * rhs[col];
        }
    }
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = rhs[i] / m[i][i];
    return x;
}

// The unknowns whose steps change as little as they can from one half bar to the next (the
// least sum of squared differences) while meeting every pin: the stationary point of its
// Lagrangian, one equation per unknown and per pin.
std::vector<double> smoothestSpacing(std::size_t unknowns, const std::vector<Pin>& pins)
{
    const std::size_t nz = unknowns, nr = pins.size();
    std::vector<std::vector<double>> kkt(nz + nr, std::vector<double>(nz + nr, 0.0));
    // The gradient of (z[i+1] - z[i])^2; z[0], the music's start, is not a step.
    for (std::size_t i = 1; i + 1 < nz; ++i) {
        kkt[i][i] += 2;
        kkt[i + 1][i + 1] += 2;
        kkt[i][i + 1] -= 2;
        kkt[i + 1][i] -= 2;
    }
    std::vector<double> k(nz + nr, 0.0);
    for (std::size_t r = 0; r < nr; ++r) {
        for (std::size_t i = 0; i < nz; ++i) {
            kkt[nz + r][i] = pins[r].at.coeff[i];
            kkt[i][nz + r] = pins[r].at.coeff[i];
        }
        k[nz + r] = pins[r].x - pins[r].at.constant;
    }
    std::vector<double> z = solveLinear(kkt, k);
    z.resize(nz);
    return z;
}

// Bar lines, notes and rests of one system at their columns.
void placeColumns(Layout& L, const SystemGrid& g, const std::vector<double>& z, int s)
{
    for (int b = g.firstBar; b < g.endBar; ++b) {
        const auto bi = static_cast<std::size_t>(b - g.firstBar);
        // Whole pixels keep bar lines and stems sharp.
        L.bars[b].left = std::round(g.barLeft[bi].eval(z));
        L.bars[b].right = std::round(bi + 1 < g.barLeft.size() ? g.barLeft[bi + 1].eval(z) : g.end.eval(z));
    }
    L.bars[g.endBar - 1].right = s == kSystemCount - 1 ? kFinalBarLeft : kSystemEndLeft;

    for (Note& n : L.notes)
        if (n.bar >= g.firstBar && n.bar < g.endBar)
            n.x = std::round(g.centre[static_cast<std::size_t>(n.bar - g.firstBar)][static_cast<std::size_t>(n.unit)].eval(z));
    for (Rest& r : L.rests) {
        if (r.bar < g.firstBar || r.bar >= g.endBar)
            continue;
        if (r.duration == kUnitsPerBar) {
            r.x = std::round((L.bars[r.bar].left + L.bars[r.bar].right) / 2);
        } else {
            r.x = std::round(g.centre[static_cast<std::size_t>(r.bar - g.firstBar)][static_cast<std::size_t>(r.unit)].eval(z));
        }
        r.left = r.x - kRestWidth[r.duration] / 2;
        r.right = r.x + kRestWidth[r.duration] / 2;
    }
}

// Spacing, one system at a time: the music's start and each half bar's step are the unknowns;
// markers and the system's end pin them, and the steps change as little as they can from one
// half bar to the next.
void spaceSystems(Layout& L, const std::vector<BarPlan>& plan, const std::vector<Boundary>& boundaries)
{
    for (int s = 0; s < kSystemCount; ++s) {
        const SystemGrid g = gridOf(L, plan, s);
        placeColumns(L, g, smoothestSpacing(g.unknowns, pinsOf(L, plan, boundaries, g, s)), s);
    }
}

// Clefs: at each system's start, and the smaller changes before a bar line.
void placeClefs(Layout& L, const std::vector<BarPlan>& plan)
{
    for (int s = 0; s < kSystemCount; ++s) {
        const int b = L.systems[s].firstBar;
        L.clefs.push_back({s, 0, Clef::Treble, kStaffLeft + kClefIndent, false});
        L.clefs.push_back({s, 1, plan[b].lowerClef, kStaffLeft + kClefIndent, false});
    }
    for (int b = 0; b < kBarCount; ++b)
        if (plan[b].clefChangeAfter)
            L.clefs.push_back({L.bars[b].system, 1, plan[b + 1].lowerClef,
                               L.bars[b].right - kClefChangeWidth, true});
    L.timeSignatureX = kStaffLeft + kTimeSignatureIndent;
}

// Vertical places of the heads, and each note's stem column and ink.
void placeHeads(Layout& L)
{
    for (Note& n : L.notes) {
        n.y = rowOf(staffTopOf(L.systems[n.system], n.staff), n.step);
        n.stemX = n.stemUp ? n.x + kStemOffset : n.x - kStemOffset;
        double left = n.x - kHeadWidth / 2;
        if (n.accidental != Accidental::None)
            left -= kAccidentalGap + (n.accidental == Accidental::Sharp ? kSharpWidth : kNaturalWidth);
        n.left = left;
        n.right = n.x + kHeadWidth / 2 + (n.dotted ? kDotGap + kDotSize : 0);
        if (n.flags > 0 && n.stemUp)
            n.right = std::max(n.right, n.stemX + kStemWidth / 2 + kFlagWidth);
    }
}

// Stems of lone notes and chords: a chord's stem starts at its far note and reaches past its
// near one, and at least to the middle line.
void lengthenStems(Layout& L)
{
    for (Note& n : L.notes) {
        if (n.beam >= 0)
            continue;
        const double middle = rowOf(staffTopOf(L.systems[n.system], n.staff), kMiddleLine);
        double nearY = n.y;
        for (const Note& m : L.notes)
            if (m.time == n.time && m.staff == n.staff)
                nearY = n.stemUp ? std::min(nearY, m.y) : std::max(nearY, m.y);
        const double extra = n.flags == 2 ? kSecondFlagRoom : 0;
        n.stemEnd = n.stemUp ? std::min(nearY - kStemLength - extra, middle)
                             : std::max(nearY + kStemLength + extra, middle);
    }
}

// Beams slope with their notes, half the rise of the first to the last head and no steeper
// than a staff space, leave every stem at least its length, and reach the middle line.
void placeBeams(Layout& L, const BeamGroups& groups)
{
    constexpr double kNone = std::numeric_limits<double>::infinity();
    for (const auto& grp : groups) {
        const Note& a = L.notes[grp.front()];
        const Note& z = L.notes[grp.back()];
        const bool up = a.stemUp;
        const double dx = z.stemX - a.stemX;
        const double maxRise = std::min(kSpace, kMaxBeamSlope * (z.stemX - a.stemX));
        const double rise = std::clamp((z.y - a.y) / 2, -maxRise, maxRise);
        const double slope = dx > 0 ? rise / dx : 0;
        double y0 = up ? kNone : -kNone;
        for (std::size_t i : grp) {
            const Note& n = L.notes[i];
            const double want = up ? n.y - kMinBeamedStem : n.y + kMinBeamedStem;
            const double at0 = want - slope * (n.stemX - a.stemX);
            y0 = up ? std::min(y0, at0) : std::max(y0, at0);
        }
        const double middle = rowOf(staffTopOf(L.systems[a.system], a.staff), kMiddleLine);
        const double ends[2] = {y0, y0 + rise};
        if (up && std::min(ends[0], ends[1]) > middle)
            y0 -= std::min(ends[0], ends[1]) - middle;
        if (!up && std::max(ends[0], ends[1]) < middle)
            y0 += middle - std::max(ends[0], ends[1]);
        L.beams.push_back({up, a.stemX, y0, z.stemX, y0 + rise, kBeamLevels});
        for (std::size_t i : grp) {
            Note& n = L.notes[i];
            n.stemEnd = y0 + slope * (n.stemX - a.stemX);
        }
    }
}

// Pedal: down with each bass note on the downbeat, up before the next bar line; the marks hang
// under the lowest ink of the lower staff.
void placePedals(Layout& L)
{
    for (int b = 0; b < kBarCount; ++b) {
        const auto it = std::find_if(L.notes.begin(), L.notes.end(), [&](const Note& n) {
            return n.bar == b && n.unit == 0 && n.staff == 1 && n.key < kMiddleC;
        });
        if (it == L.notes.end())
            continue;
        double first = it->left;
        for (const Note& n : L.notes)
            if (n.bar == b && n.unit == 0)
                first = std::min(first, n.left);
        L.pedals.push_back({L.bars[b].system, first - kPedalLead, L.bars[b].right - kPedalReleaseLead});
    }
    for (int s = 0; s < kSystemCount; ++s) {
        SystemFrame& sys = L.systems[s];
        const double staffBottom = sys.bassTop + kStaffHeight;
        double low = staffBottom;
        for (const Note& n : L.notes) {
            if (n.system != s || n.staff != 1)
                continue;
            low = std::max({low, n.y + kHeadHeight / 2, n.stemUp ? 0.0 : n.stemEnd});
        }
        sys.pedalTop = std::max(staffBottom + kPedalDrop, low + kPedalClearance);
    }
}

Layout build()
{
    Layout L{};
    collectNotes(L);
    divideIntoBars(L);
    std::vector<BarPlan> plan = chooseClefs(L);
    spellNotes(L, plan);
    fillRests(L);
    const BeamGroups groups = groupBeams(L);
    chooseStems(L, groups);
    measureSlots(L, plan);
    spaceSystems(L, plan, markerBoundaries(L));
    placeClefs(L, plan);
    placeHeads(L);
    lengthenStems(L);
    placeBeams(L, groups);
    placePedals(L);
    return L;
}

} // namespace

int staffStep(KeyIndex key, Clef clef)
{
    // Diatonic number of the letter (sharps take the letter below), octave by octave from C;
    // MIDI's octave -1 starts at note 0.
    static constexpr int kLetter[12] = {0, 0, 1, 1, 2, 3, 3, 4, 4, 5, 5, 6};
    const int note = sound::noteOfKey(key);
    const int diatonic = (note / 12 - 1) * 7 + kLetter[note % 12];
    const int bottomLine = clef == Clef::Treble ? 4 * 7 + 2 /* E4 */ : 2 * 7 + 4 /* G2 */;
    return diatonic - bottomLine;
}

TwipPoint headCentre(const Note& note)
{
    const auto twips = [](double layoutPixel) {
        return static_cast<int>(std::lround((layoutPixel + kPixelCentre) * lesson::kTwipsPerPixel));
    };
    return {twips(note.x), twips(note.y)};
}

int barAtTime(const Layout& layout, int time)
{
    for (std::size_t b = 0; b < layout.bars.size(); ++b)
        if (time < layout.bars[b].startTime + layout.bars[b].units)
            return static_cast<int>(b);
    return static_cast<int>(layout.bars.size()) - 1;
}

const Layout& scoreLayout()
{
    static const Layout layout = build();
    return layout;
}

} // namespace engrave
