// The program's sound path (its FluidSynth device and our own output stream) against a real sound
// server: a private PulseAudio with a null sink, started, killed and stalled by the tests, whose
// output is recorded and listened to.

#include "e2e/audio_analysis.h"
#include "e2e/sound_server.h"
#include "output_capture.h"
#include "sound/fluid_device.h"
#include "sound/midi_out.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <memory>

using namespace sound;

namespace {


bool soundfontInstalled()
{
    return std::filesystem::exists("/usr/share/sounds/sf3/default-GM.sf3")
        || std::filesystem::exists("/usr/share/sounds/sf2/default-GM.sf2");
}

StreamState stateOf(const FluidSynthDevice& device)
{
    return device.stream() ? device.stream()->state() : StreamState::Off;
}

// The sink input's "Corked:" line as the server reports it.
QString corkedAsTheServerSaysIt(const e2e::SoundServer& server)
{
    const QString inputs = server.pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")});
    const qsizetype at = inputs.indexOf(QLatin1String("Corked: "));
    return at < 0 ? QString() : inputs.mid(at + 8, 3).trimmed();
}

} // namespace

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

private:
    bool startServer();
    std::size_t recordedFrames() const { return e2e::readWav(wavPath_.toStdString()).samples.size(); }
    void waitForRecording();
    // Plays middle C for 0.3 s and checks that the recording has it, at its pitch.
    void middleCSounds(FluidSynthDevice& device);
    // Checks that the recording has stayed silent for the last `seconds`.
    bool silentFor(double seconds) const;

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<e2e::SoundServer> server_;
    QString wavPath_;
    int recordings_ = 0;
};

void SoundServerTests::initTestCase()
{
    if (!soundfontInstalled())
        QSKIP("No General MIDI soundfont is installed (Debian: timgm6mb-soundfont)");
    QTemporaryDir probe;
    e2e::SoundServer server(probe.path());
    if (!server.start())
        QSKIP("pulseaudio cannot be started (packages pulseaudio, pulseaudio-utils)");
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
    dir_.reset();
    qunsetenv("PULSE_SERVER");
}

bool SoundServerTests::startServer()
{
    if (!server_->start())
        return false;
    wavPath_ = dir_->filePath(QStringLiteral("recording-%1.wav").arg(++recordings_));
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

void SoundServerTests::middleCSounds(FluidSynthDevice& device)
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
    QTRY_VERIFY2_WITH_TIMEOUT(heard(), "middle C was not heard", 10000);
    const std::vector<double> powers = e2e::semitonePowers(audio, static_cast<double>(start) / audio.rate + 0.05, 0.25);
    const int note = noteOfKey(kMiddleC);
    QVERIFY2(powers[note] > powers[note - 1] && powers[note] > powers[note + 1], "middle C sounds at the wrong pitch");
}

void SoundServerTests::streamCarriesTheProgramsNames()
{
    QVERIFY(server_->start());
    FluidSynthDevice device;
    device.open();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Playing, 10000);
    QVERIFY(device.grantedLatencyMs() > 0.0);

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
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Playing, 5000);
    waitForRecording();
    QTRY_VERIFY_WITH_TIMEOUT(silentFor(0.5), 5000);
    middleCSounds(device);

    // Killed with a key held down.
    device.shortMessage(noteOnMessage(kMiddleC + 4));
    QTest::qWait(100);
    server_->kill();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Retrying, 5000);

    QVERIFY(startServer());
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Playing, 5000);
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

// At rest the stream is corked (the server says so too); a key after five seconds of rest wakes it
// and sounds.
void SoundServerTests::keyAfterARestSounds()
{
    QVERIFY(startServer());
    FluidSynthDevice device;
    device.open();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Playing, 10000);
    waitForRecording();
    middleCSounds(device);
    QElapsedTimer rest;
    rest.start();

    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Corked, 20000);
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
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(device), StreamState::Playing, 10000);
    const PulseOutput& stream = *device.stream();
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
    for (std::size_t i = 1; i < steps.size(); ++i)
        QVERIFY2(steps[i] == 2 * steps[i - 1], qPrintable(seen.join(QStringLiteral(" ms, "))));
    QVERIFY(stream.underruns() >= 2);
    QTRY_VERIFY_WITH_TIMEOUT(device.grantedLatencyMs() > 0.5 * largest, 5000);
    QCOMPARE(stateOf(device), StreamState::Playing);
}

QTEST_GUILESS_MAIN(SoundServerTests)
#include "sound_server_tests.moc"
