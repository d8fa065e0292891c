#pragma once

#include "midi_input.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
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
//
// A stroke's stamp is taken by the sequencer as the event reaches our port, on a queue of our own
// whose clock is related to the steady clock, so that however late the thread reads it, its time is
// the keyboard's. Where no queue can run, the stamp is the time it is read, and the log says so.
//
// Without a sequencer (its module may be loaded later), or when it fails, the input says why only in
// the logging category piano.sound and tries to open it again every `retryInterval` until it
// answers; a failure first ends every note of every source it knew.
class AlsaMidiInput final : public MidiInput {
public:
    struct Options {
        std::string clientName = "piano-tutor";
        std::chrono::milliseconds retryInterval{1000};
        // Opens the sequencer as snd_seq_open(handle, "default", SND_SEQ_OPEN_DUPLEX,
        // SND_SEQ_NONBLOCK) does, and returns its result; empty for exactly that. A test's own
        // may count the tries or refuse some. Opened for input alone, the input has no queue to
        // stamp the strokes with, and stamps them when it reads them.
        std::function<int(_snd_seq** handle)> openSequencer;
    };

    AlsaMidiInput();
    explicit AlsaMidiInput(Options options);
    ~AlsaMidiInput() override;
    AlsaMidiInput(const AlsaMidiInput&) = delete;
    AlsaMidiInput& operator=(const AlsaMidiInput&) = delete;

    // The owner's thread, as MidiInput says. The first try to open the sequencer happens in
    // start(), the later ones on the input's thread. A second start while started changes nothing.
    void start(MidiInputSink& sink) override;
    void stop() override;

    // Any thread. True only while our client of the sequencer is open and being read.
    bool isListening() const { return client_.load() >= 0; }
    // Any thread. Our sequencer client's number while listening, -1 otherwise.
    int client() const { return client_.load(); }

private:
    class Connection;
    class WakeEvent;

    std::unique_ptr<Connection> connect(std::string& lastFailure);
    void listen(std::stop_token stopping, MidiInputSink& sink, std::unique_ptr<Connection> connection, WakeEvent wake,
                std::string lastFailure);

    const Options options_;
    // The one thing the input's thread shares: the connection and the sink are its own, in its frame.
    std::atomic<int> client_{-1};
    // Stopping it wakes the thread and joins it, whoever destroys it.
    std::jthread thread_;
};

} // namespace input
