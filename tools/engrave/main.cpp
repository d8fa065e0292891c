// Draws the score picture from the engraving layout: notation from the FreeSerif musical
// symbols (Debian: fonts-freefont-ttf), texts in Noto CJK.
//
//   engrave [--scale 2] <out.jpg> [--check <markers.png>]
//   engrave --places <note_places.inc>
//
// --scale 2 draws the same layout at twice the size, for screens that scale beyond 100 %.
// --check also writes a copy with all the phrase markers of the score view drawn in red, to see
// that they fall where they belong.
// --places writes the table of note places instead: for every press of the performance, the
// centre of its note head in twips, as C++ initializers for the window to include.

#include "score_layout.h"

#include "lesson/phrases.h"
#include "lesson/twips.h"

#include <QFont>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>
#include <vector>

using namespace engrave;

namespace {

const QColor kInk(0, 0, 0);

// Builds a one-character string from a code point; fromUcs4 takes the full 32-bit value, so
// symbols above U+FFFF such as 0x1D11E come out as surrogate pairs.
QString symbol(char32_t cp) { return QString::fromUcs4(&cp, 1); }

// Wraps one font and turns text into outlines that are sized by ink height alone, so a glyph's
// width follows from its own proportions and its placement from its ink box rather than from font
// metrics.
class Glyphs {
public:
    // Every outline is made at this pixel size and then rescaled in fitted. The drawn size comes
    // only from the height passed there, not from this value.
    explicit Glyphs(const QFont& font) : font_(font) { font_.setPixelSize(200); }

    // The glyph scaled to a height, its box's top-left put at (left, top).
    QPainterPath fitted(const QString& text, double left, double top, double height) const
    {
        // The outline is built at the origin so that its bounding box can be measured before
        // anything is moved.
        QPainterPath p;
        p.addText(0, 0, font_, text);
        const QRectF box = p.boundingRect();
        const double k = height / box.height();
        // The steps apply in reverse order: first the box's top-left moves to the origin, then it
        // is scaled by k, then it moves to (left, top). For example, a box 150 high fitted to 15
        // gives k = 0.1.
        QTransform t;
        t.translate(left, top);
        t.scale(k, k);
        t.translate(-box.left(), -box.top());
        return t.map(p);
    }

private:
    QFont font_;
};

// Small glyphs come out too thin at this size; a hairline round them gives them body.
void fillBold(QPainter& p, const QPainterPath& path, double pen = 0.4)
{
    p.fillPath(path, kInk);
    p.strokePath(path, QPen(kInk, pen));
}

// Takes two corners rather than a width and height; every caller centres a 1-unit line by passing
// a coordinate ±0.5.
void fillRect(QPainter& p, double x0, double y0, double x1, double y1)
{
    p.fillRect(QRectF(x0, y0, x1 - x0, y1 - y0), kInk);
}

// A brace whose right edge sits at `right`, 6 wide and spanning top to bottom, in coordinates
// normalised to that box. The first two curves trace the outer edge down through the point (0,
// 0.5). The last two return up through (0.35, 0.5), so the middle is 0.35 of the width thick. The
// path ends at its start, and fillPath closes it.
QPainterPath brace(double right, double top, double bottom)
{
    const double h = bottom - top;
    const double w = 6;
    auto pt = [&](double u, double v) { return QPointF(right - w + u * w, top + v * h); };
    QPainterPath p;
    p.moveTo(pt(1.0, 0.0));
    p.cubicTo(pt(0.15, 0.06), pt(0.95, 0.40), pt(0.0, 0.5));
    p.cubicTo(pt(0.95, 0.60), pt(0.15, 0.94), pt(1.0, 1.0));
    p.cubicTo(pt(0.55, 0.92), pt(1.45, 0.62), pt(0.35, 0.5));
    p.cubicTo(pt(1.45, 0.38), pt(0.55, 0.08), pt(1.0, 0.0));
    return p;
}

// s is +1 for stems up, where the flag hangs down from the stem end toward the head, and -1 for
// stems down. Each extra level moves 3.6 along the stem toward the head; with level 2, stemEnd 40
// and up, y = 47.2.
QPainterPath flag(double stemX, double stemEnd, bool up, int level)
{
    const double s = up ? 1 : -1;
    const double y = stemEnd + s * level * 3.6;
    auto pt = [&](double dx, double dy) { return QPointF(stemX + dx, y + s * dy); };
    QPainterPath p;
    p.moveTo(pt(-0.5, 0));
    p.cubicTo(pt(1.0, 3.2), pt(5.6, 4.2), pt(3.9, 10.0));
    p.cubicTo(pt(4.4, 6.8), pt(1.6, 6.2), pt(-0.5, 6.2));
    p.closeSubpath();
    return p;
}

// Everything here is in layout units. The caller's transform maps those units to device pixels.
void drawScore(QPainter& p, const Glyphs& music, const Glyphs& bold, const Glyphs& serifCjk,
               const Glyphs& sansCjk)
{
    const Layout& L = scoreLayout();

    // Title line.
    {
        // Both are fitted at x 0 and then shifted together. Their tops (18 and 27) plus their
        // heights (22 and 13) both end at 40, so the ink bottoms line up.
        const QPainterPath title = serifCjk.fitted(QStringLiteral("a小调钢琴小品"), 0, 18, 22);
        const QPainterPath note = serifCjk.fitted(QStringLiteral("（简易改编版）"), 0, 27, 13);
        const double total = title.boundingRect().width() + 8 + note.boundingRect().width();
        // Centres the title, the 8-unit gap and the note as one block across the image width.
        const double x0 = (kImageWidth - total) / 2;
        p.fillPath(title.translated(x0, 0), kInk);
        p.fillPath(note.translated(x0 + title.boundingRect().width() + 8, 0), kInk);
    }

    for (int s = 0; s < kSystemCount; ++s) {
        const SystemFrame& sys = L.systems[s];
        const double bottom = sys.bassTop + kStaffHeight;
        p.fillPath(sansCjk.fitted(QStringLiteral("第%1行").arg(s + 1), 4, sys.labelTop, 10.5), kInk);
        // Each staff line is 1 unit thick, centred on top + line·kSpace, and stops 0.5 short of
        // staffRight.
        for (int top : {sys.trebleTop, sys.bassTop})
            for (int line = 0; line < 5; ++line)
                fillRect(p, sys.staffLeft, top + line * kSpace - 0.5, sys.staffRight - 0.5,
                         top + line * kSpace + 0.5);
        // The opening line joins both staves and reaches 0.5 past the outer staff lines, as the
        // bar lines do.
        fillRect(p, sys.staffLeft - 0.5, sys.trebleTop - 0.5, sys.staffLeft + 0.5, bottom + 0.5);
        p.fillPath(brace(sys.staffLeft - 2.5, sys.trebleTop - 1, bottom + 1), kInk);

        // Starts at firstBar + 1 because the first bar's left edge is already the opening line
        // drawn above.
        for (int b = sys.firstBar + 1; b < sys.firstBar + sys.barCount; ++b)
            fillRect(p, L.bars[b].left - 0.5, sys.trebleTop - 0.5, L.bars[b].left + 0.5, bottom + 0.5);
        // Only the last system gets the thin-and-thick final double bar. The others close with a
        // single line filling kSystemEndLeft to kSystemEndRight.
        if (s == kSystemCount - 1) {
            fillRect(p, kFinalBarLeft - 0.5, sys.trebleTop - 0.5, kFinalBarLeft + 0.5, bottom + 0.5);
            fillRect(p, kFinalBarRight - 2.5, sys.trebleTop - 0.5, kFinalBarRight + 0.5, bottom + 0.5);
        } else {
            fillRect(p, kSystemEndLeft + 0.5, sys.trebleTop - 0.5, kSystemEndRight - 0.5, bottom + 0.5);
        }
    }

    for (const ClefMark& c : L.clefs) {
        const SystemFrame& sys = L.systems[c.system];
        const int top = c.staff == 0 ? sys.trebleTop : sys.bassTop;
        // Clef changes inside a line are drawn at 0.72 of the full size.
        const double k = c.change ? 0.72 : 1.0;
        if (c.clef == Clef::Treble) {
            const double h = 35 * k;
            const double gLine = rowOf(top, 2);
            // The glyph's top is placed 0.62 of its height above the line at step 2. At full size
            // that is 21.7 above it.
            p.fillPath(music.fitted(symbol(0x1D11E), c.x, gLine - 0.62 * h, h), kInk);
        } else {
            const double h = 15.5 * k;
            p.fillPath(music.fitted(symbol(0x1D122), c.x, top - 0.6 * k, h), kInk);
        }
    }
    {
        // The time signature appears only in the first system, in both staves: the upper number's
        // top sits at top + 0.3 and the lower one's at top + 10.1, each 9.6 high.
        const SystemFrame& sys = L.systems[0];
        for (int top : {sys.trebleTop, sys.bassTop}) {
            p.fillPath(bold.fitted(QString::number(lesson::kTimeSignature.beatsPerBar), L.timeSignatureX,
                                   top + 0.3, 9.6), kInk);
            p.fillPath(bold.fitted(QString::number(lesson::kTimeSignature.beatNote), L.timeSignatureX,
                                   top + 10.1, 9.6), kInk);
        }
    }

    // Notes.
    std::map<std::pair<int, int>, std::vector<const Note*>> chords; // (staff, time)
    // Groups notes by staff and time so that each chord's members can be found when choosing which
    // note draws the stem.
    for (const Note& n : L.notes)
        chords[{n.staff, n.time}].push_back(&n);
    for (const Note& n : L.notes) {
        const SystemFrame& sys = L.systems[n.system];
        const int top = n.staff == 0 ? sys.trebleTop : sys.bassTop;
        // Ledger lines fall on even steps outside the staff. A note at step -5 gets ledgers at -2
        // and -4, and one at step 11 gets a ledger at 10.
        for (int st = -2; st >= n.step; st -= 2)
            fillRect(p, n.x - 5.1, rowOf(top, st) - 0.5, n.x + 5.1, rowOf(top, st) + 0.5);
        for (int st = 10; st <= n.step; st += 2)
            fillRect(p, n.x - 5.1, rowOf(top, st) - 0.5, n.x + 5.1, rowOf(top, st) + 0.5);

        QPainterPath head;
        // The head is an ellipse 7.1 by 4.9, built at the origin and then tilted and moved to the
        // note's centre.
        head.addEllipse(QPointF(0, 0), 3.55, 2.45);
        QTransform t;
        t.translate(n.x, n.y);
        t.rotate(-20);
        p.fillPath(t.map(head), kInk);

        if (n.accidental != Accidental::None) {
            const bool sharp = n.accidental == Accidental::Sharp;
            const double w = sharp ? kSharpWidth : kNaturalWidth;
            const double h = 12.5;
            // The sign is fitted at the origin and then moved so that its ink box's right edge
            // lands kAccidentalGap left of the head. It is centred vertically on n.y, and naturals
            // sit 0.4 higher.
            const double right = n.x - kHeadWidth / 2 - kAccidentalGap;
            QPainterPath a = music.fitted(symbol(sharp ? U'\u266F' : U'\u266E'), 0, 0, h);
            const QRectF box = a.boundingRect();
            a.translate(right - box.right(), n.y - h / 2 - (sharp ? 0 : 0.4));
            // A mismatch only prints a warning. The drawing keeps the glyph's own width, so it may
            // not fill the space the layout set aside.
            if (std::abs(box.width() - w) > 0.3)
                std::fprintf(stderr, "accidental is %.2f px wide, the layout reserves %.2f\n",
                             box.width(), w);
            fillBold(p, a, 0.35);
        }
        if (n.dotted) {
            // A dot on a note with an even step is lifted half a space, into the space above;
            // notes with odd steps already sit in a space.
            const double dy = n.step % 2 == 0 ? -kSpace / 2 : 0;
            p.setPen(Qt::NoPen);
            p.setBrush(kInk);
            p.drawEllipse(QPointF(n.x + kHeadWidth / 2 + kDotGap + kDotSize / 2, n.y + dy),
                          kDotSize / 2, kDotSize / 2);
        }

        // One stem per chord, drawn from its far note.
        const auto& chord = chords[{n.staff, n.time}];
        // The far note is the lowest on the page for stems up and the highest for stems down. On a
        // tie the first one stored wins. Only that note draws the stem, from its own y to stemEnd,
        // which spans the whole chord.
        const Note* far = chord.front();
        for (const Note* m : chord)
            if (n.stemUp ? m->y > far->y : m->y < far->y)
                far = m;
        if (far != &n)
            continue;
        fillRect(p, n.stemX - kStemWidth / 2, std::min(n.y, n.stemEnd), n.stemX + kStemWidth / 2,
                 std::max(n.y, n.stemEnd));
        for (int level = 0; level < n.flags; ++level)
            fillBold(p, flag(n.stemX, n.stemEnd, n.stemUp, level), 0.3);
    }

    // Each beam level is a parallelogram kBeamThickness thick. Levels step kBeamDistance toward
    // the heads: downward for stems up and upward for stems down.
    for (const Beam& b : L.beams) {
        const double inward = b.stemsUp ? 1 : -1;
        for (int level = 0; level < b.levels; ++level) {
            const double off = inward * level * kBeamDistance;
            QPainterPath beam;
            // The beam runs half a stem width past both stem centres, and its y values are
            // extended along the same slope so the ends stay on the line.
            const double xa = b.x0 - kStemWidth / 2, xb = b.x1 + kStemWidth / 2;
            const double slope = (b.y1 - b.y0) / (b.x1 - b.x0);
            const double ya = b.y0 - slope * kStemWidth / 2 + off;
            const double yb = b.y1 + slope * kStemWidth / 2 + off;
            beam.moveTo(xa, ya);
            beam.lineTo(xb, yb);
            beam.lineTo(xb, yb + inward * kBeamThickness);
            beam.lineTo(xa, ya + inward * kBeamThickness);
            beam.closeSubpath();
            p.fillPath(beam, kInk);
        }
    }

    for (const Rest& r : L.rests) {
        const SystemFrame& sys = L.systems[r.system];
        const int top = r.staff == 0 ? sys.trebleTop : sys.bassTop;
        // A whole-bar rest is drawn as a block 2.6 thick hanging from the second staff line,
        // between r.left and r.right.
        if (r.duration == kUnitsPerBar) {
            fillRect(p, r.left, top + kSpace, r.right, top + kSpace + 2.6);
            continue;
        }
        // Duration 2 uses one glyph 8.6 high, and every other duration uses another 12.6 high.
        // Each is centred on r.x with its top 1.3 spaces below the staff top.
        const bool eighth = r.duration == 2;
        QPainterPath g = music.fitted(symbol(eighth ? 0x1D13E : 0x1D13F), 0, 0, eighth ? 8.6 : 12.6);
        const QRectF box = g.boundingRect();
        if (std::abs(box.width() - kRestWidth[r.duration]) > 0.3)
            std::fprintf(stderr, "rest is %.2f px wide, the layout reserves %.2f\n", box.width(),
                         kRestWidth[r.duration]);
        g.translate(r.x - box.center().x(), top + kSpace * 1.3);
        fillBold(p, g);
    }

    for (const PedalMark& m : L.pedals) {
        const double top = L.systems[m.system].pedalTop;
        // The press sign is kPedalHeight high at m.down. The release sign is 7 high at m.up, with
        // its top 1 unit lower.
        fillBold(p, music.fitted(symbol(0x1D1AE), m.down, top, kPedalHeight), 0.25);
        fillBold(p, music.fitted(symbol(0x1D1AF), m.up, top + 1, 7), 0.25);
    }
}

// Writes one "{position, x, y}," line per note, in ascending position order. It returns 1 if the
// file cannot be opened or closed.
int writeNotePlaces(const char* path)
{
    std::vector<const Note*> presses;
    for (const Note& n : scoreLayout().notes)
        presses.push_back(&n);
    // std::sort is not stable, so notes with equal positions may come out in any order.
    std::sort(presses.begin(), presses.end(),
              [](const Note* a, const Note* b) { return a->position < b->position; });

    std::FILE* out = std::fopen(path, "w");
    if (!out) {
        std::fprintf(stderr, "engrave: cannot write %s\n", path);
        return 1;
    }
    std::fprintf(out, "// Generated by the score engraver (engrave --places): {position, x, y} of each press's "
                      "note head, in twips.\n");
    for (const Note* n : presses) {
        const TwipPoint at = headCentre(*n);
        std::fprintf(out, "{%d, %d, %d},\n", n->position, at.x, at.y);
    }
    // The close is checked as well, because buffered writes can fail only when they are flushed.
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "engrave: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

// QFontInfo names the family that was actually matched, so any substitution fails the exact
// comparison and the program exits with status 1.
QFont requireFont(const QString& family)
{
    QFont f(family);
    if (QFontInfo(f).family() != family) {
        std::fprintf(stderr, "engrave: font \"%s\" not found (Debian: fonts-freefont-ttf, fonts-noto-cjk)\n",
                     qPrintable(family));
        std::exit(1);
    }
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    // The places come from the layout alone: no fonts, no display.
    if (argc == 3 && std::string_view(argv[1]) == "--places")
        return writeNotePlaces(argv[2]);

    QGuiApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    int scale = 1;
    // --scale is only recognised first. Text that toInt cannot read gives 0, which the check below
    // rejects.
    if (args.size() >= 2 && args[0] == QLatin1String("--scale")) {
        scale = args[1].toInt();
        args.remove(0, 2);
    }
    // The only accepted forms are a single output path, or the path followed by --check and a
    // markers path, with a scale of 1 or 2.
    if ((scale != 1 && scale != 2) ||
        !(args.size() == 1 || (args.size() == 3 && args[1] == QLatin1String("--check")))) {
        std::fprintf(stderr, "usage: engrave [--scale 2] <out.jpg> [--check <markers.png>]\n"
                             "       engrave --places <note_places.inc>\n");
        return 2;
    }

    QFont boldSerif = requireFont(QStringLiteral("FreeSerif"));
    boldSerif.setBold(true);
    // The music symbols come from a separate regular-weight FreeSerif; only the time-signature
    // digits use the bold copy.
    const Glyphs music(requireFont(QStringLiteral("FreeSerif")));
    const Glyphs bold(boldSerif);
    const Glyphs serifCjk(requireFont(QStringLiteral("Noto Serif CJK SC")));
    const Glyphs sansCjk(requireFont(QStringLiteral("Noto Sans CJK SC")));

    // The image is in device pixels: the layout size times the scale.
    QImage image(kImageWidth * scale, kImageHeight * scale, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // The same layout drawn larger, not resampled: a 1 px line covers scale device pixels.
        p.scale(scale, scale);
        // The shift comes after the scale, so it is kPixelCentre layout units, which is
        // kPixelCentre·scale device pixels.
        p.translate(kPixelCentre, kPixelCentre);
        drawScore(p, music, bold, serifCjk, sansCjk);
    }
    // At twice the size a JPEG fault is half as big on the screen: quality 90 then strays from
    // the drawing about as little as 95 does at 1x. Optimized (not progressive) tables make the
    // file smaller without slowing the decoding at start-up.
    QImageWriter writer(args[0], "JPEG");
    writer.setQuality(scale == 1 ? 95 : 90);
    writer.setOptimizedWrite(scale != 1);
    // The drawing is black on white with grey antialiasing only, so it is stored as 8-bit
    // grayscale.
    if (!writer.write(image.convertToFormat(QImage::Format_Grayscale8))) {
        std::fprintf(stderr, "engrave: cannot write %s\n", qPrintable(args[0]));
        return 1;
    }

    if (args.size() == 3) {
        // The check copy is made from the colour image, not the grayscale file, so the red markers
        // keep their colour. Its format comes from the extension of the markers path.
        QImage check = image.convertToFormat(QImage::Format_RGB32);
        QPainter p(&check);
        p.scale(scale, scale);
        // The marker rectangles are converted from twips with pixelsOf and scaled like the
        // drawing, but they get no kPixelCentre shift.
        for (const auto& m : lesson::markerPlaces)
            p.fillRect(QRectF(lesson::pixelsOf(m.left), lesson::pixelsOf(m.top),
                              lesson::pixelsOf(lesson::kMarkerWidth), lesson::pixelsOf(lesson::kMarkerHeight)),
                       QColor(255, 0, 0));
        // The painter is ended before saving so that everything drawn is in the image.
        p.end();
        if (!check.save(args[2])) {
            std::fprintf(stderr, "engrave: cannot write %s\n", qPrintable(args[2]));
            return 1;
        }
    }
    return 0;
}
