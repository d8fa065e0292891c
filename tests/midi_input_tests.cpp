#include "input/alsa_midi_input.h"
#include "sound/millisecond_counter.h"

#include <alsa/asoundlib.h>

#include <QLoggingCategory>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

using namespace input;

namespace {

void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// What opening the ALSA sequencer gives here: 0, or the error of a device that is missing or there
// and refusing this user (0600 and not ours).
int sequencerOpenError()
{
    snd_lib_error_set_handler(ignoreAlsaError);
    snd_seq_t* seq = nullptr;
    const int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
    snd_lib_error_set_handler(nullptr);
    if (err >= 0)
        snd_seq_close(seq);
    return std::min(err, 0);
}

// Why the sequencer cannot be used here, or nothing when it can.
QString sequencerUnavailable()
{
    std::error_code ec;
    if (!std::filesystem::exists("/dev/snd/seq", ec))
        return QStringLiteral("no /dev/snd/seq on this machine");
    if (const int err = sequencerOpenError(); err < 0)
        return QStringLiteral("/dev/snd/seq cannot be opened (%1)").arg(QString::fromUtf8(snd_strerror(err)));
    return {};
}

bool hasSequencer()
{
    return sequencerUnavailable().isEmpty();
}

AlsaMidiInput::Options testOptions(std::chrono::milliseconds retryInterval)
{
    AlsaMidiInput::Options options;
    options.clientName = "piano-tutor-test";
    options.retryInterval = retryInterval;
    return options;
}

QString sourceName(std::uint32_t source)
{
    return QStringLiteral("%1:%2").arg(source >> 8).arg(source & 0xFF);
}

// Everything the input reported, one line a call; it is called from the input's thread.
class RecordingSink final : public MidiInputSink {
public:
    void noteOn(std::uint32_t source, int note, int velocity, std::uint32_t) override
    {
        add(QStringLiteral("on %1 %2 %3").arg(sourceName(source)).arg(note).arg(velocity));
    }
    void noteOff(std::uint32_t source, int note, std::uint32_t) override
    {
        add(QStringLiteral("off %1 %2").arg(sourceName(source)).arg(note));
    }
    void sustainPedal(std::uint32_t source, int value) override
    {
        add(QStringLiteral("pedal %1 %2").arg(sourceName(source)).arg(value));
    }
    void sourceGone(std::uint32_t source) override { add(QStringLiteral("gone %1").arg(sourceName(source))); }

    QStringList calls() const
    {
        const std::lock_guard lock(mutex_);
        QStringList result;
        for (const std::string& call : calls_)
            result.append(QString::fromStdString(call));
        return result;
    }

private:
    // Kept as plain strings: Qt's shared lists count their copies in code that ThreadSanitizer
    // does not see, and it would report the two threads' copies as a race.
    void add(const QString& call)
    {
        const std::lock_guard lock(mutex_);
        calls_.push_back(call.toStdString());
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The input's thread is held in the first note-on until released, so that the strokes behind it
// wait in the sequencer and are read late, in a burst. Each stroke's stamp is kept with the counter's
// value when it was handled.
class HoldingSink final : public MidiInputSink {
public:
    struct Stroke {
        int note;
        std::uint32_t at;
        std::uint32_t handled;
    };

    void noteOn(std::uint32_t, int note, int, std::uint32_t at) override
    {
        std::unique_lock lock(mutex_);
        strokes_.push_back({note, at, sound::millisecondCounter()});
        changed_.notify_all();
        if (strokes_.size() == 1)
            changed_.wait(lock, [this] { return released_; });
    }
    void noteOff(std::uint32_t, int, std::uint32_t) override {}
    void sustainPedal(std::uint32_t, int) override {}
    void sourceGone(std::uint32_t) override {}

    bool holding() const
    {
        const std::lock_guard lock(mutex_);
        return !strokes_.empty() && !released_;
    }
    void release()
    {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<Stroke> strokes() const
    {
        const std::lock_guard lock(mutex_);
        return strokes_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::vector<Stroke> strokes_;
};

// What is written to stderr at descriptor level, where alsa-lib writes, while it lives.
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO))
    {
        std::fflush(stderr);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        restore();
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    QByteArray text()
    {
        restore();
        QByteArray result;
        std::rewind(file_);
        char buffer[512];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            result.append(buffer, static_cast<qsizetype>(n));
        return result;
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    std::FILE* file_;
    int saved_;
};

// The lines of the sound log while it lives, from whichever thread logs them.
class SoundLogCapture {
public:
    SoundLogCapture()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("piano.sound.debug=true"));
        previous_ = qInstallMessageHandler(record);
    }
    ~SoundLogCapture()
    {
        qInstallMessageHandler(previous_);
        QLoggingCategory::setFilterRules(QString());
        const std::lock_guard lock(mutex_);
        lines_.clear();
    }
    SoundLogCapture(const SoundLogCapture&) = delete;
    SoundLogCapture& operator=(const SoundLogCapture&) = delete;

    // The lines that begin with `prefix`.
    static int count(const std::string& prefix)
    {
        const std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                              [&](const std::string& line) { return line.starts_with(prefix); }));
    }

private:
    static void record(QtMsgType, const QMessageLogContext& context, const QString& message)
    {
        if (qstrcmp(context.category, "piano.sound") != 0)
            return;
        const std::lock_guard lock(mutex_);
        lines_.push_back(message.toStdString());
    }

    static inline std::mutex mutex_;
    static inline std::vector<std::string> lines_;
    QtMessageHandler previous_ = nullptr;
};

// A MIDI source of the test's own: a sequencer client with one keyboard port, as a virtual
// keyboard program makes it.
class SourceClient {
public:
    explicit SourceClient(const char* name)
    {
        if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
            seq_ = nullptr;
            return;
        }
        snd_seq_set_client_name(seq_, name);
        port_ = addPort(SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    }
    ~SourceClient() { close(); }
    SourceClient(const SourceClient&) = delete;
    SourceClient& operator=(const SourceClient&) = delete;

    bool isOpen() const { return seq_ && port_ >= 0; }
    int addPort(unsigned capability, unsigned type) { return snd_seq_create_simple_port(seq_, "keys", capability, type); }
    std::uint32_t id() const { return sourceId(client_(), port_); }
    QString name() const { return sourceName(id()); }

    void close()
    {
        if (seq_)
            snd_seq_close(seq_);
        seq_ = nullptr;
    }

    void noteOn(int note, int velocity)
    {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        snd_seq_ev_set_noteon(&event, 0, note, velocity);
        send(event);
    }
    // The steady clock just before and just after the event went to the sequencer, which delivers
    // it to its subscribers during the call.
    struct Sent {
        std::chrono::steady_clock::time_point before;
        std::chrono::steady_clock::time_point after;
    };
    Sent timedNoteOn(int note, int velocity)
    {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        snd_seq_ev_set_noteon(&event, 0, note, velocity);
        Sent sent;
        sent.before = std::chrono::steady_clock::now();
        send(event);
        sent.after = std::chrono::steady_clock::now();
        return sent;
    }
    void noteOff(int note)
    {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        snd_seq_ev_set_noteoff(&event, 0, note, 64);
        send(event);
    }
    void controller(unsigned control, int value)
    {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        snd_seq_ev_set_controller(&event, 0, control, value);
        send(event);
    }

    bool clientExists(int client) const
    {
        snd_seq_client_info_t* info = nullptr;
        snd_seq_client_info_alloca(&info);
        return snd_seq_get_any_client_info(seq_, client, info) >= 0;
    }

    // Whether `client` has subscribed to read `port` of ours.
    bool isReadBy(int client, int port = -1) const
    {
        snd_seq_query_subscribe_t* query = nullptr;
        snd_seq_query_subscribe_alloca(&query);
        snd_seq_addr_t root{static_cast<unsigned char>(client_()), static_cast<unsigned char>(port < 0 ? port_ : port)};
        snd_seq_query_subscribe_set_root(query, &root);
        snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
        for (int i = 0;; ++i) {
            snd_seq_query_subscribe_set_index(query, i);
            if (snd_seq_query_port_subscribers(seq_, query) < 0)
                return false;
            if (snd_seq_query_subscribe_get_addr(query)->client == client)
                return true;
        }
    }

private:
    int client_() const { return snd_seq_client_id(seq_); }

    void send(snd_seq_event_t& event)
    {
        snd_seq_ev_set_source(&event, port_);
        snd_seq_ev_set_subs(&event);
        snd_seq_ev_set_direct(&event);
        snd_seq_event_output_direct(seq_, &event);
    }

    snd_seq_t* seq_ = nullptr;
    int port_ = -1;
};

} // namespace

class MidiInputTests : public QObject {
    Q_OBJECT

private slots:
    void keyboardPorts_data();
    void keyboardPorts();
    void startAndStopAreSafe();
    void triesAgainUntilTheSequencerOpens();
    void sequencerSourcesComeAndGo();
    void strokesAreStampedAsTheyArrive_data();
    void strokesAreStampedAsTheyArrive();
};

void MidiInputTests::keyboardPorts_data()
{
    QTest::addColumn<int>("client");
    QTest::addColumn<unsigned>("capability");
    QTest::addColumn<unsigned>("type");
    QTest::addColumn<bool>("kernelClient");
    QTest::addColumn<int>("card");
    QTest::addColumn<bool>("connected");

    constexpr int own = 129;
    constexpr unsigned readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    constexpr unsigned duplex = readable | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE | SND_SEQ_PORT_CAP_DUPLEX;
    constexpr unsigned synced = duplex | SND_SEQ_PORT_CAP_SYNC_READ | SND_SEQ_PORT_CAP_SYNC_WRITE;
    constexpr unsigned writeOnly = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    constexpr unsigned usbType = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_PORT;
    constexpr unsigned appType = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;
    // What the kernel's MIDI Through (snd-seq-dummy) and virtual raw MIDI (snd-virmidi) ports both
    // say they are: only their clients tell them apart.
    constexpr unsigned softwareType = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SOFTWARE | SND_SEQ_PORT_TYPE_PORT;
    constexpr unsigned umpType = usbType | (1U << 7);
    constexpr unsigned inactive = 1U << 8;
    constexpr unsigned umpEndpoint = 1U << 9;
    constexpr bool kernel = true;
    constexpr bool program = false;
    constexpr int noCard = -1;

    // The ports as the kernel and common programs make them.
    QTest::newRow("USB keyboard") << 24 << duplex << usbType << kernel << 1 << true;
    QTest::newRow("virtual raw MIDI (snd-virmidi)") << 20 << synced << softwareType << kernel << 0 << true;
    QTest::newRow("MIDI Through") << 14 << duplex << softwareType << kernel << noCard << false;
    QTest::newRow("MIDI 2.0 group") << 24 << duplex << umpType << kernel << 1 << true;
    QTest::newRow("MIDI 2.0 endpoint") << 24 << (duplex | umpEndpoint) << umpType << kernel << 1 << false;
    QTest::newRow("MIDI 2.0 inactive group") << 24 << (duplex | inactive) << umpType << kernel << 1 << false;
    QTest::newRow("system announce") << SND_SEQ_CLIENT_SYSTEM << readable << 0U << kernel << noCard << false;
    QTest::newRow("card's synthesizer, input only") << 16 << writeOnly << softwareType << kernel << 0 << false;
    QTest::newRow("virtual keyboard program") << 130 << readable << appType << program << noCard << true;
    QTest::newRow("device driven by a program") << 131 << duplex << usbType << program << noCard << true;
    QTest::newRow("a program's through port") << 130 << duplex << softwareType << program << noCard << false;
    QTest::newRow("our own client") << own << readable << appType << program << noCard << false;
    QTest::newRow("synthesizer input only") << 128 << writeOnly << appType << program << noCard << false;
    QTest::newRow("readable, no subscription") << 130 << unsigned{SND_SEQ_PORT_CAP_READ} << appType << program << noCard << false;
    QTest::newRow("no export") << 130 << (readable | SND_SEQ_PORT_CAP_NO_EXPORT) << appType << program << noCard << false;
    QTest::newRow("neither hardware nor program") << 130 << readable << unsigned{SND_SEQ_PORT_TYPE_MIDI_GENERIC} << program << noCard << false;
}

void MidiInputTests::keyboardPorts()
{
    QFETCH(int, client);
    QFETCH(unsigned, capability);
    QFETCH(unsigned, type);
    QFETCH(bool, kernelClient);
    QFETCH(int, card);
    QFETCH(bool, connected);
    QCOMPARE(isKeyboardPort({client, 0, capability, type, kernelClient, card}, 129), connected);
}

// Where there is no sequencer (or no permission), start returns with nothing on stderr and the sink
// never hears a thing; stop is safe before, after and twice. The next try is a day away: stop must
// not wait for it.
void MidiInputTests::startAndStopAreSafe()
{
    AlsaMidiInput neverStarted;
    neverStarted.stop();
    neverStarted.stop();

    RecordingSink sink;
    {
        AlsaMidiInput input(testOptions(std::chrono::hours(24)));
        StderrCapture capture;
        input.start(sink);
        const bool listening = input.isListening();
        QCOMPARE(capture.text(), QByteArray());
        QCOMPARE(listening, hasSequencer());
        QCOMPARE(input.client() >= 0, listening);
        input.start(sink); // changes nothing
        QCOMPARE(input.isListening(), listening);
        input.stop();
        QVERIFY(!input.isListening());
        QCOMPARE(input.client(), -1);
        input.stop();
        input.start(sink); // left to the destructor
    }
    if (!hasSequencer())
        QCOMPARE(sink.calls(), QStringList());
}

// The sequencer refuses the first tries (its module not loaded yet): the input tries again on its
// thread, quietly and with one line in the log, until it opens, and listens from then on.
void MidiInputTests::triesAgainUntilTheSequencerOpens()
{
    constexpr int refused = 2;
    // Refused as the sequencer itself refuses here, if it does: one reason, one line.
    const int refusal = sequencerOpenError() < 0 ? sequencerOpenError() : -ENOENT;
    const bool sequencer = hasSequencer();
    std::atomic<int> tries{0};
    AlsaMidiInput::Options options = testOptions(std::chrono::milliseconds(10));
    options.openSequencer = [&tries, refusal](snd_seq_t** seq) {
        if (++tries <= refused)
            return refusal;
        return snd_seq_open(seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
    };

    RecordingSink sink;
    SoundLogCapture log;
    StderrCapture capture;
    AlsaMidiInput input(options);
    input.start(sink);
    if (sequencer) {
        QTRY_VERIFY(input.isListening());
        QCOMPARE(tries.load(), refused + 1);
        QCOMPARE(SoundLogCapture::count("MIDI input: the ALSA sequencer opened"), 1);
    } else {
        // On past the first real failure too.
        QTRY_VERIFY(tries.load() > refused + 3);
        QVERIFY(!input.isListening());
    }
    input.stop();
    QVERIFY(!input.isListening());
    QCOMPARE(input.client(), -1);
    QCOMPARE(SoundLogCapture::count("no MIDI input: cannot open the ALSA sequencer"), 1);
    QCOMPARE(capture.text(), QByteArray());
    QCOMPARE(sink.calls(), QStringList());
}

void MidiInputTests::sequencerSourcesComeAndGo()
{
    if (const QString why = sequencerUnavailable(); !why.isEmpty())
        QSKIP(qPrintable(why + ": the ALSA sequencer part was not run"));

    SourceClient early("test keyboard before start");
    QVERIFY(early.isOpen());
    const int throughPort = early.addPort(SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SOFTWARE);
    QVERIFY(throughPort >= 0);

    RecordingSink sink;
    SoundLogCapture log;
    AlsaMidiInput input(testOptions(std::chrono::seconds(1)));
    input.start(sink);
    QVERIFY(input.isListening());
    QVERIFY(early.isReadBy(input.client()));
    QVERIFY(!early.isReadBy(input.client(), throughPort));

    early.noteOn(60, 100);
    early.noteOn(60, 0);
    early.noteOn(64, 90);
    early.noteOff(64);
    early.controller(7, 100); // volume: not ours to hear
    early.controller(64, 127);
    early.controller(64, 0);
    const QString e = early.name();
    QStringList expected{"on " + e + " 60 100", "on " + e + " 60 0", "on " + e + " 64 90",
                         "off " + e + " 64", "pedal " + e + " 127", "pedal " + e + " 0"};
    QTRY_COMPARE(sink.calls(), expected);

    // Plugged in while the input runs.
    SourceClient late("test keyboard after start");
    QVERIFY(late.isOpen());
    QTRY_VERIFY(late.isReadBy(input.client()));
    late.noteOn(72, 50);
    const QString l = late.name(); // a closed client has no name to ask
    expected << "on " + l + " 72 50";
    QTRY_COMPARE(sink.calls(), expected);

    // Unplugged, each in turn: the sink must end their notes, and the log tells.
    expected << "gone " + l;
    late.close();
    QTRY_COMPARE(sink.calls(), expected);
    QCOMPARE(SoundLogCapture::count(("MIDI source " + l + " (keys) gone").toStdString()), 1);
    expected << "gone " + e;
    early.close();
    QTRY_COMPARE(sink.calls(), expected);

    // Stopped, our client leaves the sequencer with its connections.
    const int ourClient = input.client();
    input.stop();
    SourceClient observer("test observer");
    QVERIFY(observer.isOpen());
    QVERIFY(!observer.clientExists(ourClient));
    QCOMPARE(sink.calls(), expected);
}

void MidiInputTests::strokesAreStampedAsTheyArrive_data()
{
    QTest::addColumn<bool>("queue");
    QTest::newRow("a queue of its own") << true;
    // A sequencer opened for input alone cannot start a queue: the strokes are stamped when read.
    QTest::newRow("no queue") << false;
}

// Strokes sent 40 ms apart while the input's thread is held in the first: the ones behind it are
// read together, late, yet each keeps the time it was sent (within 2 ms, the counter's own step and
// an emulated machine's slowness), in order and with its spacing. Without a queue they carry the
// time they were read, which the log says.
void MidiInputTests::strokesAreStampedAsTheyArrive()
{
    if (const QString why = sequencerUnavailable(); !why.isEmpty())
        QSKIP(qPrintable(why + ": the ALSA sequencer part was not run"));
    QFETCH(bool, queue);

    using namespace std::chrono;
    constexpr int strokes = 6;
    constexpr auto spacing = milliseconds(40);
    constexpr double bound = 2.0; // ms
    const auto counterMs = [](steady_clock::time_point t) {
        return duration<double, std::milli>(t.time_since_epoch()).count();
    };

    SourceClient keyboard("test keyboard, timed");
    QVERIFY(keyboard.isOpen());
    HoldingSink sink;
    SoundLogCapture log;
    AlsaMidiInput::Options options = testOptions(seconds(1));
    if (!queue)
        options.openSequencer = [](snd_seq_t** seq) {
            return snd_seq_open(seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK);
        };
    AlsaMidiInput input(options);
    input.start(sink);
    QVERIFY(input.isListening());
    QTRY_VERIFY(keyboard.isReadBy(input.client()));
    QCOMPARE(SoundLogCapture::count("MIDI input: no queue of its own"), queue ? 0 : 1);

    std::vector<SourceClient::Sent> sent{keyboard.timedNoteOn(60, 80)};
    QTRY_VERIFY(sink.holding());
    auto due = steady_clock::now();
    for (int i = 1; i < strokes; ++i) {
        due += spacing;
        std::this_thread::sleep_until(due);
        sent.push_back(keyboard.timedNoteOn(60 + i, 80));
    }
    std::this_thread::sleep_for(spacing);
    const std::uint32_t released = sound::millisecondCounter();
    sink.release();
    QTRY_COMPARE(int(sink.strokes().size()), strokes);
    input.stop();

    const std::vector<HoldingSink::Stroke> got = sink.strokes();
    QStringList offsets;
    for (int i = 0; i < strokes; ++i) {
        QCOMPARE(got[i].note, 60 + i);
        const double before = counterMs(sent[i].before);
        const double after = counterMs(sent[i].after);
        // The counter's stamp is the whole millisecond; compared as such with the send's span.
        const double at = got[i].at;
        offsets << QString::number(at - std::floor((before + after) / 2), 'f', 0);
        if (queue)
            QVERIFY2(at >= std::floor(before) - bound && at <= std::floor(after) + bound,
                     qPrintable(QStringLiteral("stroke %1 stamped %2, sent between %3 and %4")
                                    .arg(i).arg(at, 0, 'f', 0).arg(before, 0, 'f', 3).arg(after, 0, 'f', 3)));
        if (i == 0)
            continue;
        // Held in the first, the input read these only after the release: the test shows what it means to.
        QVERIFY2(std::int32_t(got[i].handled - released) >= 0, qPrintable(QString::number(i)));
        if (queue) {
            const std::int32_t step = std::int32_t(got[i].at - got[i - 1].at);
            const double sentStep = counterMs(sent[i].before) - counterMs(sent[i - 1].after);
            QVERIFY2(step > 0 && step >= sentStep - 2 * bound - 1,
                     qPrintable(QStringLiteral("stroke %1 came %2 ms after the one before, sent %3 ms after it")
                                    .arg(i).arg(step).arg(sentStep, 0, 'f', 3)));
        } else {
            QVERIFY(std::int32_t(got[i].at - released) >= 0);
            QVERIFY(std::int32_t(got[i].handled - got[i].at) >= 0);
        }
    }
    std::printf("stamp less send time (ms), %s: %s\n", queue ? "queue" : "no queue", qPrintable(offsets.join(' ')));
}

QTEST_GUILESS_MAIN(MidiInputTests)

#include "midi_input_tests.moc"
