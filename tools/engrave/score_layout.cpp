#include "score_layout.h"

#include "lesson/phrases.h"
#include "lesson/twips.h"
#include "sound/keys.h"

#include <algorithm>
#include <cmath>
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

constexpr double kStaffLeft = 16;
constexpr double kMusicStart = kStaffLeft + 19; // after the clef
constexpr double kPadLeft = 4;
constexpr double kPadRight = 2;
constexpr double kAccidentalRoom = 4;
constexpr double kStemLength = 17.5;
constexpr double kMinBeamedStem = 16;
constexpr double kMarkerClearance = 6;       // after the last note of the piece
constexpr KeyIndex kLowestUpperClefKey = 51; // C5: a left hand this high reads in the treble clef
constexpr KeyIndex kMiddleC = 39;

double rowOf(int staffTop, int step) { return staffTop + 4 * kSpace - step * kSpace / 2; }

// Slots of one bar, one per sixteenth: what stands in each and how far its ink reaches.
struct Slot {
    bool used = false;
    bool accidental = false;
    double leftInk = 0;  // reach to the left of the slot's centre
    double rightInk = 0; // and to the right
};

struct BarPlan {
    std::vector<Slot> slots;
    Clef lowerClef = Clef::Bass;
    bool clefChangeAfter = false;
};

// An affine function of the unknowns of one system's spacing: the music's start and the
// sixteenth step of every half bar.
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

std::vector<double> solveLinear(std::vector<std::vector<double>> m, std::vector<double> rhs)
{
    const std::size_t n = rhs.size();
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < n; ++r)
            if (std::abs(m[r][col]) > std::abs(m[pivot][col]))
                pivot = r;
        if (std::abs(m[pivot][col]) < 1e-12)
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

// Half bars are the spacing's pieces, so a marker at a half bar can bend the spacing there.
int segmentOf(const Bar& bar, int unit) { return bar.units == kUnitsPerBar && unit >= 3 ? 1 : 0; }
int segmentCount(const Bar& bar) { return bar.units == kUnitsPerBar ? 2 : 1; }

struct Boundary {
    int bar;
    int unit;
    double x;
};

Layout build()
{
    Layout L{};

    // Onset of every position, and the notes from press to release.
    int t = 0;
    for (PerformancePosition p = 0; p < lesson::kPositionCount; ++p) {
        L.onset[static_cast<std::size_t>(p)] = t;
        t += lesson::eventAt(p).waitUnits;
    }
    L.onset[lesson::kPositionCount] = t;
    const int totalUnits = t;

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

    // Bars and systems.
    int start = 0;
    for (int b = 0; b < kBarCount; ++b) {
        Bar bar{};
        bar.startTime = start;
        bar.units = b == 0 ? kUpbeatUnits : b == kBarCount - 1 ? totalUnits - start : kUnitsPerBar;
        start += bar.units;
        L.bars.push_back(bar);
    }
    if (start != totalUnits || L.bars.back().units <= 0)
        throw std::logic_error("the piece does not fill its bars");
    int firstBar = 0;
    for (int s = 0; s < kSystemCount; ++s) {
        const int count = kRows[s].bars + (s == 0 ? 1 : 0);
        L.systems[s] = {kRows[s].labelTop, kRows[s].trebleTop, kRows[s].bassTop,
                        kStaffLeft, s == kSystemCount - 1 ? kFinalBarRight + 1 : kSystemEndRight + 1,
                        firstBar, count, 0};
        for (int b = firstBar; b < firstBar + count; ++b) {
            L.bars[b].system = s;
            L.bars[b].numberInSystem = b - firstBar + (s == 0 ? 0 : 1);
        }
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

    // The lower staff reads in the treble clef in bars where the left hand plays high.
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

    // Pitch, accidentals (they hold to the end of the bar, on their own staff) and durations.
    std::map<std::pair<int, int>, std::map<int, bool>> altered; // (bar, staff) -> step -> sharp
    for (Note& n : L.notes) {
        const Clef clef = n.staff == 0 ? Clef::Treble : plan[n.bar].lowerClef;
        n.step = staffStep(n.key, clef);
        const bool sharp = sound::isBlackKey(n.key);
        auto& state = altered[{n.bar, n.staff}];
        const bool was = state.count(n.step) ? state[n.step] : false;
        n.accidental = sharp == was ? Accidental::None : sharp ? Accidental::Sharp : Accidental::Natural;
        state[n.step] = sharp;
        n.dotted = n.duration == 3;
        if (n.duration != 1 && n.duration != 2 && n.duration != 3)
            throw std::logic_error("a note value the engraver cannot write");
    }

    // Rests fill the silences of each staff, an eighth only on the beat.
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
                int len = 1;
                if (u % 2 == 0 && u + 1 < bar.units && !sounding[static_cast<std::size_t>(u + 1)])
                    len = 2;
                L.rests.push_back({bar.system, b, u, bar.startTime + u, staff, len, 0, 0, 0});
                u += len;
            }
        }
    }

    // Beams: six running sixteenths of one hand under one beam, otherwise runs within each half
    // bar; lone notes get flags.
    std::vector<std::vector<std::size_t>> groups;
    for (int b = 0; b < kBarCount; ++b) {
        for (int staff = 0; staff < 2; ++staff) {
            std::vector<std::size_t> idx;
            for (std::size_t i = 0; i < L.notes.size(); ++i)
                if (L.notes[i].bar == b && L.notes[i].staff == staff)
                    idx.push_back(i);
            const bool fullRun = idx.size() == kUnitsPerBar &&
                                 std::all_of(idx.begin(), idx.end(), [&](std::size_t i) {
                                     return L.notes[i].duration == 1;
                                 });
            std::vector<std::size_t> run;
            auto flush = [&] {
                if (run.size() >= 2)
                    groups.push_back(run);
                run.clear();
            };
            for (std::size_t i : idx) {
                const Note& n = L.notes[i];
                const bool joins = !run.empty() && n.duration == 1 &&
                                   L.notes[run.back()].unit + 1 == n.unit &&
                                   (fullRun || segmentOf(L.bars[b], n.unit) ==
                                                   segmentOf(L.bars[b], L.notes[run.back()].unit));
                if (!joins)
                    flush();
                if (n.duration == 1)
                    run.push_back(i);
            }
            flush();
        }
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        int far = 0;
        for (std::size_t i : groups[g]) {
            const int off = L.notes[i].step - 4;
            if (std::abs(off) > std::abs(far) || (std::abs(off) == std::abs(far) && off > far))
                far = off;
        }
        for (std::size_t i : groups[g]) {
            L.notes[i].beam = static_cast<int>(g);
            L.notes[i].stemUp = far < 0;
        }
    }
    // Lone notes and chords: the note farthest from the middle line decides.
    for (Note& n : L.notes) {
        if (n.beam >= 0)
            continue;
        int far = 0;
        for (const Note& m : L.notes)
            if (m.time == n.time && m.staff == n.staff) {
                const int off = m.step - 4;
                if (std::abs(off) > std::abs(far) || (std::abs(off) == std::abs(far) && off > far))
                    far = off;
            }
        n.stemUp = far < 0;
        n.flags = n.duration == 1 ? 2 : 1;
    }

    // Ink of each slot, relative to its centre.
    for (const Note& n : L.notes) {
        Slot& s = plan[n.bar].slots[static_cast<std::size_t>(n.unit)];
        s.used = true;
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
        s.used = true;
        s.leftInk = std::max(s.leftInk, kRestWidth[r.duration] / 2);
        s.rightInk = std::max(s.rightInk, kRestWidth[r.duration] / 2);
    }

    // Where the markers of the score view stand: each phrase's first marker at the moment its
    // first note is struck, its second marker at the moment the phrase is over.
    std::vector<Boundary> boundaries;
    for (const auto& ph : lesson::phraseTable) {
        PerformancePosition first = ph.start;
        while (lesson::eventAt(first).release != 0)
            ++first;
        const int from = L.onset[static_cast<std::size_t>(first)];
        const int to = L.onset[static_cast<std::size_t>(ph.end + 1)];
        for (auto [marker, time] : {std::pair{ph.firstMarker, from}, std::pair{ph.secondMarker, to}}) {
            const int b = barAtTime(L, time);
            const Boundary bd{b, time - L.bars[b].startTime, lesson::pixelsOf(lesson::markerPlaces[marker].left)};
            const bool known = std::any_of(boundaries.begin(), boundaries.end(), [&](const Boundary& o) {
                return o.bar == bd.bar && o.unit == bd.unit;
            });
            if (!known)
                boundaries.push_back(bd);
        }
    }

    // Spacing, one system at a time: the music's start and each half bar's step are the
    // unknowns; markers and the system's end pin them, and the steps change as little as they
    // can from one half bar to the next.
    for (int s = 0; s < kSystemCount; ++s) {
        SystemFrame& sys = L.systems[s];
        const int b0 = sys.firstBar, b1 = sys.firstBar + sys.barCount;
        std::vector<int> segBase(static_cast<std::size_t>(b1 - b0));
        std::size_t nz = 1;
        for (int b = b0; b < b1; ++b) {
            segBase[static_cast<std::size_t>(b - b0)] = static_cast<int>(nz);
            nz += static_cast<std::size_t>(segmentCount(L.bars[b]));
        }
        auto stepIndex = [&](int b, int u) {
            return static_cast<std::size_t>(segBase[static_cast<std::size_t>(b - b0)] +
                                            segmentOf(L.bars[b], u));
        };
        // Bar starts and slot centres as affine functions of the unknowns.
        std::vector<Affine> barLeft;
        std::vector<std::vector<Affine>> centre;
        Affine cursor(nz);
        cursor.coeff[0] = 1;
        for (int b = b0; b < b1; ++b) {
            barLeft.push_back(cursor);
            Affine x = cursor;
            x.constant += kPadLeft;
            std::vector<Affine> cs;
            for (int u = 0; u < L.bars[b].units; ++u) {
                if (plan[b].slots[static_cast<std::size_t>(u)].accidental)
                    x.constant += kAccidentalRoom;
                Affine c = x;
                c.coeff[stepIndex(b, u)] += 0.5;
                cs.push_back(c);
                x.coeff[stepIndex(b, u)] += 1;
            }
            centre.push_back(cs);
            cursor = x;
            cursor.constant += kPadRight + (plan[b].clefChangeAfter ? kClefChangeWidth : 0);
        }

        std::vector<Affine> rows;
        std::vector<double> rhs;
        if (s != 0) {
            Affine fix(nz);
            fix.coeff[0] = 1;
            rows.push_back(fix);
            rhs.push_back(kMusicStart);
        }
        bool endPinned = false;
        for (const Boundary& bd : boundaries) {
            if (bd.bar < b0 || bd.bar >= b1)
                continue;
            const auto bi = static_cast<std::size_t>(bd.bar - b0);
            const auto& slots = plan[bd.bar].slots;
            Affine leftEdge = barLeft[bi];
            if (bd.unit > 0) {
                leftEdge = centre[bi][static_cast<std::size_t>(bd.unit - 1)];
                leftEdge.constant += slots[static_cast<std::size_t>(bd.unit - 1)].rightInk;
            }
            Affine m = leftEdge;
            if (bd.unit == L.bars[bd.bar].units) {
                m.constant += kMarkerClearance;
                endPinned = true;
            } else {
                const Affine& c = centre[bi][static_cast<std::size_t>(bd.unit)];
                for (std::size_t i = 0; i < nz; ++i)
                    m.coeff[i] = (leftEdge.coeff[i] + c.coeff[i]) / 2;
                m.constant = (leftEdge.constant + c.constant -
                              slots[static_cast<std::size_t>(bd.unit)].leftInk) / 2;
            }
            rows.push_back(m);
            rhs.push_back(bd.x);
        }
        if (!endPinned) {
            rows.push_back(cursor);
            rhs.push_back(kSystemEndLeft);
        }

        // Minimise the sum of squared differences of neighbouring steps under the rows above.
        const std::size_t nr = rows.size();
        std::vector<std::vector<double>> kkt(nz + nr, std::vector<double>(nz + nr, 0.0));
        for (std::size_t i = 1; i + 1 < nz; ++i) {
            kkt[i][i] += 2;
            kkt[i + 1][i + 1] += 2;
            kkt[i][i + 1] -= 2;
            kkt[i + 1][i] -= 2;
        }
        std::vector<double> k(nz + nr, 0.0);
        for (std::size_t r = 0; r < nr; ++r) {
            for (std::size_t i = 0; i < nz; ++i) {
                kkt[nz + r][i] = rows[r].coeff[i];
                kkt[i][nz + r] = rows[r].coeff[i];
            }
            k[nz + r] = rhs[r] - rows[r].constant;
        }
        std::vector<double> z = solveLinear(kkt, k);
        z.resize(nz);

        for (int b = b0; b < b1; ++b) {
            const auto bi = static_cast<std::size_t>(b - b0);
            // Whole pixels keep bar lines and stems sharp.
            L.bars[b].left = std::round(barLeft[bi].eval(z));
            L.bars[b].right = std::round(bi + 1 < barLeft.size() ? barLeft[bi + 1].eval(z) : cursor.eval(z));
        }
        L.bars[b1 - 1].right = s == kSystemCount - 1 ? kFinalBarLeft : kSystemEndLeft;

        for (Note& n : L.notes)
            if (n.bar >= b0 && n.bar < b1)
                n.x = std::round(centre[static_cast<std::size_t>(n.bar - b0)][static_cast<std::size_t>(n.unit)].eval(z));
        for (Rest& r : L.rests) {
            if (r.bar < b0 || r.bar >= b1)
                continue;
            if (r.duration == kUnitsPerBar) {
                r.x = std::round((L.bars[r.bar].left + L.bars[r.bar].right) / 2);
            } else {
                r.x = std::round(centre[static_cast<std::size_t>(r.bar - b0)][static_cast<std::size_t>(r.unit)].eval(z));
            }
            r.left = r.x - kRestWidth[r.duration] / 2;
            r.right = r.x + kRestWidth[r.duration] / 2;
        }
    }

    // Clefs: at each system's start, and the smaller changes before a bar line.
    for (int s = 0; s < kSystemCount; ++s) {
        const int b = L.systems[s].firstBar;
        L.clefs.push_back({s, 0, Clef::Treble, kStaffLeft + 3, false});
        L.clefs.push_back({s, 1, plan[b].lowerClef, kStaffLeft + 3, false});
    }
    for (int b = 0; b < kBarCount; ++b)
        if (plan[b].clefChangeAfter)
            L.clefs.push_back({L.bars[b].system, 1, plan[b + 1].lowerClef,
                               L.bars[b].right - kClefChangeWidth, true});
    L.timeSignatureX = kStaffLeft + 21;

    // Vertical places, stems and ink.
    for (Note& n : L.notes) {
        const SystemFrame& sys = L.systems[n.system];
        const int top = n.staff == 0 ? sys.trebleTop : sys.bassTop;
        n.y = rowOf(top, n.step);
        n.stemX = n.stemUp ? n.x + kStemOffset : n.x - kStemOffset;
        double left = n.x - kHeadWidth / 2;
        if (n.accidental != Accidental::None)
            left -= kAccidentalGap + (n.accidental == Accidental::Sharp ? kSharpWidth : kNaturalWidth);
        n.left = left;
        n.right = n.x + kHeadWidth / 2 + (n.dotted ? kDotGap + kDotSize : 0);
        if (n.flags > 0 && n.stemUp)
            n.right = std::max(n.right, n.stemX + kStemWidth / 2 + kFlagWidth);
    }
    for (Note& n : L.notes) {
        if (n.beam >= 0)
            continue;
        const SystemFrame& sys = L.systems[n.system];
        const double middle = rowOf(n.staff == 0 ? sys.trebleTop : sys.bassTop, 4);
        // A chord's stem starts at its far note and reaches past its near one.
        double nearY = n.y;
        for (const Note& m : L.notes)
            if (m.time == n.time && m.staff == n.staff)
                nearY = n.stemUp ? std::min(nearY, m.y) : std::max(nearY, m.y);
        const double extra = n.flags == 2 ? 3.5 : 0;
        n.stemEnd = n.stemUp ? std::min(nearY - kStemLength - extra, middle)
                             : std::max(nearY + kStemLength + extra, middle);
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto& grp = groups[g];
        const Note& a = L.notes[grp.front()];
        const Note& z = L.notes[grp.back()];
        const bool up = a.stemUp;
        const double dx = z.stemX - a.stemX;
        const double maxRise = std::min(kSpace, 0.25 * (z.stemX - a.stemX));
        const double rise = std::clamp((z.y - a.y) / 2, -maxRise, maxRise);
        const double slope = dx > 0 ? rise / dx : 0;
        double y0 = up ? 1e9 : -1e9;
        for (std::size_t i : grp) {
            const Note& n = L.notes[i];
            const double want = up ? n.y - kMinBeamedStem : n.y + kMinBeamedStem;
            const double at0 = want - slope * (n.stemX - a.stemX);
            y0 = up ? std::min(y0, at0) : std::max(y0, at0);
        }
        // Beams of notes far outside the staff still reach its middle line.
        const SystemFrame& sys = L.systems[a.system];
        const double middle = rowOf(a.staff == 0 ? sys.trebleTop : sys.bassTop, 4);
        const double ends[2] = {y0, y0 + rise};
        if (up && std::min(ends[0], ends[1]) > middle)
            y0 -= std::min(ends[0], ends[1]) - middle;
        if (!up && std::max(ends[0], ends[1]) < middle)
            y0 += middle - std::max(ends[0], ends[1]);
        L.beams.push_back({a.system, a.staff, up, a.stemX, y0, z.stemX, y0 + rise, 2});
        for (std::size_t i : grp) {
            Note& n = L.notes[i];
            n.stemEnd = y0 + slope * (n.stemX - a.stemX);
            n.flags = 0;
        }
    }

    // Pedal: down with each bass note on the downbeat, up before the next bar line.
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
        L.pedals.push_back({L.bars[b].system, first - 1, L.bars[b].right - 9});
    }
    for (int s = 0; s < kSystemCount; ++s) {
        SystemFrame& sys = L.systems[s];
        double low = sys.bassTop + 4 * kSpace;
        for (const Note& n : L.notes) {
            if (n.system != s || n.staff != 1)
                continue;
            low = std::max({low, n.y + kHeadHeight / 2, n.stemUp ? 0.0 : n.stemEnd});
        }
        sys.pedalTop = std::max(sys.bassTop + 4 * kSpace + 9, low + 4);
    }
    return L;
}

} // namespace

int staffStep(KeyIndex key, Clef clef)
{
    // Diatonic number of the letter (sharps take the letter below), octave by octave from C.
    static constexpr int kLetter[12] = {0, 0, 1, 1, 2, 3, 3, 4, 4, 5, 5, 6};
    const int midi = sound::noteOfKey(key);
    const int diatonic = (midi / 12 - 1) * 7 + kLetter[midi % 12];
    const int bottomLine = clef == Clef::Treble ? 4 * 7 + 2 /* E4 */ : 2 * 7 + 4 /* G2 */;
    return diatonic - bottomLine;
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
