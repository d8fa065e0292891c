// Our output stream against a private sound server with a null sink, which the benchmark starts
// in a directory of its own and stops at the end: the latency it settles on over the whole piece at
// speed 200, the CPU it takes at rest, and how much later than a note on a playing stream the first
// note after a rest comes out (both measured in a recording of the sink). Also how long a call
// from another thread, as a MIDI keyboard's, spends in the device while the piece plays. Prints
// figures; asserts nothing.
//
//   audio_bench                    through PulseAudio (packages pulseaudio, pulseaudio-utils)
//   audio_bench --pipewire         through PipeWire's server, pipewire-pulse, with wireplumber and
//                                  a session bus of their own (packages pipewire, pipewire-pulse,
//                                  wireplumber, dbus), all started and stopped here too
//   audio_bench --start-frames N   another first buffer than the device's 256 frames
//   audio_bench --server unix:PATH --sink NAME   a server started by hand

#include "app/form1.h"
#include "e2e/audio_analysis.h"
#include "e2e/sound_server.h"
#include "sound/fluid_device.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double loadAverage()
{
    double load = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = 0;
        std::fclose(f);
    }
    return load;
}

sound::StreamState stateOf(const sound::FluidSynthDevice& device)
{
    return device.stream() ? device.stream()->state() : sound::StreamState::Off;
}

// Runs the event loop for `ms` without waking in between, as the program at rest does (QTest::qWait
// would wake every 10 ms).
void rest(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool waitFor(const std::function<bool()>& condition, int ms)
{
    return QTest::qWaitFor(condition, ms);
}

// The first sample after `from` that stands out of the silence before a note.
double onsetSeconds(const std::string& wav, std::size_t from)
{
    const e2e::Audio audio = e2e::readWav(wav);
    for (std::size_t i = from; i < audio.samples.size(); ++i)
        if (std::abs(audio.samples[i]) > 0.02F)
            return static_cast<double>(i) / audio.rate;
    return -1.0;
}

// PipeWire as a desktop runs it, headless: a session bus (WirePlumber will not start without one),
// the graph, its session manager and its PulseAudio server, then a null sink made the default.
class PipeWireSession {
public:
    explicit PipeWireSession(const QString& directory)
        : directory_(directory), runtime_(directory + QStringLiteral("/pw-runtime")),
          environment_(e2e::privateSoundEnvironment(directory, runtime_))
    {
        environment_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + directory + QStringLiteral("/bus"));
    }
    ~PipeWireSession()
    {
        // The reverse of the start.
        for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(3000))
                (*it)->kill();
            (*it)->waitForFinished(3000);
        }
    }
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    QString address() const { return QStringLiteral("unix:") + runtime_ + QStringLiteral("/pulse/native"); }

    bool start(const QString& sinkName)
    {
        return launch(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                       QStringLiteral("--address=") + environment_.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"))},
                      directory_ + QStringLiteral("/bus"))
            && launch(QStringLiteral("pipewire"), {}, runtime_ + QStringLiteral("/pipewire-0"))
            && launch(QStringLiteral("wireplumber"), {}, {})
            && launch(QStringLiteral("pipewire-pulse"), {}, runtime_ + QStringLiteral("/pulse/native"))
            && pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + sinkName})
            && pactl({QStringLiteral("set-default-sink"), sinkName});
    }

private:
    // Starts a program and waits for the socket it makes, if any.
    bool launch(const QString& program, const QStringList& arguments, const QString& socket)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment_);
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        process->start(program, arguments);
        if (!process->waitForStarted(10000))
            return false;
        processes_.push_back(std::move(process));
        QElapsedTimer clock;
        clock.start();
        while (!socket.isEmpty() && !QFile::exists(socket) && clock.elapsed() < 10000)
            QThread::msleep(20);
        // WirePlumber makes no socket: give it a moment to find the graph.
        QThread::msleep(socket.isEmpty() ? 1000 : 100);
        return socket.isEmpty() || QFile::exists(socket);
    }

    bool pactl(const QStringList& arguments)
    {
        QProcess process;
        QProcessEnvironment environment = environment_;
        environment.insert(QStringLiteral("PULSE_SERVER"), address());
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("pactl"), arguments);
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QString directory_;
    QString runtime_;
    QProcessEnvironment environment_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

struct Timed {
    Clock::time_point sent;
    double heard = -1.0; // in the recording's time
};

// Sends middle C, holds it 0.3 s, and notes when it went out and where the recording has it.
Timed playMiddleC(sound::FluidSynthDevice& device, const std::string& wav)
{
    const std::size_t mark = e2e::readWav(wav).samples.size();
    Timed note;
    note.sent = Clock::now();
    device.shortMessage(sound::noteOnMessage(39));
    QTest::qWait(300);
    device.shortMessage(sound::noteOffMessage(39));
    waitFor([&] { return (note.heard = onsetSeconds(wav, mark)) >= 0.0; }, 3000);
    return note;
}

} // namespace

int main(int argc, char* argv[])
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication application(qtArgc, argv);

    sound::FluidSynthDevice::Options options;
    QString serverAddress;
    QString sinkName = QStringLiteral("bench_sink");
    bool pipeWire = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pipewire") == 0)
            pipeWire = true;
        else if (i + 1 < argc && std::strcmp(argv[i], "--start-frames") == 0)
            options.streamStartFrames = std::atoi(argv[++i]);
        else if (i + 1 < argc && std::strcmp(argv[i], "--server") == 0)
            serverAddress = QString::fromLocal8Bit(argv[++i]);
        else if (i + 1 < argc && std::strcmp(argv[i], "--sink") == 0)
            sinkName = QString::fromLocal8Bit(argv[++i]);
    }

    QTemporaryDir dir;
    e2e::SoundServer server(dir.path(), sinkName);
    std::unique_ptr<PipeWireSession> pipeWireSession;
    if (pipeWire) {
        pipeWireSession = std::make_unique<PipeWireSession>(dir.path());
        if (!pipeWireSession->start(sinkName)) {
            std::fprintf(stderr, "audio_bench: PipeWire cannot be started\n");
            return EXIT_FAILURE;
        }
        serverAddress = pipeWireSession->address();
    } else if (serverAddress.isEmpty()) {
        if (!server.start()) {
            std::fprintf(stderr, "audio_bench: pulseaudio cannot be started\n");
            return EXIT_FAILURE;
        }
        serverAddress = server.address();
    }
    qputenv("PULSE_SERVER", serverAddress.toUtf8());
    const std::string wav = dir.filePath(QStringLiteral("recording.wav")).toStdString();
    if (!server.startRecording(QString::fromStdString(wav), serverAddress)) {
        std::fprintf(stderr, "audio_bench: parec cannot be started\n");
        return EXIT_FAILURE;
    }

    sound::FluidSynthDevice synthesizer(options);
    app::Form1 form(synthesizer);
    form.show();
    if (!waitFor([&] { return stateOf(synthesizer) == sound::StreamState::Playing; }, 10000)
        || !waitFor([&] { return e2e::readWav(wav).samples.size() > 48000 / 4; }, 10000)) {
        std::fprintf(stderr, "audio_bench: the stream or the recording did not start\n");
        return EXIT_FAILURE;
    }
    const sound::OutputStream& stream = *synthesizer.stream();
    const double requestedMs = 1000.0 * options.streamStartFrames / options.sampleRate;
    std::printf("machine: load %.2f; server %s; %.2f ms asked first, %.2f ms granted when playing began, after %d underruns\n",
                loadAverage(), qPrintable(serverAddress), requestedMs, synthesizer.grantedLatencyMs(), stream.underruns());

    // The whole piece at speed 200, through the window's own playback.
    constexpr int speed = 200;
    form.hScroll1()->setValue(speed);
    QApplication::processEvents();
    const int underrunsBefore = stream.underruns();
    // Meanwhile a second thread plays as a learner's MIDI keyboard would, softly, and times each call.
    std::atomic<bool> playing{true};
    std::vector<double> callUs;
    std::thread learner([&] {
        const std::uint8_t note = 96;
        while (playing.load()) {
            for (const std::uint8_t velocity : {std::uint8_t{20}, std::uint8_t{0}}) {
                const auto before = Clock::now();
                synthesizer.shortMessage(sound::midi::shortMessage(sound::midi::kNoteOn | sound::midi::kChannel, note, velocity));
                callUs.push_back(1e6 * seconds(Clock::now() - before));
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
    });
    const auto started = Clock::now();
    form.command2()->click();
    const double played = seconds(Clock::now() - started);
    playing = false;
    learner.join();
    std::printf("audio requested_ms=%.2f final_ms=%.2f underruns=%d seconds=%.1f\n", requestedMs,
                synthesizer.grantedLatencyMs(), stream.underruns() - underrunsBefore, played);
    std::sort(callUs.begin(), callUs.end());
    std::printf("input calls=%zu p99_us=%.1f max_us=%.1f\n", callUs.size(),
                callUs[std::min(callUs.size() - 1, callUs.size() * 99 / 100)], callUs.back());
    std::fflush(stdout);

    // At rest: from the moment the stream corks, 10 s of the process's CPU.
    const auto restStarted = Clock::now();
    const bool corked = waitFor([&] { return stateOf(synthesizer) == sound::StreamState::Paused; }, 20000);
    const double corkedAfter = seconds(Clock::now() - restStarted);
    const double cpuBefore = cpuSeconds();
    const auto idleStarted = Clock::now();
    rest(10000);
    const double idle = seconds(Clock::now() - idleStarted);
    std::printf("idle cpu_pct=%.3f seconds=%.1f state=%s corked_after_s=%.1f\n", 100.0 * (cpuSeconds() - cpuBefore) / idle,
                idle, corked ? "paused" : sound::toString(stateOf(synthesizer)), corkedAfter);
    std::fflush(stdout);

    // The first note after a rest against one on the playing stream, a second and a half later:
    // the difference of their delays, sent to heard, is what waking the stream costs.
    std::vector<double> extra;
    for (int round = 0; round < 3; ++round) {
        if (!waitFor([&] { return stateOf(synthesizer) == sound::StreamState::Paused; }, 20000))
            break;
        const Timed rested = playMiddleC(synthesizer, wav);
        QTest::qWait(1200);
        const Timed playing = playMiddleC(synthesizer, wav);
        if (rested.heard < 0.0 || playing.heard < 0.0)
            continue;
        extra.push_back(1000.0 * ((rested.heard - playing.heard) - seconds(rested.sent - playing.sent)));
    }
    std::sort(extra.begin(), extra.end());
    QStringList each;
    for (double ms : extra)
        each << QString::number(ms, 'f', 1);
    std::printf("resume extra_ms=%s buffer_ms=%.2f rounds=%zu\n", qPrintable(each.join(QLatin1Char(','))),
                synthesizer.grantedLatencyMs(), extra.size());

    form.close();
    server.stopRecording();
    return 0;
}
