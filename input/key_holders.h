#pragma once

#include "sound/midi_out.h"
#include "sound/millisecond_counter.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace input {

// Whoever holds a key down: each MIDI source under its own id, and the three of the program.
using Holder = std::uint32_t;
inline constexpr Holder kComputerKeyboard = 0xFFFFFFFF;
inline constexpr Holder kMouse = 0xFFFFFFFE;
inline constexpr Holder kPerformance = 0xFFFFFFFD;
// MIDI sources' ids stay below this.
inline constexpr Holder kFirstProgramHolder = kPerformance;

// The learner's hands: the computer keyboard and every MIDI keyboard. The mouse and the performance
// are the window's own holders.
constexpr bool isLearnersHand(Holder holder)
{
    return holder == kComputerKeyboard || holder < kFirstProgramHolder;
}

// Every note on the program's channel passes here on its way to the synthesizer, whoever plays it,
// so that a key sounds while any of its holders holds it: one holder's release never cuts another's
// note. A press always goes out (a key struck again sounds again). A release goes out once nobody
// else holds the key, with one exception kept from the window's own design: between the mouse and
// the performance, every message goes out as sent, so that their note-on/note-off pairs on a key
// interleave exactly as they always have; only a learner's hand holding the key keeps their
// releases back.
//
// Any thread: the MIDI input's thread and the window's both call in. Each call holds one lock while
// it counts and while the synthesizer hears the message, so that the count and the messages on a key
// agree in their order; the synthesizer's shortMessage() must take any thread and never call back.
class KeyHolders {
public:
    // `counter` tells which timed messages are due: the millisecond counter, or a test's clock.
    explicit KeyHolders(sound::MidiDevice& synthesizer, std::uint32_t (*counter)() = sound::millisecondCounter)
        : synthesizer_(synthesizer), counter_(counter)
    {
        holds_.reserve(64);
    }

    // Sends `message` for `holder`: a note-on or note-off on the program's channel is counted as
    // above, and anything else goes through as it is. True when a note-off let go of a note the
    // holder held.
    bool send(Holder holder, std::uint32_t message);
    // The holder let go of everything (a MIDI keyboard unplugged, the window losing the typing):
    // each of its keys is released as send() would. Returns the notes it held.
    std::vector<int> releaseAll(Holder holder);
    // Forgets the holder's keys without a message: a stopped performance leaves its notes ringing,
    // but holds them no longer, so that the learner's release of such a key may end it.
    void forget(Holder holder);

    // Whether a learner's hand holds `note` now.
    bool heldByLearner(int note) const;

    // The same as send(), for a message to sound when the millisecond counter reads `due`, a little
    // ahead: it is counted now, as if sent, and handed to the synthesizer timed.
    void sendTimed(Holder holder, std::uint32_t message, std::uint32_t due);
    // The synthesizer takes back every timed message not yet due, and so are their counts: a press
    // taken back leaves its holder holding nothing, a release taken back leaves it holding again.
    void withdrawTimed();

    // The device one holder plays: what goes through it is counted under the holder's name, from any
    // thread. Opening and closing reach the synthesizer, and so are its owner's, on the window's
    // thread.
    class Port final : public sound::MidiDevice {
    public:
        Port(KeyHolders& holders, Holder holder) : holders_(holders), holder_(holder) {}
        void open() override { holders_.synthesizer_.open(); }
        void shortMessage(std::uint32_t message) override { holders_.send(holder_, message); }
        void timedMessage(std::uint32_t message, std::uint32_t due) override
        {
            holders_.sendTimed(holder_, message, due);
        }
        void withdrawTimed() override { holders_.withdrawTimed(); }
        void close() override { holders_.synthesizer_.close(); }

    private:
        KeyHolders& holders_;
        Holder holder_;
    };

private:
    struct Hold {
        Holder holder;
        int note;
        bool operator==(const Hold&) const = default;
    };

    // A timed message's change to the holds, undone if it is taken back before it is due.
    struct Change {
        Holder holder;
        int note;
        bool pressed; // false: released
        std::uint32_t due;
    };

    bool count(Holder holder, std::uint32_t message, bool timed, std::uint32_t due);
    bool release(Holder holder, int note, std::uint32_t message, bool timed = false, std::uint32_t due = 0);
    void pass(std::uint32_t message, bool timed, std::uint32_t due);
    bool heldByAnyone(int note) const;
    bool heldByLearnerLocked(int note) const;

    sound::MidiDevice& synthesizer_;
    std::uint32_t (*counter_)();
    mutable std::mutex mutex_;
    std::vector<Change> pending_; // timed changes whose due count may not have come
    // Few at a time: ten fingers, a mouse and the piece.
    std::vector<Hold> holds_;
};

} // namespace input
