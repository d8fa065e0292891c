// The program with a USB MIDI keyboard, end to end: in the guest with a real kernel that
// tests/vm/guest_tests.sh makes, where the keyboard is a USB gadget that can be plugged in and
// pulled out (tests/vm/usb_keyboard.sh). The program runs in an X server and a sound server of the
// test's own; what it shows is read from the screen, or as a screen reader reads it, what it plays
// from a recording of the sound server's output. Without the gadget it skips, saying why.

#include "e2e/audio_analysis.h"
#include "e2e/accessibility_bus.h"
#include "e2e/keys_on_screen.h"
#include "e2e/sound_server.h"
#include "sound/keys.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

using e2e::isBlack;
using e2e::keyFace;

constexpr const char* kGadget = "/sys/kernel/config/usb_gadget/keyboard";
// The name the keyboard's sequencer client takes from the gadget's product string.
constexpr const char* kKeyboardClient = "Test USB Keyboard";
// Where the window's controls stand, in pixels of its client area.
constexpr QPoint kPlayButton(92, 48);
constexpr QPoint kPhraseField(96, 108);
constexpr QPoint kBackground(100, 270); // no control there
constexpr QPoint kRightHandOption(87, 216);
constexpr QPoint kBothHandsOption(135, 216);
constexpr int kPlayInTimeTop = 370; // the box's top; its indicator is 14 pixels square from (4, top + 3)

// The light blue of a key the learner holds.
bool isLearnerTint(unsigned long r, unsigned long g, unsigned long b)
{
    return std::abs(int(r) - 0x7F) < 30 && std::abs(int(g) - 0xBF) < 30 && b > 225;
}

// The sequencer as /proc tells it: client numbers by name, and who a port sends to.
QString sequencerClients()
{
    QFile file(QStringLiteral("/proc/asound/seq/clients"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

int clientNumber(const QString& clients, const QString& name)
{
    const auto match = QRegularExpression(QStringLiteral("^Client +(\\d+) : \"%1\"").arg(QRegularExpression::escape(name)),
                                          QRegularExpression::MultilineOption)
                           .match(clients);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// Whether the keyboard's client sends to `reader`'s.
bool keyboardSendsTo(int reader)
{
    const QString clients = sequencerClients();
    const int keyboard = clientNumber(clients, QString::fromLatin1(kKeyboardClient));
    if (keyboard < 0 || reader < 0)
        return false;
    const qsizetype from = clients.indexOf(QStringLiteral("Client %1 :").arg(keyboard, 3));
    const qsizetype to = clients.indexOf(QStringLiteral("\nClient "), from + 1);
    const QString block = clients.mid(from, to < 0 ? -1 : to - from);
    return block.contains(QRegularExpression(QStringLiteral("Connecting To: [^\\n]*\\b%1:0").arg(reader)));
}

class UsbKeyboard : public QObject {
    Q_OBJECT

public:
    ~UsbKeyboard() override { tearDown(); }

private slots:
    void initTestCase();
    void cleanupTestCase() { tearDown(); }

    void keyboardPresentAtStartSoundsAndLightsItsKey();
    void keyboardPluggedInIsConnectedWithinASecond();
    void playingInTimeIsJudgedByTheStrokesStamps();
    void chordHeldWhilePulledOutEnds();

private:
    void tearDown();
    QProcess* startInGroup(const QString& program, const QStringList& arguments, const QString& logName);
    QString startAccessibilityBus();
    QString run(const QString& program, const QStringList& arguments);
    void clickAt(QPoint client);
    bool boxTicked(int top);
    void setBox(int top, bool ticked);
    std::set<int> keysShowingRed(Display* display, const std::set<int>& keys);
    void keepScreen(const QString& name);
    QString readGrade();
    QString usbKeyboard(const QString& action);
    bool play(const std::vector<std::uint8_t>& bytes);
    bool keyLit(int k);
    std::size_t recordedFrames() { return e2e::readWav(wavPath_.toStdString()).samples.size(); }
    double levelBetween(std::size_t first, std::size_t last);

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<e2e::SoundServer> sound_;
    QProcessEnvironment env_;
    std::vector<QProcess*> processes_;
    QProcess* program_ = nullptr;
    Display* x_ = nullptr;
    QPoint origin_;
    QString wavPath_;
    int keyboardPort_ = -1;
    QString noAccessibilityBus_; // why the program started without one; empty when it has one
};

QProcess* UsbKeyboard::startInGroup(const QString& program, const QStringList& arguments, const QString& logName)
{
    auto* process = new QProcess(this);
    processes_.push_back(process);
    process->setProcessEnvironment(env_);
    process->setStandardErrorFile(dir_->filePath(logName + QStringLiteral(".err")));
    // Each in its own process group, so that teardown reaches whatever it started too.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    process->start(program, arguments);
    return process;
}

QString UsbKeyboard::run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessEnvironment(env_);
    process.start(program, arguments);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// A screen reader's accessibility bus, on a session bus of the test's own: everything started from
// then on talks on that bus. Empty when it runs, otherwise why it cannot.
QString UsbKeyboard::startAccessibilityBus()
{
    // Under emulation the buses take their time.
    return e2e::startAccessibilityBus([this](const QString& program, const QStringList& arguments,
                                             const QString& logName) { return startInGroup(program, arguments, logName); },
                                      [this](const QString& program, const QStringList& arguments) { return run(program, arguments); },
                                      env_, dir_->path(), 30000);
}

void UsbKeyboard::clickAt(QPoint client)
{
    const QPoint p = origin_ + client;
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()), QStringLiteral("click"),
                                    QStringLiteral("1")});
}

bool UsbKeyboard::boxTicked(int top)
{
    const QPoint inside = origin_ + QPoint(6, top + 5);
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), inside.x(), inside.y(), 10, 11, AllPlanes, ZPixmap);
    if (!image)
        return false;
    int dark = 0;
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 10; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            const unsigned long luma = (((p & image->red_mask) >> 16) * 299 + ((p & image->green_mask) >> 8) * 587 + (p & image->blue_mask) * 114) / 1000;
            dark += luma < 100 ? 1 : 0;
        }
    XDestroyImage(image);
    return dark >= 6;
}

void UsbKeyboard::setBox(int top, bool ticked)
{
    if (boxTicked(top) != ticked)
        clickAt(QPoint(36, top + 10));
    QTRY_COMPARE_WITH_TIMEOUT(boxTicked(top), ticked, 10000);
}

std::set<int> UsbKeyboard::keysShowingRed(Display* display, const std::set<int>& keys)
{
    return e2e::keysShowingRed(display, origin_, 1, keys);
}

// The window as it shows, kept beside the test's results to see what went wrong.
void UsbKeyboard::keepScreen(const QString& name)
{
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), origin_.x(), origin_.y(), 850, 560, AllPlanes, ZPixmap);
    if (!image)
        return;
    QImage shot(850, 560, QImage::Format_RGB32);
    for (int y = 0; y < 560; ++y)
        for (int x = 0; x < 850; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            shot.setPixel(x, y, qRgb(int((p & image->red_mask) >> 16), int((p & image->green_mask) >> 8), int(p & image->blue_mask)));
        }
    XDestroyImage(image);
    shot.save(name);
}

// The practice label's description, as a screen reader reads it; what went wrong, in brackets,
// when it read nothing.
QString UsbKeyboard::readGrade()
{
    QProcess screenReader;
    screenReader.setProcessEnvironment(env_);
    screenReader.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(PIANO_READ_LABEL_SCRIPT), QStringLiteral("piano-tutor"), QStringLiteral("练习成绩"), QStringLiteral("30")});
    const bool finished = screenReader.waitForFinished(60000);
    if (!finished || screenReader.exitStatus() != QProcess::NormalExit || screenReader.exitCode() != 0) {
        screenReader.kill();
        screenReader.waitForFinished(2000);
        return QStringLiteral("(the screen reader read nothing: %1)")
            .arg(finished ? QString::fromUtf8(screenReader.readAllStandardError()).trimmed() : QStringLiteral("it did not finish"));
    }
    return QString::fromUtf8(screenReader.readAllStandardOutput()).trimmed();
}

QString UsbKeyboard::usbKeyboard(const QString& action)
{
    QProcess script;
    script.start(QStringLiteral("sh"), {QStringLiteral(PIANO_USB_KEYBOARD_SCRIPT), action});
    if (!script.waitForFinished(20000)) {
        script.kill();
        script.waitForFinished(2000);
        return QStringLiteral("usb_keyboard.sh %1 did not finish").arg(action);
    }
    if (script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0)
        return QString::fromUtf8(script.readAllStandardError()).trimmed();
    return {};
}

// Writes MIDI bytes on the keyboard's side of the cable, as its keys would send them.
bool writeMidi(int fd, const std::vector<std::uint8_t>& bytes)
{
    return fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool UsbKeyboard::play(const std::vector<std::uint8_t>& bytes)
{
    if (keyboardPort_ < 0) {
        QProcess script;
        script.start(QStringLiteral("sh"), {QStringLiteral(PIANO_USB_KEYBOARD_SCRIPT), QStringLiteral("port")});
        script.waitForFinished(10000);
        const QByteArray device = script.readAllStandardOutput().trimmed();
        keyboardPort_ = ::open(device.constData(), O_WRONLY | O_CLOEXEC);
    }
    return writeMidi(keyboardPort_, bytes);
}

bool UsbKeyboard::keyLit(int k)
{
    const QPoint centre = origin_ + keyFace(k);
    const int halfWidth = isBlack(k) ? 4 : 5;
    const int halfHeight = isBlack(k) ? 30 : 14;
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), centre.x() - halfWidth, centre.y() - halfHeight,
                              static_cast<unsigned>(2 * halfWidth + 1), static_cast<unsigned>(2 * halfHeight + 1), AllPlanes, ZPixmap);
    if (!image)
        return false;
    int tint = 0;
    for (int y = 0; y <= 2 * halfHeight; ++y)
        for (int x = 0; x <= 2 * halfWidth; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            tint += isLearnerTint((p & image->red_mask) >> 16, (p & image->green_mask) >> 8, p & image->blue_mask) ? 1 : 0;
        }
    XDestroyImage(image);
    return tint * 2 > (2 * halfWidth + 1) * (2 * halfHeight + 1);
}

// The loudest 20 ms of the recording between two of its frames, as RMS.
double loudest(const e2e::Audio& audio, std::size_t first, std::size_t last)
{
    const std::size_t window = 48000 / 50;
    double level = 0;
    for (std::size_t at = first; at + window <= std::min(last, audio.samples.size()); at += window)
        level = std::max(level, e2e::rms(audio, at, window));
    return level;
}

double UsbKeyboard::levelBetween(std::size_t first, std::size_t last)
{
    return loudest(e2e::readWav(wavPath_.toStdString()), first, last);
}

void UsbKeyboard::initTestCase()
{
    if (!QFile::exists(QString::fromLatin1(kGadget)))
        QSKIP("no USB MIDI keyboard gadget here: tests/vm/guest_tests.sh makes one in a guest");
    QVERIFY2(clientNumber(sequencerClients(), QString::fromLatin1(kKeyboardClient)) >= 0, "the keyboard is not plugged in at start");

    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    sound_ = std::make_unique<e2e::SoundServer>(dir_->path());
    QVERIFY2(sound_->start(), "pulseaudio cannot be started (package pulseaudio)");
    wavPath_ = dir_->filePath(QStringLiteral("recording.wav"));
    QVERIFY2(sound_->startRecording(wavPath_), "parec cannot be started (package pulseaudio-utils)");
    QTRY_VERIFY_WITH_TIMEOUT(recordedFrames() > 48000 / 2, 20000);

    env_ = QProcessEnvironment::systemEnvironment();
    env_.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env_.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env_.insert(QStringLiteral("HOME"), dir_->path());
    env_.insert(QStringLiteral("PULSE_SERVER"), sound_->address());
    // An emulated machine runs the synthesizer slowly: a roomier buffer keeps it from breaking up.
    env_.insert(QStringLiteral("PULSE_LATENCY_MSEC"), QStringLiteral("60"));

    QProcess* xvfb = startInGroup(QStringLiteral("Xvfb"),
                                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                                   QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")},
                                  QStringLiteral("Xvfb"));
    QVERIFY2(xvfb->waitForStarted(10000), "Xvfb cannot be started (package xvfb)");
    QString display;
    QElapsedTimer clock;
    clock.start();
    while (display.isEmpty() && clock.elapsed() < 30000 && xvfb->state() == QProcess::Running) {
        xvfb->waitForReadyRead(500);
        const QString out = QString::fromLatin1(xvfb->readAllStandardOutput()).trimmed();
        if (!out.isEmpty())
            display = QLatin1Char(':') + out;
    }
    QVERIFY2(!display.isEmpty(), "Xvfb did not come up with a display");
    env_.insert(QStringLiteral("DISPLAY"), display);
    x_ = XOpenDisplay(display.toLatin1().constData());
    QVERIFY(x_);

    // The grade of a run in time is read as a screen reader reads it: the bus runs before the program.
    noAccessibilityBus_ = startAccessibilityBus();

    program_ = startInGroup(QStringLiteral(PIANO_PROGRAM), {}, QStringLiteral("piano-tutor"));
    QVERIFY(program_->waitForStarted(10000));
    QString window;
    const auto xdotool = [this](const QStringList& arguments) {
        QProcess tool;
        tool.setProcessEnvironment(env_);
        tool.start(QStringLiteral("xdotool"), arguments);
        tool.waitForFinished(20000);
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    };
    QTRY_VERIFY_WITH_TIMEOUT(!(window = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                                 QStringLiteral("^Form1$")}).section(QLatin1Char('\n'), 0, 0)).isEmpty(),
                             60000);
    const QString geometry = xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window});
    const auto value = [&geometry](const QString& name) {
        return QRegularExpression(QStringLiteral("%1=(\\d+)").arg(name)).match(geometry).captured(1).toInt();
    };
    origin_ = QPoint(value(QStringLiteral("X")), value(QStringLiteral("Y")));
    // Painted, and listening to the keyboard.
    QTRY_VERIFY_WITH_TIMEOUT(keyboardSendsTo(clientNumber(sequencerClients(), QStringLiteral("piano-tutor"))), 30000);
}

void UsbKeyboard::tearDown()
{
    if (keyboardPort_ >= 0) {
        ::close(keyboardPort_);
        keyboardPort_ = -1;
    }
    if (x_) {
        XCloseDisplay(x_);
        x_ = nullptr;
    }
    for (QProcess* process : processes_)
        if (process->state() != QProcess::NotRunning) {
            ::kill(-static_cast<pid_t>(process->processId()), SIGKILL);
            process->waitForFinished(5000);
        }
    processes_.clear();
    if (sound_)
        sound_->stopRecording();
    if (!wavPath_.isEmpty()) {
        QFile::remove(QStringLiteral("usb-keyboard-recording.wav"));
        QFile::copy(wavPath_, QStringLiteral("usb-keyboard-recording.wav"));
        wavPath_.clear();
    }
    sound_.reset();
}

// The keyboard plugged in before the program started: its key sounds and lights while held, and
// goes dark when let go.
void UsbKeyboard::keyboardPresentAtStartSoundsAndLightsItsKey()
{
    constexpr int c4 = 39;
    const std::size_t mark = recordedFrames();
    QVERIFY(play({0x90, 60, 100}));
    QTRY_VERIFY_WITH_TIMEOUT(keyLit(c4), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(levelBetween(mark, SIZE_MAX) > 0.01, 10000);
    QVERIFY(play({0x80, 60, 0}));
    QTRY_VERIFY_WITH_TIMEOUT(!keyLit(c4), 5000);
}

// Plugged in while the window runs, the keyboard is connected within a second of its port
// showing, and its keys play.
void UsbKeyboard::keyboardPluggedInIsConnectedWithinASecond()
{
    const int program = clientNumber(sequencerClients(), QStringLiteral("piano-tutor"));
    QVERIFY(program >= 0);
    ::close(keyboardPort_);
    keyboardPort_ = -1;
    QString failure = usbKeyboard(QStringLiteral("unplug"));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(!keyboardSendsTo(program));

    failure = usbKeyboard(QStringLiteral("plug")); // returns once the keyboard's port shows
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QElapsedTimer sincePortShowed;
    sincePortShowed.start();
    QTRY_VERIFY_WITH_TIMEOUT(keyboardSendsTo(program), 10000);
    const qint64 connectedAfter = sincePortShowed.elapsed();
    qInfo("connected %lld ms after the keyboard's port showed", static_cast<long long>(connectedAfter));
    QVERIFY2(connectedAfter <= 1000, qPrintable(QStringLiteral("connected after %1 ms").arg(connectedAfter)));

    constexpr int a4 = 48;
    QVERIFY(play({0x90, 69, 90}));
    QTRY_VERIFY_WITH_TIMEOUT(keyLit(a4), 5000);
    QVERIFY(play({0x80, 69, 0}));
    QTRY_VERIFY_WITH_TIMEOUT(!keyLit(a4), 5000);
}

// Phrase 1's right hand played on the keyboard in time, the program playing the left: each stroke
// is held against its note's time by the stamp the sequencer gave it as it arrived. B4 is left out
// and D4, of no step, is struck with D5: the counts are exact, and each of E5's three strokes and
// D#5's two is judged in its own moment's window, in the order played.
//
// The strokes are placed on the timeline that the keys' lightings show. A lighting comes at its
// note's time or after it, never before, so the earliest lighting less its moment's place is where
// the timeline stands or later. The grade's mean offset is then the strokes' own mean offset from
// that timeline, as sent, plus how late that earliest lighting was seen (the program waking and
// painting, and the look at the screen), plus each stroke's way from the write here to its stamp
// (within 2 ms: midi_input_tests), give or take half a millisecond of rounding. So it lies at most
// 3 ms below the sends' own. Above them it came 6 to 39 ms in the guest under emulation (eight
// phrases, 15 in half of them); the bound is 75 ms, about twice the most seen, as the emulated
// machine's stalls can leave even the earliest lighting of a phrase late. A program that judged a
// stroke by when its window got round to it would be late by its window's stalls there, which the
// lightings show to reach hundreds of milliseconds.
//
// Those stalls reach the sender too, however it is scheduled, and the first lighting it goes by: a
// phrase in which a stroke went more than 60 ms after its place on the timeline, where its window
// might not keep it, says nothing of the program, and is played again.
void UsbKeyboard::playingInTimeIsJudgedByTheStrokesStamps()
{
    if (!noAccessibilityBus_.isEmpty())
        QSKIP(qPrintable(QStringLiteral("the grade cannot be read without an accessibility bus: ") + noAccessibilityBus_));
    constexpr std::int64_t unitNs = 200'000'000; // the speed bar as the program started
    constexpr std::int64_t msNs = 1'000'000;
    constexpr double placedAtMostMs = 60;
    constexpr int attempts = 4;

    clickAt(kPhraseField);
    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("type"), QStringLiteral("1")});
    clickAt(kRightHandOption);
    setBox(kPlayInTimeTop, true);
    clickAt(kBackground);

    // Phrase 1's right hand is E5 D#5 E5 D#5 E5 B4 D5 C5 A4, a unit apart: the key that lights at
    // each moment.
    const std::vector<int> lights = {55, 54, 55, 54, 55, 50, 53, 51, 48};
    struct Stroke {
        std::size_t moment;
        std::vector<std::uint8_t> notes; // MIDI notes, the first the moment's own
        std::uint8_t velocity;
    };
    const std::vector<Stroke> strokes = {
        {0, {76}, 92}, {1, {75}, 70}, {2, {76}, 88}, {3, {75}, 66}, {4, {76}, 84}, {6, {74, 62}, 78}, {7, {72}, 74}, {8, {69}, 96},
    };
    // The play button's caption while no run plays, in lumas; a run shows another. A hover's tint
    // changes no luma much.
    const QRect caption(origin_ + QPoint(56, 38), QSize(73, 21));
    const auto captionShows = [this, caption] {
        XImage* image = XGetImage(x_, DefaultRootWindow(x_), caption.x(), caption.y(), static_cast<unsigned>(caption.width()),
                                  static_cast<unsigned>(caption.height()), AllPlanes, ZPixmap);
        std::vector<int> lumas;
        if (!image)
            return lumas;
        for (int y = 0; y < caption.height(); ++y)
            for (int x = 0; x < caption.width(); ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                lumas.push_back(int((((p & image->red_mask) >> 16) * 299 + ((p & image->green_mask) >> 8) * 587 + (p & image->blue_mask) * 114) / 1000));
            }
        XDestroyImage(image);
        return lumas;
    };
    const std::vector<int> idleCaption = captionShows();
    const auto idle = [&] {
        const std::vector<int> now = captionShows();
        std::size_t differing = 0;
        for (std::size_t i = 0; i < std::min(now.size(), idleCaption.size()); ++i)
            differing += std::abs(now[i] - idleCaption[i]) > 80 ? 1 : 0;
        return now.size() == idleCaption.size() && differing < 10;
    };
    std::vector<std::uint8_t> held;
    // Everything is set back however the test ends, for the tests after it.
    const auto restore = qScopeGuard([&] {
        for (const std::uint8_t note : held)
            play({0x80, note, 0});
        if (!idle())
            clickAt(kPlayButton);
        clickAt(QPoint(36, kPlayInTimeTop + 10));
        if (!QTest::qWaitFor([this] { return !boxTicked(kPlayInTimeTop); }, 20000)) {
            keepScreen(QStringLiteral("usb-keyboard-box.png"));
            QFAIL("play in time stayed ticked when clicked");
        }
        clickAt(kBothHandsOption);
    });
    QVERIFY(play({})); // the port open before any stroke is timed

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const auto now = [start] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(); };
    const std::set<int> hand(lights.begin(), lights.end());

    // One phrase played: how its strokes were placed, or what went wrong.
    struct Phrase {
        QString failure;
        std::vector<double> placed; // each stroke's offset from the timeline the lightings showed, ms
        double placedMean = 0;
        QString sending; // how the strokes went, in words
    };
    const auto failed = [](const QString& why) {
        Phrase phrase;
        phrase.failure = why;
        return phrase;
    };
    const auto playPhrase = [&]() -> Phrase {
        // The keys are watched from a thread and a connection to the X server of their own. Each
        // lighting's place is when it was seen less its moment's place on the timeline, the time
        // taken once the look at the screen is back, by when what it shows had been painted.
        constexpr std::int64_t none = std::numeric_limits<std::int64_t>::max();
        std::atomic<std::int64_t> earliest = none;
        std::atomic<bool> stopWatching = false;
        std::vector<std::int64_t> places;
        std::int64_t longestLook = 0;
        Display* watcherDisplay = XOpenDisplay(env_.value(QStringLiteral("DISPLAY")).toLatin1().constData());
        if (!watcherDisplay)
            return failed(QStringLiteral("cannot connect to Xvfb"));
        std::thread watcher([&, watcherDisplay] {
            std::map<int, bool> litNow;
            std::map<int, std::size_t> lightingsSeen;
            while (!stopWatching) {
                const std::int64_t before = now();
                const std::set<int> red = keysShowingRed(watcherDisplay, hand);
                const std::int64_t seen = now();
                longestLook = std::max(longestLook, seen - before);
                for (const int key : hand) {
                    const bool lit = red.count(key) > 0;
                    if (lit && !litNow[key]) {
                        std::size_t earlier = lightingsSeen[key]++;
                        for (std::size_t moment = 0; moment < lights.size(); ++moment)
                            if (lights[moment] == key && earlier-- == 0) {
                                const std::int64_t place = seen - static_cast<std::int64_t>(moment) * unitNs;
                                places.push_back(place);
                                earliest = std::min(earliest.load(), place);
                                break;
                            }
                    }
                    litNow[key] = lit;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            XCloseDisplay(watcherDisplay);
        });

        // The strokes go from a thread of their own that the scheduler runs first where it may, as
        // a keyboard's own controller keeps its time whatever the machine is doing: the first the
        // moment its key is seen lit (the count-in's bar before it), each other one `ahead` of its
        // moment's place on the timeline that the lightings show so far, so that a first lighting
        // seen late still leaves it well inside its window. Kept: when each was written, how late
        // on the time it was meant for, the longest write, and what went wrong.
        constexpr std::int64_t aheadNs = 25 * msNs;
        std::vector<std::int64_t> sent;
        std::int64_t latest = 0;
        std::int64_t longestWrite = 0;
        bool realTime = false;
        QString failure;
        clickAt(kPlayButton);
        std::thread sender([&] {
            sched_param priority{};
            priority.sched_priority = 50;
            realTime = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0;
            const std::int64_t from = now();
            for (const Stroke& stroke : strokes) {
                std::int64_t due = 0;
                if (stroke.moment == 0) {
                    while (earliest == none && now() - from < 30'000 * msNs)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    if (earliest == none) {
                        failure = QStringLiteral("phrase 1's first note, E5, did not light");
                        return;
                    }
                    due = earliest;
                } else {
                    for (;;) {
                        due = earliest + static_cast<std::int64_t>(stroke.moment) * unitNs - aheadNs;
                        const std::int64_t left = due - now();
                        if (left <= 0)
                            break;
                        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(left, 2 * msNs)));
                    }
                }
                std::vector<std::uint8_t> on;
                for (const std::uint8_t note : stroke.notes)
                    on.insert(on.end(), {0x90, note, stroke.velocity});
                const std::int64_t before = now();
                const bool written = play(on);
                longestWrite = std::max(longestWrite, now() - before);
                latest = std::max(latest, before - due);
                sent.push_back(before);
                std::vector<std::uint8_t> off;
                for (const std::uint8_t note : std::exchange(held, stroke.notes))
                    off.insert(off.end(), {0x80, note, 0});
                if (!written || !(off.empty() || play(off))) {
                    failure = QStringLiteral("the keyboard's port took no more");
                    return;
                }
            }
            // A4 is written two units long: held through its end, as a player would, so that it is
            // not cut short.
            std::this_thread::sleep_for(std::chrono::nanoseconds(2 * unitNs + 50 * msNs));
            std::vector<std::uint8_t> off;
            for (const std::uint8_t note : std::exchange(held, {}))
                off.insert(off.end(), {0x80, note, 0});
            if (!play(off))
                failure = QStringLiteral("the keyboard's port took no more");
        });
        sender.join();
        stopWatching = true;
        watcher.join();
        // The pass ends with the left hand's last notes.
        if (!QTest::qWaitFor(idle, 30000)) {
            keepScreen(QStringLiteral("usb-keyboard-in-time.png"));
            failure = QStringLiteral("the run did not end");
        }
        if (!failure.isEmpty())
            return failed(failure);

        Phrase phrase;
        QStringList placedText;
        for (std::size_t i = 0; i < strokes.size(); ++i) {
            phrase.placed.push_back(double(sent[i] - earliest - static_cast<std::int64_t>(strokes[i].moment) * unitNs) / 1e6);
            placedText << QString::number(phrase.placed.back(), 'f', 1);
        }
        phrase.placedMean = std::accumulate(phrase.placed.begin(), phrase.placed.end(), 0.0) / double(phrase.placed.size());
        const auto [fewest, most] = std::minmax_element(places.begin(), places.end());
        phrase.sending =
            QStringLiteral("strokes sent at %1 ms from their places on the timeline the lightings showed, mean %2 ms, each at most %3 ms "
                           "after the time it was meant for (%4); %5 lightings seen, %6 ms apart at most, the longest look %7 ms; the "
                           "longest write %8 ms")
                .arg(placedText.join(QStringLiteral(", ")))
                .arg(phrase.placedMean, 0, 'f', 1)
                .arg(double(latest) / 1e6, 0, 'f', 1)
                .arg(realTime ? QStringLiteral("run first by the scheduler") : QStringLiteral("not run first: no real-time priority here"))
                .arg(places.size())
                .arg(double(*most - *fewest) / 1e6, 0, 'f', 1)
                .arg(double(longestLook) / 1e6, 0, 'f', 1)
                .arg(double(longestWrite) / 1e6, 0, 'f', 1);
        return phrase;
    };

    Phrase phrase;
    int attempt = 1;
    for (;; ++attempt) {
        phrase = playPhrase();
        QVERIFY2(phrase.failure.isEmpty(), qPrintable(phrase.failure));
        if (*std::max_element(phrase.placed.begin(), phrase.placed.end()) <= placedAtMostMs || attempt == attempts)
            break;
        qInfo("phrase %d: %s: a stroke went too late to tell; played again", attempt, qPrintable(phrase.sending));
    }
    QVERIFY2(*std::max_element(phrase.placed.begin(), phrase.placed.end()) <= placedAtMostMs,
             qPrintable(QStringLiteral("a stroke went too late to tell in each of %1 phrases, the last: %2").arg(attempts).arg(phrase.sending)));

    QElapsedTimer reading;
    reading.start();
    const QString grade = readGrade();
    qInfo("%s; the grade, read in %.1f s, reads: %s", qPrintable(phrase.sending), double(reading.elapsed()) / 1000, qPrintable(grade));
    // Phrase 1 failed: the next step is to play it again, or after failing twice running, slower.
    const QRegularExpression judged(QStringLiteral("^正确 8/9  错音 1  漏音 1  偏差 (0|[+-]\\d+)毫秒  下一步：%1$")
                                        .arg(attempt == 1 ? QStringLiteral("再练一遍") : QStringLiteral("放慢一档")));
    const QRegularExpressionMatch match = judged.match(grade);
    if (!match.hasMatch())
        keepScreen(QStringLiteral("usb-keyboard-in-time.png"));
    QVERIFY2(match.hasMatch(), qPrintable(QStringLiteral("the grade reads: %1 (%2)").arg(grade, phrase.sending)));

    const double above = match.captured(1).toDouble() - phrase.placedMean;
    qInfo("the grade's mean offset less the sends' own: %.1f ms", above);
    QVERIFY2(above >= -3.0 && above <= 75.0,
             qPrintable(QStringLiteral("the grade's mean offset lies %1 ms from the sends' own (%2)").arg(above, 0, 'f', 1).arg(phrase.sending)));
}

// A chord held while the cable is pulled out: its sound ends within half a second of the pull, and
// its keys go dark (within a second: an emulated machine takes a few hundred milliseconds to tell
// the program that the device has gone). The recording runs late by the output's latency, and on
// an emulated machine by more: so each chord's sound is timed from its own start in the recording,
// the hold known from the clock here, the output's dropouts left out. How long the synthesizer's
// release takes shows in the same chord let go of. A synthesizer that falls behind applies a chord's
// end early in its sound, never late, so the bound holds; a chord left to ring takes some 2 s to
// fall as far.
void UsbKeyboard::chordHeldWhilePulledOutEnds()
{
    const std::vector<int> keys = {39, 43, 46}; // C4 E4 G4
    const auto allDark = [&] { return std::none_of(keys.begin(), keys.end(), [this](int k) { return keyLit(k); }); };
    // Plugged in again however the test ends, for the tests after it.
    const auto plugBack = qScopeGuard([this] { usbKeyboard(QStringLiteral("plug")); });

    // Strikes the chord, holds it 400 ms and ends it; the seconds it was held, and the frame of the
    // recording from which its sound is looked for.
    struct Stroke {
        std::size_t from;
        double held;
    };
    const auto strikeAndEnd = [&](const std::function<void()>& end) -> std::optional<Stroke> {
        const std::size_t from = recordedFrames();
        QElapsedTimer sinceStruck;
        sinceStruck.start();
        if (!play({0x90, 60, 100, 0x90, 64, 100, 0x90, 67, 100}))
            return std::nullopt;
        for (const int k : keys)
            if (!QTest::qWaitFor([&] { return keyLit(k); }, 5000))
                return std::nullopt;
        QTest::qWait(int(std::max<qint64>(0, 400 - sinceStruck.elapsed())));
        const double held = double(sinceStruck.nsecsElapsed()) / 1e9;
        end();
        if (!QTest::qWaitFor(allDark, 5000))
            return std::nullopt;
        const qint64 dark = sinceStruck.elapsed() - qint64(held * 1000);
        qInfo("keys dark %lld ms after the end", static_cast<long long>(dark));
        if (dark > 1000)
            return std::nullopt;
        return Stroke{from, held};
    };
    const std::optional<Stroke> letGo = strikeAndEnd([this] { play({0x80, 60, 0, 0x80, 64, 0, 0x80, 67, 0}); });
    QVERIFY2(letGo, "the chord did not light, or did not go dark within a second, when let go of");
    const std::optional<Stroke> pulled = strikeAndEnd([this] {
        // Pulled at once, as a hand pulls a cable: the gadget leaves the controller.
        QFile udc(QString::fromLatin1(kGadget) + QStringLiteral("/UDC"));
        if (udc.open(QIODevice::WriteOnly))
            udc.write("\n");
        ::close(keyboardPort_);
        keyboardPort_ = -1;
    });
    QVERIFY2(pulled, "the chord did not light, or did not go dark within a second, when pulled out");
    // Its sound over, and silence since.
    QTRY_VERIFY_WITH_TIMEOUT(levelBetween(recordedFrames() - 48000 / 2, recordedFrames()) < 1e-3, 30000);

    // From the start of a chord's sound (its first 20 ms above 0.02) to where it falls under an
    // eighth of its peak and stays there for 60 ms, leaving out the output's dropouts (windows
    // with runs of silence in them, which the synthesizer never makes while it sounds).
    const e2e::Audio audio = e2e::readWav(wavPath_.toStdString());
    const std::size_t window = 48000 / 50;
    const auto droppedOut = [&](std::size_t at) {
        std::size_t silent = 0;
        for (std::size_t i = at; i < at + window; ++i)
            silent += audio.samples[i] == 0.0F ? 1 : 0;
        return silent > window / 10;
    };
    const auto sounded = [&](std::size_t from) -> std::optional<double> {
        std::size_t at = from;
        while (at + window <= audio.samples.size() && e2e::rms(audio, at, window) < 0.02)
            at += window;
        const double peak = loudest(audio, at, at + 48000 / 5);
        std::size_t dropped = 0;
        int quiet = 0;
        for (std::size_t end = at; end + window <= audio.samples.size(); end += window) {
            if (droppedOut(end)) {
                dropped += window;
                continue;
            }
            quiet = e2e::rms(audio, end, window) < peak / 8 ? quiet + 1 : 0;
            if (quiet == 3)
                return double(end - 2 * window - at - dropped) / 48000;
        }
        return std::nullopt;
    };
    const std::optional<double> letGoSounded = sounded(letGo->from);
    const std::optional<double> pulledSounded = sounded(pulled->from);
    QVERIFY2(letGoSounded && pulledSounded, "a chord's sound was not found in the recording");
    const double release = std::max(0.0, *letGoSounded - letGo->held);
    const double ended = *pulledSounded - pulled->held - release;
    qInfo("let go of: held %.3f s, sounded %.3f s; pulled out: held %.3f s, sounded %.3f s: ended at most %.3f s after the pull",
          letGo->held, *letGoSounded, pulled->held, *pulledSounded, ended);
    QVERIFY2(ended <= 0.5, qPrintable(QStringLiteral("the chord ended %1 s after the pull").arg(ended)));
}

} // namespace

QTEST_GUILESS_MAIN(UsbKeyboard)
#include "usb_keyboard_tests.moc"
