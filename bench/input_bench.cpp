// How long a learner's note takes from our MIDI input seam to the synthesizer: the input's thread
// calls the seam as a MIDI keyboard's would, while the window runs its event loop and a thread of
// its own pulls audio from the synthesizer in 256-frame blocks, as a sound server does. Prints
// figures; asserts nothing.
//
//   input_bench [notes]      3000 notes by default, one every 2 ms

#include "app/form1.h"
#include "bench_support.h"
#include "sound/fluid_device.h"
#include "sound/millisecond_counter.h"
#include "input/midi_input.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The synthesizer, noting when it has taken each message.
class TimedSynthesizer final : public sound::MidiDevice {
public:
    explicit TimedSynthesizer(sound::FluidSynthDevice& synthesizer) : synthesizer_(synthesizer) {}
    std::atomic<Clock::rep> tookAt{0};

    void open() override { synthesizer_.open(); }
    void shortMessage(std::uint32_t message) override
    {
        synthesizer_.shortMessage(message);
        tookAt.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    }
    void close() override { synthesizer_.close(); }

private:
    sound::FluidSynthDevice& synthesizer_;
};

// The MIDI keyboard: the bench plays it from its own thread once the window has started it.
class BenchKeyboard final : public input::MidiInput {
public:
    std::atomic<input::MidiInputSink*> sink{nullptr};
    void start(input::MidiInputSink& s) override { sink = &s; }
    void stop() override {}
};

} // namespace

int main(int argc, char* argv[])
{
    bench::startOffscreen();
    const int notes = argc > 1 ? std::max(2, std::atoi(argv[1])) : 3000;
    int qtArgc = 1;
    QApplication application(qtArgc, argv);

    sound::FluidSynthDevice::Options options;
    options.audioOutput = false; // the bench's own thread pulls the audio
    sound::FluidSynthDevice synthesizer(options);
    TimedSynthesizer timed(synthesizer);
    BenchKeyboard keyboard;
    app::Form1 form(timed, &keyboard);
    form.show();
    if (!synthesizer.isOpen()) {
        std::fprintf(stderr, "input_bench: no soundfont, no synthesizer to measure\n");
        return EXIT_FAILURE;
    }

    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> left(256), right(256);
        auto next = Clock::now();
        while (!done) {
            synthesizer.render(left.data(), right.data(), 256);
            next += std::chrono::microseconds(5333);
            std::this_thread::sleep_until(next);
        }
    });

    std::vector<double> latencies;
    std::thread input([&] {
        input::MidiInputSink& sink = *keyboard.sink;
        auto next = Clock::now();
        for (int i = 0; i < notes; ++i) {
            const int note = 48 + i / 2 % 24;
            const Clock::time_point arrived = Clock::now();
            if (i % 2 == 0)
                sink.noteOn(0x1400, note, 40 + i % 80, sound::millisecondCounter());
            else
                sink.noteOff(0x1400, note, sound::millisecondCounter());
            latencies.push_back(bench::ms(Clock::duration(timed.tookAt.load(std::memory_order_acquire)) - arrived.time_since_epoch()));
            next += std::chrono::milliseconds(2);
            std::this_thread::sleep_until(next);
        }
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    QApplication::exec();
    input.join();
    done = true;
    audio.join();

    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * static_cast<double>(latencies.size())))]; };
    std::printf("input notes=%zu p50_ms=%.4f p99_ms=%.4f max_ms=%.4f\n", latencies.size(), at(0.5), at(0.99),
                latencies.back());
    return 0;
}
