// Start-up figures: time from process start to the window's first paint, peak resident memory,
// and the output latency the sound server granted (0 without a server). Runs the start-up in fresh
// child processes so each one pays for loading Qt, the fonts and the soundfont like a real start.
//
//   startup_bench                    with the program's own choice of soundfont
//   startup_bench --soundfont PATH   with another

#include "app/form1.h"
#include "app/startup.h"
#include "bench_support.h"
#include "sound/fluid_device.h"

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Marks the end of the first paint: the paint event has been handled and control is back in
// the event loop.
class FirstPaintWatch final : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            QTimer::singleShot(0, [] {
                paintedNs = nowNs();
                painted = true;
            });
        }
        return false;
    }
    static inline long long paintedNs = 0;
    static inline bool painted = false;

private:
    bool seen_ = false;
};

int child(int argc, char* argv[])
{
    sound::FluidSynthDevice::Options options;
    if (argc > 2)
        options.soundfonts = {argv[2]};
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    app::prepareApplication(application);
    sound::FluidSynthDevice synthesizer(options);
    app::Form1 form1(synthesizer);
    FirstPaintWatch watch;
    form1.installEventFilter(&watch);
    form1.show();

    // The soundfont loads and the stream connects on threads of their own: after the paint, wait
    // for the load, so that the peak memory counts the soundfont, and a second at most for the
    // server's grant. A native PipeWire stream knows its grant only once it plays, so a key is
    // struck for it. Read before quitting, which closes the window and with it the device.
    bool audioOpen = false;
    bool struck = false;
    double latencyMs = 0.0;
    std::string soundfont;
    QTimer poll;
    const long long giveUpNs = nowNs() + 1'000'000'000LL;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        latencyMs = synthesizer.grantedLatencyMs();
        audioOpen = latencyMs > 0.0;
        if (!struck && synthesizer.isReady() && synthesizer.stream() != nullptr) {
            struck = true;
            synthesizer.shortMessage(sound::noteOnMessage(sound::kMiddleC));
        }
        if (FirstPaintWatch::painted && (audioOpen || nowNs() > giveUpNs)) {
            soundfont = synthesizer.isOpen() ? synthesizer.soundfont() : std::string("none");
            QCoreApplication::quit();
        }
    });
    poll.start(5);
    QApplication::exec();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%lld %ld %d %.3f %s\n", FirstPaintWatch::paintedNs, usage.ru_maxrss, audioOpen ? 1 : 0, latencyMs,
                soundfont.c_str());
    return 0;
}

struct Sample {
    double firstPaintMs;
    double peakRssMb;
    bool audio;
    double latencyMs;
    std::string soundfont;
};

bool runChild(const char* self, const std::string& soundfont, Sample& sample)
{
    const std::string command = std::string("'") + self + "' --child" + (soundfont.empty() ? "" : " '" + soundfont + "'");
    const long long started = nowNs();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    long long painted = 0;
    long rssKb = 0;
    int audio = 0;
    double latency = 0;
    char loaded[4096] = {};
    const int fields = std::fscanf(pipe, "%lld %ld %d %lf %4095s", &painted, &rssKb, &audio, &latency, loaded);
    if (pclose(pipe) != 0 || fields != 5)
        return false;
    // popen starts a shell first; its cost is counted too, so the figure errs on the slow side.
    sample = {static_cast<double>(painted - started) / 1e6, static_cast<double>(rssKb) / 1024.0, audio == 1, latency,
              loaded};
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return child(argc, argv);
    const std::string soundfont = argc > 2 && std::strcmp(argv[1], "--soundfont") == 0 ? argv[2] : "";
    bench::startOffscreen();

    constexpr int runs = 15;
    std::vector<Sample> samples;
    for (int i = 0; i < runs; ++i) {
        Sample s{};
        if (!runChild(argv[0], soundfont, s)) {
            std::fprintf(stderr, "startup_bench: a start-up run failed\n");
            return EXIT_FAILURE;
        }
        samples.push_back(s);
    }
    std::vector<double> paint;
    double peakRss = 0;
    for (const Sample& s : samples) {
        paint.push_back(s.firstPaintMs);
        peakRss = std::max(peakRss, s.peakRssMb);
    }
    std::sort(paint.begin(), paint.end());
    std::printf("runs=%d first_paint_ms min=%.1f median=%.1f max=%.1f\n", runs, paint.front(), paint[paint.size() / 2],
                paint.back());
    std::printf("soundfont %s\n", samples.back().soundfont.c_str());
    std::printf("audio output %s\n", samples.back().audio ? "open" : "not available (no sound server or card answered)");
    std::printf("startup first_paint_ms=%.1f peak_rss_mb=%.1f audio_latency_ms=%.2f\n", paint[paint.size() / 2], peakRss,
                samples.back().latencyMs);
    return 0;
}
