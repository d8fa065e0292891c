// Our output streams against private sound servers with a null sink, which the benchmark starts in
// a directory of its own and stops at the end: PipeWire (with its session manager, its PulseAudio
// layer for the recorder, and a session bus of their own), played through the native stream, and
// PulseAudio, played through the PulseAudio stream. Everything heard is read from a float recording
// of the sink. For each server:
//   - the whole piece at speed 200: the latency over it weighted by time, and the xruns or
//     underruns, against a plain client of the same server playing silence in the same minutes
//     (pw-cat at 256 frames, pacat at 5 ms), so that the machine's own hiccups show as theirs too;
//     the CPU the program takes meanwhile, rendering included, and a MIDI keyboard's calls;
//   - 10 s of silence right after it, the stream still active: CPU and the rendering thread's
//     wake-ups a second;
//   - how much later than a note on the playing stream the first note after 1, 5 and 30 s of rest
//     comes out (three rounds each, their medians), and after a rest long enough for the stream to
//     pause, with the wait from the note to the server's first cycle; all with another client
//     holding the graph at 1024 frames, as a desktop's browser or recorder does;
//   - the CPU at rest once the stream has paused;
//   - the loudest sample of the piece at speed 10 with the metronome clicking ten times a second.
// Prints figures; asserts nothing.
//
//   audio_bench                    both servers, PipeWire first (packages pipewire, pipewire-bin,
//                                  pipewire-pulse, wireplumber, dbus-daemon; pulseaudio, pulseaudio-utils)
//   audio_bench --pipewire         PipeWire only
//   audio_bench --pulse            PulseAudio only
//   audio_bench --start-frames N   another first latency than the device's 256 frames
//   audio_bench --quick            resume rounds after 1 and 5 s only
//   audio_bench --rest-seconds S   the stream pauses S s after the last sound, not a minute
//   audio_bench --paused-rounds N  N rounds after the stream has paused (1)

#include "app/form1.h"
#include "bench_support.h"
#include "e2e/audio_analysis.h"
#include "e2e/sound_server.h"
#include "sound/fluid_device.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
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

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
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

void stopGently(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// The sink's output as parec takes it from the monitor: stereo float at 48 kHz, raw, growing as it
// plays; read back as the louder side of each frame. A 16-bit capture of the pulse layer rounds a
// peak at -0.3 dBFS up to full scale, and a mono one mixes the two sides.
class FloatRecorder {
public:
    FloatRecorder(QString path, QString serverAddress, QString sink) : path_(std::move(path)), address_(std::move(serverAddress)), sink_(std::move(sink)) {}
    ~FloatRecorder() { stopGently(process_); }

    bool start()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), address_);
        process_.setProcessEnvironment(environment);
        process_.setStandardOutputFile(path_);
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(QStringLiteral("parec"), {QStringLiteral("--device=") + sink_ + QStringLiteral(".monitor"), QStringLiteral("--raw"),
                                                 QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
                                                 QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=20")});
        return process_.waitForStarted(10000);
    }

    e2e::Audio read() const
    {
        e2e::Audio audio;
        audio.rate = 48000;
        QFile file(path_);
        if (!file.open(QIODevice::ReadOnly))
            return audio;
        const QByteArray bytes = file.readAll();
        std::vector<float> both(static_cast<std::size_t>(bytes.size()) / (2 * sizeof(float)) * 2);
        std::memcpy(both.data(), bytes.constData(), both.size() * sizeof(float));
        audio.samples.resize(both.size() / 2);
        for (std::size_t i = 0; i < audio.samples.size(); ++i)
            audio.samples[i] = std::abs(both[2 * i]) >= std::abs(both[2 * i + 1]) ? both[2 * i] : both[2 * i + 1];
        return audio;
    }
    std::size_t frames() const { return static_cast<std::size_t>(QFile(path_).size()) / (2 * sizeof(float)); }

private:
    QString path_;
    QString address_;
    QString sink_;
    QProcess process_;
};

// Another client of the server playing silence: the plain one to compare with, or the one that
// holds the graph at its latency while ours rests.
class PlainClient {
public:
    // `pipeWire`: pw-cat at `frames` of a silent file; else pacat at `frames` of /dev/zero.
    PlainClient(bool pipeWire, int frames, const QProcessEnvironment& environment, const QString& silentWav)
    {
        process_.setProcessEnvironment(environment);
        process_.setStandardOutputFile(QProcess::nullDevice());
        if (pipeWire) {
            process_.setStandardErrorFile(QProcess::nullDevice());
            process_.start(QStringLiteral("pw-cat"), {QStringLiteral("--playback"), QStringLiteral("--latency=%1").arg(frames),
                                                      QStringLiteral("--media-role=Music"), silentWav});
        } else {
            process_.setStandardInputFile(QStringLiteral("/dev/zero"));
            process_.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--verbose"), QStringLiteral("--format=float32le"),
                                                     QStringLiteral("--rate=48000"), QStringLiteral("--channels=2"),
                                                     QStringLiteral("--latency-msec=%1").arg(std::lround(1000.0 * frames / 48000.0))});
        }
        process_.waitForStarted(10000);
    }
    ~PlainClient() { stopGently(process_); }
    // pacat's own count of underruns, from its verbose output; -1 for pw-cat, whose count pw-top
    // gives.
    int underruns()
    {
        errors_ += QString::fromLocal8Bit(process_.readAllStandardError());
        return static_cast<int>(errors_.count(QStringLiteral("underrun")));
    }

private:
    QProcess process_;
    QString errors_;
};

// The ERR column of pw-top for the node named `name`: the times the graph found the node not ready.
// pw-top has no batch mode here, so its screen is taken through a pseudo-terminal.
int pwTopErrors(const QProcessEnvironment& environment, const QString& name)
{
    QProcess top;
    QProcessEnvironment topEnvironment = environment;
    topEnvironment.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    topEnvironment.insert(QStringLiteral("COLUMNS"), QStringLiteral("200"));
    topEnvironment.insert(QStringLiteral("LINES"), QStringLiteral("50"));
    top.setProcessEnvironment(topEnvironment);
    top.start(QStringLiteral("script"), {QStringLiteral("-qfec"), QStringLiteral("stty cols 200 rows 50; timeout -s INT 2.5 pw-top"),
                                         QStringLiteral("/dev/null")});
    top.waitForFinished(8000);
    QString screen = QString::fromLocal8Bit(top.readAllStandardOutput());
    screen.replace(QRegularExpression(QStringLiteral("\x1b\\[[0-9;?]*[A-Za-z]")), QStringLiteral("\n"));
    int errors = -1;
    // The last screen's line for the node: "S ID QUANT RATE WAIT BUSY W/Q B/Q ERR FORMAT NAME".
    const QRegularExpression line(QStringLiteral("(\\d+)\\s+\\S+\\s+\\S+\\s+\\S+\\s+\\S+\\s+\\S+\\s+\\S+\\s+(\\d+)\\s+.*")
                                  + QRegularExpression::escape(name));
    for (const QString& row : screen.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = line.match(row);
        if (match.hasMatch())
            errors = match.captured(2).toInt();
    }
    return errors;
}

// The first sample after `from` that stands out of the silence before a note.
double onsetSeconds(const e2e::Audio& audio, std::size_t from)
{
    for (std::size_t i = from; i < audio.samples.size(); ++i)
        if (std::abs(audio.samples[i]) > 0.02F)
            return static_cast<double>(i) / audio.rate;
    return -1.0;
}

double peakDbfs(const e2e::Audio& audio, std::size_t from)
{
    float peak = 0.0F;
    for (std::size_t i = from; i < audio.samples.size(); ++i)
        peak = std::max(peak, std::abs(audio.samples[i]));
    return 20.0 * std::log10(std::max(peak, 1e-6F));
}

struct Timed {
    Clock::time_point sent;
    double heard = -1.0; // in the recording's time
};

// Sends middle C, holds it 0.3 s, and notes when it went out and where the recording has it.
Timed playMiddleC(sound::FluidSynthDevice& device, const FloatRecorder& recorder)
{
    const std::size_t mark = recorder.frames();
    Timed note;
    note.sent = Clock::now();
    device.shortMessage(sound::noteOnMessage(39));
    QTest::qWait(300);
    device.shortMessage(sound::noteOffMessage(39));
    waitFor([&] { return (note.heard = onsetSeconds(recorder.read(), mark)) >= 0.0; }, 3000);
    return note;
}

// The first note after `restMs` of silence against one on the playing stream 1.2 s later: the
// difference of their delays, sent to heard, is what the rest costs.
double restedExtraMs(sound::FluidSynthDevice& device, const FloatRecorder& recorder, const std::function<void()>& restNow)
{
    restNow();
    const Timed rested = playMiddleC(device, recorder);
    QTest::qWait(1200);
    const Timed again = playMiddleC(device, recorder);
    if (rested.heard < 0.0 || again.heard < 0.0)
        return NAN;
    return 1000.0 * ((rested.heard - again.heard) - seconds(rested.sent - again.sent));
}

double median(std::vector<double> values)
{
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Plays the whole piece through the window at `speed`; its length in seconds.
double playPiece(app::Form1& form, int speed)
{
    form.hScroll1()->setValue(speed);
    QApplication::processEvents();
    const auto started = Clock::now();
    form.command2()->click();
    return seconds(Clock::now() - started);
}

struct Run {
    const char* server; // as the figures name it
    bool pipeWire;
    QProcessEnvironment tools; // for the plain clients
    QString silentWav;
    bool quick;
    int pausedRounds;
};

int measure(const Run& run, const FloatRecorder& recorder, sound::FluidSynthDevice::Options options)
{
    sound::FluidSynthDevice synthesizer(options);
    app::Form1 form(synthesizer);
    form.show();
    if (!waitFor([&] { return stateOf(synthesizer) == sound::StreamState::Paused; }, 10000)
        || !waitFor([&] { return recorder.frames() > 48000 / 4; }, 10000)) {
        std::fprintf(stderr, "audio_bench: the stream (%s) or the recording did not start\n", sound::stateName(stateOf(synthesizer)));
        return EXIT_FAILURE;
    }
    sound::OutputStream& stream = const_cast<sound::OutputStream&>(*synthesizer.stream());
    if ((std::strcmp(stream.serverName(), "PipeWire") == 0) != run.pipeWire) {
        std::fprintf(stderr, "audio_bench: the device chose %s\n", stream.serverName());
        return EXIT_FAILURE;
    }
    const double requestedMs = 1000.0 * options.streamStartFrames / options.sampleRate;
    // Long enough for a stream that played from the start to have run dry during the server's start.
    rest(1000);
    std::printf("machine server=%s load=%.2f requested_ms=%.2f state=%s underruns_before_first_note=%d\n", run.server, bench::machineLoad(),
                requestedMs, sound::stateName(stream.state()), stream.underruns());
    std::fflush(stdout);

    // The whole piece at speed 200, through the window's own playback, with the plain client
    // playing silence beside it. Meanwhile a second thread plays as a learner's MIDI keyboard would,
    // softly, and times each call.
    auto peer = std::make_unique<PlainClient>(run.pipeWire, 256, run.tools, run.silentWav);
    rest(500);
    const int peerErrorsBefore = run.pipeWire ? pwTopErrors(run.tools, QStringLiteral("pw-cat")) : 0;
    const int ourErrorsBefore = run.pipeWire ? pwTopErrors(run.tools, QStringLiteral("piano-tutor")) : 0;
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
    const int underrunsBefore = stream.underruns();
    const double cpuBefore = bench::cpuSeconds();
    stream.takeLatencyFigures();
    const double played = playPiece(form, 200);
    const double playCpu = bench::cpuSeconds() - cpuBefore;
    const sound::OutputStream::LatencyFigures latency = stream.takeLatencyFigures();
    playing = false;
    learner.join();
    const int peerUnderruns = run.pipeWire ? std::max(-1, pwTopErrors(run.tools, QStringLiteral("pw-cat")) - std::max(0, peerErrorsBefore))
                                           : peer->underruns();
    // Our xruns are the cycles that ran without us; pw-top's ERR counts a node that was not ready
    // in its cycle. Both nodes by pw-top's count, to compare like with like.
    const int ourErrors = run.pipeWire ? std::max(-1, pwTopErrors(run.tools, QStringLiteral("piano-tutor")) - std::max(0, ourErrorsBefore)) : 0;
    peer.reset();
    if (run.pipeWire)
        std::printf("audio server=pipewire requested_ms=%.2f mean_buffer_ms=%.2f max_buffer_ms=%.2f xruns=%d peer_xruns=%d seconds=%.1f\n",
                    requestedMs, latency.meanMs, latency.maxMs, stream.underruns() - underrunsBefore, peerUnderruns, played);
    else
        std::printf("audio server=pulse requested_ms=%.2f mean_buffer_ms=%.2f final_ms=%.2f underruns=%d peer_underruns=%d seconds=%.1f\n",
                    requestedMs, latency.meanMs, synthesizer.grantedLatencyMs(), stream.underruns() - underrunsBefore, peerUnderruns, played);
    if (run.pipeWire)
        std::printf("pwtop server=pipewire ours_err=%d peer_err=%d\n", ourErrors, peerUnderruns);
    std::printf("play server=%s cpu_pct=%.2f load=%.2f\n", run.server, 100.0 * playCpu / played, bench::machineLoad());
    std::sort(callUs.begin(), callUs.end());
    std::printf("input server=%s calls=%zu p99_us=%.1f max_us=%.1f\n", run.server, callUs.size(),
                callUs[std::min(callUs.size() - 1, callUs.size() * 99 / 100)], callUs.back());
    std::fflush(stdout);

    // Active silence: the stream stays active for a while after the last note. The window has the
    // keyboard, as after a learner's typing: the phrase field's blinking caret would be flushed as
    // a copy of the whole window twice a second by the offscreen platform, which is no part of the
    // sound.
    form.setFocus();
    rest(3000);
    {
        const double cpu = bench::cpuSeconds();
        const std::uint64_t cycles = stream.cycles();
        const auto started = Clock::now();
        rest(10000);
        const double span = seconds(Clock::now() - started);
        std::printf("silence server=%s cpu_pct=%.3f wakeups_per_s=%.0f buffer_ms=%.2f state=%s load=%.2f\n", run.server,
                    100.0 * (bench::cpuSeconds() - cpu) / span, static_cast<double>(stream.cycles() - cycles) / span,
                    synthesizer.grantedLatencyMs(), sound::stateName(stream.state()), bench::machineLoad());
        std::fflush(stdout);
    }

    // The first note after a rest, with another client holding the graph at 1024 frames.
    const PlainClient holder(run.pipeWire, 1024, run.tools, run.silentWav);
    rest(1000);
    QStringList medians;
    for (const int restSeconds : run.quick ? std::vector<int>{1, 5} : std::vector<int>{1, 5, 30}) {
        std::vector<double> rounds;
        for (int round = 0; round < 3; ++round)
            rounds.push_back(restedExtraMs(synthesizer, recorder, [&] { rest(1000 * restSeconds); }));
        QStringList each;
        for (double ms : rounds)
            each << QString::number(ms, 'f', 1);
        std::printf("resume_rounds server=%s rest_s=%d extra_ms=%s state=%s\n", run.server, restSeconds, qPrintable(each.join(QLatin1Char(','))),
                    sound::stateName(stream.state()));
        medians << QString::number(median(rounds), 'f', 1);
    }
    std::printf("resume server=%s extra_ms=%s\n", run.server, qPrintable(medians.join(QLatin1Char(','))));
    std::fflush(stdout);

    // After a rest long enough for the stream to pause, with the wait from the note to the server's
    // first cycle and that cycle's length.
    for (int round = 0; round < run.pausedRounds; ++round) {
        const auto restStarted = Clock::now();
        double pausedAfter = 0.0;
        const double extra = restedExtraMs(synthesizer, recorder, [&] {
            waitFor([&] { return stateOf(synthesizer) == sound::StreamState::Paused; }, 120000);
            pausedAfter = seconds(Clock::now() - restStarted);
            rest(2000);
        });
        const sound::OutputStream::Wake wake = stream.lastWake();
        std::printf("resume_paused server=%s paused_after_s=%.1f extra_ms=%.1f wake_wait_ms=%.1f first_cycle_frames=%d load=%.2f\n", run.server,
                    pausedAfter, extra, wake.waitMs, wake.firstCycleFrames, bench::machineLoad());
        std::fflush(stdout);
    }

    // At rest: from the moment the stream pauses, 10 s of the process's CPU.
    {
        const auto restStarted = Clock::now();
        const bool paused = waitFor([&] { return stateOf(synthesizer) == sound::StreamState::Paused; }, 120000);
        const double pausedAfter = seconds(Clock::now() - restStarted);
        const double cpu = bench::cpuSeconds();
        const auto started = Clock::now();
        rest(10000);
        const double span = seconds(Clock::now() - started);
        std::printf("idle server=%s cpu_pct=%.3f seconds=%.1f state=%s paused_after_s=%.1f\n", run.server,
                    100.0 * (bench::cpuSeconds() - cpu) / span, span, paused ? "paused" : sound::stateName(stateOf(synthesizer)), pausedAfter);
        std::fflush(stdout);
    }

    // The densest the window can play, with a fast metronome on top: what reaches the sink.
    const std::size_t mark = recorder.frames();
    const int actionsBefore = synthesizer.limiter()->actions();
    QTimer metronome;
    int beat = 0;
    QObject::connect(&metronome, &QTimer::timeout, [&] { synthesizer.shortMessage(sound::midi::clickMessage(beat++ % 4 == 0)); });
    metronome.start(100);
    playPiece(form, 10);
    metronome.stop();
    rest(1500);
    std::printf("loud server=%s speed=10 peak_dbfs=%.2f limiter_actions=%d deepest_db=%.2f\n", run.server, peakDbfs(recorder.read(), mark),
                synthesizer.limiter()->actions() - actionsBefore, synthesizer.limiter()->deepestReductionDb());
    std::fflush(stdout);
    form.close();
    return EXIT_SUCCESS;
}

// Minutes of silence for pw-cat, which plays files: longer than it is needed for.
bool writeSilentWav(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const std::uint32_t rate = 48000;
    constexpr int kSeconds = 400;
    const std::uint32_t dataBytes = rate * 2 * kSeconds;
    const auto u32 = [&](std::uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    file.write("RIFF");
    u32(36 + dataBytes);
    file.write("WAVEfmt ");
    u32(16);
    u16(1); // PCM, mono, 16 bits
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    file.write("data");
    u32(dataBytes);
    const QByteArray second(static_cast<qsizetype>(rate * 2), '\0');
    for (int i = 0; i < kSeconds; ++i)
        file.write(second);
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    bench::startOffscreen();
    int qtArgc = 1;
    QApplication application(qtArgc, argv);

    sound::FluidSynthDevice::Options options;
    const QString sinkName = QStringLiteral("bench_sink");
    bool pipeWire = true;
    bool pulse = true;
    bool quick = false;
    int pausedRounds = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pipewire") == 0)
            pulse = false;
        else if (std::strcmp(argv[i], "--pulse") == 0)
            pipeWire = false;
        else if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (i + 1 < argc && std::strcmp(argv[i], "--start-frames") == 0)
            options.streamStartFrames = std::atoi(argv[++i]);
        else if (i + 1 < argc && std::strcmp(argv[i], "--rest-seconds") == 0)
            options.restSeconds = std::atof(argv[++i]);
        else if (i + 1 < argc && std::strcmp(argv[i], "--paused-rounds") == 0)
            pausedRounds = std::atoi(argv[++i]);
    }

    int status = EXIT_SUCCESS;
    if (pipeWire) {
        QTemporaryDir dir;
        e2e::PipeWireServer server(dir.path(), sinkName);
        const QString silent = dir.filePath(QStringLiteral("silence.wav"));
        if (!server.start() || !writeSilentWav(silent)) {
            std::fprintf(stderr, "audio_bench: PipeWire cannot be started\n");
            return EXIT_FAILURE;
        }
        FloatRecorder recorder(dir.filePath(QStringLiteral("recording.f32")), server.pulseAddress(), sinkName);
        if (!recorder.start()) {
            std::fprintf(stderr, "audio_bench: parec cannot be started\n");
            return EXIT_FAILURE;
        }
        QProcessEnvironment tools = QProcessEnvironment::systemEnvironment();
        tools.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), server.runtimeDirectory());
        qputenv("PIPEWIRE_RUNTIME_DIR", server.runtimeDirectory().toUtf8());
        qunsetenv("PULSE_SERVER");
        status = measure(Run{"pipewire", true, tools, silent, quick, pausedRounds}, recorder, options);
        qunsetenv("PIPEWIRE_RUNTIME_DIR");
    }
    if (pulse && status == EXIT_SUCCESS) {
        QTemporaryDir dir;
        e2e::SoundServer server(dir.path(), sinkName);
        if (!server.start()) {
            std::fprintf(stderr, "audio_bench: pulseaudio cannot be started\n");
            return EXIT_FAILURE;
        }
        FloatRecorder recorder(dir.filePath(QStringLiteral("recording.f32")), server.address(), sinkName);
        if (!recorder.start()) {
            std::fprintf(stderr, "audio_bench: parec cannot be started\n");
            return EXIT_FAILURE;
        }
        QProcessEnvironment tools = QProcessEnvironment::systemEnvironment();
        tools.insert(QStringLiteral("PULSE_SERVER"), server.address());
        qputenv("PULSE_SERVER", server.address().toUtf8());
        status = measure(Run{"pulse", false, tools, QString(), quick, pausedRounds}, recorder, options);
    }
    return status;
}
