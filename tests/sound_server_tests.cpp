// The program's sound path (its FluidSynth device and our own output streams) against real sound
// servers: a private PulseAudio, and a private PipeWire with its session manager and PulseAudio
// layer, each with a null sink, started, killed and stalled by the tests, whose output is recorded
// and listened to. The PipeWire part skips itself where PipeWire cannot be started.

#include "e2e/audio_analysis.h"
#include "e2e/sound_server.h"
#include "output_capture.h"
#include "sound/fluid_device.h"
#include "sound/midi_out.h"
#include "sound/millisecond_counter.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

using namespace sound;

// A failed comparison of states names both.
template <>
char* QTest::toString(const StreamState& state)
{
    return qstrdup(stateName(state));
}

namespace {


bool soundfontInstalled()
{
    return std::filesystem::exists("/usr/share/sounds/sf3/default-GM.sf3")
        || std::filesystem::exists("/usr/share/sounds/sf2/default-GM.sf2");
}

// A device whose stream rests 3 s after the last sound rather than a minute.
FluidSynthDevice::Options shortRest()
{
    FluidSynthDevice::Options options;
    options.restSeconds = 3.0;
    return options;
}

StreamState stateOf(const FluidSynthDevice& device)
{
    return device.stream() ? device.stream()->state() : StreamState::Off;
}

// Where the device finds its server: a private PulseAudio, PipeWire natively, or PipeWire through
// its PulseAudio layer.
enum class Server { PulseAudio, PipeWire, PipeWirePulseLayer };

// Our node's properties and state in pw-dump's JSON; empty if it is not there.
QJsonObject ourNode(const QString& dump)
{
    for (const QJsonValue& object : QJsonDocument::fromJson(dump.toUtf8()).array()) {
        const QJsonObject info = object.toObject().value(QLatin1String("info")).toObject();
        if (object.toObject().value(QLatin1String("type")).toString() == QLatin1String("PipeWire:Interface:Node")
            && info.value(QLatin1String("props")).toObject().value(QLatin1String("application.name")).toString() == QLatin1String("Piano Tutor"))
            return info;
    }
    return {};
}

double peakDbfs(const e2e::Audio& audio, std::size_t from)
{
    float peak = 0.0F;
    for (std::size_t i = from; i < audio.samples.size(); ++i)
        peak = std::max(peak, std::abs(audio.samples[i]));
    return 20.0 * std::log10(std::max(peak, 1e-6F));
}

// The sink input's "Corked:" line as the server reports it.
QString corkedAsTheServerSaysIt(const e2e::SoundServer& server)
{
    const QString inputs = server.pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")});
    const qsizetype at = inputs.indexOf(QLatin1String("Corked: "));
    return at < 0 ? QString() : inputs.mid(at + 8, 3).trimmed();
}

} // namespace

Q_DECLARE_METATYPE(Server)

class SoundServerTests : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void streamCarriesTheProgramsNames();
    void soundsOnceAServerAnswersAndAgainAfterItComesBack();
    void keyAfterARestSounds();
    void bufferDoublesOnUnderflowUpToItsLargest();
    void nothingCountsBeforeTheFirstNote_data();
    void nothingCountsBeforeTheFirstNote();

    void pipeWireStreamIsANodeOfOneSmallQuantum();
    void pipeWireKeyAfterARestSounds();
    void nothingBunchedAfterPipeWireRestarts_data();
    void nothingBunchedAfterPipeWireRestarts();
    void nothingBunchedWhenTheSinkIsSuspended();
    void timedClicksKeepTheirGridWhateverTheSender_data();
    void timedClicksKeepTheirGridWhateverTheSender();

private:
    bool startServer();
    // Starts the private PipeWire, records its sink, and points the devices of this process at it:
    // natively, or through its PulseAudio layer.
    void startPipeWire(Server server);
    std::size_t recordedFrames() const { return e2e::readWav(wavPath_.toStdString()).samples.size(); }
    QString nextRecording() { return dir_->filePath(QStringLiteral("recording-%1.wav").arg(++recordings_)); }
    void waitForRecording();
    // Plays middle C for 0.3 s and checks that the recording has it, at its pitch; returns where
    // it starts in the recording.
    std::size_t middleCSounds(FluidSynthDevice& device);
    // Checks that the recording has stayed silent for the last `seconds`.
    bool silentFor(double seconds) const;

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<e2e::SoundServer> server_;
    std::unique_ptr<e2e::PipeWireServer> pipeWire_;
    QString wavPath_;
    int recordings_ = 0;
    bool pipeWireStarts_ = false;
};

void SoundServerTests::initTestCase()
{
    if (!soundfontInstalled())
        QSKIP("No General MIDI soundfont is installed (Debian: timgm6mb-soundfont)");
    QTemporaryDir probe;
    e2e::SoundServer server(probe.path());
    if (!server.start())
        QSKIP("pulseaudio cannot be started (packages pulseaudio, pulseaudio-utils)");
    e2e::PipeWireServer pipeWire(probe.path());
    pipeWireStarts_ = pipeWire.start();
}

void SoundServerTests::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    server_ = std::make_unique<e2e::SoundServer>(dir_->path());
    // Every device in this process looks for its server here, whether it runs yet or not.
    qputenv("PULSE_SERVER", server_->address().toUtf8());
}

void SoundServerTests::cleanup()
{
    server_.reset();
    pipeWire_.reset();
    dir_.reset();
    qunsetenv("PULSE_SERVER");
    qunsetenv("PIPEWIRE_RUNTIME_DIR");
}

void SoundServerTests::startPipeWire(Server server)
{
    if (!pipeWireStarts_)
        QSKIP("PipeWire cannot be started (packages pipewire, pipewire-bin, pipewire-pulse, wireplumber, dbus-daemon)");
    pipeWire_ = std::make_unique<e2e::PipeWireServer>(dir_->path());
    QVERIFY(pipeWire_->start());
    wavPath_ = nextRecording();
    QVERIFY(pipeWire_->startRecording(wavPath_));
    qputenv("PIPEWIRE_RUNTIME_DIR", pipeWire_->runtimeDirectory().toUtf8());
    if (server == Server::PipeWirePulseLayer)
        qputenv("PULSE_SERVER", pipeWire_->pulseAddress().toUtf8());
    else
        qunsetenv("PULSE_SERVER");
}

bool SoundServerTests::startServer()
{
    if (!server_->start())
        return false;
    wavPath_ = nextRecording();
    return server_->startRecording(wavPath_);
}

void SoundServerTests::waitForRecording()
{
    // The monitor's samples begin to flow a moment after the recorder connects.
    QTRY_VERIFY_WITH_TIMEOUT(recordedFrames() > 48000 / 4, 20000);
}

bool SoundServerTests::silentFor(double seconds) const
{
    const e2e::Audio audio = e2e::readWav(wavPath_.toStdString());
    const auto length = static_cast<std::size_t>(seconds * audio.rate);
    return audio.samples.size() >= length && e2e::rms(audio, audio.samples.size() - length, length) < 1e-4;
}

std::size_t SoundServerTests::middleCSounds(FluidSynthDevice& device)
{
    const std::size_t mark = recordedFrames();
    device.shortMessage(noteOnMessage(kMiddleC));
    QTest::qWait(300);
    device.shortMessage(noteOffMessage(kMiddleC));

    // Done once the note's start is in the file with 0.3 s after it.
    e2e::Audio audio;
    std::size_t start = 0;
    const auto heard = [&] {
        audio = e2e::readWav(wavPath_.toStdString());
        const auto step = static_cast<std::size_t>(audio.rate / 100);
        for (start = mark; start + step < audio.samples.size(); start += step)
            if (e2e::rms(audio, start, step) > 0.01)
                return start + static_cast<std::size_t>(0.3 * audio.rate) < audio.samples.size();
        return false;
    };
    [&] { QTRY_VERIFY2_WITH_TIMEOUT(heard(), "middle C was not heard", 10000); }();
    if (QTest::currentTestFailed())
        return 0;
    const std::vector<double> powers = e2e::semitonePowers(audio, static_cast<double>(start) / audio.rate + 0.05, 0.25);
    const int note = noteOfKey(kMiddleC);
    [&] { QVERIFY2(powers[note] > powers[note - 1] && powers[note] > powers[note + 1], "middle C sounds at the wrong pitch"); }();
    return start;
}

void SoundServerTests::streamCarriesTheProgramsNames()
{
    QVERIFY(server_->start());
    FluidSynthDevice device;
    device.open();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Paused, 10000);
    QCOMPARE(device.stream()->serverName(), "PulseAudio");
    QTRY_VERIFY_WITH_TIMEOUT(device.grantedLatencyMs() > 0.0, 5000);

    const QString inputs = server_->pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")});
    for (const char* property : {"application.name = \"Piano Tutor\"", "application.id = \"piano-tutor\"",
                                 "application.icon_name = \"piano-tutor\"", "media.role = \"music\""})
        QVERIFY2(inputs.contains(QLatin1String(property)), qPrintable(property + QStringLiteral(" is not in\n") + inputs));
}

// Started before any server, the device waits quietly; it sounds once one answers, and again after
// that server has died and another has taken its place. No note held across an outage comes back.
void SoundServerTests::soundsOnceAServerAnswersAndAgainAfterItComesBack()
{
    OutputCapture capture(false);
    FluidSynthDevice device;
    device.open();
    QVERIFY(device.isOpen());
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Retrying, 5000);
    // Nothing can hear it now: it must not sound later either.
    device.shortMessage(noteOnMessage(kMiddleC + 2));

    QVERIFY(startServer());
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Paused, 5000);
    waitForRecording();
    QTRY_VERIFY_WITH_TIMEOUT(silentFor(0.5), 5000);
    middleCSounds(device);

    // Killed with a key held down.
    device.shortMessage(noteOnMessage(kMiddleC + 4));
    QTest::qWait(100);
    server_->kill();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Retrying, 5000);

    QVERIFY(startServer());
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Paused, 5000);
    waitForRecording();
    QVERIFY2(silentFor(0.2), "a note from before the outage sounds after it");
    QTRY_VERIFY_WITH_TIMEOUT(silentFor(0.5), 5000);
    middleCSounds(device);
    device.shortMessage(noteOffMessage(kMiddleC + 4));

    device.close();
    QCOMPARE(stateOf(device), StreamState::Off);
    const QByteArray output = capture.finish();
    QVERIFY2(output.isEmpty(), output.constData());
}

// It starts corked, and is corked again at rest (the server says so too); a key after five seconds
// of rest wakes it and sounds.
void SoundServerTests::keyAfterARestSounds()
{
    QVERIFY(startServer());
    FluidSynthDevice device(shortRest());
    device.open();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Paused, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(corkedAsTheServerSaysIt(*server_), QStringLiteral("yes"), 5000);
    waitForRecording();
    middleCSounds(device);
    QCOMPARE(stateOf(device), StreamState::Playing);
    QElapsedTimer rest;
    rest.start();

    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Paused, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(corkedAsTheServerSaysIt(*server_), QStringLiteral("yes"), 5000);
    if (rest.elapsed() < 5000)
        QTest::qWait(static_cast<int>(5000 - rest.elapsed()));

    middleCSounds(device);
    QCOMPARE(stateOf(device), StreamState::Playing);
    QCOMPARE(corkedAsTheServerSaysIt(*server_), QStringLiteral("no"));
}

// Each time the server stalls, the stream runs dry; it asks for twice the buffer, up to 1024 frames,
// and keeps that.
void SoundServerTests::bufferDoublesOnUnderflowUpToItsLargest()
{
    QVERIFY(server_->start());
    FluidSynthDevice device;
    device.open();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Paused, 10000);
    const OutputStream& stream = *device.stream();
    const double first = stream.requestedLatencyMs();
    const double largest = 1000.0 * 1024 / device.sampleRate();
    QVERIFY(first < largest);

    // Two stalls take it to the largest buffer, the others show that it stays there.
    std::vector<double> steps{first};
    for (int stall = 0; stall < 4; ++stall) {
        // Sounding, so that the stream stays uncorked.
        device.shortMessage(noteOnMessage(kMiddleC));
        const int before = stream.underruns();
        server_->stall(150);
        [[maybe_unused]] const bool ranDry = QTest::qWaitFor([&] { return stream.underruns() > before; }, 3000);
        if (stream.requestedLatencyMs() != steps.back())
            steps.push_back(stream.requestedLatencyMs());
        device.shortMessage(noteOffMessage(kMiddleC));
    }
    QStringList seen;
    for (double ms : steps)
        seen << QString::number(ms, 'f', 2);
    QVERIFY2(steps.back() == largest, qPrintable(seen.join(QStringLiteral(" ms, "))));
    // Each a doubling of the one before; a busy machine may run dry once more between two looks, so
    // a look may find two doublings at once.
    for (std::size_t i = 1; i < steps.size(); ++i)
        QVERIFY2(steps[i] == 2 * steps[i - 1] || steps[i] == 4 * steps[i - 1], qPrintable(seen.join(QStringLiteral(" ms, "))));
    QVERIFY(stream.underruns() >= 2);
    QTRY_VERIFY_WITH_TIMEOUT(device.grantedLatencyMs() > 0.5 * largest, 5000);
    QCOMPARE(stateOf(device), StreamState::Playing);
}

void SoundServerTests::nothingCountsBeforeTheFirstNote_data()
{
    QTest::addColumn<Server>("server");
    QTest::newRow("PulseAudio") << Server::PulseAudio;
    QTest::newRow("PipeWire") << Server::PipeWire;
    QTest::newRow("PipeWire's PulseAudio layer") << Server::PipeWirePulseLayer;
}

// A stream that plays silence from the start runs dry while the server starts: ours waits for the
// first note, and what the server does before it counts for nothing.
void SoundServerTests::nothingCountsBeforeTheFirstNote()
{
    QFETCH(Server, server);
    if (server == Server::PulseAudio)
        QVERIFY(startServer());
    else
        startPipeWire(server);
    FluidSynthDevice device;
    device.open();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Paused, 10000);
    QCOMPARE(device.stream()->serverName(), server == Server::PipeWire ? "PipeWire" : "PulseAudio");
    // The second in which a stream that started playing at once ran dry.
    QTest::qWait(1000);
    QCOMPARE(stateOf(device), StreamState::Paused);
    QCOMPARE(device.stream()->underruns(), 0);
    waitForRecording();
    middleCSounds(device);
    QCOMPARE(stateOf(device), StreamState::Playing);
}

// The native stream is a node with the program's names that asks for 256 frames at 48 kHz, and
// the graph runs at no more than it asks for (it asks more only after xruns of a busy machine, and
// the recorder may hold the graph below that).
void SoundServerTests::pipeWireStreamIsANodeOfOneSmallQuantum()
{
    startPipeWire(Server::PipeWire);
    FluidSynthDevice device;
    device.open();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Paused, 10000);
    QJsonObject node;
    QTRY_VERIFY_WITH_TIMEOUT(!(node = ourNode(pipeWire_->pwDump())).isEmpty(), 5000);
    const QJsonObject properties = node.value(QLatin1String("props")).toObject();
    const std::pair<const char*, const char*> expected[] = {
        {"application.id", "piano-tutor"}, {"application.icon-name", "piano-tutor"}, {"media.name", "Piano"},
        {"media.role", "Music"},           {"node.latency", "256/48000"},
    };
    for (const auto& [key, value] : expected)
        QCOMPARE(properties.value(QLatin1String(key)).toString(), QLatin1String(value));

    waitForRecording();
    device.shortMessage(noteOnMessage(kMiddleC));
    const OutputStream& stream = *device.stream();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Playing, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(stream.cycleFrames() > 0, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(ourNode(pipeWire_->pwDump()).value(QLatin1String("state")).toString() == QLatin1String("running"), 5000);
    // The quantum settles within what the node asks for, once any step after an xrun has been taken.
    const auto askedFrames = [&] {
        const QString latency = ourNode(pipeWire_->pwDump()).value(QLatin1String("props")).toObject().value(QLatin1String("node.latency")).toString();
        return latency.endsWith(QLatin1String("/48000")) ? latency.section(QLatin1Char('/'), 0, 0).toInt() : 0;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(stream.cycleFrames() <= askedFrames(),
                              qPrintable(QStringLiteral("quantum %1, asked %2").arg(stream.cycleFrames()).arg(askedFrames())), 5000);
    QVERIFY2(stream.cycleFrames() <= 1024, qPrintable(QString::number(stream.cycleFrames())));
    QCOMPARE(device.grantedLatencyMs(), 1000.0 * stream.cycleFrames() / 48000.0);
    device.shortMessage(noteOffMessage(kMiddleC));
}

// At rest the node is inactive and the graph stops for it; a key after five seconds of rest wakes
// it and sounds.
void SoundServerTests::pipeWireKeyAfterARestSounds()
{
    startPipeWire(Server::PipeWire);
    FluidSynthDevice device(shortRest());
    device.open();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Paused, 10000);
    waitForRecording();
    middleCSounds(device);
    QElapsedTimer rest;
    rest.start();

    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Paused, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(ourNode(pipeWire_->pwDump()).value(QLatin1String("state")).toString() != QLatin1String("running"), 5000);
    if (rest.elapsed() < 5000)
        QTest::qWait(static_cast<int>(5000 - rest.elapsed()));

    middleCSounds(device);
    QCOMPARE(stateOf(device), StreamState::Playing);
}

void SoundServerTests::nothingBunchedAfterPipeWireRestarts_data()
{
    QTest::addColumn<Server>("server");
    QTest::addColumn<bool>("linkedLater");
    QTest::newRow("PipeWire, linked 1.5 s after it connects") << Server::PipeWire << true;
    QTest::newRow("PipeWire's PulseAudio layer") << Server::PipeWirePulseLayer << false;
}

// Keys are played every 0.4 s while the server is killed and comes back, and after: the stream
// comes back by itself, and the keys that waited for it come out on time or not at all, never
// together. The native stream connects as soon as the graph is back and is woken by the keys long
// before anything links it to the sink. (PipeWire's PulseAudio layer holds a new stream back
// until it can be linked, so its stream takes no keys meanwhile.)
void SoundServerTests::nothingBunchedAfterPipeWireRestarts()
{
    QFETCH(Server, server);
    QFETCH(bool, linkedLater);
    startPipeWire(server);
    FluidSynthDevice device;
    device.open();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Paused, 10000);
    waitForRecording();
    const std::size_t alone = middleCSounds(device);
    const double oneKey = peakDbfs(e2e::readWav(wavPath_.toStdString()), alone);

    QTimer keys;
    int struck = 0;
    QObject::connect(&keys, &QTimer::timeout, [&] {
        device.shortMessage(noteOnMessage(kMiddleC));
        QTimer::singleShot(100, [&] { device.shortMessage(noteOffMessage(kMiddleC)); });
        ++struck;
    });
    keys.start(400);
    QTest::qWait(1000);
    pipeWire_->kill();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Retrying, 5000);
    QTest::qWait(1000);
    if (linkedLater) {
        QVERIFY(pipeWire_->startWithoutSessionManager());
        QTRY_VERIFY_WITH_TIMEOUT(stateOf(device) != StreamState::Retrying, 5000);
        QTest::qWait(1500);
        QVERIFY(pipeWire_->startSessionManager());
    } else {
        QVERIFY(pipeWire_->start());
    }
    wavPath_ = nextRecording();
    QVERIFY(pipeWire_->startRecording(wavPath_));
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Playing, 10000);
    const int struckWhenBack = struck;
    QTRY_VERIFY_WITH_TIMEOUT(struck >= struckWhenBack + 8, 10000);
    keys.stop();
    QTest::qWait(500);

    const e2e::Audio after = e2e::readWav(wavPath_.toStdString());
    const double loudest = peakDbfs(after, 0);
    QVERIFY2(loudest > oneKey - 6.0, qPrintable(QStringLiteral("no key heard after the restart: %1 dBFS").arg(loudest)));
    QVERIFY2(loudest <= oneKey + 3.0, qPrintable(QStringLiteral("%1 dBFS after the restart, one key %2 dBFS").arg(loudest).arg(oneKey)));
    QCOMPARE(device.limiter()->actions(), 0);
}

// Keys every 0.4 s while PulseAudio's sink is suspended under the playing stream for 2 s: the
// server takes nothing meanwhile, and the keys struck then come out at resume on time or not at
// all, never together. (PipeWire's PulseAudio layer suspends a null sink only in name: its graph
// keeps running.)
void SoundServerTests::nothingBunchedWhenTheSinkIsSuspended()
{
    QVERIFY(startServer());
    const auto suspend = [&](bool on) {
        server_->pactl({QStringLiteral("suspend-sink"), QStringLiteral("test_sink"), on ? QStringLiteral("1") : QStringLiteral("0")});
    };
    FluidSynthDevice device;
    device.open();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Paused, 10000);
    waitForRecording();
    const std::size_t alone = middleCSounds(device);
    const double oneKey = peakDbfs(e2e::readWav(wavPath_.toStdString()), alone);

    QTimer keys;
    QObject::connect(&keys, &QTimer::timeout, [&] {
        device.shortMessage(noteOnMessage(kMiddleC));
        QTimer::singleShot(100, [&] { device.shortMessage(noteOffMessage(kMiddleC)); });
    });
    keys.start(400);
    QTest::qWait(1000);
    const std::size_t mark = recordedFrames();
    suspend(true);
    QTest::qWait(2000);
    suspend(false);
    QTest::qWait(2000);
    keys.stop();
    QTest::qWait(500);

    const double loudest = peakDbfs(e2e::readWav(wavPath_.toStdString()), mark);
    QVERIFY2(loudest > oneKey - 6.0, qPrintable(QStringLiteral("no key heard around the suspension: %1 dBFS").arg(loudest)));
    QVERIFY2(loudest <= oneKey + 3.0, qPrintable(QStringLiteral("%1 dBFS around the suspension, one key %2 dBFS").arg(loudest).arg(oneKey)));
    QCOMPARE(device.limiter()->actions(), 0);
    QCOMPARE(stateOf(device), StreamState::Playing);
}

void SoundServerTests::timedClicksKeepTheirGridWhateverTheSender_data()
{
    QTest::addColumn<Server>("server");
    QTest::newRow("PipeWire") << Server::PipeWire;
    QTest::newRow("PulseAudio") << Server::PulseAudio;
}

// Clicks timed 50 ms apart, each handed over 40 ms ahead by a sender that is late by up to 35 ms
// (kept busy 20 ms of every 100, and waking at odd moments): in the recording of the sink each
// starts 50 ms after the one before, within 1.5 ms, whatever the output's blocks. A run in which
// the server ran dry on us, or the output's frames had to be placed afresh, shifts the clicks
// after it and is tried again.
void SoundServerTests::timedClicksKeepTheirGridWhateverTheSender()
{
    QFETCH(Server, server);
    if (server == Server::PulseAudio)
        QVERIFY(startServer());
    else
        startPipeWire(server);
    if (QTest::currentTestFailed())
        return;
    FluidSynthDevice device;
    device.open();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Paused, 10000);
    waitForRecording();
    middleCSounds(device);
    QTest::qWait(1500); // its tail

    constexpr int kClicks = 40;
    constexpr std::uint32_t kApartMs = 50;
    constexpr std::uint32_t kAheadMs = 40;
    QStringList tries;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int underrunsBefore = device.stream()->underruns();
        const int anchorsBefore = device.clockAnchors();
        const std::size_t mark = recordedFrames();
        const std::uint32_t first = millisecondCounter() + 100;
        const auto busySince = std::chrono::steady_clock::now();
        for (int i = 0; i < kClicks;) {
            const std::uint32_t due = first + kApartMs * static_cast<std::uint32_t>(i);
            if (static_cast<std::int32_t>(millisecondCounter() - (due - kAheadMs)) >= 0) {
                device.timedMessage(midi::clickMessage(false), due);
                ++i;
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            if ((now - busySince) % std::chrono::milliseconds(100) < std::chrono::milliseconds(20))
                std::this_thread::sleep_until(now + std::chrono::milliseconds(20));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 7));
        }
        QTest::qWait(static_cast<int>(kApartMs + 500));

        const bool clean = device.stream()->underruns() == underrunsBefore && device.clockAnchors() == anchorsBefore;
        const e2e::Audio audio = e2e::readWav(wavPath_.toStdString());
        // A click rings 30 ms and the next comes 20 ms after: each starts at the first loud sample
        // after a quiet stretch.
        std::vector<std::size_t> onsets;
        std::size_t quiet = 0;
        for (std::size_t i = mark; i < audio.samples.size(); ++i) {
            if (std::abs(audio.samples[i]) < 0.01F) {
                ++quiet;
                continue;
            }
            if (quiet >= static_cast<std::size_t>(0.010 * audio.rate))
                onsets.push_back(i);
            quiet = 0;
        }
        double worst = 0.0;
        for (std::size_t i = 1; i < onsets.size(); ++i)
            worst = std::max(worst, std::abs(1000.0 * static_cast<double>(onsets[i] - onsets[i - 1]) / audio.rate - kApartMs));
        tries << QStringLiteral("%1 clicks, %2 ms off at worst%3").arg(onsets.size()).arg(worst, 0, 'f', 3).arg(clean ? "" : " (ran dry)");
        if (!clean)
            continue;
        QVERIFY2(onsets.size() == kClicks, qPrintable(tries.join(QStringLiteral("; "))));
        QVERIFY2(worst <= 1.5, qPrintable(tries.join(QStringLiteral("; "))));
        return;
    }
    QSKIP(qPrintable(QStringLiteral("the output ran dry in every try: ") + tries.join(QStringLiteral("; "))));
}

QTEST_GUILESS_MAIN(SoundServerTests)
#include "sound_server_tests.moc"
