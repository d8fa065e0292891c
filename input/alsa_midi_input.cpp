#include "alsa_midi_input.h"

#include "sound/midi_out.h"
#include "sound/millisecond_counter.h"
#include "sound/sound_log.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// alsa-lib 1.2.8's header declares this after closing its extern "C" block, so C++ would look for
// a mangled name; the same declaration with C linkage names the library's function.
namespace alsa_c {
extern "C" snd_local_error_handler_t snd_lib_error_set_local(snd_local_error_handler_t func);
}

namespace input {

namespace {

// Bits of kernels with MIDI 2.0 (6.5 on), newer than this alsa-lib's header.
constexpr unsigned kCapInactive = 1U << 8;
constexpr unsigned kCapUmpEndpoint = 1U << 9;

// alsa-lib prints its errors to stderr (a missing /dev/snd/seq among them). The handler is the
// calling thread's own, so nobody else's ALSA messages are touched.
class QuietAlsaErrors {
public:
    QuietAlsaErrors() : previous_(alsa_c::snd_lib_error_set_local(ignore)) {}
    ~QuietAlsaErrors() { alsa_c::snd_lib_error_set_local(previous_); }
    QuietAlsaErrors(const QuietAlsaErrors&) = delete;
    QuietAlsaErrors& operator=(const QuietAlsaErrors&) = delete;

private:
    static void ignore(const char*, int, const char*, int, const char*, va_list) {}
    snd_local_error_handler_t previous_;
};

std::string errnoText(const char* call)
{
    return std::string(call) + ": " + std::strerror(errno);
}

} // namespace

bool isKeyboardPort(const SequencerPort& port, int ownClient)
{
    constexpr unsigned readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    // An endpoint port of a MIDI 2.0 device repeats the events of its group ports; an inactive
    // group sends nothing.
    constexpr unsigned refused = SND_SEQ_PORT_CAP_NO_EXPORT | kCapInactive | kCapUmpEndpoint;
    if (port.client == ownClient || (port.capability & readable) != readable || (port.capability & refused) != 0)
        return false;
    // A kernel client of a card is a device's, whatever its ports' type: a USB keyboard's, or the
    // virtual raw MIDI ports (snd-virmidi) through which bridges play. One of no card is the
    // sequencer's own: its announcements, MIDI Through (which would echo what others send to it)
    // and the OSS emulation. Its number and name are no sure sign; the card is.
    if (port.kernelClient)
        return port.card >= 0;
    // A program's port counts when it stands for a device or plays itself; a merely generic or
    // software port is a router's, and echoes.
    constexpr unsigned played = SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_APPLICATION;
    return (port.type & played) != 0;
}

// What stops the input's thread in its poll: readable once stop() has been asked.
class AlsaMidiInput::WakeEvent {
public:
    WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~WakeEvent()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    WakeEvent(WakeEvent&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;
    WakeEvent& operator=(WakeEvent&&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    void signal() const
    {
        const std::uint64_t one = 1;
        while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    // True when signalled before `interval` has passed.
    bool waitFor(std::chrono::milliseconds interval) const
    {
        const auto due = std::chrono::steady_clock::now() + interval;
        pollfd wake{fd_, POLLIN, 0};
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            const int timeout = static_cast<int>(
                std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, std::numeric_limits<int>::max()));
            const int ready = ::poll(&wake, 1, timeout);
            if (ready > 0)
                return true;
            if ((ready == 0 || errno != EINTR) && std::chrono::steady_clock::now() >= due)
                return false;
        }
    }

private:
    int fd_;
};

// Our client of the sequencer while it is open: its input port, hearing the sequencer's
// announcements and connected to every keyboard port, and the sources that may hold notes. Made by
// start() or on the input's thread, and used on that thread alone from then on.
class AlsaMidiInput::Connection {
public:
    // Null when the sequencer cannot be opened or refuses us; `whyNot` then says why.
    static std::unique_ptr<Connection> open(const Options& options, std::string& whyNot);
    ~Connection() { snd_seq_close(seq_); } // our subscriptions go with the client
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int client() const { return client_; }
    // Starts a queue of our own on which the sequencer stamps each event as it reaches us, and
    // relates its clock to the steady clock; without it the events are stamped when read.
    void startStampQueue();
    void connectExistingPorts();
    // Reads the keyboards until the sequencer fails, with the reason, or until `wake` is
    // signalled, with none.
    std::optional<std::string> listen(MidiInputSink& sink, const WakeEvent& wake);
    // Whatever any source holds must end: the sequencer may have lost its note-offs.
    void endEveryNote(MidiInputSink& sink) const;

private:
    Connection(snd_seq_t* seq, int client) : seq_(seq), client_(client) {}

    std::optional<std::string> readEvents(MidiInputSink& sink);
    std::optional<std::chrono::nanoseconds> measureQueueOffset() const;
    void checkQueueOffset();
    std::uint32_t strokeStamp(const snd_seq_event_t& event) const;
    std::optional<SequencerPort> describe(int client, int port, std::string& name) const;
    void considerPort(int client, int port);
    void heardFrom(int client, int port);
    void sourceLeft(MidiInputSink& sink, std::uint32_t source);
    void clientLeft(MidiInputSink& sink, int client);

    snd_seq_t* seq_;
    int client_;
    int port_ = -1;
    int queue_ = -1; // running, and stamping our port's events; -1 without
    // The steady clock's time since its epoch less the queue's real time, and when it was measured.
    std::chrono::nanoseconds queueOffset_{};
    std::chrono::steady_clock::time_point queueChecked_{};
    // The sources that may hold notes, those we connected and those heard from, by their port's
    // name: a port that has left can no longer be asked.
    std::map<std::uint32_t, std::string> sources_;
};

std::unique_ptr<AlsaMidiInput::Connection> AlsaMidiInput::Connection::open(const Options& options, std::string& whyNot)
{
    snd_seq_t* seq = nullptr;
    int err = options.openSequencer ? options.openSequencer(&seq)
                                    : snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
    if (err < 0 || !seq) {
        whyNot = std::string("cannot open the ALSA sequencer: ") + snd_strerror(err);
        return nullptr;
    }
    std::unique_ptr<Connection> connection(new Connection(seq, snd_seq_client_id(seq)));
    snd_seq_set_client_name(seq, options.clientName.c_str());
    // Keyboards send clock and active sensing all the time: the sequencer keeps them from us.
    for (const int type : {SND_SEQ_EVENT_NOTEON, SND_SEQ_EVENT_NOTEOFF, SND_SEQ_EVENT_CONTROLLER,
                           SND_SEQ_EVENT_PORT_START, SND_SEQ_EVENT_PORT_CHANGE, SND_SEQ_EVENT_PORT_EXIT,
                           SND_SEQ_EVENT_CLIENT_EXIT, SND_SEQ_EVENT_PORT_UNSUBSCRIBED})
        snd_seq_set_client_event_filter(seq, type);

    connection->startStampQueue();

    snd_seq_port_info_t* portInfo = nullptr;
    snd_seq_port_info_alloca(&portInfo);
    snd_seq_port_info_set_name(portInfo, "input");
    snd_seq_port_info_set_capability(portInfo, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    snd_seq_port_info_set_type(portInfo, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    // Events sent straight to our port are stamped as they arrive; those of the keyboards we
    // connect are stamped by their subscription as well.
    if (connection->queue_ >= 0) {
        snd_seq_port_info_set_timestamping(portInfo, 1);
        snd_seq_port_info_set_timestamp_real(portInfo, 1);
        snd_seq_port_info_set_timestamp_queue(portInfo, connection->queue_);
    }
    err = snd_seq_create_port(seq, portInfo);
    if (err < 0) {
        whyNot = std::string("cannot create the input port: ") + snd_strerror(err);
        return nullptr;
    }
    connection->port_ = snd_seq_port_info_get_port(portInfo);
    // The sequencer announces every port and client that comes and goes: that is hot-plug.
    err = snd_seq_connect_from(seq, connection->port_, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    if (err < 0) {
        whyNot = std::string("cannot hear the sequencer's announcements: ") + snd_strerror(err);
        return nullptr;
    }
    return connection;
}

void AlsaMidiInput::Connection::startStampQueue()
{
    const auto fallBack = [this](const char* step, int err) {
        qCDebug(sound::soundLog, "MIDI input: no queue of its own (%s: %s); strokes are stamped when read", step,
                snd_strerror(err));
        if (queue_ >= 0)
            snd_seq_free_queue(seq_, queue_);
        queue_ = -1;
    };
    const int queue = snd_seq_alloc_named_queue(seq_, "piano-tutor input stamps");
    if (queue < 0)
        return fallBack("allocating it", queue);
    queue_ = queue;
    // A handle opened for input alone has no output buffer: starting would fail (or assert) there.
    if (snd_seq_get_output_buffer_size(seq_) == 0)
        return fallBack("starting it", -EBADFD);
    int err = snd_seq_start_queue(seq_, queue_, nullptr);
    if (err >= 0)
        err = snd_seq_drain_output(seq_);
    if (err < 0)
        return fallBack("starting it", err);
    // The start is an event of the system's timer: the clock runs once it has been handled.
    for (int i = 0; i < 100; ++i) {
        snd_seq_queue_status_t* status = nullptr;
        snd_seq_queue_status_alloca(&status);
        if (snd_seq_get_queue_status(seq_, queue_, status) >= 0 && (snd_seq_queue_status_get_status(status) & 1) != 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::optional<std::chrono::nanoseconds> offset = measureQueueOffset();
    if (!offset)
        return fallBack("reading its clock", -EIO);
    queueOffset_ = *offset;
    queueChecked_ = std::chrono::steady_clock::now();
}

// The queue's real time read between two readings of the steady clock: the narrowest of a few
// tries, taken at its middle, is within a few microseconds unless the thread was preempted in all.
std::optional<std::chrono::nanoseconds> AlsaMidiInput::Connection::measureQueueOffset() const
{
    using std::chrono::nanoseconds;
    using std::chrono::steady_clock;
    snd_seq_queue_status_t* status = nullptr;
    snd_seq_queue_status_alloca(&status);
    std::optional<nanoseconds> best;
    nanoseconds narrowest = nanoseconds::max();
    for (int i = 0; i < 5; ++i) {
        const steady_clock::time_point before = steady_clock::now();
        if (snd_seq_get_queue_status(seq_, queue_, status) < 0)
            return std::nullopt;
        const steady_clock::time_point after = steady_clock::now();
        if (after - before >= narrowest)
            continue;
        narrowest = after - before;
        const snd_seq_real_time_t* real = snd_seq_queue_status_get_real_time(status);
        const nanoseconds queueTime = std::chrono::seconds(real->tv_sec) + nanoseconds(real->tv_nsec);
        best = (before + narrowest / 2).time_since_epoch() - queueTime;
    }
    return best;
}

// The queue's clock is the kernel's timer counted in its ticks, the steady clock the kernel's
// monotonic one: they should agree, but a stroke's judgement rests on it, so it is checked now and
// then and followed where it moved.
void AlsaMidiInput::Connection::checkQueueOffset()
{
    constexpr auto checkEvery = std::chrono::seconds(10);
    constexpr auto tolerated = std::chrono::microseconds(500);
    const auto now = std::chrono::steady_clock::now();
    if (queue_ < 0 || now - queueChecked_ < checkEvery)
        return;
    queueChecked_ = now;
    const std::optional<std::chrono::nanoseconds> offset = measureQueueOffset();
    if (!offset)
        return;
    const std::chrono::nanoseconds moved = *offset - queueOffset_;
    if (moved > tolerated || moved < -tolerated)
        qCDebug(sound::soundLog, "MIDI input: the queue's clock moved %.3f ms from the steady clock; following it",
                std::chrono::duration<double, std::milli>(moved).count());
    queueOffset_ = *offset;
}

// The counter's value when the sequencer stamped the event, or when it is read for one it did not.
std::uint32_t AlsaMidiInput::Connection::strokeStamp(const snd_seq_event_t& event) const
{
    constexpr unsigned char stampedInRealTime = SND_SEQ_TIME_STAMP_REAL;
    if (queue_ < 0 || event.queue != queue_ || (event.flags & SND_SEQ_TIME_STAMP_MASK) != stampedInRealTime)
        return sound::millisecondCounter();
    const std::chrono::nanoseconds queueTime =
        std::chrono::seconds(event.time.time.tv_sec) + std::chrono::nanoseconds(event.time.time.tv_nsec);
    // Never later than now: a stroke cannot have come after it was read.
    const std::chrono::nanoseconds now = std::chrono::steady_clock::now().time_since_epoch();
    const std::chrono::nanoseconds stamped = std::min(queueOffset_ + queueTime, now);
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(stamped).count());
}

// Runs after the announcements are subscribed, so that a port appearing meanwhile is seen at least
// once; seen twice, its second connection is refused as a duplicate and changes nothing.
void AlsaMidiInput::Connection::connectExistingPorts()
{
    snd_seq_client_info_t* clientInfo = nullptr;
    snd_seq_port_info_t* portInfo = nullptr;
    snd_seq_client_info_alloca(&clientInfo);
    snd_seq_port_info_alloca(&portInfo);
    snd_seq_client_info_set_client(clientInfo, -1);
    while (snd_seq_query_next_client(seq_, clientInfo) >= 0) {
        const int client = snd_seq_client_info_get_client(clientInfo);
        snd_seq_port_info_set_client(portInfo, client);
        snd_seq_port_info_set_port(portInfo, -1);
        while (snd_seq_query_next_port(seq_, portInfo) >= 0)
            considerPort(client, snd_seq_port_info_get_port(portInfo));
    }
}

std::optional<SequencerPort> AlsaMidiInput::Connection::describe(int client, int port, std::string& name) const
{
    snd_seq_client_info_t* clientInfo = nullptr;
    snd_seq_port_info_t* portInfo = nullptr;
    snd_seq_client_info_alloca(&clientInfo);
    snd_seq_port_info_alloca(&portInfo);
    if (snd_seq_get_any_client_info(seq_, client, clientInfo) < 0
        || snd_seq_get_any_port_info(seq_, client, port, portInfo) < 0)
        return std::nullopt; // gone already
    name = snd_seq_port_info_get_name(portInfo);
    return SequencerPort{client,
                         port,
                         snd_seq_port_info_get_capability(portInfo),
                         snd_seq_port_info_get_type(portInfo),
                         snd_seq_client_info_get_type(clientInfo) == SND_SEQ_KERNEL_CLIENT,
                         snd_seq_client_info_get_card(clientInfo)};
}

void AlsaMidiInput::Connection::considerPort(int client, int port)
{
    std::string name;
    const std::optional<SequencerPort> candidate = describe(client, port, name);
    if (!candidate || !isKeyboardPort(*candidate, client_))
        return;
    snd_seq_port_subscribe_t* subscription = nullptr;
    snd_seq_port_subscribe_alloca(&subscription);
    const snd_seq_addr_t sender{static_cast<unsigned char>(client), static_cast<unsigned char>(port)};
    const snd_seq_addr_t dest{static_cast<unsigned char>(client_), static_cast<unsigned char>(port_)};
    snd_seq_port_subscribe_set_sender(subscription, &sender);
    snd_seq_port_subscribe_set_dest(subscription, &dest);
    if (queue_ >= 0) {
        snd_seq_port_subscribe_set_queue(subscription, queue_);
        snd_seq_port_subscribe_set_time_update(subscription, 1);
        snd_seq_port_subscribe_set_time_real(subscription, 1);
    }
    const int err = snd_seq_subscribe_port(seq_, subscription);
    if (err < 0 && err != -EBUSY) {
        qCDebug(sound::soundLog, "cannot connect MIDI source %d:%d: %s", client, port, snd_strerror(err));
        return;
    }
    sources_.insert_or_assign(sourceId(client, port), name);
    qCDebug(sound::soundLog, "MIDI source %d:%d (%s) connected", client, port, name.c_str());
}

// A source connected by someone else (a patch bay, a player sending to us) must end its notes too
// when it leaves.
void AlsaMidiInput::Connection::heardFrom(int client, int port)
{
    const std::uint32_t source = sourceId(client, port);
    if (sources_.contains(source))
        return;
    std::string name;
    describe(client, port, name);
    sources_.emplace(source, std::move(name));
}

void AlsaMidiInput::Connection::sourceLeft(MidiInputSink& sink, std::uint32_t source)
{
    const auto known = sources_.find(source);
    if (known == sources_.end())
        return;
    qCDebug(sound::soundLog, "MIDI source %u:%u (%s) gone", source >> 8, source & 0xFF, known->second.c_str());
    sources_.erase(known);
    sink.sourceGone(source);
}

void AlsaMidiInput::Connection::clientLeft(MidiInputSink& sink, int client)
{
    // Its ports' own announcements usually came first; this catches any that did not.
    std::vector<std::uint32_t> gone;
    for (auto at = sources_.lower_bound(sourceId(client, 0)); at != sources_.lower_bound(sourceId(client + 1, 0)); ++at)
        gone.push_back(at->first);
    for (const std::uint32_t source : gone)
        sourceLeft(sink, source);
}

void AlsaMidiInput::Connection::endEveryNote(MidiInputSink& sink) const
{
    for (const auto& [source, name] : sources_)
        sink.sourceGone(source);
}

std::optional<std::string> AlsaMidiInput::Connection::listen(MidiInputSink& sink, const WakeEvent& wake)
{
    const int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
    std::vector<pollfd> fds(static_cast<std::size_t>(std::max(count, 0)) + 1);
    snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(fds.size() - 1), POLLIN);
    fds.back() = {wake.fd(), POLLIN, 0};

    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return errnoText("poll");
        }
        if (fds.back().revents != 0)
            return std::nullopt;
        for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
            if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL))
                return std::string("the sequencer's descriptor reports ")
                    + (fds[i].revents & POLLNVAL ? "POLLNVAL" : fds[i].revents & POLLHUP ? "POLLHUP" : "POLLERR");
        }
        checkQueueOffset();
        if (auto failure = readEvents(sink))
            return failure;
    }
}

std::optional<std::string> AlsaMidiInput::Connection::readEvents(MidiInputSink& sink)
{
    for (;;) {
        snd_seq_event_t* event = nullptr;
        const int err = snd_seq_event_input(seq_, &event);
        if (err == -ENOSPC) {
            // The sequencer dropped what we did not read in time, note-offs perhaps: end every
            // held note rather than leave one sounding. The connections stay.
            qCDebug(sound::soundLog, "MIDI input overran; ending held notes");
            endEveryNote(sink);
            continue;
        }
        if (err == -EAGAIN)
            return std::nullopt; // all read
        if (err < 0)
            return std::string("reading the sequencer: ") + snd_strerror(err);
        if (!event)
            return std::nullopt;
        const snd_seq_event_t& e = *event;
        const std::uint32_t source = sourceId(e.source.client, e.source.port);
        switch (e.type) {
        case SND_SEQ_EVENT_NOTEON:
            if (sound::midi::isDataValue(e.data.note.note) && sound::midi::isDataValue(e.data.note.velocity)) {
                heardFrom(e.source.client, e.source.port);
                sink.noteOn(source, e.data.note.note, e.data.note.velocity, strokeStamp(e));
            }
            break;
        case SND_SEQ_EVENT_NOTEOFF:
            if (sound::midi::isDataValue(e.data.note.note))
                sink.noteOff(source, e.data.note.note, strokeStamp(e));
            break;
        case SND_SEQ_EVENT_CONTROLLER:
            if (e.data.control.param == sound::midi::kSustainPedal && sound::midi::isDataValue(e.data.control.value))
                sink.sustainPedal(source, e.data.control.value);
            break;
        case SND_SEQ_EVENT_PORT_START:
        case SND_SEQ_EVENT_PORT_CHANGE: // a MIDI 2.0 group may become active
            considerPort(e.data.addr.client, e.data.addr.port);
            break;
        case SND_SEQ_EVENT_PORT_EXIT:
            sourceLeft(sink, sourceId(e.data.addr.client, e.data.addr.port));
            break;
        case SND_SEQ_EVENT_CLIENT_EXIT:
            clientLeft(sink, e.data.addr.client);
            break;
        case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
            // Disconnected in a patch bay: its notes would otherwise never end.
            if (e.data.connect.dest.client == client_ && e.data.connect.dest.port == port_)
                sourceLeft(sink, sourceId(e.data.connect.sender.client, e.data.connect.sender.port));
            break;
        default:
            break;
        }
    }
}

AlsaMidiInput::AlsaMidiInput() : AlsaMidiInput(Options{}) {}

AlsaMidiInput::AlsaMidiInput(Options options) : options_(std::move(options)) {}

AlsaMidiInput::~AlsaMidiInput()
{
    stop();
}

// Opens the sequencer and connects every keyboard; logs a failure unless it is the one logged last.
std::unique_ptr<AlsaMidiInput::Connection> AlsaMidiInput::connect(std::string& lastFailure)
{
    std::string whyNot;
    std::unique_ptr<Connection> connection = Connection::open(options_, whyNot);
    if (!connection) {
        if (whyNot != lastFailure)
            qCDebug(sound::soundLog, "no MIDI input: %s", whyNot.c_str());
        lastFailure = std::move(whyNot);
        return nullptr;
    }
    if (!lastFailure.empty())
        qCDebug(sound::soundLog, "MIDI input: the ALSA sequencer opened");
    lastFailure.clear();
    connection->connectExistingPorts();
    return connection;
}

void AlsaMidiInput::start(MidiInputSink& sink)
{
    if (thread_.joinable())
        return;
    WakeEvent wake;
    if (!wake.isOpen()) {
        qCDebug(sound::soundLog, "no MIDI input: %s", errnoText("eventfd").c_str());
        return;
    }
    const QuietAlsaErrors quiet;
    std::string lastFailure;
    std::unique_ptr<Connection> connection = connect(lastFailure);
    if (connection)
        client_ = connection->client();
    try {
        thread_ = std::jthread([this, &sink, connection = std::move(connection), wake = std::move(wake),
                                lastFailure = std::move(lastFailure)](std::stop_token stopping) mutable {
            listen(stopping, sink, std::move(connection), std::move(wake), std::move(lastFailure));
        });
    } catch (const std::system_error& error) {
        qCDebug(sound::soundLog, "no MIDI input: cannot start its thread: %s", error.what());
        client_ = -1;
    }
}

void AlsaMidiInput::listen(std::stop_token stopping, MidiInputSink& sink, std::unique_ptr<Connection> connection,
                           WakeEvent wake, std::string lastFailure)
{
    const std::stop_callback wakeOnStop(stopping, [&wake] { wake.signal(); });
    const QuietAlsaErrors quiet;
    for (;;) {
        if (connection) {
            const std::optional<std::string> failure = connection->listen(sink, wake);
            if (!failure)
                return; // stopped
            client_ = -1;
            qCDebug(sound::soundLog, "MIDI input lost the ALSA sequencer (%s); ending every note, trying again every %lld ms",
                    failure->c_str(), static_cast<long long>(options_.retryInterval.count()));
            connection->endEveryNote(sink);
            connection.reset();
            lastFailure = *failure;
        }
        if (wake.waitFor(options_.retryInterval))
            return;
        connection = connect(lastFailure);
        if (connection)
            client_ = connection->client();
    }
}

void AlsaMidiInput::stop()
{
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    client_ = -1;
}

} // namespace input
