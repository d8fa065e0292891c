// The program with a USB MIDI keyboard, end to end: in the guest with a real kernel that
// tests/vm/guest_tests.sh makes, where the keyboard is a USB gadget that can be plugged in and
// pulled out (tests/vm/usb_keyboard.sh). The program runs in an X server and a sound server of the
// test's own; what it shows is read from the screen, what it plays from a recording of the sound
// server's output. Without the gadget it skips, saying why.

#include "e2e/audio_analysis.h"
#include "e2e/sound_server.h"
#include "sound/keys.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>
#include <cstdint>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* kGadget = "/sys/kernel/config/usb_gadget/keyboard";
// The name the keyboard's sequencer client takes from the gadget's product string.
constexpr const char* kKeyboardClient = "Test USB Keyboard";
constexpr int kKeyTop = 440;

bool isBlack(int k)
{
    return sound::isBlackKey(static_cast<sound::KeyIndex>(k));
}

// The middle of key k's face where it shows, in the window's client area: white keys on a 16-pixel
// pitch from x = 8, a black key 8 pixels into the white key below it.
QPoint keyFace(int k)
{
    int whitesBelow = 0;
    for (int i = 0; i < k; ++i)
        whitesBelow += isBlack(i) ? 0 : 1;
    return isBlack(k) ? QPoint(8 + 16 * (whitesBelow - 1) + 8 + 6, kKeyTop + 40) : QPoint(8 + 16 * whitesBelow + 8, kKeyTop + 100);
}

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
    void chordHeldWhilePulledOutEnds();

private:
    void tearDown();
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
};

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

    auto* xvfb = new QProcess(this);
    processes_.push_back(xvfb);
    xvfb->setProcessEnvironment(env_);
    xvfb->start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                         QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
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

    program_ = new QProcess(this);
    processes_.push_back(program_);
    program_->setProcessEnvironment(env_);
    program_->setStandardErrorFile(dir_->filePath(QStringLiteral("piano-tutor.err")));
    program_->start(QStringLiteral(PIANO_PROGRAM), {});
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
            process->kill();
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
