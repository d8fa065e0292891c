// How closely a whole-piece run keeps time on the real clock and Qt's event loop, where the window
// hands the notes over and where the synthesizer sounds them, and what it costs in CPU. The sound
// goes through the program's own synthesizer to a private PipeWire server with a null sink, which
// the benchmark starts in a directory of its own (packages pipewire, pipewire-bin, pipewire-pulse,
// wireplumber, dbus-daemon), or with --pulse to a private PulseAudio server. Prints figures; asserts
// nothing.
//
//   playback_bench            speeds 200 (the default) and 10 (the fastest); then at 200 a run whose
//                             window is stalled for 5 ms once, a run whose window is kept busy for
//                             20 ms of every 100, a run with the metronome, and a run played in time
//                             with a scripted learner striking the right hand
//   playback_bench 50 500     plain runs at other speeds, in ms per wait unit
//   playback_bench --slips    also list the notes handed over more than 0.3 ms later than the note
//                             before them allowed
//   playback_bench --pulse    through PulseAudio instead
//
// Lines: "playback speed=… events=… mean_ms=… p99_ms=… max_ms=… drift_ms=… onset_p99_ms=…
// onset_max_ms=… onset_drift_ms=… late=… anchors=… cpu_pct=…" (with "stall_ms=5", "busy_ms=20" or
// "practice=in_time strokes=…" for the other runs), and "metronome speed=… clicks=… p99_ms=…
// max_ms=… onset_p99_ms=… onset_max_ms=… cpu_pct=…".
//
// mean_ms, p99_ms, max_ms and drift_ms are each message's distance from its time on the timeline
// (taken from the first note) where the window's thread handed it to the device. The onset figures
// are where the synthesizer started each timed note-on or click: its first frame sounding, placed on
// the steady clock by the output's own pace (the device's record of onsets), against the moment the
// message was timed for; onset_drift_ms is the mean of the last 20 notes' signed distance less that
// of the first 20. late counts the timed messages whose moment had passed when their block began;
// anchors, the times the output's frames were placed on the clock afresh during the run. Without
// timed messages (a run that sends everything at once) the onset figures are absent.

#include "app/form1.h"
#include "sound/millisecond_counter.h"
#include "bench_support.h"
#include "e2e/sound_server.h"
#include "input/midi_input.h"
#include "lesson/metre.h"
#include "lesson/score.h"
#include "sound/fluid_device.h"
#include "sound/midi_out.h"

#include <QApplication>
#include <QTest>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using bench::ms;

// Keeps the moment each of the run's messages went out, and hands it on to the synthesizer. The
// scripted learner's notes come from a thread of their own and are no part of the run's timing.
class TimedDevice final : public sound::MidiDevice {
public:
    struct Sent {
        Clock::time_point at;
        std::uint32_t message;
        bool timed;
        std::uint32_t due; // when timed
    };

    explicit TimedDevice(sound::MidiDevice& synthesizer) : synthesizer_(synthesizer) {}

    void open() override {}
    void shortMessage(std::uint32_t message) override
    {
        keep({Clock::now(), message, false, 0});
        synthesizer_.shortMessage(message);
    }
    void timedMessage(std::uint32_t message, std::uint32_t due) override
    {
        keep({Clock::now(), message, true, due});
        synthesizer_.timedMessage(message, due);
    }
    void withdrawTimed() override { synthesizer_.withdrawTimed(); }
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
    void keep(const Sent& sent)
    {
        if (std::this_thread::get_id() != window_)
            return;
        const std::lock_guard lock(mutex_);
        sent_.push_back(sent);
    }

    sound::MidiDevice& synthesizer_;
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
    enum class Kind { Plain, Stalled, Busy, Metronome, InTime };
    Kind kind = Kind::Plain;
    int speed = 200;
};

bool isNoteOn(std::uint32_t message)
{
    return sound::midi::kindOf(sound::midi::statusOf(message)) == sound::midi::kNoteOn && sound::midi::data2Of(message) > 0;
}

// Each timed note-on's and click's onset against its moment, signed (positive is late), in the
// order they sounded.
struct Onsets {
    std::vector<double> notes;
    std::vector<double> clicks;
    int late = 0;
    int anchors = 0;

    explicit Onsets(const std::vector<sound::FluidSynthDevice::TimedOnset>& onsets, int anchorsDuringRun) : anchors(anchorsDuringRun)
    {
        for (const sound::FluidSynthDevice::TimedOnset& onset : onsets) {
            if (!isNoteOn(onset.message))
                continue;
            const auto atMs = static_cast<std::int64_t>(onset.atNs / 1e6);
            const auto ahead = static_cast<std::int32_t>(onset.due - static_cast<std::uint32_t>(atMs));
            const double err = (onset.atNs - static_cast<double>(atMs + ahead) * 1e6) / 1e6;
            (isClick(onset.message) ? clicks : notes).push_back(err);
            late += onset.late ? 1 : 0;
        }
    }

    static std::vector<double> absolute(const std::vector<double>& errors)
    {
        std::vector<double> result;
        for (double e : errors)
            result.push_back(std::abs(e));
        return result;
    }
    static double mean(const std::vector<double>& errors, std::size_t from, std::size_t to)
    {
        double sum = 0;
        for (std::size_t i = from; i < to; ++i)
            sum += errors[i];
        return to > from ? sum / static_cast<double>(to - from) : 0.0;
    }
    double drift() const
    {
        const std::size_t n = std::min<std::size_t>(20, notes.size());
        return mean(notes, notes.size() - n, notes.size()) - mean(notes, 0, n);
    }
};

// The first note of the whole piece at unit 0: each message's due time, on the timeline from it.
void measure(const Run& run, const std::vector<TimedDevice::Sent>& sent, const Onsets& onsets, double cpu, double wall, bool listSlips,
             int strokes)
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
    const char* extra = run.kind == Run::Kind::Stalled ? " stall_ms=5"
        : run.kind == Run::Kind::Busy                 ? " busy_ms=20"
        : run.kind == Run::Kind::InTime               ? " practice=in_time"
                                                      : "";
    std::printf("playback speed=%d%s events=%zu mean_ms=%.3f p99_ms=%.3f max_ms=%.3f drift_ms=%.3f", run.speed, extra, notes.size(),
                noteErrors.mean(), bench::percentile(noteErrors.absolute, 0.99), bench::percentile(noteErrors.absolute, 1.0),
                noteErrors.drift);
    if (!onsets.notes.empty()) {
        const std::vector<double> absolute = Onsets::absolute(onsets.notes);
        std::printf(" onsets=%zu onset_p99_ms=%.3f onset_max_ms=%.3f onset_drift_ms=%.3f late=%d anchors=%d", onsets.notes.size(),
                    bench::percentile(absolute, 0.99), bench::percentile(absolute, 1.0), onsets.drift(), onsets.late, onsets.anchors);
    }
    std::printf(" cpu_pct=%.2f", 100.0 * cpu / wall);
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
    std::printf("metronome speed=%d clicks=%zu p99_ms=%.3f max_ms=%.3f", run.speed, clicks.size(), bench::percentile(clickErrors, 0.99),
                bench::percentile(clickErrors, 1.0));
    if (!onsets.clicks.empty()) {
        const std::vector<double> absolute = Onsets::absolute(onsets.clicks);
        std::printf(" onsets=%zu onset_p99_ms=%.3f onset_max_ms=%.3f", onsets.clicks.size(), bench::percentile(absolute, 0.99),
                    bench::percentile(absolute, 1.0));
    }
    std::printf(" cpu_pct=%.2f\n", 100.0 * cpu / wall);
}

void play(app::Form1& form, TimedDevice& device, sound::FluidSynthDevice& synthesizer, BenchKeyboard& keyboard, const Run& run,
          bool listSlips)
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
            // A timed click is handed over ahead of its moment.
            const Clock::time_point countIn = sent.front().timed ? sound::momentOfCount(sent.front().due, sound::millisecondCounter())
                                                                 : sent.front().at;
            for (lesson::PerformancePosition p = 0; p < lesson::kPositionCount && !done; ++p) {
                const lesson::ScoreEvent& event = lesson::eventAt(p);
                if (event.release == lesson::kPress && event.hand == lesson::kRightHand) {
                    const int unit = lesson::kUnitsPerBar + lesson::unitOf(p);
                    std::this_thread::sleep_until(countIn + std::chrono::milliseconds(unit * run.speed));
                    keyboard.sink.load()->noteOn(0x1400, sound::noteOfKey(event.key), 80, sound::millisecondCounter());
                    keyboard.sink.load()->noteOff(0x1400, sound::noteOfKey(event.key), sound::millisecondCounter());
                    ++strokes;
                }
            }
        });
    }

    // The window's thread is kept busy for 20 ms of every 100, as by painting, resizing or a
    // screen reader's snooping.
    QTimer busy;
    if (run.kind == Run::Kind::Busy) {
        busy.setTimerType(Qt::PreciseTimer);
        QObject::connect(&busy, &QTimer::timeout, [] {
            const auto until = Clock::now() + std::chrono::milliseconds(20);
            while (Clock::now() < until) {
            }
        });
        busy.start(100);
    }

    const std::size_t onsetsBefore = synthesizer.timedOnsets().size();
    const int anchorsBefore = synthesizer.clockAnchors();
    alignToCounterTick();
    const double wallStart = bench::wallSeconds();
    const double cpuStart = bench::cpuSeconds();
    form.command2()->click();
    const double cpu = bench::cpuSeconds() - cpuStart;
    const double wall = bench::wallSeconds() - wallStart;
    done = true;
    busy.stop();
    if (learner.joinable())
        learner.join();
    // The last notes are handed over ahead of their moments.
    QTest::qWait(500);

    std::vector<sound::FluidSynthDevice::TimedOnset> onsets = synthesizer.timedOnsets();
    onsets.erase(onsets.begin(), onsets.begin() + static_cast<std::ptrdiff_t>(onsetsBefore));
    measure(run, device.sent(), Onsets(onsets, synthesizer.clockAnchors() - anchorsBefore), cpu, wall, listSlips, strokes);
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
    bool pulse = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--slips") == 0)
            listSlips = true;
        else if (std::strcmp(argv[i], "--pulse") == 0)
            pulse = true;
        else
            runs.push_back({Run::Kind::Plain, std::atoi(argv[i])});
    }
    if (runs.empty())
        runs = {{Run::Kind::Plain, 200}, {Run::Kind::Plain, 10},     {Run::Kind::Stalled, 200},
                {Run::Kind::Busy, 200},  {Run::Kind::Metronome, 200}, {Run::Kind::InTime, 200}};

    QTemporaryDir dir;
    std::unique_ptr<e2e::PipeWireServer> pipeWire;
    std::unique_ptr<e2e::SoundServer> pulseAudio;
    if (pulse) {
        pulseAudio = std::make_unique<e2e::SoundServer>(dir.path(), QStringLiteral("bench_sink"));
        if (!pulseAudio->start()) {
            std::fprintf(stderr, "playback_bench: pulseaudio cannot be started\n");
            return EXIT_FAILURE;
        }
        qputenv("PULSE_SERVER", pulseAudio->address().toUtf8());
    } else {
        pipeWire = std::make_unique<e2e::PipeWireServer>(dir.path(), QStringLiteral("bench_sink"));
        if (!pipeWire->start()) {
            std::fprintf(stderr, "playback_bench: PipeWire cannot be started\n");
            return EXIT_FAILURE;
        }
        qputenv("PIPEWIRE_RUNTIME_DIR", pipeWire->runtimeDirectory().toUtf8());
        qunsetenv("PULSE_SERVER");
    }

    sound::FluidSynthDevice::Options options;
    options.timedOnsets = 1 << 16;
    sound::FluidSynthDevice synthesizer(options);
    synthesizer.open();
    if (!synthesizer.isOpen()) {
        std::fprintf(stderr, "playback_bench: the synthesizer cannot be opened\n");
        return EXIT_FAILURE;
    }
    std::printf("sound: %s through %s\n", synthesizer.soundfont().c_str(), synthesizer.stream() ? synthesizer.stream()->serverName() : "nothing");

    TimedDevice device(synthesizer);
    BenchKeyboard keyboard;
    app::Form1 form(device, &keyboard);
    form.show();
    QApplication::processEvents();

    printWakeLatency();
    for (const Run& run : runs)
        play(form, device, synthesizer, keyboard, run, listSlips);
    synthesizer.close();
    return 0;
}
