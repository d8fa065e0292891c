#include "alsa_midi_input.h"

#include "sound/midi_out.h"
#include "sound/sound_log.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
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

AlsaMidiInput::AlsaMidiInput(std::string clientName) : clientName_(std::move(clientName)) {}

AlsaMidiInput::~AlsaMidiInput()
{
    stop();
}

void AlsaMidiInput::start(MidiInputSink& sink)
{
    if (isListening())
        return;
    sink_ = &sink;
    const QuietAlsaErrors quiet;
    if (!open()) {
        closeAll();
        return;
    }
    connectExistingPorts();
    try {
        thread_ = std::thread(&AlsaMidiInput::run, this);
    } catch (const std::system_error& error) {
        qCDebug(sound::soundLog, "no MIDI input: cannot start its thread: %s", error.what());
        closeAll();
    }
}

bool AlsaMidiInput::open()
{
    int err = snd_seq_open(&seq_, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK);
    if (err < 0) {
        seq_ = nullptr;
        qCDebug(sound::soundLog, "no MIDI input: cannot open the ALSA sequencer: %s", snd_strerror(err));
        return false;
    }
    snd_seq_set_client_name(seq_, clientName_.c_str());
    ownClient_ = snd_seq_client_id(seq_);
    // Keyboards send clock and active sensing all the time: the sequencer keeps them from us.
    for (const int type : {SND_SEQ_EVENT_NOTEON, SND_SEQ_EVENT_NOTEOFF, SND_SEQ_EVENT_CONTROLLER,
                           SND_SEQ_EVENT_PORT_START, SND_SEQ_EVENT_PORT_CHANGE, SND_SEQ_EVENT_PORT_EXIT,
                           SND_SEQ_EVENT_CLIENT_EXIT, SND_SEQ_EVENT_PORT_UNSUBSCRIBED})
        snd_seq_set_client_event_filter(seq_, type);

    ownPort_ = snd_seq_create_simple_port(seq_, "input", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (ownPort_ < 0) {
        qCDebug(sound::soundLog, "no MIDI input: cannot create the input port: %s", snd_strerror(ownPort_));
        return false;
    }
    // The sequencer announces every port and client that comes and goes: that is hot-plug.
    err = snd_seq_connect_from(seq_, ownPort_, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    if (err < 0) {
        qCDebug(sound::soundLog, "no MIDI input: cannot hear the sequencer's announcements: %s", snd_strerror(err));
        return false;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        qCDebug(sound::soundLog, "no MIDI input: eventfd: %s", std::strerror(errno));
        return false;
    }
    return true;
}

// Runs after the announcements are subscribed, so that a port appearing meanwhile is seen at least
// once; seen twice, its second connection is refused as a duplicate and changes nothing.
void AlsaMidiInput::connectExistingPorts()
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

void AlsaMidiInput::considerPort(int client, int port)
{
    snd_seq_client_info_t* clientInfo = nullptr;
    snd_seq_port_info_t* info = nullptr;
    snd_seq_client_info_alloca(&clientInfo);
    snd_seq_port_info_alloca(&info);
    if (snd_seq_get_any_client_info(seq_, client, clientInfo) < 0 || snd_seq_get_any_port_info(seq_, client, port, info) < 0)
        return; // gone already
    const SequencerPort candidate{client,
                                  port,
                                  snd_seq_port_info_get_capability(info),
                                  snd_seq_port_info_get_type(info),
                                  snd_seq_client_info_get_type(clientInfo) == SND_SEQ_KERNEL_CLIENT,
                                  snd_seq_client_info_get_card(clientInfo)};
    if (!isKeyboardPort(candidate, ownClient_))
        return;
    const int err = snd_seq_connect_from(seq_, ownPort_, client, port);
    if (err < 0 && err != -EBUSY) {
        qCDebug(sound::soundLog, "cannot connect MIDI source %d:%d: %s", client, port, snd_strerror(err));
        return;
    }
    sources_.insert(sourceId(client, port));
    qCDebug(sound::soundLog, "MIDI source %d:%d (%s) connected", client, port, snd_seq_port_info_get_name(info));
}

void AlsaMidiInput::sourceLeft(std::uint32_t source)
{
    if (sources_.erase(source) != 0)
        sink_->sourceGone(source);
}

void AlsaMidiInput::clientLeft(int client)
{
    // Its ports' own announcements usually came first; this catches any that did not.
    const auto first = sources_.lower_bound(sourceId(client, 0));
    const auto last = sources_.lower_bound(sourceId(client + 1, 0));
    const std::vector<std::uint32_t> gone(first, last);
    for (const std::uint32_t source : gone)
        sourceLeft(source);
}

void AlsaMidiInput::run()
{
    const QuietAlsaErrors quiet;
    const int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
    std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
    snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(count), POLLIN);
    pollfd& wake = fds.back();
    wake = {wakeFd_, POLLIN, 0};

    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            qCDebug(sound::soundLog, "MIDI input ends: poll: %s", std::strerror(errno));
            return;
        }
        if (wake.revents != 0)
            return;
        for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
            if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                qCDebug(sound::soundLog, "MIDI input ends: the sequencer failed");
                return;
            }
        }
        readEvents();
    }
}

void AlsaMidiInput::readEvents()
{
    for (;;) {
        snd_seq_event_t* event = nullptr;
        const int err = snd_seq_event_input(seq_, &event);
        if (err == -ENOSPC) {
            // The sequencer dropped what we did not read in time, note-offs perhaps: end every
            // held note rather than leave one sounding. The connections stay.
            qCDebug(sound::soundLog, "MIDI input overran; ending held notes");
            for (const std::uint32_t source : sources_)
                sink_->sourceGone(source);
            continue;
        }
        if (err < 0 || !event)
            return; // -EAGAIN: all read
        const snd_seq_event_t& e = *event;
        const std::uint32_t source = sourceId(e.source.client, e.source.port);
        switch (e.type) {
        case SND_SEQ_EVENT_NOTEON:
            if (sound::midi::isDataValue(e.data.note.note) && sound::midi::isDataValue(e.data.note.velocity)) {
                // A source connected by someone else (a patch bay, a player sending to us) must
                // end its notes too when it leaves.
                sources_.insert(source);
                sink_->noteOn(source, e.data.note.note, e.data.note.velocity);
            }
            break;
        case SND_SEQ_EVENT_NOTEOFF:
            if (sound::midi::isDataValue(e.data.note.note))
                sink_->noteOff(source, e.data.note.note);
            break;
        case SND_SEQ_EVENT_CONTROLLER:
            if (e.data.control.param == sound::midi::kSustainPedal && sound::midi::isDataValue(e.data.control.value))
                sink_->sustainPedal(source, e.data.control.value);
            break;
        case SND_SEQ_EVENT_PORT_START:
        case SND_SEQ_EVENT_PORT_CHANGE: // a MIDI 2.0 group may become active
            considerPort(e.data.addr.client, e.data.addr.port);
            break;
        case SND_SEQ_EVENT_PORT_EXIT:
            sourceLeft(sourceId(e.data.addr.client, e.data.addr.port));
            break;
        case SND_SEQ_EVENT_CLIENT_EXIT:
            clientLeft(e.data.addr.client);
            break;
        case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
            // Disconnected in a patch bay: its notes would otherwise never end.
            if (e.data.connect.dest.client == ownClient_ && e.data.connect.dest.port == ownPort_)
                sourceLeft(sourceId(e.data.connect.sender.client, e.data.connect.sender.port));
            break;
        default:
            break;
        }
    }
}

void AlsaMidiInput::stop()
{
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    closeAll();
}

void AlsaMidiInput::closeAll()
{
    if (seq_) {
        const QuietAlsaErrors quiet;
        snd_seq_close(seq_); // our subscriptions go with the client
        seq_ = nullptr;
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
    ownClient_ = -1;
    ownPort_ = -1;
    sources_.clear();
    sink_ = nullptr;
}

} // namespace input
