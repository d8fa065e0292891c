// The output's one policy (rest, wake, drop-if-late, grow and shrink) over a fake backend that
// records what it is told, driven step by step: the test thread plays the backend's loop thread
// and its rendering thread in turn, and the interleave points put a note exactly where another
// thread's would fall.

#include "sound/output_stream.h"

#include <QTest>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

using namespace sound;

template <>
char* QTest::toString(const StreamState& state)
{
    return qstrdup(stateName(state));
}

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

std::int64_t steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct FakeBackend final : StreamBackend {
    std::vector<bool> activations;
    std::vector<int> latencies;
    int discards = 0;
    int pokes = 0;

    const char* serverName() const override { return "fake"; }
    bool start() override { return true; }
    void stop() override {}
    void poke() override { ++pokes; }
    void activate(bool flowing) override { activations.push_back(flowing); }
    void askLatency(int frames) override { latencies.push_back(frames); }
    void discard() override { ++discards; }
    void retryIn(double) override {}
};

// Sounds while a note is held; counts what the stream asks of it.
struct FakeSource final : StreamSource {
    bool held = false;
    int drops = 0;

    void render(float* frames, int count) override
    {
        std::fill_n(frames, 2 * count, held ? 0.5F : 0.0F);
    }
    void startAfresh() override {}
    void dropWaitingNotes() override
    {
        ++drops;
        held = false;
    }
    void atRest() override {}
};

struct Rig {
    FakeSource source;
    FakeBackend* backend = nullptr;
    OutputStream stream;
    std::int64_t frame = 0;
    std::vector<float> buffer = std::vector<float>(2 * kBlock);

    explicit Rig(double restSeconds = 0.1)
        : stream(source, options(restSeconds), [this](OutputStream&) {
              auto fake = std::make_unique<FakeBackend>();
              backend = fake.get();
              return fake;
          })
    {
        stream.start();
        stream.connected();
    }

    static OutputStream::Options options(double restSeconds)
    {
        OutputStream::Options options;
        options.sampleRate = kRate;
        options.restSeconds = restSeconds;
        return options;
    }

    // One cycle of the server, `late` after now as the stream's timing shows it.
    void cycle(std::int64_t lateNs = 0)
    {
        stream.render(buffer.data(), kBlock, StreamTiming{frame, steadyNow() + lateNs, kBlock, kBlock});
        frame += kBlock;
    }
    void cycleFor(double seconds)
    {
        for (int i = 0; i < static_cast<int>(seconds * kRate / kBlock); ++i)
            cycle();
    }
    // A key as the device sends it: the source has it, then the stream hears of it.
    void strike()
    {
        source.held = true;
        stream.noteComing();
    }
    // A paused stream woken by a key, up to its first cycle.
    void wakeWithAKey()
    {
        strike();
        stream.service();
        stream.flowing(steadyNow());
        cycle();
    }
    // Silence until the stream asks to rest, and the loop thread's answer.
    void silenceUntilRest()
    {
        source.held = false;
        for (int i = 0; i < 10 * static_cast<int>(kRate / kBlock) && backend->pokes == pokesBefore(); ++i)
            cycle();
        stream.service();
    }
    int pokesBefore() const { return pokeMark; }
    int pokeMark = 0;
    void markPokes() { pokeMark = backend->pokes; }
};

} // namespace

Q_DECLARE_METATYPE(OutputStream::Point)

class OutputPolicyTests : public QObject {
    Q_OBJECT

private slots:
    void aNoteRacingTheRestIsNeverDropped_data();
    void aNoteRacingTheRestIsNeverDropped();
    void aNoteNotRenderedInTimeIsDropped_data();
    void aNoteNotRenderedInTimeIsDropped();
    void latencyGrowsAtAGlitchAndBacksDownWhenClean();
    void restsUnlessKeptAwake();
};

void OutputPolicyTests::aNoteRacingTheRestIsNeverDropped_data()
{
    QTest::addColumn<OutputStream::Point>("point");
    // The rest has stored Paused and not yet looked at the count of notes: the note sees the
    // stream paused and wakes it, and the rest then finds the note and stays playing.
    QTest::newRow("note between the pause and the count") << OutputStream::Point::RestPausing;
    // The note has counted itself and seen the stream playing when the whole rest runs.
    QTest::newRow("rest between the note's count and its stamp") << OutputStream::Point::NoteSawState;
}

// The stream stays playing, and neither that note nor the first after the next real rest is
// dropped as one that waited too long.
void OutputPolicyTests::aNoteRacingTheRestIsNeverDropped()
{
    QFETCH(OutputStream::Point, point);
    Rig rig;
    rig.wakeWithAKey();
    QCOMPARE(rig.stream.state(), StreamState::Playing);

    rig.source.held = false;
    rig.markPokes();
    rig.cycleFor(0.2);
    QVERIFY(rig.backend->pokes > rig.pokesBefore());
    bool raced = false;
    rig.stream.setInterleave([&](OutputStream::Point reached) {
        if (reached != point || raced)
            return;
        raced = true;
        if (point == OutputStream::Point::RestPausing)
            rig.strike();
        else
            rig.stream.service();
    });
    if (point == OutputStream::Point::RestPausing)
        rig.stream.service();
    else
        rig.strike();
    rig.stream.setInterleave({});
    QVERIFY(raced);
    rig.stream.service(); // the wake that the note may have asked for
    QCOMPARE(rig.stream.state(), StreamState::Playing);
    QCOMPARE(rig.backend->activations, std::vector<bool>{true});
    rig.cycle();
    QCOMPARE(rig.source.drops, 0);

    // Long enough for anything left of that note's wait to count as too long.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    rig.markPokes();
    rig.silenceUntilRest();
    QCOMPARE(rig.stream.state(), StreamState::Paused);
    QCOMPARE(rig.backend->activations, (std::vector<bool>{true, false}));
    rig.wakeWithAKey();
    QCOMPARE(rig.stream.state(), StreamState::Playing);
    QCOMPARE(rig.source.drops, 0);
    QCOMPARE(rig.buffer[0], 0.5F);
}

void OutputPolicyTests::aNoteNotRenderedInTimeIsDropped_data()
{
    QTest::addColumn<bool>("paused");
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<bool>("dropped");
    QTest::newRow("paused stream, flowing at once") << true << 0 << false;
    QTest::newRow("paused stream, flowing 0.3 s later") << true << 300 << true;
    QTest::newRow("playing stream, next cycle in time") << false << 0 << false;
    QTest::newRow("playing stream, server stalled 0.3 s") << false << 300 << true;
}

// The same rule for a stream that had to wake and for one whose server took nothing for a while:
// a note that comes out late is not heard, and a late start discards what the server holds.
void OutputPolicyTests::aNoteNotRenderedInTimeIsDropped()
{
    QFETCH(bool, paused);
    QFETCH(int, lateMs);
    QFETCH(bool, dropped);
    Rig rig;
    const std::int64_t late = std::int64_t{lateMs} * 1'000'000;
    if (paused) {
        rig.strike();
        rig.stream.service();
        QCOMPARE(rig.stream.state(), StreamState::Starting);
        rig.stream.flowing(steadyNow() + late);
        rig.cycle(late);
    } else {
        rig.wakeWithAKey();
        rig.cycle();
        rig.strike();
        rig.cycle(late);
    }
    QCOMPARE(rig.stream.state(), StreamState::Playing);
    QCOMPARE(rig.source.drops, dropped ? 1 : 0);
    QCOMPARE(rig.backend->discards, paused && dropped ? 1 : 0);
    // Whatever waited was taken by that cycle: the next note starts a wait of its own.
    rig.strike();
    rig.cycle();
    QCOMPARE(rig.source.drops, dropped ? 1 : 0);
}

// One step up per glitch once the last step applies, up to the largest; a step down after a clean
// while; a step down that runs dry at once doubles the wait for the next. The mean over the
// frames played weighs each latency by its time.
void OutputPolicyTests::latencyGrowsAtAGlitchAndBacksDownWhenClean()
{
    Rig rig(600.0);
    rig.stream.glitch();
    QCOMPARE(rig.stream.underruns(), 0); // before any note: the server's start, not a shortage
    rig.wakeWithAKey();
    rig.stream.granted(256);
    rig.stream.takeLatencyFigures();

    rig.stream.glitch();
    rig.stream.glitch(); // before the grant: the same shortage
    rig.stream.service();
    QCOMPARE(rig.backend->latencies, std::vector<int>{512});
    QCOMPARE(rig.stream.underruns(), 2);
    rig.stream.askAnswered();
    rig.stream.granted(512);
    rig.stream.glitch();
    rig.stream.service();
    rig.stream.askAnswered();
    rig.stream.granted(1024);
    rig.stream.glitch();
    rig.stream.service();
    QCOMPARE(rig.backend->latencies, (std::vector<int>{512, 1024}));
    rig.stream.askAnswered();

    // Clean: down a step every few seconds, to the first latency and no further.
    const auto stepAfter = [&](double seconds) {
        const std::size_t asked = rig.backend->latencies.size();
        rig.cycleFor(seconds);
        rig.stream.service();
        return rig.backend->latencies.size() > asked;
    };
    QVERIFY(!stepAfter(0.9 * OutputStream::kCleanSeconds));
    QVERIFY(stepAfter(0.2 * OutputStream::kCleanSeconds));
    QCOMPARE(rig.backend->latencies.back(), 512);
    QVERIFY(!stepAfter(OutputStream::kCleanSeconds)); // not before the grant
    rig.stream.askAnswered();

    // The smaller step runs dry at once: back up, and the next try waits twice as long.
    rig.cycleFor(OutputStream::kCleanSeconds * 0.2);
    rig.stream.service();
    QCOMPARE(rig.backend->latencies.back(), 256);
    rig.stream.askAnswered();
    rig.stream.glitch();
    rig.stream.service();
    QCOMPARE(rig.backend->latencies.back(), 512);
    rig.stream.askAnswered();
    QVERIFY(!stepAfter(1.5 * OutputStream::kCleanSeconds));
    QVERIFY(stepAfter(0.6 * OutputStream::kCleanSeconds));
    QCOMPARE(rig.backend->latencies.back(), 256);
    rig.stream.askAnswered();
    QVERIFY(!stepAfter(3 * OutputStream::kCleanSeconds));

    rig.stream.takeLatencyFigures();
    rig.stream.granted(1024);
    rig.cycleFor(1.0);
    rig.stream.granted(256);
    rig.cycleFor(3.0);
    const OutputStream::LatencyFigures figures = rig.stream.takeLatencyFigures();
    const double blocksLarge = std::floor(1.0 * kRate / kBlock);
    const double blocksSmall = std::floor(3.0 * kRate / kBlock);
    QCOMPARE(figures.meanMs, 1000.0 * (1024 * blocksLarge + 256 * blocksSmall) / (blocksLarge + blocksSmall) / kRate);
    QCOMPARE(figures.maxMs, 1000.0 * 1024 / kRate);
}

// The stream rests at the end of its while after the last sound, as the backend is told; a
// practice keeps it active as long as it lasts, and wakes a resting one.
void OutputPolicyTests::restsUnlessKeptAwake()
{
    Rig rig(0.5);
    rig.wakeWithAKey();
    rig.stream.keepAwake(true);
    rig.markPokes();
    rig.silenceUntilRest();
    QCOMPARE(rig.stream.state(), StreamState::Playing);
    rig.stream.keepAwake(false);
    rig.markPokes();
    rig.silenceUntilRest();
    QCOMPARE(rig.stream.state(), StreamState::Paused);
    QCOMPARE(rig.backend->activations, (std::vector<bool>{true, false}));

    rig.stream.keepAwake(true);
    rig.stream.service();
    QCOMPARE(rig.stream.state(), StreamState::Starting);
    QCOMPARE(rig.backend->activations, (std::vector<bool>{true, false, true}));
}

QTEST_GUILESS_MAIN(OutputPolicyTests)
#include "output_policy_tests.moc"
