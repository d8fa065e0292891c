#pragma once

#include "midi_input.h"

#include <set>
#include <string>
#include <thread>

struct _snd_seq;

namespace input {

// A sequencer port as the ALSA sequencer describes it, with its client: enough to decide whether to
// listen to it.
struct SequencerPort {
    int client = 0;
    int port = 0;
    unsigned capability = 0; // SND_SEQ_PORT_CAP_* bits
    unsigned type = 0;       // SND_SEQ_PORT_TYPE_* bits
    bool kernelClient = false; // the client is a driver's in the kernel, not a program's
    int card = -1;             // the sound card a kernel client belongs to; -1 for none
};

// A keyboard's port: one that can be read by subscription, of a device or a program, that is
// neither ours nor the sequencer's own.
bool isKeyboardPort(const SequencerPort& port, int ownClient);

// The source id that the sink hears for a sequencer address.
constexpr std::uint32_t sourceId(int client, int port)
{
    return static_cast<std::uint32_t>(client) << 8 | static_cast<std::uint32_t>(port);
}

// MIDI input through the ALSA sequencer: one input port of ours, connected to every keyboard port
// and kept connected as they come and go, read on a thread of its own.
class AlsaMidiInput final : public MidiInput {
public:
    explicit AlsaMidiInput(std::string clientName = "piano-tutor");
    ~AlsaMidiInput() override;
    AlsaMidiInput(const AlsaMidiInput&) = delete;
    AlsaMidiInput& operator=(const AlsaMidiInput&) = delete;

    // Without a sequencer, or when it refuses us, the input stays quiet and says so only in the
    // logging category piano.sound. A second start while listening changes nothing.
    void start(MidiInputSink& sink) override;
    void stop() override;

    bool isListening() const { return thread_.joinable(); }
    // Our sequencer client's number while listening, -1 otherwise.
    int client() const { return ownClient_; }

private:
    bool open();
    void connectExistingPorts();
    void considerPort(int client, int port);
    void sourceLeft(std::uint32_t source);
    void clientLeft(int client);
    void run();
    void readEvents();
    void closeAll();

    std::string clientName_;
    MidiInputSink* sink_ = nullptr;
    _snd_seq* seq_ = nullptr;
    int ownClient_ = -1;
    int ownPort_ = -1;
    int wakeFd_ = -1;
    // The sources that may hold notes: those we connected and those heard from. Once the thread
    // runs, only it touches them.
    std::set<std::uint32_t> sources_;
    std::thread thread_;
};

} // namespace input
