#include "lesson/score.h"
#include "sound/fluid_device.h"
#include "sound/key_player.h"
#include "sound/metronome_click.h"
#include "sound/midi_out.h"
#include "sound/timed_messages.h"
#include "recording_device.h"
#include "output_capture.h"

#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

using namespace sound;
using Call = test::RecordingDevice::Call;
using Entry = test::RecordingDevice::Entry;

namespace {

constexpr std::uint32_t closedForm(std::uint32_t status, int k)
{
    return status + 256U * static_cast<std::uint32_t>(k + 21) + 65536U * 100U;
}

// The other way to the same values: key 32's note-on (0x64359D) moved by a 16-bit key offset of
// 256 a key; the note-off is 0x10 below.
constexpr std::uint32_t fromKey32(int k)
{
    const auto keyOffset = static_cast<std::int16_t>((k - 32) * 256);
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(keyOffset)) + 0x64359DU;
}

// Turns the sound category on and keeps what it says, from any thread.
class SoundLogCapture {
public:
    SoundLogCapture()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("piano.sound.debug=true"));
        previous_ = qInstallMessageHandler(keep);
    }
    ~SoundLogCapture()
    {
        qInstallMessageHandler(previous_);
        QLoggingCategory::setFilterRules(QString());
        const QMutexLocker lock(&mutex_);
        lines_.clear();
    }
    SoundLogCapture(const SoundLogCapture&) = delete;
    SoundLogCapture& operator=(const SoundLogCapture&) = delete;

    static QString text()
    {
        const QMutexLocker lock(&mutex_);
        return lines_.join(QLatin1Char('\n'));
    }

private:
    static void keep(QtMsgType, const QMessageLogContext& context, const QString& message)
    {
        if (context.category && qstrcmp(context.category, "piano.sound") == 0) {
            const QMutexLocker lock(&mutex_);
            lines_ << message;
        }
    }
    QtMessageHandler previous_ = nullptr;
    static inline QMutex mutex_;
    static inline QStringList lines_;
};

FluidSynthDevice::Options offlineOptions()
{
    FluidSynthDevice::Options options;
    options.audioOutput = false;
    return options;
}

std::vector<float> renderMono(FluidSynthDevice& device, double seconds)
{
    const auto frames = static_cast<int>(seconds * device.sampleRate());
    std::vector<float> left(static_cast<std::size_t>(frames));
    std::vector<float> right(left.size());
    device.render(left.data(), right.data(), frames);
    for (std::size_t i = 0; i < left.size(); ++i)
        left[i] = 0.5F * (left[i] + right[i]);
    return left;
}

double peakDbfs(const std::vector<float>& left, const std::vector<float>& right)
{
    float peak = 0.0F;
    for (std::size_t i = 0; i < left.size(); ++i)
        peak = std::max({peak, std::abs(left[i]), std::abs(right[i])});
    return 20.0 * std::log10(std::max(peak, 1e-9F));
}

double rms(const std::vector<float>& samples)
{
    double sum = 0.0;
    for (float s : samples)
        sum += double(s) * s;
    return samples.empty() ? 0.0 : std::sqrt(sum / double(samples.size()));
}

// Normalised autocorrelation between 100 Hz and 1 kHz. The shortest lag that comes close to the
// best one is the period: a piano tone correlates almost as well at two periods as at one.
double fundamentalHz(const std::vector<float>& x, double rate)
{
    const auto minLag = static_cast<std::size_t>(rate / 1000.0);
    const auto maxLag = static_cast<std::size_t>(rate / 100.0);
    const std::size_t n = x.size() - maxLag - 1;
    std::vector<double> r(maxLag + 2, 0.0);
    for (std::size_t lag = minLag - 1; lag <= maxLag + 1; ++lag) {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            xy += double(x[i]) * x[i + lag];
            xx += double(x[i]) * x[i];
            yy += double(x[i + lag]) * x[i + lag];
        }
        r[lag] = xy / std::sqrt(xx * yy + 1e-30);
    }
    double best = 0.0;
    for (std::size_t lag = minLag; lag <= maxLag; ++lag)
        best = std::max(best, r[lag]);
    for (std::size_t lag = minLag; lag <= maxLag; ++lag) {
        if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
            const double a = r[lag - 1], b = r[lag], c = r[lag + 1];
            const double denominator = a - 2.0 * b + c;
            const double shift = denominator == 0.0 ? 0.0 : 0.5 * (a - c) / denominator;
            return rate / (double(lag) + shift);
        }
    }
    return 0.0;
}

// Pulls a device's sound in blocks of one size, as an output would, and keeps it from the first
// frame on. The first block fixes where the frames stand on the millisecond counter.
class BlockPuller {
public:
    BlockPuller(FluidSynthDevice& device, int block) : device_(device), block_(block)
    {
        pull(block);
        origin_ = device.renderOrigin();
    }
    // The counter's reading `ms` after the first frame.
    std::uint32_t count(int ms) const { return origin_ + static_cast<std::uint32_t>(ms); }
    std::int64_t frameOf(int ms) const { return std::llround(ms * device_.sampleRate() / 1000.0); }
    void pullUntil(int ms)
    {
        while (static_cast<std::int64_t>(mono_.size()) < frameOf(ms))
            pull(block_);
    }
    // The first frame from `from` on whose sound passes `threshold`; -1 if none.
    std::int64_t onset(std::int64_t from = 0, float threshold = 1e-4F) const
    {
        for (auto i = static_cast<std::size_t>(from); i < mono_.size(); ++i)
            if (std::abs(mono_[i]) > threshold)
                return static_cast<std::int64_t>(i);
        return -1;
    }
    double rmsOver(int fromMs, int toMs) const
    {
        return rms(std::vector<float>(mono_.begin() + frameOf(fromMs), mono_.begin() + frameOf(toMs)));
    }

private:
    void pull(int frames)
    {
        std::vector<float> left(static_cast<std::size_t>(frames));
        std::vector<float> right(left.size());
        device_.render(left.data(), right.data(), frames);
        for (std::size_t i = 0; i < left.size(); ++i)
            mono_.push_back(0.5F * (left[i] + right[i]));
    }

    FluidSynthDevice& device_;
    const int block_;
    std::uint32_t origin_ = 0;
    std::vector<float> mono_;
};

FluidSynthDevice::Options timedOptions()
{
    FluidSynthDevice::Options options = offlineOptions();
    options.timedOnsets = 64;
    return options;
}

bool systemSoundfontInstalled()
{
    const std::vector<std::string> paths = programSoundfonts();
    return std::any_of(paths.begin(), paths.end(), [](const std::string& path) { return std::filesystem::exists(path); });
}

// The soundfonts the gain must suit: the program's choice (empty), and each of Debian's two that
// it has used, where installed.
QStringList soundfontsToSuit()
{
    QStringList paths{QString()};
    for (const char* path : {"/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2"})
        if (std::filesystem::exists(path))
            paths << QString::fromLatin1(path);
    return paths;
}

QString nameOf(const QString& soundfont)
{
    return soundfont.isEmpty() ? QStringLiteral("the program's choice") : soundfont.section(QLatin1Char('/'), -1);
}

FluidSynthDevice::Options offlineOptionsFor(const QString& soundfont)
{
    FluidSynthDevice::Options options;
    options.audioOutput = false;
    if (!soundfont.isEmpty())
        options.soundfonts = {soundfont.toStdString()};
    return options;
}

// The whole piece as playback sends it at `speed` ms a unit, both hands with every note's tail and
// a metronome's click on each of the first `clicks` events, rendered offline; its loudest sample.
double renderPiece(FluidSynthDevice& device, int speed, int clicks = 0)
{
    MidiOut midiOut(device);
    double loudest = -200.0;
    for (lesson::PerformancePosition pos = 0; pos < lesson::kPositionCount; ++pos) {
        const lesson::ScoreEvent& event = lesson::eventAt(pos);
        if (event.release)
            midiOut.noteOff(event.key);
        else
            midiOut.noteOn(event.key);
        if (pos < clicks)
            midiOut.click(pos % 4 == 0);
        // After the last note, its tail.
        const double seconds = pos == lesson::kLastPosition ? 3.0 : event.waitUnits * speed / 1000.0;
        const auto frames = static_cast<std::size_t>(seconds * device.sampleRate());
        if (frames == 0)
            continue;
        std::vector<float> left(frames);
        std::vector<float> right(frames);
        device.render(left.data(), right.data(), static_cast<int>(frames));
        loudest = std::max(loudest, peakDbfs(left, right));
    }
    return loudest;
}

// What a stretch of sound is: its loudest sample, how long it stays above -60 dBFS from its start,
// what is left of it from 60 ms on, and its main frequency counted from its zero crossings once its
// first knock is over.
struct Strike {
    double peakDbfs = -200.0;
    double seconds = 0.0;
    double restRms = 0.0;
    double hz = 0.0;
};

Strike measure(const std::vector<float>& samples, double rate)
{
    Strike strike;
    float peak = 0.0F;
    std::size_t last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        peak = std::max(peak, std::abs(samples[i]));
        if (std::abs(samples[i]) > 1e-3F)
            last = i;
    }
    strike.peakDbfs = 20.0 * std::log10(std::max(peak, 1e-9F));
    strike.seconds = static_cast<double>(last + 1) / rate;
    const auto from = static_cast<std::size_t>(0.060 * rate);
    strike.restRms = rms(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(from), samples.end()));
    const auto first = static_cast<std::size_t>(0.002 * rate);
    const auto end = static_cast<std::size_t>(0.015 * rate);
    int crossings = 0;
    for (std::size_t i = first + 1; i < end; ++i)
        crossings += (samples[i - 1] < 0.0F) != (samples[i] < 0.0F) ? 1 : 0;
    strike.hz = crossings / 2.0 / (static_cast<double>(end - first) / rate);
    return strike;
}

} // namespace

class SoundTests : public QObject {
    Q_OBJECT

private slots:
    void messageValues_data();
    void messageValues();
    void everyKeyMatchesClosedForm();
    void midiOutSendsEveryCallAsItComes();
    void keyPlayerPressAndRelease_data();
    void keyPlayerPressAndRelease();

    void synthPlaysThePitch_data();
    void synthPlaysThePitch();
    void synthFallsSilentAfterRelease_data();
    void synthFallsSilentAfterRelease();
    void unusableSoundfontFailsQuietly_data();
    void unusableSoundfontFailsQuietly();
    void audioOutputOpensOrFailsQuietly();
    void middleCPeaksNearMinus10dBFS_data();
    void middleCPeaksNearMinus10dBFS();
    void denseMomentsStayBelowMinus1dBFS_data();
    void denseMomentsStayBelowMinus1dBFS();
    void soundfontChoiceOrder_data();
    void soundfontChoiceOrder();
    void programChoosesFluidR3OverTheSystemDefault();
    void keyBeforeTheLoadNeverSoundsLate();
    void missingSoundServerLeavesItsReason();

    void limiterKeepsEverythingBelowFullScale_data();
    void limiterKeepsEverythingBelowFullScale();
    void clickIsAShortDryWoodBlock();
    void clickAfterTheStreamStartsAfreshSounds();
    void percussionChannelSoundsOnlyTheClicks_data();
    void percussionChannelSoundsOnlyTheClicks();

    void timedNoteStartsWithinHalfAGrain_data();
    void timedNoteStartsWithinHalfAGrain();
    void timedClickStartsAtItsFrame_data();
    void timedClickStartsAtItsFrame();
    void timedMessagesAtOneMomentKeepTheirOrder();
    void withdrawalDropsOnlyWhatIsQueued();
    void lateMessageGoesAtTheBlockStart();
    void timedMessagesFromAnotherThreadWhileRendering();
    void frameClockFollowsTheOutputsPace_data();
    void frameClockFollowsTheOutputsPace();

private:
    void addKeyTable();
    void openOfflineOrSkip(FluidSynthDevice& device);
};

void SoundTests::addKeyTable()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<std::uint32_t>("noteOn");
    QTest::addColumn<std::uint32_t>("noteOff");
    QTest::newRow("lowest key A0") << 0 << std::uint32_t(0x64159D) << std::uint32_t(0x64158D);
    QTest::newRow("key 32, the base") << 32 << std::uint32_t(0x64359D) << std::uint32_t(0x64358D);
    QTest::newRow("middle C") << 39 << std::uint32_t(0x643C9D) << std::uint32_t(0x643C8D);
    QTest::newRow("highest key C8") << 87 << std::uint32_t(0x646C9D) << std::uint32_t(0x646C8D);
}

void SoundTests::messageValues_data()
{
    addKeyTable();
}

void SoundTests::messageValues()
{
    QFETCH(int, key);
    QFETCH(std::uint32_t, noteOn);
    QFETCH(std::uint32_t, noteOff);
    QCOMPARE(noteOnMessage(KeyIndex(key)), noteOn);
    QCOMPARE(noteOffMessage(KeyIndex(key)), noteOff);
}

void SoundTests::everyKeyMatchesClosedForm()
{
    for (int k = 0; k < kKeyCount; ++k) {
        QCOMPARE(noteOnMessage(KeyIndex(k)), closedForm(0x9D, k));
        QCOMPARE(noteOffMessage(KeyIndex(k)), closedForm(0x8D, k));
        QCOMPARE(noteOnMessage(KeyIndex(k)), fromKey32(k));
        QCOMPARE(noteOffMessage(KeyIndex(k)), fromKey32(k) - 0x10);
    }
}

void SoundTests::midiOutSendsEveryCallAsItComes()
{
    test::RecordingDevice device;
    MidiOut midiOut(device);
    midiOut.openDevice();
    midiOut.noteOn(39);
    midiOut.noteOn(39);
    midiOut.noteOff(39);
    midiOut.noteOff(39);
    midiOut.noteOff(5);
    midiOut.noteOn(12);
    midiOut.click(true);
    midiOut.click(false);
    midiOut.closeDevice();

    const std::vector<Entry> expected{
        {Call::Open, 0},
        {Call::Message, noteOnMessage(39)},
        {Call::Message, noteOnMessage(39)},
        {Call::Message, noteOffMessage(39)},
        {Call::Message, noteOffMessage(39)},
        {Call::Message, noteOffMessage(5)},
        {Call::Message, noteOnMessage(12)},
        {Call::Message, 0x644C99}, // channel 10, note 76, velocity 100
        {Call::Message, 0x644D99}, // note 77
        {Call::Close, 0},
    };
    QVERIFY(device.entries() == expected);
}

void SoundTests::keyPlayerPressAndRelease_data()
{
    addKeyTable();
}

void SoundTests::keyPlayerPressAndRelease()
{
    QFETCH(int, key);
    QFETCH(std::uint32_t, noteOn);
    QFETCH(std::uint32_t, noteOff);
    test::RecordingDevice device;
    MidiOut midiOut(device);
    KeyPlayer player(midiOut);

    player.command1MouseDown(KeyIndex(key));
    QCOMPARE(device.messages(), std::vector<std::uint32_t>{noteOn});
    player.command1MouseUp(KeyIndex(key));
    QCOMPARE(device.messages(), (std::vector<std::uint32_t>{noteOn, noteOff}));
}

void SoundTests::openOfflineOrSkip(FluidSynthDevice& device)
{
    device.open();
    if (!device.isOpen() && !systemSoundfontInstalled())
        QSKIP("No General MIDI soundfont is installed (Debian: timgm6mb-soundfont)");
    QVERIFY(device.isOpen());
}

void SoundTests::synthPlaysThePitch_data()
{
    QTest::addColumn<std::uint32_t>("before");
    QTest::addColumn<int>("key");
    QTest::addColumn<double>("hz");
    const std::uint32_t none = 0; // a data byte with no status: ignored
    QTest::newRow("middle C") << none << 39 << 261.63;
    QTest::newRow("A4") << none << 48 << 440.0;
    QTest::newRow("bent up a semitone") << std::uint32_t(0x6000ED) << 39 << 277.18;
    QTest::newRow("bend on another channel") << std::uint32_t(0x6000E0) << 39 << 261.63;
}

void SoundTests::synthPlaysThePitch()
{
    QFETCH(std::uint32_t, before);
    QFETCH(int, key);
    QFETCH(double, hz);
    FluidSynthDevice device(offlineOptions());
    openOfflineOrSkip(device);
    MidiOut midiOut(device);

    device.shortMessage(before);
    midiOut.noteOn(KeyIndex(key));
    const std::vector<float> attack = renderMono(device, 0.1);
    const std::vector<float> tone = renderMono(device, 0.4);

    QVERIFY2(rms(attack) > 1e-3, qPrintable(QString::number(rms(attack))));
    QVERIFY2(rms(tone) > 1e-3, qPrintable(QString::number(rms(tone))));
    const double measured = fundamentalHz(tone, device.sampleRate());
    QVERIFY2(std::abs(measured / hz - 1.0) < 0.03, qPrintable(QStringLiteral("%1 Hz").arg(measured)));
}

void SoundTests::synthFallsSilentAfterRelease_data()
{
    QTest::addColumn<std::uint32_t>("release");
    QTest::newRow("note-off") << noteOffMessage(39);
    QTest::newRow("note-on at velocity 0") << (noteOnMessage(39) & 0xFFFF);
}

void SoundTests::synthFallsSilentAfterRelease()
{
    QFETCH(std::uint32_t, release);
    FluidSynthDevice released(offlineOptions());
    FluidSynthDevice held(offlineOptions());
    openOfflineOrSkip(released);
    openOfflineOrSkip(held);

    for (FluidSynthDevice* device : {&released, &held}) {
        device->shortMessage(noteOnMessage(39));
        renderMono(*device, 0.5);
    }
    released.shortMessage(release);
    // A second release of the now silent note must do no harm.
    released.shortMessage(release);

    const double heldLevel = [&] {
        renderMono(held, 0.4);
        return rms(renderMono(held, 0.1));
    }();
    const double releasedLevel = [&] {
        renderMono(released, 0.4);
        return rms(renderMono(released, 0.1));
    }();
    QVERIFY2(releasedLevel < 0.1 * heldLevel, qPrintable(QStringLiteral("%1 vs %2").arg(releasedLevel).arg(heldLevel)));

    renderMono(released, 2.0);
    const double tail = rms(renderMono(released, 0.1));
    QVERIFY2(tail < 1e-4, qPrintable(QString::number(tail)));
}

void SoundTests::unusableSoundfontFailsQuietly_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("exists");
    QTest::newRow("missing file") << QByteArray() << false;
    QTest::newRow("not a soundfont") << QByteArray("RIFF\0\0\0\0sfbkLIST", 16) << true;
}

void SoundTests::unusableSoundfontFailsQuietly()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, exists);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("piano.sf2"));
    if (exists) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }

    FluidSynthDevice::Options options = offlineOptions();
    options.soundfonts = {path.toStdString()};
    FluidSynthDevice device(options);
    OutputCapture capture;
    device.open();
    const bool opened = device.isOpen();
    device.shortMessage(noteOnMessage(39));
    device.shortMessage(noteOffMessage(39));
    device.close();
    device.close();
    const QByteArray output = capture.finish();

    QVERIFY(!opened);
    QVERIFY2(output.isEmpty(), output.constData());

    // Silent to the user, the reason still goes to the sound category, naming the file.
    FluidSynthDevice again(options);
    const SoundLogCapture log;
    again.open();
    QVERIFY(!again.isOpen());
    QVERIFY2(SoundLogCapture::text().contains(path), qPrintable(SoundLogCapture::text()));
}

// On a machine without a sound server or card the open fails; with one, the note sounds. Either
// way nothing is printed and the device stays usable.
void SoundTests::audioOutputOpensOrFailsQuietly()
{
    FluidSynthDevice device;
    OutputCapture capture;
    device.open();
    device.shortMessage(noteOnMessage(39));
    device.shortMessage(noteOffMessage(39));
    device.close();
    device.close();
    const QByteArray output = capture.finish();

    QVERIFY(!device.isOpen());
    QVERIFY2(output.isEmpty(), output.constData());
}

void SoundTests::middleCPeaksNearMinus10dBFS_data()
{
    QTest::addColumn<QString>("soundfont");
    for (const QString& soundfont : soundfontsToSuit())
        QTest::newRow(qPrintable(nameOf(soundfont))) << soundfont;
}

void SoundTests::middleCPeaksNearMinus10dBFS()
{
    QFETCH(QString, soundfont);
    FluidSynthDevice device(offlineOptionsFor(soundfont));
    openOfflineOrSkip(device);
    device.shortMessage(noteOnMessage(39));
    std::vector<float> left(static_cast<std::size_t>(device.sampleRate()));
    std::vector<float> right(left.size());
    device.render(left.data(), right.data(), static_cast<int>(left.size()));
    const double peak = peakDbfs(left, right);
    QVERIFY2(std::abs(peak + 10.0) < 1.0, qPrintable(QStringLiteral("%1 dBFS").arg(peak, 0, 'f', 1)));
}

void SoundTests::denseMomentsStayBelowMinus1dBFS_data()
{
    QTest::addColumn<QString>("soundfont");
    QTest::addColumn<int>("speed");
    for (const QString& soundfont : soundfontsToSuit())
        for (const int speed : {1000, 200, 50})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2 ms a unit").arg(nameOf(soundfont)).arg(speed))) << soundfont << speed;
}

// The whole piece as playback sends it, both hands with every note's tail, rendered offline.
void SoundTests::denseMomentsStayBelowMinus1dBFS()
{
    QFETCH(QString, soundfont);
    QFETCH(int, speed);
    FluidSynthDevice device(offlineOptionsFor(soundfont));
    openOfflineOrSkip(device);
    const double loudest = renderPiece(device, speed);
    QVERIFY2(loudest < -1.0, qPrintable(QStringLiteral("%1 dBFS").arg(loudest, 0, 'f', 1)));
}

void SoundTests::soundfontChoiceOrder_data()
{
    // What each of three candidates is, in the program's order (a preferred soundfont, the
    // library's default, Debian's sf2 default): a real soundfont, missing, or damaged.
    QTest::addColumn<QString>("candidates");
    QTest::addColumn<int>("chosen"); // -1: none, the device stays closed
    QTest::newRow("all there: the first") << "real real real" << 0;
    QTest::newRow("first missing: the second") << "missing real real" << 1;
    QTest::newRow("first damaged: the second") << "damaged real real" << 1;
    QTest::newRow("only the last") << "missing damaged real" << 2;
    QTest::newRow("none usable") << "damaged missing damaged" << -1;
}

void SoundTests::soundfontChoiceOrder()
{
    QFETCH(QString, candidates);
    QFETCH(int, chosen);
    const std::vector<std::string> installed = programSoundfonts();
    const auto real = std::find_if(installed.begin(), installed.end(), [](const std::string& path) { return std::filesystem::exists(path); });
    if (real == installed.end())
        QSKIP("No General MIDI soundfont is installed (Debian: timgm6mb-soundfont)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FluidSynthDevice::Options options = offlineOptions();
    const QStringList kinds = candidates.split(QLatin1Char(' '));
    for (int i = 0; i < kinds.size(); ++i) {
        const QString path = dir.filePath(QStringLiteral("candidate-%1.sf2").arg(i));
        options.soundfonts.push_back(path.toStdString());
        if (kinds[i] == QLatin1String("real")) {
            QVERIFY(QFile::link(QString::fromStdString(*real), path));
        } else if (kinds[i] == QLatin1String("damaged")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("RIFF\0\0\0\0sfbkLIST", 16);
        }
    }
    FluidSynthDevice device(options);
    device.open();
    QCOMPARE(device.isOpen(), chosen >= 0);
    QCOMPARE(device.soundfont(), chosen >= 0 ? options.soundfonts[static_cast<std::size_t>(chosen)] : std::string());
}

// Installing FluidR3 makes it the system's default too; the program takes it by its own name.
void SoundTests::programChoosesFluidR3OverTheSystemDefault()
{
    constexpr const char* fluidR3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
    if (!std::filesystem::exists(fluidR3))
        QSKIP("FluidR3 is not installed (Debian: fluid-soundfont-gm)");
    FluidSynthDevice device(offlineOptions());
    device.open();
    QCOMPARE(device.soundfont(), std::string(fluidR3));
}

// Until the soundfont has loaded, messages are dropped: a key pressed then sounds not at all, never
// late.
void SoundTests::keyBeforeTheLoadNeverSoundsLate()
{
    FluidSynthDevice device(offlineOptions());
    device.open();
    device.shortMessage(noteOnMessage(39));
    const bool sentBeforeTheLoad = !device.isReady();
    openOfflineOrSkip(device);
    const double level = rms(renderMono(device, 0.3));
    if (sentBeforeTheLoad)
        QVERIFY2(level < 1e-6, qPrintable(QString::number(level)));
    else
        QVERIFY2(level > 1e-3, qPrintable(QString::number(level)));
}

void SoundTests::missingSoundServerLeavesItsReason()
{
    const QByteArray saved = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/piano-tutor-test/native");
    {
        FluidSynthDevice device;
        const SoundLogCapture log;
        device.open();
        QTRY_VERIFY2(SoundLogCapture::text().contains(QLatin1String("PulseAudio")), qPrintable(SoundLogCapture::text()));
    }
    if (saved.isNull())
        qunsetenv("PULSE_SERVER");
    else
        qputenv("PULSE_SERVER", saved);
}

void SoundTests::limiterKeepsEverythingBelowFullScale_data()
{
    QTest::addColumn<int>("speed");     // ms a unit for the piece; 0: a chord instead
    QTest::addColumn<int>("chordKeys"); // struck at once, from middle C up in thirds
    QTest::addColumn<bool>("click");
    QTest::addColumn<bool>("transparent"); // must the limiter leave it untouched?
    QTest::newRow("one key") << 0 << 1 << false << true;
    QTest::newRow("the piece at speed 200") << 200 << 0 << false << true;
    QTest::newRow("the piece at speed 10 with the metronome") << 10 << 0 << true << false;
    QTest::newRow("ten keys bunched") << 0 << 10 << false << false;
    QTest::newRow("ten keys bunched and the accented click") << 0 << 10 << true << false;
}

// Whatever comes at once, nothing leaves the write path above -0.3 dBFS; what a learner normally
// hears passes untouched.
void SoundTests::limiterKeepsEverythingBelowFullScale()
{
    QFETCH(int, speed);
    QFETCH(int, chordKeys);
    QFETCH(bool, click);
    QFETCH(bool, transparent);
    FluidSynthDevice device(offlineOptions());
    openOfflineOrSkip(device);
    double loudest = -200.0;
    if (speed > 0) {
        loudest = renderPiece(device, speed, click ? lesson::kPositionCount : 0);
    } else {
        for (int i = 0; i < chordKeys; ++i)
            device.shortMessage(noteOnMessage(KeyIndex(39 + 4 * i)));
        if (click)
            device.shortMessage(midi::clickMessage(true));
        std::vector<float> left(static_cast<std::size_t>(device.sampleRate()));
        std::vector<float> right(left.size());
        device.render(left.data(), right.data(), static_cast<int>(left.size()));
        loudest = peakDbfs(left, right);
    }
    const QString figures = QStringLiteral("peak %1 dBFS, %2 actions, at most %3 dB")
                                .arg(loudest, 0, 'f', 2)
                                .arg(device.limiter()->actions())
                                .arg(device.limiter()->deepestReductionDb(), 0, 'f', 2);
    QVERIFY2(loudest <= Limiter::kCeilingDbfs + 1e-3, qPrintable(figures));
    if (transparent) {
        QVERIFY2(device.limiter()->actions() == 0, qPrintable(figures));
        QCOMPARE(device.limiter()->deepestReductionDb(), 0.0);
    } else if (chordKeys > 0) {
        QVERIFY2(device.limiter()->actions() > 0, qPrintable(figures));
    }
}

// Each click, rendered on its own: about 6 dB below a key (the accent a little louder and higher),
// 20 to 40 ms long, near 2 kHz, and nothing of it left after 60 ms, as a piano note would have. It
// starts with the block rendered next.
void SoundTests::clickIsAShortDryWoodBlock()
{
    FluidSynthDevice device(offlineOptions());
    openOfflineOrSkip(device);
    Strike strikes[2];
    for (const bool accent : {false, true}) {
        device.shortMessage(midi::clickMessage(accent));
        const std::vector<float> sound = renderMono(device, 0.2);
        const Strike& strike = strikes[accent ? 1 : 0] = measure(sound, device.sampleRate());
        const QString figures = QStringLiteral("%1: %2 dBFS, %3 ms, %4 Hz, %5 after 60 ms")
                                    .arg(accent ? "accent" : "plain")
                                    .arg(strike.peakDbfs, 0, 'f', 1)
                                    .arg(1000.0 * strike.seconds, 0, 'f', 1)
                                    .arg(strike.hz, 0, 'f', 0)
                                    .arg(strike.restRms);
        QVERIFY2(std::abs(sound[0]) + std::abs(sound[1]) + std::abs(sound[2]) > 0.0F, qPrintable(figures));
        QVERIFY2(strike.peakDbfs > -18.0 && strike.peakDbfs < -14.0, qPrintable(figures));
        QVERIFY2(strike.seconds >= 0.020 && strike.seconds <= 0.040, qPrintable(figures));
        QVERIFY2(strike.hz >= 1500.0 && strike.hz <= 2500.0, qPrintable(figures));
        QVERIFY2(strike.restRms < 1e-6, qPrintable(figures));
    }
    QVERIFY(strikes[1].peakDbfs >= strikes[0].peakDbfs + 1.0);
    QVERIFY(strikes[1].hz > strikes[0].hz);
    QCOMPARE(device.limiter()->actions(), 0);
}

// A stream that starts afresh silences what was struck before; a click struck after that, before
// the first block renders (a stream at rest renders nothing until the next note), still sounds.
void SoundTests::clickAfterTheStreamStartsAfreshSounds()
{
    MetronomeClick click(48000.0);
    std::vector<float> left(512), right(512);
    const auto loudest = [&] {
        std::fill(left.begin(), left.end(), 0.0F);
        std::fill(right.begin(), right.end(), 0.0F);
        click.mixInto(left.data(), right.data(), 512, 1);
        return *std::max_element(left.begin(), left.end());
    };
    click.strike(false);
    click.silence();
    QCOMPARE(loudest(), 0.0F); // struck before: forgotten
    click.silence();
    click.strike(true);
    QVERIFY(loudest() > 0.1F); // struck after: sounds
}

void SoundTests::percussionChannelSoundsOnlyTheClicks_data()
{
    QTest::addColumn<std::uint32_t>("message");
    QTest::addColumn<bool>("sounds");
    QTest::newRow("accent click") << midi::clickMessage(true) << true;
    QTest::newRow("plain click") << midi::clickMessage(false) << true;
    QTest::newRow("another note on channel 10") << midi::shortMessage(0x99, 60, 100) << false;
    QTest::newRow("a click's note at velocity 0") << midi::shortMessage(0x99, 76, 0) << false;
    QTest::newRow("a click's note-off") << midi::shortMessage(0x89, 77, 100) << false;
    QTest::newRow("the click's note on the piano's channel") << midi::shortMessage(0x9D, 76, 100) << true;
}

void SoundTests::percussionChannelSoundsOnlyTheClicks()
{
    QFETCH(std::uint32_t, message);
    QFETCH(bool, sounds);
    FluidSynthDevice device(offlineOptions());
    openOfflineOrSkip(device);
    device.shortMessage(message);
    const double level = rms(renderMono(device, 0.1));
    if (sounds)
        QVERIFY2(level > 1e-3, qPrintable(QString::number(level)));
    else
        QVERIFY2(level < 1e-6, qPrintable(QString::number(level)));
}

void SoundTests::timedNoteStartsWithinHalfAGrain_data()
{
    QTest::addColumn<int>("block");
    QTest::addColumn<int>("dueMs");
    // After the first block, which the largest makes 21 ms long: 25 ms is frame 1200, in the
    // middle of a grain; 27 ms is 1296, just after a grain's boundary; 32 ms is 1536, on one;
    // 37 ms is 1776, just before one; 64 ms lies a block or more ahead.
    for (const int block : {64, 256, 441, 1024})
        for (const int dueMs : {25, 27, 32, 37, 64})
            QTest::addRow("block %d, at %d ms", block, dueMs) << block << dueMs;
}

// A note handed over ahead of its moment starts, in the sound itself, within half the
// synthesizer's 64-frame grain of the moment's frame, whatever the blocks; the device's own record
// of the onset agrees with the sound. A message sent earlier for a later moment waits its turn.
void SoundTests::timedNoteStartsWithinHalfAGrain()
{
    QFETCH(int, block);
    QFETCH(int, dueMs);
    const KeyIndex key(39);
    // Where the note's sound passes the threshold after the synthesizer starts it: the sample's
    // own quiet start.
    FluidSynthDevice reference(timedOptions());
    openOfflineOrSkip(reference);
    reference.shortMessage(noteOnMessage(key));
    BlockPuller untimed(reference, 256);
    const std::int64_t attack = untimed.onset();
    QVERIFY(attack >= 0 && attack < 32);

    FluidSynthDevice device(timedOptions());
    openOfflineOrSkip(device);
    BlockPuller puller(device, block);
    device.timedMessage(noteOnMessage(KeyIndex(60)), puller.count(dueMs + 150));
    device.timedMessage(noteOnMessage(key), puller.count(dueMs));
    puller.pullUntil(dueMs + 100);

    const std::int64_t expected = puller.frameOf(dueMs);
    const std::int64_t onset = puller.onset() - attack;
    QVERIFY2(std::abs(onset - expected) <= 32, qPrintable(QStringLiteral("onset at frame %1, due at %2").arg(onset).arg(expected)));
    const std::vector<FluidSynthDevice::TimedOnset> onsets = device.timedOnsets();
    QCOMPARE(onsets.size(), std::size_t{1});
    QCOMPARE(onsets[0].message, noteOnMessage(key));
    QVERIFY(!onsets[0].late);
    QCOMPARE(onsets[0].frame, onset);
}

void SoundTests::timedClickStartsAtItsFrame_data()
{
    QTest::addColumn<int>("block");
    QTest::addColumn<int>("dueMs");
    for (const int block : {64, 256, 441})
        for (const int dueMs : {10, 21, 43})
            QTest::addRow("block %d, at %d ms", block, dueMs) << block << dueMs;
}

// The clicks are the program's own sound: one starts at the very frame of its moment.
void SoundTests::timedClickStartsAtItsFrame()
{
    QFETCH(int, block);
    QFETCH(int, dueMs);
    FluidSynthDevice device(timedOptions());
    openOfflineOrSkip(device);
    BlockPuller puller(device, block);
    device.timedMessage(midi::clickMessage(true), puller.count(dueMs));
    puller.pullUntil(dueMs + 50);
    QCOMPARE(puller.onset(0, 1e-3F), puller.frameOf(dueMs));
    QCOMPARE(device.timedOnsets().at(0).frame, puller.frameOf(dueMs));
}

// Messages for the same moment are applied in the order they came, also when one for an earlier
// moment comes between them: a note-off then a note-on leave the key sounding, a note-on then a
// note-off cut it short.
void SoundTests::timedMessagesAtOneMomentKeepTheirOrder()
{
    const KeyIndex key(39);
    double level[2] = {};
    for (const bool releaseFirst : {true, false}) {
        FluidSynthDevice device(timedOptions());
        openOfflineOrSkip(device);
        BlockPuller puller(device, 256);
        device.timedMessage(releaseFirst ? noteOffMessage(key) : noteOnMessage(key), puller.count(30));
        device.timedMessage(midi::clickMessage(false), puller.count(20));
        device.timedMessage(releaseFirst ? noteOnMessage(key) : noteOffMessage(key), puller.count(30));
        puller.pullUntil(1000);
        level[releaseFirst ? 0 : 1] = puller.rmsOver(900, 1000);
    }
    QVERIFY2(level[0] > 1e-3, qPrintable(QString::number(level[0])));
    QVERIFY2(level[1] < 0.1 * level[0], qPrintable(QStringLiteral("%1 vs %2").arg(level[1]).arg(level[0])));
}

// Withdrawing drops the notes not yet applied and nothing else: a note already sounding rings on,
// and a note timed after the withdrawal sounds.
void SoundTests::withdrawalDropsOnlyWhatIsQueued()
{
    FluidSynthDevice device(timedOptions());
    openOfflineOrSkip(device);
    BlockPuller puller(device, 256);
    device.timedMessage(noteOnMessage(KeyIndex(39)), puller.count(10));
    device.timedMessage(noteOnMessage(KeyIndex(48)), puller.count(200));
    device.timedMessage(midi::clickMessage(false), puller.count(210));
    puller.pullUntil(100);
    device.withdrawTimed();
    device.timedMessage(noteOnMessage(KeyIndex(51)), puller.count(300));
    puller.pullUntil(400);

    std::vector<std::uint32_t> applied;
    for (const FluidSynthDevice::TimedOnset& onset : device.timedOnsets())
        applied.push_back(onset.message);
    QCOMPARE(applied, (std::vector<std::uint32_t>{noteOnMessage(KeyIndex(39)), noteOnMessage(KeyIndex(51))}));
    // The first note, alone between the withdrawal and the third: it rings on, and no onset of
    // the withdrawn note or click breaks its decay.
    QVERIFY(puller.rmsOver(250, 290) > 1e-3);
    QVERIFY(puller.rmsOver(195, 215) < 1.1 * puller.rmsOver(180, 195));
}

// A message whose moment has passed by the time its block renders starts at that block's start,
// at the synthesizer's first grain.
void SoundTests::lateMessageGoesAtTheBlockStart()
{
    FluidSynthDevice device(timedOptions());
    openOfflineOrSkip(device);
    BlockPuller puller(device, 256);
    puller.pullUntil(100);
    const std::int64_t blockStart = puller.frameOf(100) + 255 - (puller.frameOf(100) + 255) % 256;
    device.timedMessage(noteOnMessage(KeyIndex(39)), puller.count(50));
    puller.pullUntil(200);
    const std::int64_t onset = puller.onset();
    QVERIFY2(onset >= blockStart && onset < blockStart + 64, qPrintable(QStringLiteral("%1 from %2").arg(onset).arg(blockStart)));
    const std::vector<FluidSynthDevice::TimedOnset> onsets = device.timedOnsets();
    QCOMPARE(onsets.size(), std::size_t{1});
    QVERIFY(onsets[0].late);
}

// A window's thread hands clicks over and withdraws them while the output renders: the clicks
// applied come in the order of their moments, a late one no earlier than the one before.
void SoundTests::timedMessagesFromAnotherThreadWhileRendering()
{
    FluidSynthDevice::Options options = offlineOptions();
    options.timedOnsets = 512;
    FluidSynthDevice device(options);
    openOfflineOrSkip(device);
    BlockPuller puller(device, 256);
    std::atomic<int> sent{0};
    std::thread window([&] {
        for (int i = 0; i < 400; ++i) {
            device.timedMessage(midi::clickMessage(i % 4 == 0), puller.count(10 + i));
            sent = i + 1;
            if (i % 100 == 99)
                device.withdrawTimed();
            std::this_thread::yield();
        }
    });
    for (int ms = 10; sent < 400; ms += 10)
        puller.pullUntil(ms);
    window.join();
    puller.pullUntil(500);

    const std::vector<FluidSynthDevice::TimedOnset> onsets = device.timedOnsets();
    QVERIFY(onsets.size() <= 400);
    for (std::size_t i = 1; i < onsets.size(); ++i) {
        QVERIFY(onsets[i].due > onsets[i - 1].due);
        QVERIFY(onsets[i].frame >= onsets[i - 1].frame);
    }
}

void SoundTests::frameClockFollowsTheOutputsPace_data()
{
    QTest::addColumn<double>("ppm");        // how much slower the output's clock runs than the steady one
    QTest::addColumn<int>("lateUs");        // the most a pull comes late, one in ten on time
    QTest::addColumn<bool>("dryReported");  // the output says when it runs dry
    QTest::addColumn<int>("lostMs");        // sound lost at the 1000th block, as the output ran dry
    QTest::addColumn<int>("pausedMs");      // the output rested at the 1000th block
    QTest::addColumn<int>("stuckMs");       // from the 1000th block on, every pull this much later for 100 blocks
    QTest::addColumn<bool>("afresh");       // the frames are placed on the clock afresh then
    QTest::newRow("pulled on time") << 0.0 << 0 << true << 0 << 0 << 0 << false;
    QTest::newRow("pulled up to 3 ms late") << 0.0 << 3000 << true << 0 << 0 << 0 << false;
    QTest::newRow("a slower output clock") << 200.0 << 3000 << true << 0 << 0 << 0 << false;
    QTest::newRow("a faster output clock") << -200.0 << 3000 << true << 0 << 0 << 0 << false;
    QTest::newRow("10 ms lost, said") << 0.0 << 1000 << true << 10 << 0 << 0 << true;
    QTest::newRow("10 ms lost, unsaid") << 0.0 << 1000 << false << 10 << 0 << 0 << true;
    QTest::newRow("a rest of 2 s") << 0.0 << 1000 << true << 0 << 2000 << 0 << true;
    QTest::newRow("a thread kept from waking") << 0.0 << 1000 << true << 0 << 0 << 5 << false;
}

// Blocks of 256 frames pulled by an output whose clock may drift from the steady one, each pull
// late by a varying wake-up delay: the frames' moments follow the output's own, the pulls' delays
// left out, also after frames were lost or the output rested, and not moved by a stretch of late
// pulls that lost nothing.
void SoundTests::frameClockFollowsTheOutputsPace()
{
    QFETCH(double, ppm);
    QFETCH(int, lateUs);
    QFETCH(bool, dryReported);
    QFETCH(int, lostMs);
    QFETCH(int, pausedMs);
    QFETCH(int, stuckMs);
    QFETCH(bool, afresh);
    constexpr int kBlock = 256;
    constexpr double kRate = 48000.0;
    FrameClock clock(kRate);
    clock.setDryReported(dryReported);
    const double start = 1e12;
    double shift = 0.0; // what was lost or rested, on the output's clock
    double worst = 0.0;
    for (int pull = 0; pull < 2000; ++pull) {
        if (pull == 1000)
            shift = 1e6 * (lostMs + pausedMs);
        const double due = start + shift + static_cast<double>(clock.frame()) * 1e9 / kRate * (1.0 + ppm * 1e-6);
        double late = pull % 10 == 0 ? 0.0 : 1e3 * ((pull * 7919) % (lateUs + 1));
        if (pull >= 1000 && pull < 1100)
            late += 1e6 * stuckMs;
        clock.blockPulled(static_cast<std::int64_t>(due + late), pull == 1000 && lostMs > 0 && dryReported);
        // Settled: after the first pulls, and after the lost frames have shown for long enough.
        if (pull > 100 && (pull < 1000 || pull > 1030))
            worst = std::max(worst, std::abs(clock.timeOfFrame(clock.frame()) - due) / 1e6);
        clock.advance(kBlock);
    }
    QVERIFY2(worst <= 0.3, qPrintable(QStringLiteral("%1 ms off").arg(worst)));
    QCOMPARE(clock.anchorCount(), afresh ? 2 : 1);
}

QTEST_APPLESS_MAIN(SoundTests)

#include "sound_tests.moc"
