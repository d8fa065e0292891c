// Our output stream against a private sound server with a null sink, which the benchmark starts
// in a directory of its own and stops at the end: the latency it settles on over the whole piece at
// speed 200, the CPU it takes at rest, and how much later than a note on a playing stream the first
// note after a rest comes out (both measured in a recording of the sink). Also how long a call
// from another thread, as a MIDI keyboard's, spends in the device while the piece plays. Prints
// figures; asserts nothing.
//
//   audio_bench                    through PulseAudio (packages pulseaudio, pulseaudio-utils)
//   audio_bench --start-frames N   another first buffer than the device's 256 frames
//
// To take the figures with PipeWire's server instead, start pipewire, wireplumber and
// pipewire-pulse with a null sink yourself and pass its socket: `audio_bench --server unix:PATH
// --sink NAME`.

#include "app/form1.h"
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
    QString sinkName;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--start-frames") == 0)
            options.streamStartFrames = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--server") == 0)
            serverAddress = QString::fromLocal8Bit(argv[i + 1]);
        else if (std::strcmp(argv[i], "--sink") == 0)
            sinkName = QString::fromLocal8Bit(argv[i + 1]);
    }

    QTemporaryDir dir;
    e2e::SoundServer server(dir.path(), sinkName.isEmpty() ? QStringLiteral("bench_sink") : sinkName);
    if (serverAddress.isEmpty()) {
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
    const sound::PulseOutput& stream = *synthesizer.stream();
    const double requestedMs = stream.requestedLatencyMs();
    std::printf("machine: load %.2f; server %s; first grant %.2f ms for %.2f ms asked, %d underruns before playing\n",
                loadAverage(), qPrintable(serverAddress), synthesizer.grantedLatencyMs(), requestedMs, stream.underruns());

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
    const bool corked = waitFor([&] { return stateOf(synthesizer) == sound::StreamState::Corked; }, 20000);
    const double corkedAfter = seconds(Clock::now() - restStarted);
    const double cpuBefore = cpuSeconds();
    const auto idleStarted = Clock::now();
    rest(10000);
    const double idle = seconds(Clock::now() - idleStarted);
    std::printf("idle cpu_pct=%.3f seconds=%.1f state=%s corked_after_s=%.1f\n", 100.0 * (cpuSeconds() - cpuBefore) / idle,
                idle, corked ? "corked" : sound::toString(stateOf(synthesizer)), corkedAfter);
    std::fflush(stdout);

    // The first note after a rest against one on the playing stream, a second and a half later:
    // the difference of their delays, sent to heard, is what waking the stream costs.
    std::vector<double> extra;
    for (int round = 0; round < 3; ++round) {
        if (!waitFor([&] { return stateOf(synthesizer) == sound::StreamState::Corked; }, 20000))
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
