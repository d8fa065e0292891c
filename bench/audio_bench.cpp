// Our output streams against private sound servers with a null sink, which the benchmark starts in
// a directory of its own and stops at the end: PipeWire (with its session manager, its PulseAudio
// layer for the recorder, and a session bus of their own), played through the native stream, and
// PulseAudio, played through the PulseAudio stream. For each: the latency it settles on over the
// whole piece at speed 200 and the CPU the program takes meanwhile (rendering included), the CPU
// it takes at rest, how much later than a note on a playing stream the first note after a rest
// comes out, and the loudest sample of the piece at speed 10 with the metronome clicking ten times
// a second on top (all measured in a recording of the sink). Also how long a call from another thread, as a MIDI
// keyboard's, spends in the device while the piece plays. Prints figures; asserts nothing.
//
//   audio_bench                    both servers, PipeWire first (packages pipewire, pipewire-bin,
//                                  pipewire-pulse, wireplumber, dbus-daemon; pulseaudio, pulseaudio-utils)
//   audio_bench --pipewire         PipeWire only
//   audio_bench --pulse            PulseAudio only
//   audio_bench --start-frames N   another first latency than the device's 256 frames
//   audio_bench --server unix:PATH --sink NAME   a PulseAudio server started by hand

#include "app/form1.h"
#include "bench_support.h"
#include "e2e/audio_analysis.h"
#include "e2e/sound_server.h"
#include "sound/fluid_device.h"

#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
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

// The first sample after `from` that stands out of the silence before a note.
double onsetSeconds(const std::string& wav, std::size_t from)
{
    const e2e::Audio audio = e2e::readWav(wav);
    for (std::size_t i = from; i < audio.samples.size(); ++i)
        if (std::abs(audio.samples[i]) > 0.02F)
            return static_cast<double>(i) / audio.rate;
    return -1.0;
}

double peakDbfs(const std::string& wav, std::size_t from)
{
    const e2e::Audio audio = e2e::readWav(wav);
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
    const char* server;      // as the figures name it
    bool pipeWire;
    std::string wav;
};

int measure(const Run& run, sound::FluidSynthDevice::Options options)
{
    sound::FluidSynthDevice synthesizer(options);
    app::Form1 form(synthesizer);
    form.show();
    if (!waitFor([&] { return stateOf(synthesizer) == sound::StreamState::Paused; }, 10000)
        || !waitFor([&] { return e2e::readWav(run.wav).samples.size() > 48000 / 4; }, 10000)) {
        std::fprintf(stderr, "audio_bench: the stream (%s) or the recording did not start\n", sound::stateName(stateOf(synthesizer)));
        return EXIT_FAILURE;
    }
    const sound::OutputStream& stream = *synthesizer.stream();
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

    // The whole piece at speed 200, through the window's own playback. Meanwhile a second thread
    // plays as a learner's MIDI keyboard would, softly, and times each call.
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
    const double played = playPiece(form, 200);
    const double playCpu = bench::cpuSeconds() - cpuBefore;
    playing = false;
    learner.join();
    if (run.pipeWire) {
        std::printf("audio server=pipewire requested_ms=%.2f buffer_ms=%.2f quantum=%d xruns=%d seconds=%.1f\n", requestedMs,
                    synthesizer.grantedLatencyMs(), stream.cycleFrames(), stream.underruns() - underrunsBefore, played);
    } else {
        std::printf("audio server=pulse requested_ms=%.2f final_ms=%.2f underruns=%d seconds=%.1f\n", requestedMs,
                    synthesizer.grantedLatencyMs(), stream.underruns() - underrunsBefore, played);
    }
    std::printf("play server=%s cpu_pct=%.2f load=%.2f\n", run.server, 100.0 * playCpu / played, bench::machineLoad());
    std::sort(callUs.begin(), callUs.end());
    std::printf("input server=%s calls=%zu p99_us=%.1f max_us=%.1f\n", run.server, callUs.size(),
                callUs[std::min(callUs.size() - 1, callUs.size() * 99 / 100)], callUs.back());
    std::fflush(stdout);

    // At rest: from the moment the stream pauses, 10 s of the process's CPU. The window has the
    // keyboard, as after a learner's typing: the phrase field's blinking caret would be flushed as a
    // copy of the whole window twice a second by the offscreen platform (0.3 % here; under X11 the
    // caret costs 0.03 %), which is no part of the sound at rest.
    form.setFocus();
    const auto restStarted = Clock::now();
    const bool paused = waitFor([&] { return stateOf(synthesizer) == sound::StreamState::Paused; }, 20000);
    const double pausedAfter = seconds(Clock::now() - restStarted);
    const double cpuAtRest = bench::cpuSeconds();
    const auto idleStarted = Clock::now();
    rest(10000);
    const double idle = seconds(Clock::now() - idleStarted);
    std::printf("idle server=%s cpu_pct=%.3f seconds=%.1f state=%s paused_after_s=%.1f\n", run.server,
                100.0 * (bench::cpuSeconds() - cpuAtRest) / idle, idle, paused ? "paused" : sound::stateName(stateOf(synthesizer)), pausedAfter);
    std::fflush(stdout);

    // The first note after a rest against one on the playing stream, a second and a half later:
    // the difference of their delays, sent to heard, is what waking the stream costs.
    std::vector<double> extra;
    for (int round = 0; round < 3; ++round) {
        if (!waitFor([&] { return stateOf(synthesizer) == sound::StreamState::Paused; }, 20000))
            break;
        const Timed rested = playMiddleC(synthesizer, run.wav);
        QTest::qWait(1200);
        const Timed again = playMiddleC(synthesizer, run.wav);
        if (rested.heard < 0.0 || again.heard < 0.0)
            continue;
        extra.push_back(1000.0 * ((rested.heard - again.heard) - seconds(rested.sent - again.sent)));
    }
    std::sort(extra.begin(), extra.end());
    QStringList each;
    for (double ms : extra)
        each << QString::number(ms, 'f', 1);
    std::printf("resume server=%s extra_ms=%s buffer_ms=%.2f rounds=%zu\n", run.server, qPrintable(each.join(QLatin1Char(','))),
                synthesizer.grantedLatencyMs(), extra.size());
    std::fflush(stdout);

    // The densest the window can play, with a fast metronome on top: what reaches the sink.
    const std::size_t mark = e2e::readWav(run.wav).samples.size();
    const int actionsBefore = synthesizer.limiter()->actions();
    QTimer metronome;
    int beat = 0;
    QObject::connect(&metronome, &QTimer::timeout, [&] { synthesizer.shortMessage(sound::midi::clickMessage(beat++ % 4 == 0)); });
    metronome.start(100);
    playPiece(form, 10);
    metronome.stop();
    rest(1500);
    std::printf("loud server=%s speed=10 peak_dbfs=%.2f limiter_actions=%d deepest_db=%.2f\n", run.server, peakDbfs(run.wav, mark),
                synthesizer.limiter()->actions() - actionsBefore, synthesizer.limiter()->deepestReductionDb());
    std::fflush(stdout);
    form.close();
    return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char* argv[])
{
    bench::startOffscreen();
    int qtArgc = 1;
    QApplication application(qtArgc, argv);

    sound::FluidSynthDevice::Options options;
    QString handStartedServer;
    QString sinkName = QStringLiteral("bench_sink");
    bool pipeWire = true;
    bool pulse = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pipewire") == 0)
            pulse = false;
        else if (std::strcmp(argv[i], "--pulse") == 0)
            pipeWire = false;
        else if (i + 1 < argc && std::strcmp(argv[i], "--start-frames") == 0)
            options.streamStartFrames = std::atoi(argv[++i]);
        else if (i + 1 < argc && std::strcmp(argv[i], "--server") == 0)
            handStartedServer = QString::fromLocal8Bit(argv[++i]);
        else if (i + 1 < argc && std::strcmp(argv[i], "--sink") == 0)
            sinkName = QString::fromLocal8Bit(argv[++i]);
    }
    if (!handStartedServer.isEmpty())
        pipeWire = false;

    int status = EXIT_SUCCESS;
    if (pipeWire) {
        QTemporaryDir dir;
        e2e::PipeWireServer server(dir.path(), sinkName);
        const Run run{"pipewire", true, dir.filePath(QStringLiteral("recording.wav")).toStdString()};
        if (!server.start() || !server.startRecording(QString::fromStdString(run.wav))) {
            std::fprintf(stderr, "audio_bench: PipeWire cannot be started\n");
            return EXIT_FAILURE;
        }
        qputenv("PIPEWIRE_RUNTIME_DIR", server.runtimeDirectory().toUtf8());
        qunsetenv("PULSE_SERVER");
        status = measure(run, options);
        qunsetenv("PIPEWIRE_RUNTIME_DIR");
    }
    if (pulse && status == EXIT_SUCCESS) {
        QTemporaryDir dir;
        e2e::SoundServer server(dir.path(), sinkName);
        const Run run{"pulse", false, dir.filePath(QStringLiteral("recording.wav")).toStdString()};
        if (handStartedServer.isEmpty() && !server.start()) {
            std::fprintf(stderr, "audio_bench: pulseaudio cannot be started\n");
            return EXIT_FAILURE;
        }
        const QString address = handStartedServer.isEmpty() ? server.address() : handStartedServer;
        if (!server.startRecording(QString::fromStdString(run.wav), address)) {
            std::fprintf(stderr, "audio_bench: parec cannot be started\n");
            return EXIT_FAILURE;
        }
        qputenv("PULSE_SERVER", address.toUtf8());
        status = measure(run, options);
    }
    return status;
}
