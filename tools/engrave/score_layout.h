#pragma once

// Where every symbol of the printed score stands, computed from the same score table and repeat
// plan that the program plays. Pure C++: the drawing tool and the tests share it.

#include "lesson/metre.h"
#include "lesson/score.h"

#include <array>
#include <vector>

namespace engrave {

inline constexpr int kImageWidth = 600;
inline constexpr int kImageHeight = 1296;
inline constexpr double kSpace = 5.0;          // staff space: five lines 5 px apart
inline constexpr double kStaffHeight = 4 * kSpace;
using lesson::kUnitsPerBar;
inline constexpr int kBarCount = 45;            // the upbeat, 43 full bars and the closing bar
inline constexpr int kSystemCount = 8;

// The system bar line that ends systems 1 to 7, and the final double bar of system 8 (pixel
// columns, both inclusive): the window's markers were placed against these.
inline constexpr double kSystemEndLeft = 583;
inline constexpr double kSystemEndRight = 586;
inline constexpr double kFinalBarLeft = 291;
inline constexpr double kFinalBarRight = 296;

enum class Clef { Treble, Bass };
enum class Accidental { None, Sharp, Natural };

struct SystemFrame {
    int labelTop;       // first row of the label "第n行"
    int trebleTop;      // row of the top line of the treble staff; the five lines are 5 px apart
    int bassTop;        // the same for the bass staff
    double staffLeft;
    double staffRight;  // where the staff lines end
    int firstBar;       // index into Layout::bars
    int barCount;
    double pedalTop;    // top row of the pedal marks under the system
};

struct Bar {
    int system;         // 0-based
    int startTime;      // in sixteenths from the first note of the piece
    int units;
    double left;        // bar line (or, for a system's first bar, the start of its music)
    double right;       // the bar line that closes it
    Clef lowerClef;     // the lower staff reads in the treble clef where the left hand plays high
};

struct Note {
    int system;
    int bar;
    int unit;           // sixteenth within the bar
    int time;           // sixteenths from the start of the piece
    int staff;          // 0 upper, 1 lower
    int hand;
    lesson::KeyIndex key;
    lesson::PerformancePosition position; // the press that starts it
    int duration;       // sixteenths from press to release
    int step;           // staff position in half spaces above the bottom line
    Accidental accidental;
    double x;           // centre of the note head
    double y;
    double left;        // leftmost ink of the note, its accidental included
    double right;       // rightmost ink: head, dot or flag
    bool stemUp;
    double stemX;
    double stemEnd;     // row where the stem ends (at the beam for beamed notes)
    int beam;           // index into Layout::beams, or -1
    int flags;          // 0 when beamed; 1 for eighths, 2 for sixteenths
    bool dotted;
};

struct Rest {
    int system;
    int bar;
    int unit;
    int time;
    int staff;
    int duration;       // 1 sixteenth, 2 eighth, 6 the whole-bar rest
    double x;           // centre
    double left;
    double right;
};

struct Beam {
    bool stemsUp;
    double x0, y0;      // the outer edge of the primary beam at the first stem
    double x1, y1;      // and at the last stem
    int levels;
};

struct ClefMark {
    int system;
    int staff;
    Clef clef;
    double x;           // left edge
    bool change;        // a smaller clef inside the system
};

struct PedalMark {
    int system;
    double down;        // left edge of "Ped."
    double up;          // left edge of the release mark
};

struct Layout {
    std::array<SystemFrame, kSystemCount> systems;
    std::vector<Bar> bars;
    std::vector<Note> notes;
    std::vector<Rest> rests;
    std::vector<Beam> beams;
    std::vector<ClefMark> clefs;
    std::vector<PedalMark> pedals;
    double timeSignatureX;                   // left edge of the 3/8 in system 1
    std::array<int, lesson::kPositionCount + 1> onset; // [kPositionCount] is the total
};

// Ink extents of the symbols, shared by the layout and the drawing.
inline constexpr double kHeadWidth = 6.9;
inline constexpr double kHeadHeight = 5.0;
inline constexpr double kStemWidth = 1.0;
inline constexpr double kStemOffset = 3.0; // stem centre from head centre: whole pixels keep stems crisp
inline constexpr double kSharpWidth = 4.4;
inline constexpr double kNaturalWidth = 3.4;
inline constexpr double kAccidentalGap = 1.2;
inline constexpr double kFlagWidth = 4.4;
inline constexpr double kDotGap = 1.6;
inline constexpr double kDotSize = 1.7;
inline constexpr double kBeamThickness = 2.3;
inline constexpr double kBeamDistance = 3.6;   // primary to secondary beam
inline constexpr double kRestWidth[7] = {0, 6.1, 5.0, 0, 0, 0, 6.0};
inline constexpr double kClefChangeWidth = 10.0;
inline constexpr double kPedalHeight = 8.5;

// Layout coordinates name pixel centres: the pixel at column x covers x - 0.5 to x + 0.5.
inline constexpr double kPixelCentre = 0.5;

// A point of the picture in twips from its top-left corner. The 2x picture is the same layout
// drawn at twice the size, so one point serves both densities.
struct TwipPoint {
    int x;
    int y;
};

// The centre of a note's head, to the nearest twip.
TwipPoint headCentre(const Note& note);

// Staff position (half spaces above the bottom line) of a key in a clef; black keys are
// spelled as sharps.
int staffStep(lesson::KeyIndex key, Clef clef);

// Pixel row of a staff position on the staff whose top line is at staffTop.
constexpr double rowOf(double staffTop, int step) { return staffTop + kStaffHeight - step * kSpace / 2; }

const Layout& scoreLayout();

// The bar that holds a moment of the piece; the end of the piece belongs to the last bar.
int barAtTime(const Layout& layout, int time);

} // namespace engrave
