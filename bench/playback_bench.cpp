// How closely a whole-piece run keeps time on the real clock and Qt's event loop, and what it costs
// in CPU. Prints figures; asserts nothing.
//
//   playback_bench            speeds 200 (the default) and 10 (the fastest)
//   playback_bench 50 500     other speeds, in ms per wait unit
//   playback_bench --slips    also list the notes that came more than 0.3 ms later than the one
//                             before them allowed (each wait counts from its own note's start, so
//                             such a slip carries over to every later note)

#include "app/form1.h"
#include "lesson/score.h"
#include "sound/midi_out.h"
#include "app/millisecond_counter.h"

#include <QApplication>
#include <QPushButton>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the moment each message went out.
class TimedDevice final : public sound::MidiDevice {
public:
    struct Sent {
        Clock::time_point at;
        std::uint32_t message;
    };
    std::vector<Sent> sent;

    void open() override {}
    void shortMessage(std::uint32_t message) override { sent.push_back({Clock::now(), message}); }
    void close() override {}
};

double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Starts just after the millisecond counter ticks, so that the counter's resolution does not show
// as a constant offset of up to a millisecond against a schedule taken from the first note.
void alignToCounterTick()
{
    const std::uint32_t now = app::millisecondCounter();
    while (app::millisecondCounter() == now) {
    }
}

// How late the machine wakes a thread from a short sleep: the floor under every figure below, and
// on a busy machine the largest part of them.
void printWakeLatency()
{
    std::vector<double> over;
    for (int i = 0; i < 200; ++i) {
        const auto due = Clock::now() + std::chrono::microseconds(2000);
        std::this_thread::sleep_until(due);
        over.push_back(ms(Clock::now() - due));
    }
    std::sort(over.begin(), over.end());
    double load = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = 0;
        std::fclose(f);
    }
    std::printf("machine: load %.2f, sleep overshoot median %.3f ms, p99 %.3f ms, max %.3f ms\n", load, over[100],
                over[197], over[199]);
}

void run(app::Form1& form, TimedDevice& device, int speed, bool listSlips)
{
    form.hScroll1()->setValue(speed);
    device.sent.clear();
    QApplication::processEvents();

    alignToCounterTick();
    const auto wallStart = Clock::now();
    const double cpuStart = cpuSeconds();
    form.command2()->click();
    const double cpu = cpuSeconds() - cpuStart;
    const double wall = ms(Clock::now() - wallStart) / 1000.0;

    const std::size_t events = device.sent.size();
    if (events == 0) {
        std::printf("playback speed=%d events=0\n", speed);
        return;
    }
    std::vector<double> errors;
    std::vector<double> offsets; // signed: positive is late
    const Clock::time_point first = device.sent.front().at;
    std::int64_t dueMs = 0;
    for (std::size_t i = 0; i < events; ++i) {
        const double err = ms(device.sent[i].at - first) - static_cast<double>(dueMs);
        offsets.push_back(err);
        errors.push_back(std::abs(err));
        if (i < static_cast<std::size_t>(lesson::kPositionCount))
            dueMs += static_cast<std::int64_t>(lesson::eventAt(static_cast<lesson::PerformancePosition>(i)).waitUnits) * speed;
    }
    if (listSlips)
        for (std::size_t i = 1; i < events; ++i)
            if (offsets[i] - offsets[i - 1] > 0.3)
                std::printf("  slip at note %zu: %+.3f ms, now %+.3f ms off\n", i, offsets[i] - offsets[i - 1],
                            offsets[i]);
    std::vector<double> sorted = errors;
    std::sort(sorted.begin(), sorted.end());
    double mean = 0;
    double signedMean = 0;
    for (std::size_t i = 0; i < events; ++i) {
        mean += errors[i];
        signedMean += offsets[i];
    }
    mean /= static_cast<double>(events);
    signedMean /= static_cast<double>(events);
    const double p99 = sorted[std::min(events - 1, static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(events))) - 1)];
    const double max = sorted.back();
    const double drift = offsets.back();

    std::printf("speed %d: %.1f s wall, %.3f s CPU; onset error signed mean %+.3f ms\n", speed, wall, cpu, signedMean);
    std::printf("playback speed=%d events=%zu mean_ms=%.3f p99_ms=%.3f max_ms=%.3f drift_ms=%.3f cpu_pct=%.2f\n", speed,
                events, mean, p99, max, drift, 100.0 * cpu / wall);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    std::vector<int> speeds;
    bool listSlips = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--slips") == 0)
            listSlips = true;
        else
            speeds.push_back(std::atoi(argv[i]));
    }
    if (speeds.empty())
        speeds = {200, 10};

    TimedDevice device;
    app::Form1 form(device);
    form.show();
    QApplication::processEvents();

    printWakeLatency();
    for (int speed : speeds)
        run(form, device, speed, listSlips);
    return 0;
}
