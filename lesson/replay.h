#pragma once

#include "score.h"
#include "stage.h"
#include "sound/midi_out.h"

#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

namespace lesson {

// One thing the learner heard in a pass, at its time from the pass's start: a message that went to
// the device. The learner's own strokes and releases also say which key they lit, in the colour of
// its hand and with its finger.
struct TakeEvent {
    std::uint32_t at = 0;
    std::uint32_t message = 0;
    bool learners = false;
    KeyIndex key = 0;
    std::uint32_t colour = 0;
    std::int16_t finger = 0;
};

// A pass as it sounded: the learner's strokes with their own timing and velocity, the program's
// other hand and the clicks as they went out, in the order of their times.
struct Take {
    std::vector<TakeEvent> events;
    std::uint32_t startedAt = 0; // on the millisecond counter
    std::uint32_t length = 0;    // from the pass's start to its end, or to the last let-go after it

    bool hasLearnersNotes() const;
    // The pass has ended, and the learner lets go of a key they still held, or lifts the pedal: the
    // last notes sounded as long as that, and the take keeps it, a few seconds after its end at most.
    void keyLetGoAfterTheEnd(KeyIndex k, std::uint32_t at);
    void pedalLiftedAfterTheEnd(int value, std::uint32_t at);

private:
    bool keepsAfterTheEnd(std::uint32_t at) const;
    void keep(std::uint32_t at, std::uint32_t message, bool learners, KeyIndex k);
};

// The learner's stroke of key k at `velocity`, or its release, as the device would hear it.
std::uint32_t learnerNoteMessage(KeyIndex k, int velocity);
std::uint32_t learnerReleaseMessage(KeyIndex k);

// Plays a take back through the program's own output: each message handed to the device ahead of
// its time, stamped with it, and each of the learner's keys lit as it was struck, until the take's
// end or stop(). It never waits: its owner calls advance() at the time it asks for.
//
// Window's thread only, like the run: it shares the device's timed messages and the keys with it,
// and is stopped before a run starts.
class Replay {
public:
    Replay(Stage& stage, sound::MidiOut& midiOut) : stage_(stage), midiOut_(midiOut) {}

    void start(const Take& take, std::uint32_t now);
    // Hands over what is due by the lookahead and lights what is due by now. When to be called
    // next; none once the take has ended, its notes and keys cleared.
    std::optional<std::uint32_t> advance(std::uint32_t now);
    // Nothing more sounds: what is ahead is taken back, what sounds is ended, the keys cleared.
    void stop();
    bool playing() const { return playing_; }

private:
    void end();

    Stage& stage_;
    sound::MidiOut& midiOut_;
    Take take_;
    std::uint32_t start_ = 0;
    std::size_t sent_ = 0; // events handed to the device
    std::size_t lit_ = 0;  // events shown on the keys
    bool playing_ = false;
    std::bitset<kKeyCount> sounding_; // keys the replay turned on and has not yet ended
    bool pedalDown_ = false;          // as the replay last set the learner's pedal
};

} // namespace lesson
