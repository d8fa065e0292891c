// Draws the window icon: a red grand piano with its lid raised, on white,
// 127 x 127 px in the 16-colour palette only.
//
// The piano is modelled as a few flat parts in three dimensions and
// projected from the front right, a little from above. Every part is filled
// without antialiasing so only palette colours appear; outlines are then
// traced pixel by pixel where two parts meet, which keeps them exactly one
// pixel wide at this small size.
//
// Usage: draw_icon <output.png>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPointF>
#include <QPolygonF>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kSize = 127;

// The standard 16-colour palette.
constexpr QRgb kBlack = 0xff000000;
constexpr QRgb kMaroon = 0xff800000;
constexpr QRgb kOlive = 0xff808000;
constexpr QRgb kSilver = 0xffc0c0c0;
constexpr QRgb kGray = 0xff808080;
constexpr QRgb kRed = 0xffff0000;
constexpr QRgb kYellow = 0xffffff00;
constexpr QRgb kWhite = 0xffffffff;

const QVector<QRgb> kPalette = {
    0xff000000, 0xff800000, 0xff008000, 0xff808000, 0xff000080, 0xff800080,
    0xff008080, 0xffc0c0c0, 0xff808080, 0xffff0000, 0xff00ff00, 0xffffff00,
    0xff0000ff, 0xffff00ff, 0xff00ffff, 0xffffffff};

// Plan coordinates: u across the keyboard (0 bass, 1 treble), v from the
// keyboard towards the tail, z upwards. The lid hinges on the straight
// bass side, so the viewer stands on the curved treble side to look under it.
struct P3 {
    double u, v, z;
};

struct View {
    double azimuth = 0.0;   // radians; 0 looks straight at the treble side
    double elevation = 0.0; // radians above the horizon
    double scale = 1.0;
    double dx = 0.0, dy = 0.0;

    QPointF raw(P3 p) const
    {
        const double x = p.u * std::sin(azimuth) + p.v * std::cos(azimuth);
        const double toward = p.u * std::cos(azimuth) - p.v * std::sin(azimuth);
        const double y = toward * std::sin(elevation) - p.z * std::cos(elevation);
        return {x, y};
    }
    QPointF operator()(P3 p) const
    {
        const QPointF r = raw(p);
        return {r.x() * scale + dx, r.y() * scale + dy};
    }
    // Larger is nearer the viewer.
    double depth(P3 p) const
    {
        return (p.u * std::cos(azimuth) - p.v * std::sin(azimuth)) * std::cos(elevation)
            + p.z * std::sin(elevation);
    }
};

struct Part {
    std::vector<P3> corners;
    QRgb colour;
    int id; // parts sharing an id are outlined as one; 0 draws a bare line
};

// Dimensions of the instrument, in keyboard widths.
constexpr double kCaseBottom = 0.52;
constexpr double kCaseTop = 0.74;
constexpr double kKeyTop = 0.60;
constexpr double kKeyFront = -0.34;
constexpr double kCheek = 0.07;
constexpr double kLidAngle = 1.05; // radians

QPointF cubic(QPointF a, QPointF b, QPointF c, QPointF d, double t)
{
    const double s = 1.0 - t;
    return a * (s * s * s) + b * (3 * s * s * t) + c * (3 * s * t * t) + d * (t * t * t);
}

// The case seen from above, anticlockwise from the bass front corner.
std::vector<QPointF> outline()
{
    std::vector<QPointF> pts;
    pts.push_back({0.0, 0.0});
    pts.push_back({1.0, 0.0});
    const QPointF bendStart(1.0, 0.30);
    const QPointF bendEnd(0.42, 1.42);
    const QPointF tailEnd(0.0, 1.62);
    constexpr int steps = 14;
    for (int i = 0; i <= steps; ++i)
        pts.push_back(cubic(bendStart, {1.0, 0.95}, {0.50, 0.95}, bendEnd, double(i) / steps));
    for (int i = 1; i <= steps; ++i)
        pts.push_back(cubic(bendEnd, {0.36, 1.80}, {0.02, 1.80}, tailEnd, double(i) / steps));
    return pts;
}

P3 onLid(QPointF plan, double lift)
{
    // Rotates the case outline about the hinge line u = 0, z = top.
    const double r = plan.x();
    return {r * std::cos(kLidAngle) - lift * std::sin(kLidAngle), plan.y(),
            kCaseTop + r * std::sin(kLidAngle) + lift * std::cos(kLidAngle)};
}

// A box as the three faces the viewer can see.
void addBox(std::vector<Part>& parts, P3 lo, P3 hi, QRgb top,
            QRgb front, QRgb side, int id)
{
    const P3 c[8] = {{lo.u, lo.v, lo.z}, {hi.u, lo.v, lo.z}, {hi.u, hi.v, lo.z},
                     {lo.u, hi.v, lo.z}, {lo.u, lo.v, hi.z}, {hi.u, lo.v, hi.z},
                     {hi.u, hi.v, hi.z}, {lo.u, hi.v, hi.z}};
    parts.push_back({{c[4], c[5], c[6], c[7]}, top, id});   // top
    parts.push_back({{c[0], c[1], c[5], c[4]}, front, id}); // facing the player
    parts.push_back({{c[1], c[2], c[6], c[5]}, side, id});  // facing the treble side
}

struct Scene {
    std::vector<Part> back;  // legs and pedals, under the case
    std::vector<Part> rim;   // side walls of the case
    std::vector<Part> top;   // soundboard, lid, prop
    std::vector<Part> keys;  // keyboard, drawn last
};

Scene build(const View& view)
{
    Scene s;
    int nextId = 1;

    // Legs: square posts under the two front corners and the tail.
    const double legW = 0.07;
    const QPointF legAt[3] = {{0.06, 0.04}, {0.88, 0.04}, {0.16, 1.40}};
    for (const QPointF& at : legAt) {
        const int id = nextId++;
        addBox(s.back, {at.x(), at.y(), 0.0}, {at.x() + legW, at.y() + legW, kCaseBottom},
               kRed, kRed, kMaroon, id);
    }
    // Pedal lyre with its pedals.
    {
        const int id = nextId++;
        addBox(s.back, {0.44, 0.10, 0.07}, {0.56, 0.14, kCaseBottom}, kMaroon, kRed,
               kMaroon, id);
        const int pid = nextId++;
        addBox(s.back, {0.40, 0.02, 0.05}, {0.60, 0.16, 0.09}, kYellow, kOlive, kOlive,
               pid);
    }

    // Case walls from the outline, each segment facing outwards.
    const std::vector<QPointF> plan = outline();
    const int rimId = nextId++;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const QPointF a = plan[i];
        const QPointF b = plan[(i + 1) % plan.size()];
        const QPointF edge = b - a;
        // Anticlockwise in (u, v) means the outward normal is (dv, -du).
        const double nu = edge.y(), nv = -edge.x();
        const double len = std::hypot(nu, nv);
        if (len == 0.0)
            continue;
        const double facing = (nu * std::cos(view.azimuth) - nv * std::sin(view.azimuth)) / len;
        if (facing <= 0.0)
            continue;
        // Light from the front left: walls turned to the player are bright.
        const double lit = (-nv * 0.8 + nu * 0.2) / len;
        const QRgb colour = lit > -0.35 ? kRed : kMaroon;
        s.rim.push_back({{{a.x(), a.y(), kCaseBottom}, {b.x(), b.y(), kCaseBottom},
                          {b.x(), b.y(), kCaseTop}, {a.x(), a.y(), kCaseTop}},
                         colour, rimId});
    }

    // The open case seen from above, then the lid on its hinge.
    {
        Part inside{{}, kMaroon, nextId++};
        for (const QPointF& p : plan)
            inside.corners.push_back({p.x(), p.y(), kCaseTop});
        s.top.push_back(inside);

        // Strings fanning from the keyboard end towards the far rim.
        constexpr int strings = 6;
        for (int i = 0; i < strings; ++i) {
            const double u = 0.14 + 0.72 * i / (strings - 1);
            double far = 0.0;
            for (std::size_t j = 0; j < plan.size(); ++j) {
                const QPointF a = plan[j];
                const QPointF b = plan[(j + 1) % plan.size()];
                if ((a.x() - u) * (b.x() - u) <= 0.0 && a.x() != b.x())
                    far = std::max(far, a.y() + (b.y() - a.y()) * (u - a.x()) / (b.x() - a.x()));
            }
            s.top.push_back({{{u, 0.10, kCaseTop}, {u * 0.9, far - 0.08, kCaseTop}}, kYellow, 0});
        }

        // Lid thickness shows as a strip along its raised edge.
        const double thick = 0.035;
        Part edge{{}, kMaroon, nextId++};
        Part under{{}, kRed, nextId++};
        for (const QPointF& p : plan) {
            edge.corners.push_back(onLid(p, thick));
            under.corners.push_back(onLid(p, 0.0));
        }
        s.top.push_back(edge);
        s.top.push_back(under);

        // Prop stick from the bent side up to the lid.
        const int propId = nextId++;
        const QPointF foot(0.86, 0.62);
        const P3 lidPoint = onLid({0.80, 0.62}, 0.0);
        const double w = 0.025;
        s.top.push_back({{{foot.x() - w, foot.y(), kCaseTop}, {foot.x() + w, foot.y(), kCaseTop},
                          {lidPoint.u + w, lidPoint.v, lidPoint.z},
                          {lidPoint.u - w, lidPoint.v, lidPoint.z}},
                         kBlack, propId});
    }

    // Keyboard: key slip, cheeks and keys in front of the case.
    {
        const int bedId = nextId++;
        addBox(s.keys, {0.0, kKeyFront, kCaseBottom}, {1.0, 0.0, kKeyTop - 0.03},
               kRed, kRed, kMaroon, bedId);
        const int cheekL = nextId++;
        addBox(s.keys, {0.0, kKeyFront, kKeyTop - 0.03}, {kCheek, 0.0, kKeyTop + 0.05},
               kRed, kRed, kMaroon, cheekL);

        constexpr int whiteKeys = 7; // one octave shows the pattern of black keys
        const double keyW = (1.0 - 2 * kCheek) / whiteKeys;
        for (int k = 0; k < whiteKeys; ++k) {
            const double u0 = kCheek + k * keyW;
            addBox(s.keys, {u0, kKeyFront, kKeyTop - 0.03}, {u0 + keyW, 0.0, kKeyTop},
                   kWhite, kSilver, kSilver, nextId++);
        }
        // Black keys after C, D, F, G, A of a stretch starting on C.
        const bool hasBlack[whiteKeys] = {true, true, false, true, true, true, false};
        for (int k = 0; k < whiteKeys - 1; ++k) {
            if (!hasBlack[k])
                continue;
            const double mid = kCheek + (k + 1) * keyW;
            const double bw = keyW * 0.22;
            addBox(s.keys, {mid - bw, kKeyFront * 0.45, kKeyTop}, {mid + bw, 0.0, kKeyTop + 0.03},
                   kBlack, kBlack, kGray, nextId++);
        }
        const int cheekR = nextId++;
        addBox(s.keys, {1.0 - kCheek, kKeyFront, kKeyTop - 0.03}, {1.0, 0.0, kKeyTop + 0.05},
               kRed, kRed, kMaroon, cheekR);
    }
    return s;
}

double meanDepth(const View& view, const Part& p)
{
    double d = 0.0;
    for (const P3& c : p.corners)
        d += view.depth(c);
    return d / double(p.corners.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_icon <output.png>\n");
        return 2;
    }

    View view;
    view.azimuth = 0.65;
    view.elevation = 0.36;

    // Fit the whole instrument into the square with a small margin.
    {
        const Scene s = build(view);
        double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
        for (const auto* group : {&s.back, &s.rim, &s.top, &s.keys})
            for (const Part& p : *group)
                for (const P3& c : p.corners) {
                    const QPointF r = view.raw(c);
                    minX = std::min(minX, r.x());
                    maxX = std::max(maxX, r.x());
                    minY = std::min(minY, r.y());
                    maxY = std::max(maxY, r.y());
                }
        const double margin = 3.0;
        view.scale = std::min((kSize - 2 * margin) / (maxX - minX),
                              (kSize - 2 * margin) / (maxY - minY));
        view.dx = (kSize - (maxX - minX) * view.scale) / 2 - minX * view.scale;
        view.dy = (kSize - (maxY - minY) * view.scale) / 2 - minY * view.scale;
    }

    Scene scene = build(view);
    // Far faces first within each group; the groups themselves are layered.
    for (auto* group : {&scene.back, &scene.rim})
        std::stable_sort(group->begin(), group->end(), [&](const Part& a, const Part& b) {
            return meanDepth(view, a) < meanDepth(view, b);
        });

    QImage picture(kSize, kSize, QImage::Format_RGB32);
    picture.fill(kWhite);
    // Which part owns each pixel, and in what order parts were laid down.
    QImage owner(kSize, kSize, QImage::Format_RGB32);
    owner.fill(0u);
    std::vector<int> order(1, -1); // order[id], background first

    QPainter paint(&picture);
    QPainter mark(&owner);
    paint.setRenderHint(QPainter::Antialiasing, false);
    mark.setRenderHint(QPainter::Antialiasing, false);
    paint.setPen(Qt::NoPen);
    mark.setPen(Qt::NoPen);
    int layer = 0;
    for (const auto* group : {&scene.back, &scene.rim, &scene.top, &scene.keys}) {
        for (const Part& p : *group) {
            QPolygonF poly;
            for (const P3& c : p.corners)
                poly << view(c);
            if (p.id == 0) {
                paint.setPen(QColor::fromRgb(p.colour));
                paint.drawPolyline(poly);
                paint.setPen(Qt::NoPen);
                continue;
            }
            paint.setBrush(QColor::fromRgb(p.colour));
            paint.drawPolygon(poly);
            mark.setBrush(QColor::fromRgb(0xff000000u | unsigned(p.id)));
            mark.drawPolygon(poly);
            if (int(order.size()) <= p.id)
                order.resize(p.id + 1, -1);
            order[p.id] = ++layer;
        }
    }
    paint.end();
    mark.end();

    // A pixel becomes outline where it borders the background or a part laid
    // down later, so the nearer part keeps its full shape.
    QImage result = picture;
    auto idAt = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= kSize || y >= kSize)
            return 0;
        return int(owner.pixel(x, y) & 0xffffff);
    };
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const int id = idAt(x, y);
            if (id == 0)
                continue;
            const int nb[4] = {idAt(x + 1, y), idAt(x - 1, y), idAt(x, y + 1), idAt(x, y - 1)};
            for (int n : nb)
                if (n != id && (n == 0 || order[n] > order[id])) {
                    result.setPixel(x, y, kBlack);
                    break;
                }
        }

    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
            if (!kPalette.contains(result.pixel(x, y))) {
                std::fprintf(stderr, "draw_icon: pixel %d,%d is off the palette\n", x, y);
                return 1;
            }
    const QImage indexed = result.convertToFormat(QImage::Format_Indexed8, kPalette,
                                                  Qt::ThresholdDither | Qt::AvoidDither);
    if (!indexed.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "draw_icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
