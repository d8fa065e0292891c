// How closely a whole-piece run keeps time on the real clock and Qt's event loop, and what it costs
// in CPU. Prints figures; asserts nothing.
//
//   playback_bench            speeds 200 (the default) and 10 (the fastest); then at 200 a run whose
//                             window is stalled for 5 ms once, a run with the metronome, and a run
//                             played in time with a scripted learner striking the right hand
//   playback_bench 50 500     plain runs at other speeds, in ms per wait unit
//   playback_bench --slips    also list the notes more than 0.3 ms later than the note before them
//                             allowed
//
// Lines: "playback speed=… events=… mean_ms=… p99_ms=… max_ms=… drift_ms=… cpu_pct=…" (with
// "stall_ms=5" for the stalled run and "practice=in_time strokes=…" for the one in time), and
// "metronome speed=… clicks=… p99_ms=… max_ms=… cpu_pct=…". Times are each note's and click's
// distance from its due time on the timeline, taken from the first note.

#include "app/form1.h"
#include "sound/millisecond_counter.h"
#include "bench_support.h"
#include "input/midi_input.h"
#include "lesson/metre.h"
#include "lesson/score.h"
#include "sound/midi_out.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using bench::ms;

// Keeps the moment each of the run's messages went out. The scripted learner's notes come from a
// thread of their own and are no part of the run's timing.
class TimedDevice final : public sound::MidiDevice {
public:
    struct Sent {
        Clock::time_point at;
        std::uint32_t message;
    };

    void open() override {}
    void shortMessage(std::uint32_t message) override
    {
        const Clock::time_point now = Clock::now();
        if (std::this_thread::get_id() != window_)
            return;
        const std::lock_guard lock(mutex_);
        sent_.push_back({now, message});
    }
    void close() override {}

    std::vector<Sent> sent() const
    {
        const std::lock_guard lock(mutex_);
        return sent_;
    }
    void clear()
    {
        const std::lock_guard lock(mutex_);
        sent_.clear();
    }

private:
    const std::thread::id window_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

// A MIDI keyboard the bench plays from its own thread.
class BenchKeyboard final : public input::MidiInput {
public:
    std::atomic<input::MidiInputSink*> sink{nullptr};
    void start(input::MidiInputSink& s) override { sink = &s; }
    void stop() override {}
};

bool isClick(std::uint32_t message)
{
    return sound::midi::channelOf(sound::midi::statusOf(message)) == sound::midi::kPercussionChannel;
}

// Starts just after the millisecond counter ticks, so that the counter's resolution does not show
// as a constant offset of up to a millisecond against a schedule taken from the first note.
void alignToCounterTick()
{
    const std::uint32_t now = sound::millisecondCounter();
    while (sound::millisecondCounter() == now) {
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
    std::printf("machine: load %.2f, sleep overshoot median %.3f ms, p99 %.3f ms, max %.3f ms\n", bench::machineLoad(),
                bench::percentile(over, 0.5), bench::percentile(over, 0.99), bench::percentile(over, 1.0));
}

struct Errors {
    std::vector<double> absolute;
    double drift = 0; // the last one's, signed: positive is late
    double mean() const
    {
        double sum = 0;
        for (double e : absolute)
            sum += e;
        return absolute.empty() ? 0 : sum / static_cast<double>(absolute.size());
    }
};

struct Run {
    enum class Kind { Plain, Stalled, Metronome, InTime };
    Kind kind = Kind::Plain;
    int speed = 200;
};

// The first note of the whole piece at unit 0: each message's due time, on the timeline from it.
void measure(const Run& run, const std::vector<TimedDevice::Sent>& sent, double cpu, double wall, bool listSlips, int strokes)
{
    std::vector<TimedDevice::Sent> notes;
    std::vector<TimedDevice::Sent> clicks;
    for (const TimedDevice::Sent& s : sent)
        (isClick(s.message) ? clicks : notes).push_back(s);
    if (notes.empty()) {
        std::printf("playback speed=%d events=0\n", run.speed);
        return;
    }
    // In time the learner's hand is the learner's: the notes sent are the other hand's.
    std::vector<int> units;
    for (lesson::PerformancePosition p = 0; p < lesson::kPositionCount; ++p)
        if (run.kind != Run::Kind::InTime || lesson::eventAt(p).hand == lesson::kLeftHand)
            units.push_back(lesson::unitOf(p));
    const Clock::time_point origin = notes.front().at - std::chrono::microseconds(1000 * units.front() * run.speed);

    Errors noteErrors;
    double previous = 0;
    for (std::size_t i = 0; i < notes.size() && i < units.size(); ++i) {
        const double err = ms(notes[i].at - origin) - units[i] * run.speed;
        if (listSlips && i > 0 && err - previous > 0.3)
            std::printf("  slip at note %zu: %+.3f ms, now %+.3f ms off\n", i, err - previous, err);
        previous = err;
        noteErrors.absolute.push_back(std::abs(err));
        noteErrors.drift = err;
    }
    const char* extra = run.kind == Run::Kind::Stalled ? " stall_ms=5" : run.kind == Run::Kind::InTime ? " practice=in_time" : "";
    std::printf("playback speed=%d%s events=%zu mean_ms=%.3f p99_ms=%.3f max_ms=%.3f drift_ms=%.3f cpu_pct=%.2f", run.speed, extra,
                notes.size(), noteErrors.mean(), bench::percentile(noteErrors.absolute, 0.99),
                bench::percentile(noteErrors.absolute, 1.0), noteErrors.drift, 100.0 * cpu / wall);
    if (run.kind == Run::Kind::InTime)
        std::printf(" strokes=%d", strokes);
    std::printf("\n");

    if (run.kind != Run::Kind::Metronome)
        return;
    std::vector<int> beats;
    for (int unit = 0; unit < lesson::unitOf(lesson::kPositionCount); ++unit)
        if (lesson::isBeat(unit))
            beats.push_back(unit);
    std::vector<double> clickErrors;
    for (std::size_t i = 0; i < clicks.size() && i < beats.size(); ++i)
        clickErrors.push_back(std::abs(ms(clicks[i].at - origin) - beats[i] * run.speed));
    std::printf("metronome speed=%d clicks=%zu p99_ms=%.3f max_ms=%.3f cpu_pct=%.2f\n", run.speed, clicks.size(),
                bench::percentile(clickErrors, 0.99), bench::percentile(clickErrors, 1.0), 100.0 * cpu / wall);
}

void play(app::Form1& form, TimedDevice& device, BenchKeyboard& keyboard, const Run& run, bool listSlips)
{
    form.hScroll1()->setValue(run.speed);
    form.metronome()->setChecked(run.kind == Run::Kind::Metronome);
    form.playInTime()->setChecked(run.kind == Run::Kind::InTime);
    form.option1(run.kind == Run::Kind::InTime ? 1 : 2)->setChecked(true);
    device.clear();
    QApplication::processEvents();

    // The window's thread is kept busy for 5 ms once, a moment before position 101 is due, as a
    // machine busy elsewhere would: that note comes late, the ones after it on time.
    if (run.kind == Run::Kind::Stalled) {
        const int at = lesson::unitOf(101) * run.speed - 1;
        QTimer::singleShot(at, Qt::PreciseTimer, [] {
            const auto until = Clock::now() + std::chrono::milliseconds(5);
            while (Clock::now() < until) {
            }
        });
    }

    // In time, the learner strikes every right-hand note at its time, from a MIDI keyboard's
    // thread; the first click of the bar counted in tells when the run began.
    std::atomic<bool> done{false};
    std::atomic<int> strokes{0};
    std::thread learner;
    if (run.kind == Run::Kind::InTime) {
        learner = std::thread([&] {
            std::vector<TimedDevice::Sent> sent;
            while (!done && (sent = device.sent()).empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (done)
                return;
            const Clock::time_point countIn = sent.front().at;
            for (lesson::PerformancePosition p = 0; p < lesson::kPositionCount && !done; ++p) {
                const lesson::ScoreEvent& event = lesson::eventAt(p);
                if (event.release == lesson::kPress && event.hand == lesson::kRightHand) {
                    const int unit = lesson::kUnitsPerBar + lesson::unitOf(p);
                    std::this_thread::sleep_until(countIn + std::chrono::milliseconds(unit * run.speed));
                    keyboard.sink.load()->noteOn(0x1400, sound::noteOfKey(event.key), 80, sound::millisecondCounter());
                    keyboard.sink.load()->noteOff(0x1400, sound::noteOfKey(event.key));
                    ++strokes;
                }
            }
        });
    }

    alignToCounterTick();
    const double wallStart = bench::wallSeconds();
    const double cpuStart = bench::cpuSeconds();
    form.command2()->click();
    const double cpu = bench::cpuSeconds() - cpuStart;
    const double wall = bench::wallSeconds() - wallStart;
    done = true;
    if (learner.joinable())
        learner.join();

    measure(run, device.sent(), cpu, wall, listSlips, strokes);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    bench::startOffscreen();
    int qtArgc = 1;
    QApplication application(qtArgc, argv);

    std::vector<Run> runs;
    bool listSlips = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--slips") == 0)
            listSlips = true;
        else
            runs.push_back({Run::Kind::Plain, std::atoi(argv[i])});
    }
    if (runs.empty())
        runs = {{Run::Kind::Plain, 200}, {Run::Kind::Plain, 10}, {Run::Kind::Stalled, 200}, {Run::Kind::Metronome, 200},
                {Run::Kind::InTime, 200}};

    TimedDevice device;
    BenchKeyboard keyboard;
    app::Form1 form(device, &keyboard);
    form.show();
    QApplication::processEvents();

    printWakeLatency();
    for (const Run& run : runs)
        play(form, device, keyboard, run, listSlips);
    return 0;
}
