// The installed program in a real X server, playing through a real sound server, driven by
// xdotool as a user would drive it; what it shows is read back from the screen and what it plays
// from a recording of the sound server's output.

#include "e2e/accessibility_bus.h"
#include "e2e/audio_analysis.h"
#include "e2e/keys_on_screen.h"
#include "lesson/phrases.h"
#include "lesson/twips.h"
#include "sound/keys.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

using e2e::isBlack;
using e2e::isRed;
using e2e::keyFace;
using e2e::keyLeft;
using e2e::kKeyTop;

// Where the window's parts stand, in pixels of its client area.
constexpr QRect kPlayButton(16, 32, 153, 33);
constexpr QRect kPhraseField(80, 96, 33, 25);
constexpr QRect kSpeedBar(8, 296, 177, 17);
constexpr QRect kViewport(192, 8, 657, 377);
constexpr QRect kLegend(80, 400, 673, 25);
constexpr QPoint kBackground(100, 270); // no control there
constexpr QRect kReplayButton(16, 258, 81, 28);
constexpr QPoint kWaitForMe(32, 364);
// The practice boxes by their tops: each is 64 x 20 from x 4, its indicator 14 pixels square from
// (4, top + 3), which shows a dark tick when the box is ticked.
constexpr int kWaitForMeTop = 348;
constexpr int kPlayInTimeTop = 370;
constexpr int kLoopTop = 392;
constexpr int kMetronomeTop = 414;
constexpr int kOptionLeft[3] = {24, 80, 128};
constexpr int kOptionTop = 208;
// The score image's top-left pixel at offset 0: inside the viewport's 2-pixel panel border, 48
// pixels in, and inside the image box's 1-pixel border.
constexpr QPoint kImageOrigin(192 + 2 + 48 + 1, 8 + 2 + 1);
int luma(QRgb c)
{
    return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000;
}
bool isGreen(QRgb c) { return qGreen(c) > 200 && qRed(c) < 80 && qBlue(c) < 80; }
// The light blue of a key the learner holds.
bool isLearnerTint(QRgb c) { return std::abs(qRed(c) - 0x7F) < 30 && std::abs(qGreen(c) - 0xBF) < 30 && qBlue(c) > 225; }
bool nearly(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) <= 6 && std::abs(qGreen(a) - qGreen(b)) <= 6 && std::abs(qBlue(a) - qBlue(b)) <= 6;
}

enum class Face { White, Black, Red, Green, LearnerTint, Other };

struct KeyLook {
    Face face = Face::Other;
    bool hasText = false;
};

// A key's face colour is what most of a box around its middle shows; text on it shows as dark
// pixels on a red or green face (the digits are drawn in the button text colour).
KeyLook lookAtKey(const QImage& shot, QPoint origin, int k, int scale = 1)
{
    const QPoint centre = origin + keyFace(k) * scale;
    const int halfWidth = isBlack(k) ? 4 : 5;
    const int halfHeight = isBlack(k) ? 30 : 14;
    int white = 0, black = 0, red = 0, green = 0, tint = 0, dark = 0, total = 0;
    for (int y = centre.y() - halfHeight; y <= centre.y() + halfHeight; ++y)
        for (int x = centre.x() - halfWidth; x <= centre.x() + halfWidth; ++x) {
            const QRgb c = shot.pixel(x, y);
            ++total;
            white += luma(c) > 235 ? 1 : 0;
            black += luma(c) < 30 ? 1 : 0;
            red += isRed(c) ? 1 : 0;
            green += isGreen(c) ? 1 : 0;
            tint += isLearnerTint(c) ? 1 : 0;
            dark += std::max({qRed(c), qGreen(c), qBlue(c)}) < 110 ? 1 : 0;
        }
    KeyLook look;
    if (red * 2 > total)
        look.face = Face::Red;
    else if (green * 2 > total)
        look.face = Face::Green;
    else if (tint * 2 > total)
        look.face = Face::LearnerTint;
    else if (white * 10 > total * 9)
        look.face = Face::White;
    else if (black * 10 > total * 9)
        look.face = Face::Black;
    look.hasText = (look.face == Face::Red || look.face == Face::Green) && dark >= 4;
    return look;
}

struct Note {
    int midi;
    bool rightHand;
};

// Phrase 1 as it sounds: one entry per moment at which keys go down, a wait unit apart.
const std::vector<std::vector<Note>> kPhraseOne = {
    {{76, true}}, {{75, true}}, {{76, true}}, {{75, true}}, {{76, true}}, {{71, true}},
    {{74, true}}, {{72, true}}, {{69, true}, {45, false}}, {{52, false}}, {{57, false}},
};

// Phrase 1's right hand is E5 D#5 E5 D#5 E5 B4 D5 C5 A4, a unit apart: the key that lights at
// each moment, as the program starts, at 200 ms a unit.
const std::vector<int> kRightHandLights = {55, 54, 55, 54, 55, 50, 53, 51, 48};
constexpr qint64 kUnitMs = 200;

// The learner's stroke at a moment of phrase 1's right hand: the letters typed together.
struct Stroke {
    std::size_t moment;
    QStringList letters;
};

// A note and its semitone neighbours lie too close for a short window to part their fundamentals
// at the bass end; their first three partials together still tell them apart.
double partials(const std::vector<double>& powers, int midi)
{
    const auto at = [&powers](int note) { return note <= 108 ? powers[static_cast<std::size_t>(note)] : 0.0; };
    return at(midi) + at(midi + 12) + at(midi + 19);
}

bool standsOutFromNeighbours(const std::vector<double>& powers, int midi)
{
    return partials(powers, midi) > partials(powers, midi - 1) && partials(powers, midi) > partials(powers, midi + 1);
}

// The strongest fundamental among the octave below and the octave above (short of the note's own
// octave, which is its second partial) must be the note's own, well ahead of all but its semitone
// neighbours, which only have to come second.
QString pitchProblem(const std::vector<double>& powers, int midi)
{
    if (!standsOutFromNeighbours(powers, midi))
        return QStringLiteral("note %1 is weaker than a semitone neighbour").arg(midi);
    const double own = powers[static_cast<std::size_t>(midi)];
    for (int other = midi - 12; other < midi + 12; ++other) {
        if (std::abs(other - midi) > 1 && powers[static_cast<std::size_t>(other)] * 2.0 >= own)
            return QStringLiteral("note %1 is not the strongest pitch: note %2 has %3 of its power")
                .arg(midi)
                .arg(other)
                .arg(powers[static_cast<std::size_t>(other)] / own, 0, 'f', 2);
    }
    return {};
}

// Where a lone note starts: the first 10 ms of the recording at 0.3 of its loudest level, in seconds.
double noteStart(const e2e::Audio& audio)
{
    const double loudest = e2e::rms(audio, 0, audio.samples.size());
    const auto step = static_cast<std::size_t>(audio.rate / 100);
    std::size_t start = 0;
    while (start + step < audio.samples.size() && e2e::rms(audio, start, step) < 0.3 * loudest)
        start += step;
    return static_cast<double>(start) / audio.rate;
}

// A lone note in the recording sounds at the pitch of `midi`; what is wrong otherwise.
QString heardProblem(const e2e::Audio& audio, int midi)
{
    if (e2e::rms(audio, 0, audio.samples.size()) < 1e-3)
        return QStringLiteral("nothing sounded");
    return pitchProblem(e2e::semitonePowers(audio, noteStart(audio) + 0.05, 0.3), midi);
}

// The level of the 50 ms from `at` seconds, in dB of full scale.
double levelAt(const e2e::Audio& audio, double at)
{
    const auto first = static_cast<std::size_t>(std::max(0.0, at) * audio.rate);
    return 20.0 * std::log10(e2e::rms(audio, first, static_cast<std::size_t>(audio.rate / 20)) + 1e-9);
}

// The most the sound falls over 0.4 s from a moment between `from` and `to` seconds, in dB; the span
// looked in leaves room for the output's latency on a busy machine. A piano key let go dies away to
// silence within it, at some 10 dB every 100 ms; a held one fades by a few dB a second (C4, E4 and
// G4 held fell by 7 dB at most here).
double steepestFall(const e2e::Audio& audio, double from, double to)
{
    double steepest = 0.0;
    for (double t = from; t <= to; t += 0.01)
        steepest = std::max(steepest, levelAt(audio, t - 0.1) - levelAt(audio, t + 0.3));
    return steepest;
}
constexpr double kReleasedFall = 18.0; // a key let go falls further
constexpr double kHeldFall = 12.0;     // a held key falls less

// Whether a dropout of the output lies within `from` to `to` seconds.
bool touchesDropout(const std::vector<e2e::Gap>& gaps, int rate, double from, double to)
{
    return std::any_of(gaps.begin(), gaps.end(), [&](const e2e::Gap& gap) {
        return static_cast<double>(gap.first) / rate < to && static_cast<double>(gap.end) / rate > from;
    });
}

// How long the output stopped for dropouts between `from` and `to` seconds. The sound server plays
// what comes after a dropout up to that much later.
double dropoutSeconds(const std::vector<e2e::Gap>& gaps, int rate, double from, double to)
{
    double lost = 0.0;
    for (const e2e::Gap& gap : gaps)
        lost += std::max(0.0, std::min(to, static_cast<double>(gap.end) / rate) - std::max(from, static_cast<double>(gap.first) / rate));
    return lost;
}

// A moment of phrase 1 in a recording: where it belongs, a unit after the moment before it, and its
// onset there if one was heard.
struct Moment {
    double place;
    std::optional<double> at;
};

// Phrase 1's moments played from `start` seconds, each the onset found nearest its place, within half
// a unit, or later by the dropouts since the moment before, which is taken out of `found`. A late
// wake-up of the machine shifts a single note only; a dropout of the output shifts the notes after it
// as well, hence each place counts from the onset of the moment before it where that was heard.
std::vector<Moment> takePhraseOne(std::vector<double>& found, double start, double unit, const std::vector<e2e::Gap>& gaps, int rate)
{
    std::vector<Moment> moments;
    double place = start;
    for (std::size_t m = 0; m < kPhraseOne.size(); ++m) {
        const double late = dropoutSeconds(gaps, rate, place - unit, place);
        const auto nearest =
            std::min_element(found.begin(), found.end(), [place](double a, double b) { return std::abs(a - place) < std::abs(b - place); });
        if (nearest != found.end() && *nearest > place - 0.5 * unit && *nearest < place + 0.5 * unit + late) {
            moments.push_back({place, *nearest});
            found.erase(nearest);
        } else {
            moments.push_back({place, std::nullopt});
        }
        place = moments.back().at.value_or(place) + unit;
    }
    return moments;
}

QString listed(const std::vector<e2e::Click>& clicks)
{
    QStringList times;
    for (const e2e::Click& click : clicks)
        times << QString::number(click.at, 'f', 3) + (click.accented ? QStringLiteral(" (accented)") : QString());
    return times.isEmpty() ? QStringLiteral("none") : times.join(QStringLiteral(", "));
}

class EndToEnd : public QObject {
    Q_OBJECT

public:
    ~EndToEnd() override { tearDown(); }

private slots:
    void initTestCase();
    void cleanupTestCase();

    void windowStandsAsDesigned();
    void keysSoundAtTheirPitch_data();
    void keysSoundAtTheirPitch();
    void phraseNumberShowsItsMarkers();
    void phrasePlaysAtTheSpeedBarsPaceAndLightsItsKeys();
    void practiceWaitsForTheLearnersKeys();
    void typedKeyEndsWhenThePhraseFieldTakesTheFocus();
    void heldKeyStrikesOnceUntilLetGo();
    void mouseAndTypingHoldOneKeyTogether_data();
    void mouseAndTypingHoldOneKeyTogether();
    void closingTheWindowDuringPlaybackEndsTheProgram();
    void screenReaderPressesAKey();
    void playingInTimeJudgesEachStrokeAfterACountIn_data();
    void playingInTimeJudgesEachStrokeAfterACountIn();
    void loopPlaysThePhraseAgainAfterACountIn();
    void loopSpeedsUpAfterACleanPassAndSlowsAfterTwoFailedOnes();
    void metronomeClicksOnTheBeats();
    void screenReaderSpeaksTheGrade();
    void replayPlaysTheLearnersPassAtItsSpacing();

private:
    void tearDown();
    std::vector<double> phraseOneOnsets(const e2e::Audio& audio, double shortestGap);
    void checkPhraseOnePitches(const e2e::Audio& audio, const std::vector<double>& found, double span);
    QProcess* startInGroup(const QString& program, const QStringList& arguments, const QString& logName);
    void startProgram();
    void keepProgramRunning();
    void restartProgram(int scale);
    QString startAccessibilityBus();
    QString runProgramWithAccessibility();
    bool runProgramOnTheAccessibilityBus();
    void choosePhraseOne();
    bool boxTicked(int top);
    void setBox(int top, bool ticked);
    std::set<int> keysShowingRed(const std::set<int>& keys);
    void typeKey(const QString& letter, bool down);
    QString readGrade(QString* noScreenReader);
    void strikeInTime(const std::vector<Stroke>& strokes, QStringList& held, QStringList& typed);
    QString countInProblem(const e2e::Audio& audio, const std::vector<std::pair<double, double>>& stretches, double firstNote,
                           double beat, double late);
    QString run(const QString& program, const QStringList& arguments, int* exitCode = nullptr);
    QString xdotool(const QStringList& arguments) { return run(QStringLiteral("xdotool"), arguments); }
    void clickAt(QPoint client, int repeat = 1);
    QImage grab(const QRect& screenArea = {});
    void keep(const QImage& shot, const QString& name);
    std::size_t recordedFrames();
    std::size_t markBeforeAction();
    double secondsSince(std::size_t mark) { return static_cast<double>(recordedFrames() - mark) / 48000.0; }
    bool soundThenSilence(std::size_t since);
    e2e::Audio recordingSince(std::size_t since);
    int differingPixels(const QImage& a, const QImage& b);
    int phraseOneBadgeInk(QImage* shot = nullptr);
    QImage captionArea() { return grab(QRect(origin_ + (kPlayButton.topLeft() + QPoint(40, 6)) * scale_, QSize(73, 21) * scale_)); }

    std::unique_ptr<QTemporaryDir> dir_;
    QProcessEnvironment env_;
    std::vector<QProcess*> groups_;
    QString binary_;
    QProcess* program_ = nullptr;
    QProcess* recorder_ = nullptr;
    QString display_;
    Display* x_ = nullptr;
    QString window_;
    QPoint origin_;
    int scale_ = 1; // the program's QT_SCALE_FACTOR, by which the helpers' client positions are scaled
    QImage idleCaption_;
    QString wavPath_;
    QString dropoutNote_;
    std::vector<e2e::Gap> dropouts_; // of the recording last read, in its samples
    std::optional<QString> accessibilityBus_; // once tried: empty when it runs, else why not
    bool programAccessible_ = false;          // the program started with the bus running
};

QProcess* EndToEnd::startInGroup(const QString& program, const QStringList& arguments, const QString& logName)
{
    auto* process = new QProcess(this);
    process->setProcessEnvironment(env_);
    process->setStandardErrorFile(dir_->filePath(logName + QStringLiteral(".err")));
    // Each in its own process group, so that teardown reaches whatever it started too.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    process->start(program, arguments);
    groups_.push_back(process);
    return process;
}

QString EndToEnd::run(const QString& program, const QStringList& arguments, int* exitCode)
{
    QProcess process;
    process.setProcessEnvironment(env_);
    process.start(program, arguments);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
    }
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

void EndToEnd::clickAt(QPoint client, int repeat)
{
    const QPoint p = origin_ + client * scale_;
    xdotool({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()), QStringLiteral("click"),
             QStringLiteral("--repeat"), QString::number(repeat), QStringLiteral("--delay"), QStringLiteral("80"),
             QStringLiteral("1")});
}

QImage EndToEnd::grab(const QRect& screenArea)
{
    const Window root = DefaultRootWindow(x_);
    QRect area = screenArea;
    if (area.isNull()) {
        XWindowAttributes attributes;
        XGetWindowAttributes(x_, root, &attributes);
        area = QRect(0, 0, attributes.width, attributes.height);
    }
    XImage* image = XGetImage(x_, root, area.x(), area.y(), static_cast<unsigned>(area.width()),
                              static_cast<unsigned>(area.height()), AllPlanes, ZPixmap);
    if (!image)
        return {};
    // Kept in screen coordinates so that one set of positions serves whole and partial grabs.
    QImage shot(area.right() + 1, area.bottom() + 1, QImage::Format_RGB32);
    shot.fill(Qt::black);
    const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->green_mask == 0xFF00
                        && image->blue_mask == 0xFF && image->byte_order == LSBFirst;
    for (int y = 0; y < area.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(shot.scanLine(area.y() + y)) + area.x();
        if (direct) {
            // Xvfb's 24-bit screen is laid out as Qt's RGB32 already.
            std::memcpy(line, image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line, 4 * static_cast<std::size_t>(area.width()));
            for (int x = 0; x < area.width(); ++x)
                line[x] |= 0xFF000000U;
            continue;
        }
        for (int x = 0; x < area.width(); ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            line[x] = qRgb(static_cast<int>((pixel & image->red_mask) >> 16), static_cast<int>((pixel & image->green_mask) >> 8),
                           static_cast<int>(pixel & image->blue_mask));
        }
    }
    XDestroyImage(image);
    return shot;
}

// The coloured pixels where phrase 1's badge stands, over its first marker's top with the score
// at its start: the engraving is grey, and the badge is drawn in its state's colour.
int EndToEnd::phraseOneBadgeInk(QImage* shot)
{
    const lesson::MarkerPlace marker = lesson::markerPlaces.at(static_cast<std::size_t>(lesson::phraseTable[0].firstMarker));
    const QPoint badge(lesson::wholePixelsOf(marker.left) + 2, lesson::wholePixelsOf(marker.top) - 13);
    const QRect area(origin_ + (kImageOrigin + badge) * scale_, QSize(40, 12) * scale_);
    const QImage grabbed = grab(area);
    int ink = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb c = grabbed.pixel(x, y);
            ink += std::max({std::abs(qRed(c) - qGreen(c)), std::abs(qGreen(c) - qBlue(c)), std::abs(qRed(c) - qBlue(c))}) > 60 ? 1 : 0;
        }
    if (shot)
        *shot = grabbed.copy(area);
    return ink;
}

void EndToEnd::keep(const QImage& shot, const QString& name)
{
    // Left beside the test program for a look after a failure.
    shot.save(QDir::current().filePath(QStringLiteral("e2e-%1.png").arg(name)));
}

std::size_t EndToEnd::recordedFrames()
{
    return e2e::readWav(wavPath_.toStdString()).samples.size();
}

std::size_t EndToEnd::markBeforeAction()
{
    // A little of the silence before the action too, as the level before a first note.
    return recordedFrames() - 48000 / 5;
}

bool EndToEnd::soundThenSilence(std::size_t since)
{
    const e2e::Audio audio = e2e::readWav(wavPath_.toStdString());
    if (audio.rate == 0 || audio.samples.size() < since)
        return false;
    const auto tail = static_cast<std::size_t>(audio.rate / 5);
    if (audio.samples.size() < since + tail)
        return false;
    const double loudest = e2e::rms(audio, since, audio.samples.size() - since);
    return loudest > 1e-3 && e2e::rms(audio, audio.samples.size() - tail, tail) < 3e-4;
}

e2e::Audio EndToEnd::recordingSince(std::size_t since)
{
    e2e::Audio audio = e2e::readWav(wavPath_.toStdString());
    audio.samples.erase(audio.samples.begin(), audio.samples.begin() + static_cast<std::ptrdiff_t>(std::min(since, audio.samples.size())));
    // Dropouts are the synthesizer's output falling behind; they are bridged for the analysis, and
    // named in any failure, since an output that breaks up often enough hides what was played.
    const std::vector<e2e::Gap> gaps = e2e::dropouts(audio);
    dropouts_ = gaps;
    std::size_t missing = 0;
    for (const e2e::Gap& gap : gaps)
        missing += gap.end - gap.first;
    dropoutNote_ = gaps.empty() ? QString()
                                : QStringLiteral(" (dropouts in the output: %1, %2 ms in all, in %3 s)")
                                      .arg(gaps.size())
                                      .arg(1000.0 * static_cast<double>(missing) / audio.rate, 0, 'f', 0)
                                      .arg(audio.seconds(), 0, 'f', 1);
    if (!gaps.empty())
        qInfo("%s", qPrintable(dropoutNote_.trimmed()));
    return e2e::withDropoutsFilled(std::move(audio));
}

int EndToEnd::differingPixels(const QImage& a, const QImage& b)
{
    int count = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x)
            count += std::abs(luma(a.pixel(x, y)) - luma(b.pixel(x, y))) > 80 ? 1 : 0;
    return count;
}

void EndToEnd::initTestCase()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());

    int status = 0;
    const QString installed = dir_->filePath(QStringLiteral("install"));
    const QString log = run(QStringLiteral(PIANO_CMAKE_COMMAND),
                            {QStringLiteral("--install"), QStringLiteral(PIANO_BUILD_DIR), QStringLiteral("--prefix"), installed},
                            &status);
    QVERIFY2(status == 0, qPrintable(log));
    binary_ = installed + QStringLiteral("/bin/piano-tutor");
    QVERIFY2(QFile::exists(binary_), qPrintable(binary_));

    const QString runtime = dir_->filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env_ = QProcessEnvironment::systemEnvironment();
    env_.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env_.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env_.remove(QStringLiteral("PULSE_SERVER"));
    env_.insert(QStringLiteral("HOME"), dir_->path());
    env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env_.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_->filePath(QStringLiteral("config")));

    // Xvfb picks a free display itself and writes its number once it accepts connections. Its
    // screen holds the window at twice its size too.
    QProcess* xvfb = startInGroup(QStringLiteral("Xvfb"),
                                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                                   QStringLiteral("1920x1200x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")},
                                  QStringLiteral("xvfb"));
    if (!xvfb->waitForStarted(10000))
        QSKIP("Xvfb cannot be started (package xvfb)");
    QElapsedTimer clock;
    clock.start();
    while (display_.isEmpty() && clock.elapsed() < 20000 && xvfb->state() == QProcess::Running) {
        xvfb->waitForReadyRead(500);
        const QString out = QString::fromLatin1(xvfb->readAllStandardOutput()).trimmed();
        if (!out.isEmpty())
            display_ = QLatin1Char(':') + out;
    }
    if (display_.isEmpty())
        QSKIP("Xvfb did not come up with a display");
    env_.insert(QStringLiteral("DISPLAY"), display_);
    x_ = XOpenDisplay(display_.toLatin1().constData());
    QVERIFY2(x_, "cannot connect to Xvfb");

    QProcess* pulse = startInGroup(QStringLiteral("pulseaudio"),
                                   {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                                    QStringLiteral("--use-pid-file=no"), QStringLiteral("--log-target=stderr"),
                                    QStringLiteral("--load=module-null-sink sink_name=e2e_sink"),
                                    QStringLiteral("--load=module-native-protocol-unix")},
                                   QStringLiteral("pulseaudio"));
    if (!pulse->waitForStarted(10000))
        QSKIP("pulseaudio cannot be started (package pulseaudio)");
    int pactlStatus = -1;
    clock.restart();
    while (clock.elapsed() < 20000 && pulse->state() == QProcess::Running) {
        run(QStringLiteral("pactl"), {QStringLiteral("info")}, &pactlStatus);
        if (pactlStatus == 0)
            break;
        QTest::qWait(200);
    }
    if (pactlStatus != 0)
        QSKIP("pulseaudio did not start its server");

    wavPath_ = dir_->filePath(QStringLiteral("recording.wav"));
    recorder_ = startInGroup(QStringLiteral("parec"),
                             {QStringLiteral("--device=e2e_sink.monitor"), QStringLiteral("--file-format=wav"), QStringLiteral("--format=s16le"),
                              QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20"), wavPath_},
                             QStringLiteral("parec"));
    QVERIFY2(recorder_->waitForStarted(10000), "parec cannot be started (package pulseaudio-utils)");
    // The monitor's samples begin to flow a moment after the recorder connects; the marks the
    // tests take in the file mean something only from then on.
    QTRY_VERIFY_WITH_TIMEOUT(recordedFrames() > 48000 / 2, 20000);

    // A shared virtual machine stalls the sound server's clients for some 20 ms twice a second, and
    // the output, with the few milliseconds it asks for, breaks up under every stall. Here what the
    // program plays is checked, not how soon (the sound server test and the audio benchmark measure
    // that): libpulse's own setting gives its stream 60 ms, which rides the stalls out.
    env_.insert(QStringLiteral("PULSE_LATENCY_MSEC"), QStringLiteral("60"));

    // Keys held in the tests below repeat soon and often: a held key must still strike once.
    run(QStringLiteral("xset"), {QStringLiteral("r"), QStringLiteral("rate"), QStringLiteral("300"), QStringLiteral("30")});
    const QString keyboard = run(QStringLiteral("xset"), {QStringLiteral("q")});
    QVERIFY2(keyboard.contains(QRegularExpression(QStringLiteral("auto repeat:\\s+on")))
                 && keyboard.contains(QRegularExpression(QStringLiteral("auto repeat delay:\\s+300\\s"))),
             "xset cannot set the key repeat (package x11-xserver-utils)");

    startProgram();
    if (QTest::currentTestFailed())
        return;
    idleCaption_ = captionArea();
}

// Starts the installed program in env_ and waits until its window shows its keys.
void EndToEnd::startProgram()
{
    // The program takes no arguments, and Qt's own must not reach Qt either: mirrored, the speed
    // bar's right arrow would speed the piece up and the phrase test below would hear it.
    programAccessible_ = env_.contains(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"));
    program_ = startInGroup(binary_, {QStringLiteral("-reverse")}, QStringLiteral("piano-tutor"));
    QVERIFY(program_->waitForStarted(10000));
    const auto findWindow = [this] {
        window_ = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Form1$")})
                      .section(QLatin1Char('\n'), 0, 0);
        return !window_.isEmpty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(findWindow(), 20000);
    const QString geometry = xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window_});
    const auto value = [&geometry](const QString& name) {
        return QRegularExpression(QStringLiteral("%1=(\\d+)").arg(name)).match(geometry).captured(1).toInt();
    };
    origin_ = QPoint(value(QStringLiteral("X")), value(QStringLiteral("Y")));
    QCOMPARE(value(QStringLiteral("WIDTH")), 850 * scale_);
    QCOMPARE(value(QStringLiteral("HEIGHT")), 560 * scale_);
    // Painted once the keyboard shows its white keys.
    QTRY_VERIFY_WITH_TIMEOUT(lookAtKey(grab(), origin_, 87, scale_).face == Face::White, 20000);
}

// Starts the program again where an earlier test ended it.
void EndToEnd::keepProgramRunning()
{
    if (program_->state() != QProcess::NotRunning)
        return;
    xdotool({QStringLiteral("mousemove"), QString::number(origin_.x() + kBackground.x()), QString::number(origin_.y() + kBackground.y())});
    startProgram();
}

// The program started afresh, drawn at `scale` times its size.
void EndToEnd::restartProgram(int scale)
{
    if (program_->state() != QProcess::NotRunning) {
        ::kill(-static_cast<pid_t>(program_->processId()), SIGKILL);
        program_->waitForFinished(3000);
    }
    scale_ = scale;
    if (scale == 1)
        env_.remove(QStringLiteral("QT_SCALE_FACTOR"));
    else
        env_.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(scale));
    startProgram();
}

// A screen reader's accessibility bus, on a session bus of the test's own: everything started from
// then on talks on that bus. Started once; empty when it runs, otherwise why it cannot.
QString EndToEnd::startAccessibilityBus()
{
    if (accessibilityBus_)
        return *accessibilityBus_;
    accessibilityBus_ = e2e::startAccessibilityBus(
        [this](const QString& program, const QStringList& arguments, const QString& logName) { return startInGroup(program, arguments, logName); },
        [this](const QString& program, const QStringList& arguments) { return run(program, arguments); }, env_, dir_->path(), 10000);
    return *accessibilityBus_;
}

// The program running with a screen reader's accessibility bus running before it: started again if
// it runs without. Empty when the bus runs, otherwise why it cannot; the program runs either way.
QString EndToEnd::runProgramWithAccessibility()
{
    const QString noBus = startAccessibilityBus();
    if (program_->state() != QProcess::NotRunning) {
        if (programAccessible_ || !noBus.isEmpty())
            return noBus;
        ::kill(-static_cast<pid_t>(program_->processId()), SIGKILL);
        program_->waitForFinished(3000);
    }
    keepProgramRunning();
    return noBus;
}

// The same for the cases that are about what a screen reader meets: the bus comes with the test's
// packages, and without it they fail. False, the test failed, when it cannot run.
bool EndToEnd::runProgramOnTheAccessibilityBus()
{
    const QString noBus = runProgramWithAccessibility();
    if (QTest::currentTestFailed())
        return false;
    if (!noBus.isEmpty()) {
        QTest::qFail(qPrintable(noBus), __FILE__, __LINE__);
        return false;
    }
    return true;
}

void EndToEnd::choosePhraseOne()
{
    clickAt(kPhraseField.center());
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("type"), QStringLiteral("1")});
}

bool EndToEnd::boxTicked(int top)
{
    const QRect inside(origin_ + QPoint(6, top + 5) * scale_, QSize(10, 11) * scale_);
    const QImage shot = grab(inside);
    int dark = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            dark += luma(shot.pixel(x, y)) < 100 ? 1 : 0;
    return dark >= 6;
}

void EndToEnd::setBox(int top, bool ticked)
{
    if (boxTicked(top) != ticked)
        clickAt(QPoint(36, top + 10));
    QTRY_COMPARE_WITH_TIMEOUT(boxTicked(top), ticked, 5000);
}

std::set<int> EndToEnd::keysShowingRed(const std::set<int>& keys)
{
    return e2e::keysShowingRed(x_, origin_, scale_, keys);
}

// A key of the computer keyboard goes down or up through the X server's test extension, within a
// millisecond, where each run of xdotool takes some twenty.
void EndToEnd::typeKey(const QString& letter, bool down)
{
    const KeyCode code = XKeysymToKeycode(x_, XStringToKeysym(letter.toLatin1().constData()));
    XTestFakeKeyEvent(x_, code, down ? True : False, CurrentTime);
    XFlush(x_);
}

// The practice label's description, as a screen reader reads it. Empty, with `noScreenReader` saying
// why, when there is no AT-SPI client to ask with.
QString EndToEnd::readGrade(QString* noScreenReader)
{
    QProcess screenReader;
    screenReader.setProcessEnvironment(env_);
    screenReader.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(PIANO_READ_LABEL_SCRIPT), QStringLiteral("piano-tutor"), QStringLiteral("练习成绩")});
    const bool finished = screenReader.waitForFinished(20000);
    const QString said = QString::fromUtf8(screenReader.readAllStandardError()).trimmed();
    if (screenReader.error() == QProcess::FailedToStart) {
        *noScreenReader = QStringLiteral("python3 cannot be started (package python3-pyatspi)");
        return {};
    }
    if (finished && screenReader.exitStatus() == QProcess::NormalExit && screenReader.exitCode() == 2) {
        *noScreenReader = said;
        return {};
    }
    if (!finished || screenReader.exitStatus() != QProcess::NormalExit || screenReader.exitCode() != 0)
        return QStringLiteral("(the screen reader read nothing: %1)").arg(finished ? said : QStringLiteral("it did not finish"));
    return QString::fromUtf8(screenReader.readAllStandardOutput()).trimmed();
}

// Strokes phrase 1's right hand in time from the play button's click just before, as the keys light
// at 200 ms a unit. The keys are watched as they light. The first is typed the moment it lights;
// each other one at its moment's place on the timeline that the lightings show, 40 ms ahead (a stall
// of the machine only ever makes a lighting, or a stroke, late: the earliest lighting less its
// moment's place tells where the timeline stands), and each is held until the next is typed: `held`
// has the letters of the last. `typed` gets each stroke's time from its moment's place, in ms.
void EndToEnd::strikeInTime(const std::vector<Stroke>& strokes, QStringList& held, QStringList& typed)
{
    QElapsedTimer clock;
    clock.start();
    constexpr qint64 aheadMs = 40;
    std::map<int, bool> litNow;
    std::map<int, std::size_t> lightingsSeen;
    std::optional<qint64> firstPlace;
    const std::set<int> hand(kRightHandLights.begin(), kRightHandLights.end());
    const auto watch = [&](qint64 now) {
        const std::set<int> red = keysShowingRed(hand);
        for (const int key : hand) {
            const bool lit = red.count(key) > 0;
            if (lit && !litNow[key]) {
                // Its next lighting: the next moment that lights it.
                std::size_t seen = lightingsSeen[key]++;
                for (std::size_t moment = 0; moment < kRightHandLights.size(); ++moment)
                    if (kRightHandLights[moment] == key && seen-- == 0) {
                        const qint64 place = now - static_cast<qint64>(moment) * kUnitMs;
                        firstPlace = std::min(firstPlace.value_or(place), place);
                        break;
                    }
            }
            litNow[key] = lit;
        }
    };
    for (const Stroke& stroke : strokes) {
        const qint64 ahead = stroke.moment == 0 ? 0 : aheadMs;
        const auto due = [&] { return *firstPlace + static_cast<qint64>(stroke.moment) * kUnitMs - ahead; };
        for (watch(clock.elapsed()); !firstPlace || clock.elapsed() < due(); watch(clock.elapsed())) {
            // The count-in's bar, and the phrase's first nine units.
            QVERIFY2(clock.elapsed() < 8000, "phrase 1's right hand did not light");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (const QString& letter : stroke.letters)
            typeKey(letter, true);
        for (const QString& letter : std::exchange(held, stroke.letters))
            typeKey(letter, false);
        typed << QString::number(clock.elapsed() - *firstPlace - static_cast<qint64>(stroke.moment) * kUnitMs);
    }
}

// The count-in before `firstNote` seconds in the recording last read, looked for in the stretches
// given, where no note starts: a bar of clicks on the beats, the first note a beat after the last.
// Phrase 1 starts on the last beat of a bar: three clicks, the middle one the bar's first beat,
// accented. Each is to be heard within 0.1 s of its time, or up to `late` seconds earlier still, with
// its accent, and no other click. A dropout of the output between a click and the note plays the
// note that much later; its filling may repeat a click or break up its start: a click heard at a
// dropout shows only that one came there, and one due where a dropout leaves nothing heard may be
// missing (one, said so). What is wrong, or nothing.
QString EndToEnd::countInProblem(const e2e::Audio& audio, const std::vector<std::pair<double, double>>& stretches, double firstNote,
                                 double beat, double late)
{
    constexpr double leeway = 0.1;
    const std::vector<e2e::Click> due = {{firstNote - 3 * beat, false}, {firstNote - 2 * beat, true}, {firstNote - beat, false}};
    std::vector<e2e::Click> heard;
    std::vector<e2e::Click> atDropouts;
    for (const auto& [from, to] : stretches)
        for (const e2e::Click& click : e2e::clicks(audio, from, to))
            (touchesDropout(dropouts_, audio.rate, click.at - 0.01, click.at + 0.01) ? atDropouts : heard).push_back(click);
    const QString said = QStringLiteral(": heard %1, and at dropouts %2; due %3").arg(listed(heard), listed(atDropouts), listed(due)) + dropoutNote_;
    std::vector<bool> matched(heard.size(), false);
    int swallowed = 0;
    for (const e2e::Click& click : due) {
        const double from = click.at - leeway - late - dropoutSeconds(dropouts_, audio.rate, click.at - leeway - late, firstNote);
        const double to = click.at + leeway;
        const auto within = [&](const e2e::Click& other) { return other.at >= from && other.at <= to; };
        std::size_t i = 0;
        while (i < heard.size() && (matched[i] || !within(heard[i])))
            ++i;
        if (i < heard.size()) {
            if (heard[i].accented != click.accented)
                return QStringLiteral("the click at %1 s %2").arg(heard[i].at, 0, 'f', 3).arg(click.accented ? "not accented" : "accented") + said;
            matched[i] = true;
            continue;
        }
        if (std::any_of(atDropouts.begin(), atDropouts.end(), within))
            continue;
        if (touchesDropout(dropouts_, audio.rate, from, to) && swallowed++ == 0) {
            qInfo("the click due at %.3f s not judged: the output broke up there", click.at);
            continue;
        }
        return QStringLiteral("no click at %1 s").arg(click.at, 0, 'f', 3) + said;
    }
    for (std::size_t i = 0; i < heard.size(); ++i)
        if (!matched[i])
            return QStringLiteral("a click where none is due, at %1 s").arg(heard[i].at, 0, 'f', 3) + said;
    return {};
}

void EndToEnd::cleanupTestCase()
{
    tearDown();
}

// Also reached from the destructor, should the test case end before its cleanup.
void EndToEnd::tearDown()
{
    if (x_) {
        XCloseDisplay(x_);
        x_ = nullptr;
    }
    // The recorder first and gently, so that it finishes its file; the rest by force.
    if (recorder_ && recorder_->state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(recorder_->processId()), SIGINT);
        recorder_->waitForFinished(3000);
    }
    for (QProcess* process : groups_) {
        if (process->state() != QProcess::NotRunning) {
            ::kill(-static_cast<pid_t>(process->processId()), SIGKILL);
            process->waitForFinished(3000);
        }
    }
    groups_.clear();
    if (!wavPath_.isEmpty()) {
        const QString kept = QDir::current().filePath(QStringLiteral("e2e-recording.wav"));
        QFile::remove(kept);
        QFile::copy(wavPath_, kept);
        wavPath_.clear();
    }
}

void EndToEnd::windowStandsAsDesigned()
{
    const QImage shot = grab();
    keep(shot, QStringLiteral("start"));
    const QPoint o = origin_;
    const QRgb background = shot.pixel(o + QPoint(4, 4));

    // Each control's outline differs from the window's background along its edges, which the
    // background directly outside them does not.
    struct Box {
        const char* name;
        QRect rect;
    };
    for (const Box& box : {Box{"play button", kPlayButton}, Box{"phrase field", kPhraseField}, Box{"speed bar", kSpeedBar},
                           Box{"viewport", kViewport}}) {
        const QRect r = box.rect.translated(o);
        int edge = 0, outside = 0, length = 0;
        for (int y = r.top() + 4; y <= r.bottom() - 4; ++y, ++length) {
            edge += !nearly(shot.pixel(r.left(), y), background) + !nearly(shot.pixel(r.right(), y), background);
            outside += !nearly(shot.pixel(r.left() - 1, y), background) + !nearly(shot.pixel(r.right() + 1, y), background);
        }
        for (int x = r.left() + 4; x <= r.right() - 4; ++x, ++length) {
            edge += !nearly(shot.pixel(x, r.top()), background) + !nearly(shot.pixel(x, r.bottom()), background);
            outside += !nearly(shot.pixel(x, r.top() - 1), background) + !nearly(shot.pixel(x, r.bottom() + 1), background);
        }
        QVERIFY2(edge * 10 > 2 * length * 8, box.name);
        QVERIFY2(outside * 10 < 2 * length, box.name);
    }

    // Only the both-hands option carries the dot of a selected option.
    for (int i = 0; i < 3; ++i) {
        const QPoint dot = o + QPoint(kOptionLeft[i] + 7, kOptionTop + 8);
        QCOMPARE(luma(shot.pixel(dot)) < 128, i == 2);
    }

    // The legend's text stays in its box.
    int legendInk = 0, inkBeyond = 0;
    for (int y = kLegend.top(); y <= kLegend.bottom(); ++y) {
        for (int x = kLegend.left(); x <= kLegend.right(); ++x)
            legendInk += luma(shot.pixel(o + QPoint(x, y))) < 100 ? 1 : 0;
        for (int x = kLegend.right() + 1; x < 850; ++x)
            inkBeyond += luma(shot.pixel(o + QPoint(x, y))) < 100 ? 1 : 0;
    }
    QVERIFY(legendInk > 500);
    QCOMPARE(inkBeyond, 0);

    // Every key in its own colour, without a caption.
    for (int k = 0; k < sound::kKeyCount; ++k) {
        const KeyLook look = lookAtKey(shot, o, k);
        QVERIFY2(look.face == (isBlack(k) ? Face::Black : Face::White), qPrintable(QStringLiteral("key %1").arg(k)));
    }

    // At offset 0 the staff lines of system 1 cross the viewport at their rows of the image, and
    // no phrase marker shows yet.
    const auto darkShare = [&](int imageRow) {
        int dark = 0;
        for (int x = 20; x < 560; ++x)
            dark += luma(shot.pixel(o + kImageOrigin + QPoint(x, imageRow))) < 128 ? 1 : 0;
        return dark / 540.0;
    };
    for (int line : {99, 104, 109, 114, 119, 160, 165, 170, 175, 180}) {
        const double share = std::max({darkShare(line - 1), darkShare(line), darkShare(line + 1)});
        QVERIFY2(share > 0.6, qPrintable(QStringLiteral("staff line at image row %1: %2 dark").arg(line).arg(share)));
        QVERIFY2(darkShare(line + 2) < 0.4 || line == 180,
                 qPrintable(QStringLiteral("a staff line is no solid block (row %1)").arg(line + 2)));
    }
    for (int y = kViewport.top(); y <= kViewport.bottom(); ++y)
        for (int x = kViewport.left(); x <= kViewport.right(); ++x)
            QVERIFY2(!isRed(shot.pixel(o + QPoint(x, y))), "a marker shows at start");
}

void EndToEnd::keysSoundAtTheirPitch_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("letter"); // typed on the computer keyboard; none: clicked
    QTest::newRow("C4 (key 39), 261.6 Hz, clicked") << 39 << QString();
    QTest::newRow("A4 (key 48), 440 Hz, clicked") << 48 << QString();
    QTest::newRow("C4 typed as Q") << 39 << QStringLiteral("q");
    QTest::newRow("G3 (key 34), 196 Hz, typed as B") << 34 << QStringLiteral("b");
}

void EndToEnd::keysSoundAtTheirPitch()
{
    QFETCH(int, key);
    QFETCH(QString, letter);
    const std::size_t mark = markBeforeAction();
    if (letter.isEmpty()) {
        const QPoint p = origin_ + keyFace(key);
        xdotool({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()), QStringLiteral("mousedown"),
                 QStringLiteral("1"), QStringLiteral("sleep"), QStringLiteral("0.6"), QStringLiteral("mouseup"), QStringLiteral("1")});
    } else {
        // Typing goes to the phrase field until a click on the window's background takes it.
        clickAt(kBackground);
        xdotool({QStringLiteral("keydown"), letter, QStringLiteral("sleep"), QStringLiteral("0.3")});
        const QImage held = grab();
        keep(held, QStringLiteral("typed-") + letter);
        xdotool({QStringLiteral("keyup"), letter});
        QCOMPARE(lookAtKey(held, origin_, key).face, Face::LearnerTint);
        QTRY_COMPARE_WITH_TIMEOUT(lookAtKey(grab(), origin_, key).face, isBlack(key) ? Face::Black : Face::White, 5000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(soundThenSilence(mark), 15000);

    const e2e::Audio audio = recordingSince(mark);
    const double loudest = e2e::rms(audio, 0, audio.samples.size());
    // The key is held for 0.6 s (0.3 s and then a screenshot when typed): its note still sounds
    // well after its start.
    const double heldAt = noteStart(audio) + 0.05;
    QVERIFY(e2e::rms(audio, static_cast<std::size_t>((heldAt + 0.25) * audio.rate), static_cast<std::size_t>(audio.rate / 20)) > 0.1 * loudest);
    const QString problem = heardProblem(audio, key + 21);
    QVERIFY2(problem.isEmpty(), qPrintable(problem + dropoutNote_));
    // The mouse handlers never light a key.
    QCOMPARE(lookAtKey(grab(), origin_, key).face, isBlack(key) ? Face::Black : Face::White);
}

void EndToEnd::phraseNumberShowsItsMarkers()
{
    clickAt(kPhraseField.center());
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("type"), QStringLiteral("1")});

    // Phrase 1 shows markers 0 and 1, standing at x 72 and 248 of the image from row 80 down.
    const auto redColumns = [this] {
        const QImage shot = grab(QRect(origin_ + kViewport.topLeft(), kViewport.size()));
        QStringList columns;
        for (int x = kViewport.left(); x <= kViewport.right(); ++x) {
            int red = 0;
            for (int y = kViewport.top(); y <= kViewport.bottom(); ++y)
                red += isRed(shot.pixel(origin_ + QPoint(x, y))) ? 1 : 0;
            if (red > 0)
                columns << QString::number(x - kImageOrigin.x());
        }
        return columns.join(QLatin1Char(' '));
    };
    QTRY_COMPARE_WITH_TIMEOUT(redColumns(), QStringLiteral("72 248"), 5000);

    const QImage shot = grab();
    keep(shot, QStringLiteral("phrase-1"));
    for (int x : {72, 248}) {
        int red = 0;
        for (int y = 80; y < 80 + 113; ++y)
            red += isRed(shot.pixel(origin_ + kImageOrigin + QPoint(x, y))) ? 1 : 0;
        QCOMPARE(red, 113);
        QVERIFY(!isRed(shot.pixel(origin_ + kImageOrigin + QPoint(x, 79))));
        QVERIFY(!isRed(shot.pixel(origin_ + kImageOrigin + QPoint(x, 80 + 113))));
    }
}

void EndToEnd::phrasePlaysAtTheSpeedBarsPaceAndLightsItsKeys()
{
    // Ten clicks on the bar's right arrow, 10 ms a unit each, slow it from 200 to 300 ms a unit.
    constexpr double unit = 0.300;
    clickAt(QPoint(kSpeedBar.right() - 8, kSpeedBar.center().y()), 10);

    const std::size_t mark = markBeforeAction();
    clickAt(kPlayButton.center());
    xdotool({QStringLiteral("mousemove"), QString::number(origin_.x() + kBackground.x()), QString::number(origin_.y() + kBackground.y())});

    // Watch the keyboard until the button reads its idle caption again.
    std::map<int, KeyLook> lit;
    QElapsedTimer clock;
    clock.start();
    bool captionChanged = false;
    const QRect keyboard(origin_ + QPoint(0, kKeyTop), QSize(850, 120));
    while (clock.elapsed() < 30000) {
        const QImage shot = grab(keyboard);
        for (int k = 0; k < sound::kKeyCount; ++k) {
            const KeyLook look = lookAtKey(shot, origin_, k);
            if (look.face == Face::Red || look.face == Face::Green) {
                KeyLook& seen = lit[k];
                if (!seen.hasText)
                    seen = look;
            }
        }
        const int difference = differingPixels(captionArea(), idleCaption_);
        if (difference > 40)
            captionChanged = true;
        else if (captionChanged && difference < 10)
            break;
        // Each note stays lit for a wait unit, several looks; looking more often would take the
        // machine from the synthesizer.
        QTest::qWait(50);
    }
    QVERIFY2(captionChanged, "the play button's caption never changed");
    QVERIFY2(clock.elapsed() < 30000, "the play button never read its idle caption again");

    std::map<int, Face> expected;
    for (const auto& moment : kPhraseOne)
        for (const Note& note : moment)
            expected[note.midi - 21] = note.rightHand ? Face::Red : Face::Green;
    for (const auto& [key, look] : lit) {
        QVERIFY2(expected.count(key), qPrintable(QStringLiteral("key %1 lit, it is not in the phrase").arg(key)));
        QVERIFY2(look.face == expected[key], qPrintable(QStringLiteral("key %1 lit in the wrong hand's colour").arg(key)));
        QVERIFY2(look.hasText, qPrintable(QStringLiteral("key %1 lit without its finger number").arg(key)));
    }
    for (const auto& [key, face] : expected)
        QVERIFY2(lit.count(key), qPrintable(QStringLiteral("key %1 never lit").arg(key)));

    // Afterwards every key is back in its own colour.
    const QImage after = grab();
    keep(after, QStringLiteral("after-phrase-1"));
    for (int k = 0; k < sound::kKeyCount; ++k) {
        const KeyLook look = lookAtKey(after, origin_, k);
        QVERIFY2(look.face == (isBlack(k) ? Face::Black : Face::White), qPrintable(QStringLiteral("key %1 still lit").arg(k)));
    }

    QTRY_VERIFY_WITH_TIMEOUT(soundThenSilence(mark), 15000);
    const e2e::Audio audio = recordingSince(mark);
    const std::vector<double> found = phraseOneOnsets(audio, 0.4 * unit);
    if (QTest::currentTestFailed())
        return;

    // Each wait counts from its own note's start, so a late note delays every later one; a loaded
    // machine still shifts single notes, hence the wide bounds on each gap.
    for (std::size_t i = 1; i < found.size(); ++i) {
        const double gap = found[i] - found[i - 1];
        QVERIFY2(gap > 0.5 * unit && gap < 1.5 * unit, qPrintable(QStringLiteral("gap %1 is %2 s").arg(i).arg(gap) + dropoutNote_));
    }
    const double mean = (found.back() - found.front()) / static_cast<double>(found.size() - 1);
    QVERIFY2(std::abs(mean - unit) < 0.1 * unit, qPrintable(QStringLiteral("mean gap %1 s").arg(mean)));

    checkPhraseOnePitches(audio, found, 0.6 * unit);
}

// The onsets of phrase 1 in a recording, as many as it has moments.
std::vector<double> EndToEnd::phraseOneOnsets(const e2e::Audio& audio, double shortestGap)
{
    const std::vector<double> found = e2e::onsets(audio, 0.0, audio.seconds(), shortestGap);
    QStringList times;
    for (double t : found)
        times << QString::number(t, 'f', 3);
    [&] {
        QVERIFY2(found.size() == kPhraseOne.size(),
                 qPrintable(QStringLiteral("notes start at ") + times.join(QLatin1Char(' ')) + dropoutNote_));
    }();
    return found;
}

// Each onset of phrase 1 sounds its notes; `span` seconds after each onset are looked at. A dropout
// of the output inside that span leaves too little of the note to judge: one such onset is let
// pass, and said so; the count and timing of the onsets are checked all the same.
void EndToEnd::checkPhraseOnePitches(const e2e::Audio& audio, const std::vector<double>& found, double span)
{
    int unjudged = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // The first 20 ms hold the attack's noise.
        const double from = found[i] + 0.02;
        const auto first = static_cast<std::size_t>(from * audio.rate);
        const auto end = static_cast<std::size_t>((from + span) * audio.rate);
        const bool brokenUp = std::any_of(dropouts_.begin(), dropouts_.end(), [&](const e2e::Gap& gap) {
            return gap.first < end && gap.end > first && gap.end - gap.first >= static_cast<std::size_t>(audio.rate / 50);
        });
        if (brokenUp && unjudged++ == 0) {
            qInfo("onset %zu not judged: the output broke up under it", i);
            continue;
        }
        const std::vector<double> powers = e2e::semitonePowers(audio, from, span);
        for (const Note& note : kPhraseOne[i]) {
            // In the chord the low note's partials fall on the high one's octave; each only needs
            // to stand out against its semitone neighbours there.
            const bool chord = kPhraseOne[i].size() > 1;
            const QString problem = !chord ? pitchProblem(powers, note.midi)
                                    : standsOutFromNeighbours(powers, note.midi) ? QString()
                                                                                  : QStringLiteral("note %1 not found in the chord").arg(note.midi);
            QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("onset %1: %2").arg(i).arg(problem) + dropoutNote_));
        }
    }
}

void EndToEnd::practiceWaitsForTheLearnersKeys()
{
    constexpr double unit = 0.300; // the speed bar as the test before left it
    // The right hand is the learner's; "wait for me" is ticked, and unticked again however the
    // test ends, for the tests after it.
    clickAt(QPoint(kOptionLeft[1] + 7, kOptionTop + 8));
    clickAt(kWaitForMe);
    const auto untick = qScopeGuard([this] {
        clickAt(kWaitForMe);
        clickAt(QPoint(kOptionLeft[2] + 7, kOptionTop + 8));
    });
    const std::size_t mark = markBeforeAction();
    clickAt(kPlayButton.center());

    // Nothing typed: the run holds at its first moment, E5 lit, not a note played.
    QTest::qWait(1500);
    QVERIFY(differingPixels(captionArea(), idleCaption_) > 40);
    const QImage holding = grab();
    keep(holding, QStringLiteral("practice-hold"));
    QCOMPARE(lookAtKey(holding, origin_, 55).face, Face::Red);
    {
        const e2e::Audio waited = recordingSince(mark);
        QVERIFY2(e2e::onsets(waited, 0.0, waited.seconds(), 0.1).empty(), "a note sounded before the learner played");
    }

    // The learner plays the right hand on the letter rows, at twice the piece's unit: E5 D#5 E5 D#5
    // E5 B4 D5 C5 A4. The program adds the left hand: A2 with the A4, then E3 and A3 in time.
    QStringList typing;
    for (const char* letter : {"p", "0", "p", "0", "p", "u", "o", "i", "y"})
        typing << QStringLiteral("keydown") << QLatin1String(letter) << QStringLiteral("sleep") << QStringLiteral("0.4")
               << QStringLiteral("keyup") << QLatin1String(letter) << QStringLiteral("sleep") << QStringLiteral("0.2");
    xdotool(typing);
    QTRY_VERIFY_WITH_TIMEOUT(differingPixels(captionArea(), idleCaption_) < 10, 10000);

    QTRY_VERIFY_WITH_TIMEOUT(soundThenSilence(mark), 15000);
    const e2e::Audio audio = recordingSince(mark);
    const std::vector<double> found = phraseOneOnsets(audio, 0.4 * unit);
    if (QTest::currentTestFailed())
        return;
    // The learner's pace, then the program's own after the last held moment.
    for (std::size_t i = 1; i + 2 < found.size(); ++i) {
        const double gap = found[i] - found[i - 1];
        QVERIFY2(gap > 0.4 && gap < 0.9, qPrintable(QStringLiteral("learner's gap %1 is %2 s").arg(i).arg(gap) + dropoutNote_));
    }
    for (std::size_t i = found.size() - 2; i < found.size(); ++i) {
        const double gap = found[i] - found[i - 1];
        QVERIFY2(gap > 0.5 * unit && gap < 1.5 * unit, qPrintable(QStringLiteral("gap %1 is %2 s").arg(i).arg(gap) + dropoutNote_));
    }
    checkPhraseOnePitches(audio, found, 0.3);
}

void EndToEnd::typedKeyEndsWhenThePhraseFieldTakesTheFocus()
{
    constexpr int e4 = 43;
    const QRect field(origin_ + kPhraseField.topLeft(), kPhraseField.size());
    // A phrase number in the field, where a letter that reached it would show.
    clickAt(kPhraseField.center());
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("type"), QStringLiteral("1")});
    clickAt(kBackground);
    const QImage fieldBefore = grab(field);

    // E held past the repeat's delay, while the field takes the focus, then let go there.
    const std::size_t mark = markBeforeAction();
    xdotool({QStringLiteral("keydown"), QStringLiteral("e"), QStringLiteral("sleep"), QStringLiteral("0.4")});
    clickAt(kPhraseField.center());
    xdotool({QStringLiteral("sleep"), QStringLiteral("0.6")});
    const double keyUpAt = secondsSince(mark);
    xdotool({QStringLiteral("keyup"), QStringLiteral("e")});
    QTRY_COMPARE_WITH_TIMEOUT(lookAtKey(grab(), origin_, e4).face, Face::White, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(soundThenSilence(mark), 15000);
    {
        const e2e::Audio audio = recordingSince(mark);
        const double fall = steepestFall(audio, keyUpAt, keyUpAt + 0.5);
        QVERIFY2(fall > kReleasedFall, qPrintable(QStringLiteral("E4 fell %1 dB after it was let go").arg(fall, 0, 'f', 1) + dropoutNote_));
    }

    // Back on the window: the field reads as before, and the next stroke of E sounds.
    clickAt(kBackground);
    const QImage fieldAfter = grab(field);
    keep(fieldAfter, QStringLiteral("phrase-field-after-e"));
    QCOMPARE(differingPixels(fieldAfter, fieldBefore), 0);
    const std::size_t again = markBeforeAction();
    xdotool({QStringLiteral("keydown"), QStringLiteral("e"), QStringLiteral("sleep"), QStringLiteral("0.4"), QStringLiteral("keyup"),
             QStringLiteral("e")});
    QTRY_VERIFY_WITH_TIMEOUT(soundThenSilence(again), 15000);
    const QString problem = heardProblem(recordingSince(again), e4 + 21);
    QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("the next stroke of E: ") + problem + dropoutNote_));
}

void EndToEnd::heldKeyStrikesOnceUntilLetGo()
{
    clickAt(kBackground);
    const std::size_t mark = markBeforeAction();
    xdotool({QStringLiteral("keydown"), QStringLiteral("t"), QStringLiteral("sleep"), QStringLiteral("3.5")});
    const double keyUpAt = secondsSince(mark);
    xdotool({QStringLiteral("keyup"), QStringLiteral("t")});
    QTRY_VERIFY_WITH_TIMEOUT(soundThenSilence(mark), 15000);

    const e2e::Audio audio = recordingSince(mark);
    const std::vector<double> found = e2e::onsets(audio, 0.0, audio.seconds(), 0.1);
    // The seams of a filled dropout can pass for a note's start: one there is no stroke.
    const auto atADropout = [&](double t) {
        return std::any_of(dropouts_.begin(), dropouts_.end(), [&](const e2e::Gap& gap) {
            return t > static_cast<double>(gap.first) / audio.rate - 0.05 && t < static_cast<double>(gap.end) / audio.rate + 0.05;
        });
    };
    QStringList times;
    int strokes = 0;
    for (double t : found) {
        const bool seam = !times.isEmpty() && atADropout(t);
        times << QString::number(t, 'f', 3) + (seam ? QStringLiteral(" (at a dropout)") : QString());
        strokes += seam ? 0 : 1;
    }
    QVERIFY2(strokes == 1, qPrintable(QStringLiteral("G4 starts at ") + times.join(QStringLiteral(", ")) + dropoutNote_));
    // Struck again, the note would come back up towards its attack's level; a dropout of the output
    // is only a dip below the level before it.
    for (double t = found.front() + 0.3; t < keyUpAt - 0.1; t += 0.05) {
        double before = -200.0;
        for (double b = t - 0.3; b < t - 0.04; b += 0.05)
            before = std::max(before, levelAt(audio, b));
        const double level = levelAt(audio, t);
        QVERIFY2(level < before + 6.0, qPrintable(QStringLiteral("G4 rose from %1 to %2 dB at %3 s while held")
                                                      .arg(before, 0, 'f', 1)
                                                      .arg(level, 0, 'f', 1)
                                                      .arg(t, 0, 'f', 2)
                                                  + dropoutNote_));
    }
    const double fall = steepestFall(audio, keyUpAt, keyUpAt + 0.5);
    QVERIFY2(fall > kReleasedFall, qPrintable(QStringLiteral("G4 fell %1 dB after it was let go").arg(fall, 0, 'f', 1) + dropoutNote_));
}

void EndToEnd::mouseAndTypingHoldOneKeyTogether_data()
{
    QTest::addColumn<bool>("typedFirst");
    QTest::newRow("Q held, C4 clicked and let go, Q let go") << true;
    QTest::newRow("C4 held with the mouse, Q typed, the mouse let go") << false;
}

void EndToEnd::mouseAndTypingHoldOneKeyTogether()
{
    QFETCH(bool, typedFirst);
    constexpr int c4 = 39;
    const QPoint key = origin_ + keyFace(c4);
    const QStringList typeDown = {QStringLiteral("keydown"), QStringLiteral("q")};
    const QStringList typeUp = {QStringLiteral("keyup"), QStringLiteral("q")};
    const QStringList mouseDown = {QStringLiteral("mousemove"), QString::number(key.x()), QString::number(key.y()),
                                   QStringLiteral("mousedown"), QStringLiteral("1")};
    const QStringList mouseUp = {QStringLiteral("mouseup"), QStringLiteral("1")};

    clickAt(kBackground);
    const std::size_t mark = markBeforeAction();
    xdotool((typedFirst ? typeDown : mouseDown) + QStringList{QStringLiteral("sleep"), QStringLiteral("0.4")});
    xdotool((typedFirst ? mouseDown : typeDown) + QStringList{QStringLiteral("sleep"), QStringLiteral("0.8")});
    const double secondUpAt = secondsSince(mark);
    xdotool((typedFirst ? mouseUp : typeUp) + QStringList{QStringLiteral("sleep"), QStringLiteral("1.2")});
    const double firstUpAt = secondsSince(mark);
    xdotool(typedFirst ? typeUp : mouseUp);
    QTRY_VERIFY_WITH_TIMEOUT(soundThenSilence(mark), 15000);

    const e2e::Audio audio = recordingSince(mark);
    const double whileHeld = steepestFall(audio, secondUpAt, secondUpAt + 0.5);
    QVERIFY2(whileHeld < kHeldFall, qPrintable(QStringLiteral("C4 fell %1 dB when the %2 let go, the %3 still holding it")
                                                   .arg(whileHeld, 0, 'f', 1)
                                                   .arg(typedFirst ? QStringLiteral("mouse") : QStringLiteral("typing"),
                                                        typedFirst ? QStringLiteral("typing") : QStringLiteral("mouse"))
                                               + dropoutNote_));
    const double atTheEnd = steepestFall(audio, firstUpAt, firstUpAt + 0.5);
    QVERIFY2(atTheEnd > kReleasedFall,
             qPrintable(QStringLiteral("C4 fell %1 dB once both let go").arg(atTheEnd, 0, 'f', 1) + dropoutNote_));
}

void EndToEnd::closingTheWindowDuringPlaybackEndsTheProgram()
{
    const std::size_t mark = markBeforeAction();
    clickAt(kPlayButton.center());
    QTRY_VERIFY_WITH_TIMEOUT(differingPixels(captionArea(), idleCaption_) > 40, 10000);

    // Without a window manager the close button's request is sent by hand.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_.toULong();
    event.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, event.xclient.window, False, NoEventMask, &event);
    XFlush(x_);

    QVERIFY2(program_->waitForFinished(15000), "the program did not end after its window closed");
    QCOMPARE(program_->exitStatus(), QProcess::NormalExit);
    QCOMPARE(program_->exitCode(), 0);
    QVERIFY2(recordingSince(mark).samples.size() > 0, "the recording stopped");
    QTRY_VERIFY_WITH_TIMEOUT(soundThenSilence(mark), 15000);
}

void EndToEnd::screenReaderPressesAKey()
{
    // The program starts again, with a screen reader's accessibility bus running before it.
    const QString noBus = runProgramWithAccessibility();
    if (QTest::currentTestFailed())
        return;
    if (!noBus.isEmpty())
        QSKIP(qPrintable(noBus));

    QElapsedTimer clock;
    const QRect keyArea(origin_ + QPoint(keyLeft(39), kKeyTop), QSize(16, 120));
    const QImage raised = grab(keyArea);
    const std::size_t mark = markBeforeAction();
    QProcess screenReader;
    screenReader.setProcessEnvironment(env_);
    // Debian's own interpreter, which python3-pyatspi installs into, whatever python3 comes first on
    // the PATH.
    screenReader.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(PIANO_PRESS_KEY_SCRIPT), QStringLiteral("piano-tutor"), QStringLiteral("C4")});
    // The key sinks for a moment: it is watched for while the screen reader works and a second after.
    bool sank = false;
    qint64 doneAt = -1;
    for (clock.restart(); clock.elapsed() < 20000; QTest::qWait(20)) {
        sank = sank || differingPixels(grab(keyArea), raised) > 50;
        if (screenReader.state() == QProcess::NotRunning && doneAt < 0)
            doneAt = clock.elapsed();
        if (doneAt >= 0 && (sank || clock.elapsed() > doneAt + 1000))
            break;
    }
    const QString said = QString::fromUtf8(screenReader.readAllStandardError()).trimmed();
    if (screenReader.error() == QProcess::FailedToStart)
        QSKIP("python3 cannot be started (package python3-pyatspi)");
    if (screenReader.exitStatus() == QProcess::NormalExit && screenReader.exitCode() == 2)
        QSKIP(qPrintable(said));
    QVERIFY2(screenReader.state() == QProcess::NotRunning, "the screen reader's press did not finish");
    QVERIFY2(screenReader.exitStatus() == QProcess::NormalExit && screenReader.exitCode() == 0, qPrintable(said));

    QTRY_VERIFY2_WITH_TIMEOUT(soundThenSilence(mark), "the screen reader pressed C4 and nothing sounded", 15000);
    const QString problem = heardProblem(recordingSince(mark), 39 + 21);
    QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("C4 pressed by the screen reader: ") + problem + dropoutNote_));
    QVERIFY2(sank, "C4 never showed pressed");
    QTRY_COMPARE_WITH_TIMEOUT(differingPixels(grab(keyArea), raised), 0, 5000);
}

void EndToEnd::playingInTimeJudgesEachStrokeAfterACountIn_data()
{
    QTest::addColumn<bool>("busy");
    QTest::newRow("calm") << false;
    QTest::newRow("busy") << true;
}

void EndToEnd::playingInTimeJudgesEachStrokeAfterACountIn()
{
    QFETCH(bool, busy);
    // The grade is read as a screen reader reads it. The program starts afresh for that if it must,
    // and the test before started it afresh too: the speed bar stands at its first value. Busy, it
    // runs at twice its size, so that each of its paintings is four times the work, and is set back
    // to its own size afresh after.
    constexpr double unit = 0.200;
    QString noScreenReader = runProgramWithAccessibility();
    if (QTest::currentTestFailed())
        return;
    const auto ownSize = qScopeGuard([&] {
        if (scale_ != 1)
            restartProgram(1);
    });
    if (busy) {
        restartProgram(2);
        if (QTest::currentTestFailed())
            return;
    }
    choosePhraseOne();
    const QImage idleCaption = captionArea();

    // The right hand is the learner's, in time: ticking "play in time" unticks "wait for me", ticked
    // before it. Everything is set back however the test ends, for the tests after it.
    QStringList held;
    const auto restore = qScopeGuard([&] {
        for (const QString& letter : held)
            typeKey(letter, false);
        if (differingPixels(captionArea(), idleCaption) > 40)
            clickAt(kPlayButton.center());
        setBox(kPlayInTimeTop, false);
        setBox(kWaitForMeTop, false);
        clickAt(QPoint(kOptionLeft[2] + 7, kOptionTop + 8));
    });
    clickAt(QPoint(kOptionLeft[1] + 7, kOptionTop + 8));
    setBox(kWaitForMeTop, true);
    setBox(kPlayInTimeTop, true);
    QVERIFY2(!boxTicked(kWaitForMeTop), "wait for me stayed ticked with play in time");

    // B4 is left out, and D4 (W), of no step, is struck with D5.
    const std::vector<Stroke> strokes = {
        {0, {QStringLiteral("p")}}, {1, {QStringLiteral("0")}}, {2, {QStringLiteral("p")}},
        {3, {QStringLiteral("0")}}, {4, {QStringLiteral("p")}}, {6, {QStringLiteral("o"), QStringLiteral("w")}},
        {7, {QStringLiteral("i")}}, {8, {QStringLiteral("y")}},
    };
    clickAt(kBackground);
    const std::size_t mark = markBeforeAction();

    // Busy: the window is resized over and over from a connection of its own, growing only so that
    // every part stays where it is seen, each time repainted whole at twice its size, on the thread
    // that takes the learner's keys. The strokes are judged by their own stamps, not by when that
    // thread gets to them: the grade must be the calm run's.
    std::atomic<bool> stopResizing = false;
    std::atomic<int> resizes = 0;
    std::thread resizer;
    const auto stopResizer = qScopeGuard([&] {
        stopResizing = true;
        if (resizer.joinable())
            resizer.join();
    });
    QElapsedTimer busyFor;
    // What the program has worked, in seconds, to say how busy it was kept.
    const auto programCpu = [this] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(program_->processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return 0.0;
        const QList<QByteArray> fields = stat.readAll().split(')').value(1).split(' ');
        return (fields.value(12).toDouble() + fields.value(13).toDouble()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    };
    const double cpuBefore = programCpu();
    if (busy) {
        Display* other = XOpenDisplay(display_.toLatin1().constData());
        QVERIFY2(other, "cannot connect to Xvfb");
        const auto window = static_cast<Window>(window_.toULong());
        busyFor.start();
        resizer = std::thread([&, other, window] {
            for (unsigned i = 0; !stopResizing; ++i) {
                XResizeWindow(other, window, 1700 + 4 * (i % 20), 1120 + 2 * (i % 20));
                XSync(other, False);
                ++resizes;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            XResizeWindow(other, window, 1700, 1120);
            XCloseDisplay(other);
        });
    }

    // Started afresh at twice its size, the program has no record yet: no badge.
    if (busy)
        QVERIFY2(phraseOneBadgeInk() < 5, "a badge before any pass");
    clickAt(kPlayButton.center());
    QStringList typed;
    strikeInTime(strokes, held, typed);
    if (QTest::currentTestFailed())
        return;
    // A4 is written two units long: held through its end, as a player would, so that it is not cut
    // short, and let go before the keyboard's repeat begins.
    QTest::qWait(2 * kUnitMs + 50);
    for (const QString& letter : std::exchange(held, {}))
        typeKey(letter, false);
    if (busy) {
        stopResizing = true;
        resizer.join();
        qInfo("the window was resized %d times in %.1f s, the program working %.1f s of it", resizes.load(),
              static_cast<double>(busyFor.elapsed()) / 1000.0, programCpu() - cpuBefore);
    }
    QTRY_VERIFY_WITH_TIMEOUT(differingPixels(captionArea(), idleCaption) < 10, 10000);

    // The session's record on the score: phrase 1's badge by its first marker, at either size.
    QImage badge;
    QTRY_VERIFY2_WITH_TIMEOUT(phraseOneBadgeInk(&badge) > 20 * scale_ * scale_, "no badge for phrase 1", 5000);
    keep(badge, QStringLiteral("badge-%1").arg(scale_ * 100));

    const QString grade = noScreenReader.isEmpty() ? readGrade(&noScreenReader) : QString();
    if (noScreenReader.isEmpty()) {
        // Phrase 1 failed: the next step is to play it again.
        static const QRegularExpression judged(QStringLiteral("^正确 8/9  错音 1  漏音 1  偏差 (0|[+-]\\d+)毫秒  下一步：再练一遍$"));
        QVERIFY2(judged.match(grade).hasMatch(),
                 qPrintable(QStringLiteral("the grade reads: %1 (strokes at %2 ms from their moments' places, as the lightings show them)")
                                .arg(grade, typed.join(QStringLiteral(", ")))));
    }

    QTRY_VERIFY_WITH_TIMEOUT(soundThenSilence(mark), 15000);
    const e2e::Audio audio = recordingSince(mark);
    const std::vector<double> notes = e2e::onsets(audio, 0.0, audio.seconds(), 0.4 * unit);
    QVERIFY2(!notes.empty(), qPrintable(QStringLiteral("no note sounded") + dropoutNote_));
    // The learner's first stroke comes up to a window's reach after its time.
    const QString countIn = countInProblem(audio, {{0.0, notes.front() - 0.05}}, notes.front(), 2 * unit, 0.1);
    QVERIFY2(countIn.isEmpty(), qPrintable(countIn));
    if (!noScreenReader.isEmpty())
        QSKIP(qPrintable(QStringLiteral("the grade was not read: ") + noScreenReader));
}

void EndToEnd::loopPlaysThePhraseAgainAfterACountIn()
{
    constexpr double unit = 0.200; // the speed bar as the program started
    keepProgramRunning();
    if (QTest::currentTestFailed())
        return;
    choosePhraseOne();
    const QImage idleCaption = captionArea();
    const auto restore = qScopeGuard([&] {
        setBox(kLoopTop, false);
        if (differingPixels(captionArea(), idleCaption) > 40)
            clickAt(kPlayButton.center());
    });
    setBox(kLoopTop, true);
    const std::size_t mark = markBeforeAction();
    clickAt(kPlayButton.center());

    // E5 lights three times a pass: its fourth lighting begins the second pass, which unticking the
    // loop makes the last.
    int lightings = 0;
    bool lit = false;
    QElapsedTimer clock;
    for (clock.start(); lightings < 4 && clock.elapsed() < 15000; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        const bool now = !keysShowingRed({55}).empty();
        lightings += now && !lit ? 1 : 0;
        lit = now;
    }
    QVERIFY2(lightings == 4, qPrintable(QStringLiteral("E5 lit %1 times").arg(lightings)));
    setBox(kLoopTop, false);
    QTRY_VERIFY_WITH_TIMEOUT(differingPixels(captionArea(), idleCaption) < 10, 15000);
    // A third pass would click within a beat of the end and play 1.2 s later: the recording runs on
    // past that.
    const double endedAt = secondsSince(mark);
    QTRY_VERIFY_WITH_TIMEOUT(secondsSince(mark) > endedAt + 1.5 && soundThenSilence(mark), 15000);

    const e2e::Audio audio = recordingSince(mark);
    const std::vector<double> found = e2e::onsets(audio, 0.0, audio.seconds(), 0.4 * unit);
    QStringList times;
    for (double t : found)
        times << QString::number(t, 'f', 3);
    const QString said = QStringLiteral("notes start at ") + times.join(QLatin1Char(' ')) + dropoutNote_;
    QVERIFY2(!found.empty(), "nothing sounded");
    // The second pass begins after the first pass's eleven units and the count-in's bar of six, or
    // up to the dropouts meanwhile later.
    const double firstPass = found.front();
    const double due = firstPass + 17 * unit;
    const double late = dropoutSeconds(dropouts_, audio.rate, firstPass, due);
    const auto secondStart = std::find_if(found.begin(), found.end(), [due](double t) { return t > due - 0.2; });
    QVERIFY2(secondStart != found.end() && *secondStart < due + late + 0.2,
             qPrintable(QStringLiteral("no second pass 3.4 s after the first; ") + said));
    const double secondPass = *secondStart;

    // Each pass's moments a unit apart. A note inside a dropout of the output may go unheard, one a
    // pass; the seam of a filled dropout may pass for a note's start.
    std::vector<double> others = found;
    for (const double start : {firstPass, secondPass}) {
        const std::vector<Moment> moments = takePhraseOne(others, start, unit, dropouts_, audio.rate);
        int unheard = 0;
        for (std::size_t m = 0; m < moments.size(); ++m) {
            const double place = moments[m].place;
            QVERIFY2(moments[m].at || (touchesDropout(dropouts_, audio.rate, place - 0.5 * unit, place + 0.5 * unit) && unheard++ == 0),
                     qPrintable(QStringLiteral("no note at moment %1 of the pass from %2 s; ").arg(m).arg(start, 0, 'f', 3) + said));
        }
    }
    for (const double t : others)
        QVERIFY2(touchesDropout(dropouts_, audio.rate, t - 0.05, t + 0.05),
                 qPrintable(QStringLiteral("a note at %1 s in neither pass; ").arg(t, 0, 'f', 3) + said));

    // Clicks are looked for where no note starts: before, between and after the passes.
    const double lastMoment = static_cast<double>(kPhraseOne.size() - 1) * unit;
    const QString countIn = countInProblem(
        audio, {{0.0, firstPass - 0.05}, {firstPass + lastMoment + 0.1, secondPass - 0.05}, {secondPass + lastMoment + 0.1, audio.seconds()}},
        secondPass, 2 * unit, 0.0);
    QVERIFY2(countIn.isEmpty(), qPrintable(countIn));
}

// With "play in time" and "loop" ticked, the right hand of phrase 1 played cleanly in the first pass
// and not at all in the next two. The speed bar and the grade are watched together, as a screen
// reader sees them, the whole run long: each line the watcher prints is the two as they stood at one
// look.
void EndToEnd::loopSpeedsUpAfterACleanPassAndSlowsAfterTwoFailedOnes()
{
    if (!runProgramOnTheAccessibilityBus())
        return;
    choosePhraseOne();
    const QImage idleCaption = captionArea();

    QProcess watcher;
    watcher.setProcessEnvironment(env_);
    bool ready = false;
    std::vector<std::pair<int, QString>> looks; // the speed bar's value and the grade, as they changed
    QString unread;
    const auto readWatcher = [&] {
        unread += QString::fromUtf8(watcher.readAllStandardOutput());
        for (qsizetype end = unread.indexOf(QLatin1Char('\n')); end >= 0; end = unread.indexOf(QLatin1Char('\n'))) {
            const QString line = unread.left(end);
            unread.remove(0, end + 1);
            if (line == QLatin1String("ready"))
                ready = true;
            else
                looks.emplace_back(line.section(QLatin1Char('\t'), 0, 0).toInt(), line.section(QLatin1Char('\t'), 1));
        }
        return looks.size();
    };
    // The speed bar's values in turn.
    const auto speeds = [&] {
        std::vector<int> values;
        for (const auto& [speed, grade] : looks)
            if (values.empty() || values.back() != speed)
                values.push_back(speed);
        return values;
    };
    const auto said = [&] {
        QStringList lines;
        for (const auto& [speed, grade] : looks)
            lines << QStringLiteral("%1 | %2").arg(speed).arg(grade);
        const QString watcherSaid = QString::fromUtf8(watcher.readAllStandardError()).trimmed();
        return QStringLiteral("the speed bar and the grade read, in turn: ") + lines.join(QStringLiteral("; "))
               + (watcher.state() == QProcess::Running ? QString() : QStringLiteral("; the watcher ended"))
               + (watcherSaid.isEmpty() ? QString() : QStringLiteral("; the watcher said: ") + watcherSaid);
    };

    // Everything is set back however the test ends, for the tests after it; a run stopped before the
    // speed bar came back to 200 leaves it where they do not expect it, and the program starts afresh.
    QStringList held;
    const auto restore = qScopeGuard([&] {
        for (const QString& letter : held)
            typeKey(letter, false);
        if (differingPixels(captionArea(), idleCaption) > 40)
            clickAt(kPlayButton.center());
        if (watcher.state() != QProcess::NotRunning) {
            watcher.kill();
            watcher.waitForFinished(3000);
        }
        setBox(kLoopTop, false);
        setBox(kPlayInTimeTop, false);
        clickAt(QPoint(kOptionLeft[2] + 7, kOptionTop + 8));
        if (speeds().empty() || speeds().back() != 200)
            restartProgram(1);
    });
    clickAt(QPoint(kOptionLeft[1] + 7, kOptionTop + 8));
    setBox(kPlayInTimeTop, true);
    setBox(kLoopTop, true);

    watcher.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(PIANO_WATCH_PRACTICE_SCRIPT), QStringLiteral("piano-tutor"),
                                                       QStringLiteral("速度"), QStringLiteral("练习成绩"), QStringLiteral("20")});
    QTRY_VERIFY_WITH_TIMEOUT((readWatcher(), ready) || watcher.state() == QProcess::NotRunning, 30000);
    QVERIFY2(ready, qPrintable(QStringLiteral("the watcher did not start: ") + QString::fromUtf8(watcher.readAllStandardError()).trimmed()));
    QTRY_VERIFY_WITH_TIMEOUT(readWatcher() > 0, 10000);
    QCOMPARE(speeds(), std::vector<int>{200});

    // Pass 1: every note of the right hand struck in its window, A4 held through its written end.
    clickAt(kBackground);
    clickAt(kPlayButton.center());
    QStringList typed;
    const std::vector<Stroke> strokes = {
        {0, {QStringLiteral("p")}}, {1, {QStringLiteral("0")}}, {2, {QStringLiteral("p")}}, {3, {QStringLiteral("0")}},
        {4, {QStringLiteral("p")}}, {5, {QStringLiteral("u")}}, {6, {QStringLiteral("o")}}, {7, {QStringLiteral("i")}},
        {8, {QStringLiteral("y")}},
    };
    strikeInTime(strokes, held, typed);
    if (QTest::currentTestFailed())
        return;
    QTest::qWait(2 * kUnitMs + 50);
    for (const QString& letter : std::exchange(held, {}))
        typeKey(letter, false);
    const QString strokesSaid =
        QStringLiteral(" (pass 1's strokes at %1 ms from their moments' places, as the lightings show them)").arg(typed.join(QStringLiteral(", ")));

    // Passes 2 and 3, nothing played: a bar counted in and eleven units each, at 190 ms a unit. The
    // bar moves after each of the two, and a loop run off its course would move it on: the test
    // waits for two moves, whichever they are, then stops the loop.
    QTRY_VERIFY2_WITH_TIMEOUT((readWatcher(), speeds().size() >= 3), qPrintable(said() + strokesSaid), 30000);
    QVERIFY2(differingPixels(captionArea(), idleCaption) > 40, "the loop ended by itself");
    clickAt(kPlayButton.center());
    QTRY_VERIFY_WITH_TIMEOUT(differingPixels(captionArea(), idleCaption) < 10, 10000);
    readWatcher();

    // One step faster after the clean pass, one step slower again after the two failed ones.
    QVERIFY2(speeds() == (std::vector<int>{200, 190, 200}), qPrintable(said() + strokesSaid));
    const auto at = [&](int speed, int nth) {
        int seen = 0;
        for (std::size_t i = 0; i < looks.size(); ++i)
            if (looks[i].first == speed && (i == 0 || looks[i - 1].first != speed) && seen++ == nth)
                return i;
        return looks.size();
    };
    const std::size_t faster = at(190, 0);
    const std::size_t slower = at(200, 1);
    // The first pass's grade, a clean one at 150 beats a minute, stands as the bar moves and through
    // the count-in after it, until the next pass's first note is judged. The program answers a look
    // only between its events: one that finds the bar moved was answered in the count-in's wait or
    // after it.
    static const QRegularExpression passed(
        QStringLiteral("^正确 9/9  错音 0  漏音 0  偏差 (0|[+-]\\d+)毫秒  第1遍  过关 速度150(  下一步：\\S+)?$"));
    QVERIFY2(passed.match(looks[faster].second).hasMatch(), qPrintable(said() + strokesSaid));
    // Then the second pass's grade, and the third's as the bar moves back: neither passed.
    static const QRegularExpression secondPass(QStringLiteral("  第2遍(  |$)"));
    QVERIFY2(std::any_of(looks.begin() + static_cast<std::ptrdiff_t>(faster), looks.begin() + static_cast<std::ptrdiff_t>(slower),
                         [](const auto& look) { return secondPass.match(look.second).hasMatch(); }),
             qPrintable(said()));
    static const QRegularExpression thirdFailed(QStringLiteral("^正确 0/9  错音 0  漏音 9  偏差 0毫秒  第3遍(  下一步：\\S+)?$"));
    QVERIFY2(thirdFailed.match(looks[slower].second).hasMatch(), qPrintable(said()));
}

void EndToEnd::metronomeClicksOnTheBeats()
{
    constexpr double unit = 0.200; // the speed bar as the program started
    keepProgramRunning();
    if (QTest::currentTestFailed())
        return;
    choosePhraseOne();
    const QImage idleCaption = captionArea();
    const auto restore = qScopeGuard([&] {
        if (differingPixels(captionArea(), idleCaption) > 40)
            clickAt(kPlayButton.center());
        setBox(kMetronomeTop, false);
    });

    // Phrase 1 plays without the metronome, for how its notes alone sound at each moment, and with
    // it, twice each: the output's dropouts may spoil a moment in one run, hardly in both.
    struct Run {
        bool metronome;
        e2e::Audio audio;
        std::vector<Moment> moments;
        std::vector<e2e::Gap> dropouts;
    };
    std::vector<Run> runs;
    for (const bool metronome : {false, true, false, true}) {
        setBox(kMetronomeTop, metronome);
        const std::size_t mark = markBeforeAction();
        clickAt(kPlayButton.center());
        QTRY_VERIFY_WITH_TIMEOUT(differingPixels(captionArea(), idleCaption) > 40, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(differingPixels(captionArea(), idleCaption) < 10, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(soundThenSilence(mark), 15000);
        e2e::Audio audio = recordingSince(mark);
        std::vector<double> found = e2e::onsets(audio, 0.0, audio.seconds(), 0.4 * unit);
        QVERIFY2(!found.empty(), "nothing sounded");
        const double start = found.front();
        std::vector<Moment> moments = takePhraseOne(found, start, unit, dropouts_, audio.rate);
        runs.push_back({metronome, std::move(audio), std::move(moments), dropouts_});
    }

    // A click raises the power at its ring's pitch and at its overtone's within 30 ms of its moment's
    // notes, against the same moment without the metronome; each pitch counts only as it rises. The
    // notes' partials near the ring (D5's third, A4's fifth and A3's eighth) hide most of it but the
    // overtone. Measured over twenty runs: 11.6 dB and more on the beats for the click struck, 4.2 dB
    // at most at the other notes.
    constexpr double reach = 0.03;
    constexpr double clickRise = 8.0;
    struct Rises {
        double plainRing = 0.0;
        double plainOvertone = 0.0;
        double accentRing = 0.0;
        double accentOvertone = 0.0;
    };
    // A moment of a run is left out where a dropout came as its notes start and the click would ring,
    // from its place on the timeline to its onset (which a dropout over the attack makes late);
    // elsewhere around it, the windows over a dropout are.
    const auto spoilt = [](const Run& run, std::size_t moment) {
        const auto [place, at] = run.moments[moment];
        return !at || touchesDropout(run.dropouts, run.audio.rate, std::min(*at, place) - 0.02, std::max(*at, place) + 0.025);
    };
    const auto rises = [](const Run& with, const Run& without, std::size_t moment) -> std::optional<Rises> {
        const auto rise = [&](double hz) -> std::optional<double> {
            const auto level = e2e::loudestNear(with.audio, hz, *with.moments[moment].at, reach, with.dropouts);
            const auto alone = e2e::loudestNear(without.audio, hz, *without.moments[moment].at, reach, without.dropouts);
            if (!level || !alone)
                return std::nullopt;
            return std::max(0.0, *level - *alone);
        };
        const auto plainRing = rise(e2e::kPlainClickHz);
        const auto plainOvertone = rise(e2e::kClickOvertone * e2e::kPlainClickHz);
        const auto accentRing = rise(e2e::kAccentClickHz);
        const auto accentOvertone = rise(e2e::kClickOvertone * e2e::kAccentClickHz);
        if (!plainRing || !plainOvertone || !accentRing || !accentOvertone)
            return std::nullopt;
        return Rises{*plainRing, *plainOvertone, *accentRing, *accentOvertone};
    };
    QStringList heard;
    QStringList wrong;
    int unjudged = 0;
    for (std::size_t moment = 0; moment < kPhraseOne.size(); ++moment) {
        // The mean over the pairs of runs that the dropouts left whole.
        Rises mean;
        int pairs = 0;
        for (const Run& with : runs)
            for (const Run& without : runs) {
                if (!with.metronome || without.metronome || spoilt(with, moment) || spoilt(without, moment))
                    continue;
                if (const std::optional<Rises> pair = rises(with, without, moment)) {
                    mean.plainRing += pair->plainRing;
                    mean.plainOvertone += pair->plainOvertone;
                    mean.accentRing += pair->accentRing;
                    mean.accentOvertone += pair->accentOvertone;
                    ++pairs;
                }
            }
        if (pairs == 0) {
            ++unjudged;
            heard << QStringLiteral("%1 not judged").arg(moment);
            continue;
        }
        for (double* rise : {&mean.plainRing, &mean.plainOvertone, &mean.accentRing, &mean.accentOvertone})
            *rise /= pairs;
        heard << QStringLiteral("%1 %2+%3/%4+%5")
                     .arg(moment)
                     .arg(mean.plainRing, 0, 'f', 1)
                     .arg(mean.plainOvertone, 0, 'f', 1)
                     .arg(mean.accentRing, 0, 'f', 1)
                     .arg(mean.accentOvertone, 0, 'f', 1);
        // Each ring rises some with the other click too, 400 Hz away; the overtones, 1100 Hz apart,
        // do not, and tell the clicks apart twice as much.
        const bool clicked = std::max(mean.plainRing + mean.plainOvertone, mean.accentRing + mean.accentOvertone) >= clickRise;
        const bool accented = mean.accentRing - mean.plainRing + 2.0 * (mean.accentOvertone - mean.plainOvertone) > 0.0;
        // Phrase 1 starts on a beat, which falls on every other moment; bars begin at moments 2 and 8.
        const bool beat = moment % 2 == 0;
        const bool barBegins = moment == 2 || moment == 8;
        if (clicked != beat || (beat && accented != barBegins))
            wrong << QString::number(moment);
    }
    const QString said =
        QStringLiteral("the rise at each moment in dB, the plain click's ring+overtone/the accented one's: %1").arg(heard.join(QStringLiteral(", ")));
    QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("wrong at moments %1; ").arg(wrong.join(QStringLiteral(", "))) + said));
    QVERIFY2(unjudged <= 3, qPrintable(QStringLiteral("the output broke up too often to judge; ") + said));
}

} // namespace

// Debian's screen reader itself, headless on the test's accessibility bus, says the grade when a run
// in time ends, with the focus on the play button, and waiting for the learner the key that lights. It logs every utterance in its debug file: that
// is what is read here.
void EndToEnd::screenReaderSpeaksTheGrade()
{
    if (!runProgramOnTheAccessibilityBus())
        return;
    choosePhraseOne();
    const auto restore = qScopeGuard([&] {
        if (differingPixels(captionArea(), idleCaption_) > 40)
            clickAt(kPlayButton.center());
        setBox(kPlayInTimeTop, false);
        setBox(kWaitForMeTop, false);
    });
    setBox(kPlayInTimeTop, true);

    const QString log = dir_->filePath(QStringLiteral("orca.debug"));
    // Left beside the test program for a look after a failure.
    const auto keepLog = qScopeGuard([&log] {
        QFile::remove(QDir::current().filePath(QStringLiteral("e2e-orca.debug")));
        QFile::copy(log, QDir::current().filePath(QStringLiteral("e2e-orca.debug")));
    });
    // Without a speech synthesizer or a braille display of its own: it logs what it would have
    // said all the same.
    QProcess* orca = startInGroup(QStringLiteral("orca"),
                                  {QStringLiteral("--replace"), QStringLiteral("--disable"), QStringLiteral("speech"), QStringLiteral("--disable"),
                                   QStringLiteral("braille"), QStringLiteral("--debug-file=") + log},
                                  QStringLiteral("orca"));
    if (!orca->waitForStarted(10000))
        QFAIL("orca cannot be started (package orca)");
    // Its log is written out only as it ends, so there is nothing to watch for: it is given a
    // while to start up, and its log says afterwards whether it had.
    QTest::qWait(5000);
    const auto orcaEnded = [&] {
        QFile errors(dir_->filePath(QStringLiteral("orca.err")));
        const QString said = errors.open(QIODevice::ReadOnly) ? QString::fromUtf8(errors.readAll().right(1500)).trimmed() : QString();
        const QString how = orca->exitStatus() == QProcess::NormalExit ? QStringLiteral("with status %1").arg(orca->exitCode())
                                                                        : QStringLiteral("by a crash");
        return QStringLiteral("orca ended at start, %1; it said: %2").arg(how, said);
    };
    QVERIFY2(orca->state() == QProcess::Running, qPrintable(orcaEnded()));

    clickAt(kPlayButton.center()); // a bar counted in, then phrase 1 with nobody playing
    QTRY_VERIFY_WITH_TIMEOUT(differingPixels(captionArea(), idleCaption_) > 40, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(differingPixels(captionArea(), idleCaption_) <= 40, 30000);

    // Waiting for the learner: the run lights E5 for the right hand's fifth finger and holds there.
    setBox(kWaitForMeTop, true);
    clickAt(kPlayButton.center());
    QTRY_VERIFY_WITH_TIMEOUT(differingPixels(captionArea(), idleCaption_) > 40, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(keysShowingRed({55}).count(55) == 1, 10000);
    QTest::qWait(1500);

    // The learner strikes it and stops: their pass played back is announced as it starts and ends.
    typeKey(QStringLiteral("p"), true);
    typeKey(QStringLiteral("p"), false);
    QTest::qWait(500);
    clickAt(kPlayButton.center());
    QTRY_VERIFY_WITH_TIMEOUT(differingPixels(captionArea(), idleCaption_) <= 40, 10000);
    const QImage replayIdle = grab(QRect(origin_ + kReplayButton.topLeft() + QPoint(8, 5), QSize(65, 18)));
    clickAt(kReplayButton.center());
    QTRY_VERIFY_WITH_TIMEOUT(differingPixels(grab(QRect(origin_ + kReplayButton.topLeft() + QPoint(8, 5), QSize(65, 18))), replayIdle) > 40, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(differingPixels(grab(QRect(origin_ + kReplayButton.topLeft() + QPoint(8, 5), QSize(65, 18))), replayIdle) < 10, 20000);

    // A moment to take up what came last, then it is asked to end, and writes its log out.
    QTest::qWait(2000);
    ::kill(static_cast<pid_t>(orca->processId()), SIGTERM);
    QVERIFY2(orca->waitForFinished(20000), "orca did not end");
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray logged = file.readAll();
    const qsizetype started = logged.indexOf("ORCA: Startup complete");
    const QByteArray grade = QStringLiteral("正确 0/12  错音 0  漏音 12  偏差 0毫秒").toUtf8(); // both hands
    qsizetype said = -1;
    QStringList spoken;
    for (const QByteArray& line : logged.split('\n'))
        if (line.contains("SPEECH OUTPUT: '")) {
            spoken << QString::fromUtf8(line.mid(line.indexOf("SPEECH OUTPUT: '") + 16));
            if (said < 0 && line.contains(grade))
                said = logged.indexOf(line);
        }
    QVERIFY2(started >= 0, "orca never started up");
    QVERIFY2(said > started, qPrintable(QStringLiteral("orca said: ") + spoken.join(QStringLiteral(" | "))));
    QVERIFY2(logged.indexOf("E5 右手 5", said) > said, qPrintable(QStringLiteral("orca said: ") + spoken.join(QStringLiteral(" | "))));
    const qsizetype replayStarts = logged.indexOf(QStringLiteral("回放你上一遍弹的").toUtf8(), said);
    QVERIFY2(replayStarts > said, qPrintable(QStringLiteral("orca said: ") + spoken.join(QStringLiteral(" | "))));
    QVERIFY2(logged.indexOf(QStringLiteral("回放结束").toUtf8(), replayStarts) > replayStarts,
             qPrintable(QStringLiteral("orca said: ") + spoken.join(QStringLiteral(" | "))));
}

// The learner's pass played back: in time with both hands theirs, the program sounds only the
// count-in, so what 回放 sounds after it is the learner's notes alone, at the spacing they were typed.
void EndToEnd::replayPlaysTheLearnersPassAtItsSpacing()
{
    keepProgramRunning();
    if (QTest::currentTestFailed())
        return;
    choosePhraseOne();
    const QImage idleCaption = captionArea();
    const auto replayCaption = [this] { return grab(QRect(origin_ + (kReplayButton.topLeft() + QPoint(8, 5)) * scale_, QSize(65, 18) * scale_)); };
    QStringList held;
    QImage idleReplay;
    const auto restore = qScopeGuard([&] {
        for (const QString& letter : held)
            typeKey(letter, false);
        if (!idleReplay.isNull() && differingPixels(replayCaption(), idleReplay) > 40)
            clickAt(kReplayButton.center());
        if (differingPixels(captionArea(), idleCaption) > 40)
            clickAt(kPlayButton.center());
        setBox(kPlayInTimeTop, false);
    });
    setBox(kPlayInTimeTop, true);
    clickAt(kBackground);
    clickAt(kPlayButton.center());
    QTRY_VERIFY_WITH_TIMEOUT(differingPixels(captionArea(), idleCaption) > 40, 10000);

    // E5 after the bar counted in (1.2 s), four times, unevenly, each held 100 ms: one key, so that
    // each start is read alike.
    const std::vector<std::pair<qint64, QString>> strokes = {
        {1600, QStringLiteral("p")}, {1900, QStringLiteral("p")}, {2050, QStringLiteral("p")}, {2600, QStringLiteral("p")}};
    QElapsedTimer clock;
    clock.start();
    std::vector<double> typedAt;
    for (const auto& [at, letter] : strokes) {
        while (clock.elapsed() < at)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        typedAt.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e9);
        typeKey(letter, true);
        held = {letter};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        typeKey(letter, false);
        held.clear();
    }
    QTRY_VERIFY_WITH_TIMEOUT(differingPixels(captionArea(), idleCaption) < 10, 15000);
    // The pass's last sound dies away before the replay is recorded.
    const auto quiet = [this] {
        const std::size_t frames = recordedFrames();
        const e2e::Audio audio = e2e::readWav(wavPath_.toStdString());
        return frames > 9600 && e2e::rms(audio, frames - 9600, 9600) < 3e-4;
    };
    QTRY_VERIFY_WITH_TIMEOUT(quiet(), 15000);
    idleReplay = replayCaption();

    const std::size_t mark = markBeforeAction();
    clickAt(kReplayButton.center());
    QTRY_VERIFY_WITH_TIMEOUT(differingPixels(replayCaption(), idleReplay) > 40, 5000); // "停止回放"
    QTRY_VERIFY_WITH_TIMEOUT(differingPixels(replayCaption(), idleReplay) < 10, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(soundThenSilence(mark), 15000);

    const e2e::Audio audio = recordingSince(mark);
    const std::vector<double> found = e2e::onsets(audio, 0.0, audio.seconds(), 0.1);
    QStringList times;
    for (double t : found)
        times << QString::number(t, 'f', 3);
    const QString said = QStringLiteral("sounds start at ") + times.join(QLatin1Char(' ')) + dropoutNote_;
    QVERIFY2(found.size() >= strokes.size(), qPrintable(said));
    // The learner's notes are the last to start; their gaps are the typed ones, give or take the
    // X server's stamps and the onsets' reading.
    const std::vector<double> notes(found.end() - static_cast<std::ptrdiff_t>(strokes.size()), found.end());
    QStringList gaps;
    for (std::size_t i = 1; i < notes.size(); ++i)
        gaps << QStringLiteral("%1/%2").arg(1000 * (typedAt[i] - typedAt[i - 1]), 0, 'f', 1).arg(1000 * (notes[i] - notes[i - 1]), 0, 'f', 1);
    qInfo("gaps typed/played back, ms: %s", qPrintable(gaps.join(QLatin1Char(' '))));
    for (std::size_t i = 1; i < notes.size(); ++i) {
        const double typed = typedAt[i] - typedAt[i - 1];
        const double heard = notes[i] - notes[i - 1];
        QVERIFY2(std::abs(heard - typed) < 0.025,
                 qPrintable(QStringLiteral("gap %1: typed %2 s, played back %3 s; ").arg(i).arg(typed, 0, 'f', 3).arg(heard, 0, 'f', 3) + said));
    }
}

QTEST_GUILESS_MAIN(EndToEnd)
#include "e2e_tests.moc"
