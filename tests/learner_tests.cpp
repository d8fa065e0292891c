// The learner's own playing above the MIDI input seam: what reaches the synthesizer and what the
// window is told, from a scripted source; who holds each key, whoever plays it; and the computer
// keyboard's map of keys to piano keys.

#include "input/computer_keyboard.h"
#include "input/key_holders.h"
#include "input/learner_player.h"
#include "recording_device.h"
#include "sound/midi_out.h"

#include <QTest>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace sound;
using namespace input;
using test::RecordingDevice;

namespace {

// Drives the learner's input classes through scripted calls and checks what they produce.
// LearnerPlayer takes note, pedal and unplug calls from each source and passes them to KeyHolders,
// which writes to a recording MIDI device; a release goes out only when no other holder still
// holds the key. KeysHeard records what the player reports to the window. The timed tests share
// one global counter between the device and the holders, so "due" and "now" are read from one
// clock. The last tests check ComputerKeyboard's maps from letters and scan codes to keys, and how
// far its octave shift reaches.
constexpr std::uint32_t kPiano = 0x1402; // a MIDI source id: client 20, port 2
constexpr std::uint32_t kOtherPiano = 0x1800;

// Expected messages use the same status bytes the player sends: 0x9D for note-on, 0x8D for
// note-off at velocity 100, and 0xBD for controller 64, the sustain pedal. The casts are only ever
// given values already in 0–127.
std::uint32_t on(int note, int velocity) { return midi::shortMessage(0x9D, static_cast<std::uint8_t>(note), static_cast<std::uint8_t>(velocity)); }
std::uint32_t off(int note) { return midi::shortMessage(0x8D, static_cast<std::uint8_t>(note), 100); }
std::uint32_t pedal(int value) { return midi::shortMessage(0xBD, 64, static_cast<std::uint8_t>(value)); }

using Release = std::tuple<KeyIndex, std::optional<std::uint32_t>, bool>; // key, stamp, pedal down

// What the window hears: "+39" for a key down, "-39" for up, "p127" for the pedal; and each release
// as it came.
class KeysHeard final : public LearnerKeysListener {
public:
    // Key and pedal events share one list, so a test can check how they interleave. A key is shown
    // by its piano-key index, which is the note minus 21: note 60 shows as "+39".
    std::vector<std::string> events;
    std::vector<Release> releases;
    // The stamp and velocity are dropped here. Timing is checked only through releases, in
    // releaseCarriesItsStampAndThePedal.
    void learnerKeyDown(KeyIndex k, std::uint32_t, int) override { events.push_back("+" + std::to_string(k)); }
    void learnerKeyUp(KeyIndex k, std::optional<std::uint32_t> at, bool pedalDown) override
    {
        events.push_back("-" + std::to_string(k));
        // Each release keeps its stamp, which is empty when no hand let the key go, and whether
        // any pedal was down.
        releases.emplace_back(k, at, pedalDown);
    }
    void learnerPedal(int value) override { events.push_back("p" + std::to_string(value)); }
};

// A device that more than one thread may play on, as the synthesizer is.
class SharedDevice final : public MidiDevice {
public:
    // Both test threads append here under mutex_. The vector is read without the lock only after
    // the MIDI thread has been joined.
    std::vector<std::uint32_t> messages;
    void open() override {}
    void shortMessage(std::uint32_t m) override
    {
        const std::lock_guard lock(mutex_);
        messages.push_back(m);
    }
    void close() override {}

private:
    std::mutex mutex_;
};

using Messages = std::vector<std::uint32_t>;
using Heard = std::vector<std::string>;

} // namespace

// The slots are data-driven: each _data function fills a table of rows, and its partner runs once
// per row, reading the row with QFETCH.
class LearnerTests : public QObject {
    Q_OBJECT

private slots:
    void notesReachTheSynthesizerAndTheKeys_data();
    void notesReachTheSynthesizerAndTheKeys();
    void aKeySoundsWhileAnyoneHoldsIt_data();
    void aKeySoundsWhileAnyoneHoldsIt();
    void timedNotesHoldUntilTakenBack_data();
    void timedNotesHoldUntilTakenBack();
    void unpluggedSourceLeavesNothingSounding();
    void releaseCarriesItsStampAndThePedal();
    void burstFromTheInputThreadArrivesWhole();
    void computerKeyboardMap_data();
    void computerKeyboardMap();
    void computerKeyboardByScanCode_data();
    void computerKeyboardByScanCode();
    void computerKeyboardOctavesStopAtThePianosEnds();
};

void LearnerTests::notesReachTheSynthesizerAndTheKeys_data()
{
    // Each row carries a script of calls on the player. It also carries the exact messages the
    // device must record and the events the window must hear.
    QTest::addColumn<std::function<void(LearnerPlayer&)>>("play");
    QTest::addColumn<Messages>("synthesizer");
    QTest::addColumn<Heard>("keys");

    QTest::newRow("velocity is the learner's, on the program's channel")
        << std::function<void(LearnerPlayer&)>([](LearnerPlayer& p) {
               // Velocity 37 passes through unchanged, and note 60 shows as key 39.
               p.noteOn(kPiano, 60, 37, 0);
               p.noteOff(kPiano, 60, 0);
           })
        << Messages{on(60, 37), off(60)} << Heard{"+39", "-39"};
    QTest::newRow("note-on at velocity 0 is a note-off")
        << std::function<void(LearnerPlayer&)>([](LearnerPlayer& p) {
               // A note-on at velocity 0 is turned into a note-off, and its release is reported
               // like any other.
               p.noteOn(kPiano, 69, 90, 0);
               p.noteOn(kPiano, 69, 0, 0);
           })
        << Messages{on(69, 90), off(69)} << Heard{"+48", "-48"};
    QTest::newRow("a chord, released in another order")
        << std::function<void(LearnerPlayer&)>([](LearnerPlayer& p) {
               // Releases come out in the order they are played, not the order the keys were
               // pressed.
               for (int note : {57, 60, 64})
                   p.noteOn(kPiano, note, 80, 0);
               for (int note : {64, 57, 60})
                   p.noteOff(kPiano, note, 0);
           })
        << Messages{on(57, 80), on(60, 80), on(64, 80), off(64), off(57), off(60)}
        << Heard{"+36", "+39", "+43", "-43", "-36", "-39"};
    QTest::newRow("sustain pedal down and up")
        << std::function<void(LearnerPlayer&)>([](LearnerPlayer& p) {
               // The pedal is sent and reported in sequence with the notes. Releasing 60 under the
               // pedal still sends its note-off.
               p.sustainPedal(kPiano, 127);
               p.noteOn(kPiano, 60, 64, 0);
               p.noteOff(kPiano, 60, 0);
               p.sustainPedal(kPiano, 0);
           })
        << Messages{pedal(127), on(60, 64), off(60), pedal(0)} << Heard{"p127", "+39", "-39", "p0"};
    QTest::newRow("one pedal lifted while the other still holds")
        << std::function<void(LearnerPlayer&)>([](LearnerPlayer& p) {
               // Each pedal value goes out while any pedal is down. kPiano's lift sends nothing
               // because kOtherPiano still holds its pedal, so only the last lift sends pedal(0).
               p.sustainPedal(kPiano, 127);
               p.sustainPedal(kOtherPiano, 100);
               p.sustainPedal(kPiano, 0);
               p.sustainPedal(kOtherPiano, 0);
           })
        << Messages{pedal(127), pedal(100), pedal(0)} << Heard{"p127", "p100", "p0"};
    QTest::newRow("two sources on one key: the first release does not cut the other")
        << std::function<void(LearnerPlayer&)>([](LearnerPlayer& p) {
               // Both presses sound. kPiano's release sends and reports nothing, because the
               // computer keyboard still holds 60; only the second release sends off(60) and
               // "-39".
               p.noteOn(kPiano, 60, 70, 0);
               p.noteOn(kComputerKeyboard, 60, 100, 0);
               p.noteOff(kPiano, 60, 0);
               p.noteOff(kComputerKeyboard, 60, 0);
           })
        << Messages{on(60, 70), on(60, 100), off(60)} << Heard{"+39", "+39", "-39"};
    QTest::newRow("a release of a note never pressed sends nothing")
        << std::function<void(LearnerPlayer&)>([](LearnerPlayer& p) { p.noteOff(kPiano, 60, 0); }) << Messages{}
        << Heard{};
    QTest::newRow("notes beyond the piano sound but show on no key")
        << std::function<void(LearnerPlayer&)>([](LearnerPlayer& p) {
               // Notes 20 and 109 lie just outside keys 0–87. They are played and released, but no
               // key event is raised.
               p.noteOn(kPiano, 20, 50, 0);
               p.noteOn(kPiano, 109, 50, 0);
               p.noteOff(kPiano, 20, 0);
               p.noteOff(kPiano, 109, 0);
           })
        << Messages{on(20, 50), on(109, 50), off(20), off(109)} << Heard{};
    QTest::newRow("lowest and highest keys")
        << std::function<void(LearnerPlayer&)>([](LearnerPlayer& p) {
               // Note 21 maps to key 0 and note 108 to key 87, the two ends of the key range.
               p.noteOn(kPiano, 21, 1, 0);
               p.noteOn(kPiano, 108, 127, 0);
           })
        << Messages{on(21, 1), on(108, 127)} << Heard{"+0", "+87"};
    QTest::newRow("values that are no MIDI data are dropped")
        << std::function<void(LearnerPlayer&)>([](LearnerPlayer& p) {
               // Note 128, note -1, velocity 128 and pedal 200 fall outside 0–127. Each is
               // dropped, with no message and no event.
               p.noteOn(kPiano, 128, 50, 0);
               p.noteOn(kPiano, -1, 50, 0);
               p.noteOn(kPiano, 60, 128, 0);
               p.sustainPedal(kPiano, 200);
           })
        << Messages{} << Heard{};
}

void LearnerTests::notesReachTheSynthesizerAndTheKeys()
{
    QFETCH(std::function<void(LearnerPlayer&)>, play);
    QFETCH(Messages, synthesizer);
    QFETCH(Heard, keys);
    RecordingDevice device;
    // Each row gets a fresh device, holders and listener, so no hold carries over from one row to
    // the next.
    KeyHolders holders(device);
    KeysHeard heard;
    LearnerPlayer player(holders, heard);

    play(player);

    QCOMPARE(device.messages(), synthesizer);
    QCOMPARE(heard.events, keys);
}

using Plays = std::vector<std::pair<Holder, std::uint32_t>>;

void LearnerTests::aKeySoundsWhileAnyoneHoldsIt_data()
{
    // Each play is a holder plus a raw message sent through that holder's port, which bypasses
    // LearnerPlayer.
    QTest::addColumn<Plays>("plays");
    QTest::addColumn<Messages>("synthesizer");

    // The mouse and the performance send the design's messages: velocity 100, channel 14.
    QTest::newRow("typing holds C4: the mouse's release leaves it sounding")
        << Plays{{kComputerKeyboard, on(60, 100)}, {kMouse, on(60, 100)}, {kMouse, off(60)}, {kComputerKeyboard, off(60)}}
        << Messages{on(60, 100), on(60, 100), off(60)};
    // The second on(60) is sent even though the key already sounds. Only the off is withheld until
    // the last holder lets go.
    QTest::newRow("the mouse holds C4: the typed release leaves it sounding")
        << Plays{{kMouse, on(60, 100)}, {kComputerKeyboard, on(60, 100)}, {kComputerKeyboard, off(60)}, {kMouse, off(60)}}
        << Messages{on(60, 100), on(60, 100), off(60)};
    // The performance's off(64) is held back while kPiano still holds the key. kPiano's later
    // release ends the note.
    QTest::newRow("the performance never ends a note the learner struck")
        << Plays{{kPerformance, on(64, 100)}, {kPiano, on(64, 90)}, {kPerformance, off(64)}, {kPiano, off(64)}}
        << Messages{on(64, 100), on(64, 90), off(64)};
    QTest::newRow("the learner's release never ends the performance's note")
        << Plays{{kPerformance, on(64, 100)}, {kPiano, on(64, 90)}, {kPiano, off(64)}, {kPerformance, off(64)}}
        << Messages{on(64, 100), on(64, 90), off(64)};
    // The mouse and the performance do not hold each other back. The performance's off goes out
    // while the mouse holds the key, and the mouse's off follows it.
    QTest::newRow("between the mouse and the performance every message goes out, in order")
        << Plays{{kMouse, on(60, 100)}, {kPerformance, off(60)}, {kMouse, off(60)}}
        << Messages{on(60, 100), off(60), off(60)};
    // A release from the performance is sent even when no holder holds the key.
    QTest::newRow("the window's release of a silent key goes out all the same")
        << Plays{{kPerformance, off(36)}} << Messages{off(36)};
    // forget() drops the performance's hold on 76. The computer keyboard is then the only holder,
    // so its release sends off(76).
    QTest::newRow("a stopped performance's note is nobody's: the learner's release ends it")
        << Plays{{kPerformance, on(76, 100)}, {kPerformance, 0}, {kComputerKeyboard, on(76, 100)}, {kComputerKeyboard, off(76)}}
        << Messages{on(76, 100), on(76, 100), off(76)};
    // 0x99 is a note-on on the percussion channel. It is passed through but registers no hold on
    // 76, so the typed release is sent.
    QTest::newRow("a click on the percussion channel holds no key")
        << Plays{{kPerformance, midi::shortMessage(0x99, 76, 100)}, {kComputerKeyboard, on(76, 100)}, {kComputerKeyboard, off(76)}}
        << Messages{midi::shortMessage(0x99, 76, 100), on(76, 100), off(76)};
}

// A message of 0 stands for the holder being forgotten, as a stopped performance is.
void LearnerTests::aKeySoundsWhileAnyoneHoldsIt()
{
    QFETCH(Plays, plays);
    QFETCH(Messages, synthesizer);
    RecordingDevice device;
    KeyHolders holders(device);

    for (const auto& [holder, message] : plays) {
        if (message == 0)
            holders.forget(holder);
        else
            KeyHolders::Port(holders, holder).shortMessage(message);
    }

    QCOMPARE(device.messages(), synthesizer);
}

namespace {

// The counter the timed messages are held against in the table below.
std::uint32_t testCounter = 0;
// This is a plain function with no capture, so it can be handed to both the device and KeyHolders
// as their counter. Both read testCounter, which the loop below sets before each step.
std::uint32_t readTestCounter()
{
    return testCounter;
}

// One step of a table: at counter value `at`, the holder sends `message`, timed to `due` if given;
// a message of 0 stands for the performance taking back its timed messages (a Stop).
struct Step {
    // The counter is set to this value before the step runs. A due time at or below a later step's
    // at is therefore already past when that step runs.
    std::uint32_t at;
    Holder holder;
    std::uint32_t message;
    std::optional<std::uint32_t> due;
};
using Steps = std::vector<Step>;

} // namespace

void LearnerTests::timedNotesHoldUntilTakenBack_data()
{
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<Messages>("synthesizer"); // what sounds, what was taken back left out

    // The press due at 100 is withdrawn at 60, before its time, so it counts as never sent. The
    // typed press and release both go out, and the withdrawn press is absent from the list.
    QTest::newRow("a press taken back holds nothing: the learner's release ends the key")
        << Steps{{50, kPerformance, on(64, 100), 100}, {60, kPerformance, 0, {}},
                 {70, kComputerKeyboard, on(64, 100), {}}, {80, kComputerKeyboard, off(64), {}}}
        << Messages{on(64, 100), off(64)};
    // The press due at 55 is already past when it is withdrawn at 60, so it stands. The
    // performance then holds 64, and the typed release at 80 is held back.
    QTest::newRow("a press already due stands: the learner's release leaves it sounding")
        << Steps{{50, kPerformance, on(64, 100), 55}, {60, kPerformance, 0, {}},
                 {70, kComputerKeyboard, on(64, 100), {}}, {80, kComputerKeyboard, off(64), {}}}
        << Messages{on(64, 100), on(64, 100)};
    // The release due at 100 is withdrawn at 60. The untimed press at 0 therefore holds again, and
    // the typed release is held back.
    QTest::newRow("a release taken back holds again: the learner's release leaves it sounding")
        << Steps{{0, kPerformance, on(64, 100), {}}, {50, kPerformance, off(64), 100}, {60, kPerformance, 0, {}},
                 {70, kComputerKeyboard, on(64, 100), {}}, {80, kComputerKeyboard, off(64), {}}}
        << Messages{on(64, 100), on(64, 100)};
    // The performance's release, due at 100, is held back because the computer keyboard still
    // holds 64. The typed release at 120 is the only off sent.
    QTest::newRow("a timed release held back by the learner's hand, as an untimed one")
        << Steps{{0, kComputerKeyboard, on(64, 100), {}}, {10, kPerformance, on(64, 100), 20},
                 {50, kPerformance, off(64), 100}, {120, kComputerKeyboard, off(64), {}}}
        << Messages{on(64, 100), on(64, 100), off(64)};
    // Withdrawing the re-strike due at 100 keeps the hold from the untimed press at 0. The typed
    // release at 80 therefore sends nothing.
    QTest::newRow("a re-struck key taken back keeps the earlier press's hold")
        << Steps{{0, kPerformance, on(64, 100), {}}, {50, kPerformance, on(64, 100), 100}, {60, kPerformance, 0, {}},
                 {70, kComputerKeyboard, on(64, 100), {}}, {80, kComputerKeyboard, off(64), {}}}
        << Messages{on(64, 100), on(64, 100)};
}

// The performance hands its notes over ahead of their time and may take them back: the holds count
// a timed note as sent, and a note taken back as never sent.
void LearnerTests::timedNotesHoldUntilTakenBack()
{
    QFETCH(Steps, steps);
    QFETCH(Messages, synthesizer);
    RecordingDevice device;
    // The device and the holders read the same counter, so both compare a due time against the
    // step's at value.
    device.counter = readTestCounter;
    KeyHolders holders(device, readTestCounter);

    for (const Step& step : steps) {
        // This is set before the port is built and the call is made, so each step's due time and
        // withdrawal are judged at that step's own time.
        testCounter = step.at;
        KeyHolders::Port port(holders, step.holder);
        if (step.message == 0)
            port.withdrawTimed();
        else if (step.due)
            port.timedMessage(step.message, *step.due);
        else
            port.shortMessage(step.message);
    }

    QCOMPARE(device.messages(), synthesizer);
}

void LearnerTests::unpluggedSourceLeavesNothingSounding()
{
    RecordingDevice device;
    KeyHolders holders(device);
    KeysHeard heard;
    LearnerPlayer player(holders, heard);
    // kOtherPiano holds 72, and kPiano later holds it too, so unplugging kPiano must not end that
    // note.
    player.noteOn(kOtherPiano, 72, 90, 0); // another keyboard holds a note of its own
    player.sustainPedal(kPiano, 127);
    for (int note : {60, 64, 72})
        player.noteOn(kPiano, note, 90, 0);
    // 64 is released under the pedal, and its note-off goes out now. After clear(), the unplug
    // must not send it again.
    player.noteOff(kPiano, 64, 0);
    // Clearing here leaves only what sourceGone sends for the checks below.
    device.clear();
    heard.events.clear();

    player.sourceGone(kPiano);

    // Its held note ends and its pedal lifts; the other keyboard's note goes on.
    QCOMPARE(device.messages(), (Messages{off(60), pedal(0)}));
    // There is no "-51": key 51, note 72, stays down for kOtherPiano.
    QCOMPARE(heard.events, (Heard{"-39", "p0"}));
    // A second sourceGone finds nothing left to end and adds nothing.
    player.sourceGone(kPiano); // gone twice: nothing more
    player.noteOff(kOtherPiano, 72, 0);
    // kOtherPiano is now the only holder of 72, so its release sends off(72).
    QCOMPARE(device.messages(), (Messages{off(60), pedal(0), off(72)}));
}

// How long a note was held is judged by the release's own stamp, and not at all under the pedal,
// whichever keyboard holds it; a key that ends because its keyboard left was let go by no hand.
void LearnerTests::releaseCarriesItsStampAndThePedal()
{
    RecordingDevice device;
    KeyHolders holders(device);
    KeysHeard heard;
    LearnerPlayer player(holders, heard);
    // The stamp is the fourth argument. The release record must carry the release's stamp, 250,
    // not the press's.
    player.noteOn(kPiano, 60, 90, 100);
    player.noteOff(kPiano, 60, 250);
    // kOtherPiano's pedal marks kPiano's next releases as under the pedal, so pedal state is
    // shared across sources.
    player.sustainPedal(kOtherPiano, 127);
    player.noteOn(kPiano, 62, 90, 300);
    player.noteOff(kPiano, 62, 400);
    player.noteOn(kPiano, 64, 90, 450);
    player.noteOn(kPiano, 64, 0, 500); // a note-off as running status sends it
    player.sustainPedal(kOtherPiano, 0);
    player.noteOn(kPiano, 65, 90, 600);
    // 65 is still held when kPiano goes, so its release has no stamp and no pedal.
    player.sourceGone(kPiano);

    // Notes 60, 62, 64 and 65 map to keys 39, 41, 43 and 44. Only the two releases made while the
    // pedal was down carry true.
    QCOMPARE(heard.releases, (std::vector<Release>{{39, 250, false}, {41, 400, true}, {43, 500, true}, {44, std::nullopt, false}}));
}

// The MIDI thread and the window's computer keyboard play at once; every message arrives whole and
// every press is matched, so nothing is left held.
void LearnerTests::burstFromTheInputThreadArrivesWhole()
{
    SharedDevice device;
    KeyHolders holders(device);
    KeysHeard heard; // called under the player's lock
    LearnerPlayer player(holders, heard);
    // Each thread runs 2000 rounds. The MIDI thread cycles through velocities 1–127 and notes
    // 21–108, so its notes collide with the typed notes 60–71.
    constexpr int kRounds = 2000;
    std::thread midiThread([&] {
        for (int i = 0; i < kRounds; ++i) {
            const int note = 21 + i % 88;
            player.noteOn(kPiano, note, 1 + i % 127, 0);
            player.noteOff(kPiano, note, 0);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        const int note = 60 + i % 12;
        player.noteOn(kComputerKeyboard, note, 100, 0);
        player.noteOff(kComputerKeyboard, note, 0);
    }
    midiThread.join();

    int ons = 0;
    std::array<bool, 128> sounding{};
    for (std::uint32_t m : device.messages) {
        // Every message, from either source, must carry the program's channel.
        QCOMPARE(int(midi::statusOf(m) & 0x0F), int(midi::kChannel));
        const bool isOn = (midi::statusOf(m) & 0xF0) == midi::kNoteOn;
        // Every press sends a note-on even when the other thread holds the key, so there are
        // exactly 2 × kRounds of them.
        ons += isOn;
        // Only the last message for each note counts. A note left on shows as true.
        sounding[midi::data1Of(m)] = isOn;
    }
    QCOMPARE(ons, 2 * kRounds);
    for (int note = 0; note < 128; ++note)
        QVERIFY2(!sounding[static_cast<std::size_t>(note)], qPrintable(QStringLiteral("note %1 left sounding").arg(note)));
    std::array<bool, kKeyCount> shownDown{};
    for (const std::string& e : heard.events)
        shownDown[static_cast<std::size_t>(std::stoi(e.substr(1)))] = e[0] == '+';
    for (bool down : shownDown)
        QVERIFY(!down);
}

void LearnerTests::computerKeyboardMap_data()
{
    QTest::addColumn<QString>("letters");
    QTest::addColumn<int>("octave");
    // Each letter yields a key index, or -1 when keyFor returns nothing.
    QTest::addColumn<QList<int>>("keys"); // -1: plays nothing

    // The keys z to / rise by semitones from C3, keys 27 to 43. The letters between them on the
    // home row give the black keys.
    QTest::newRow("lower row, C3 to E4") << "zsxdcvgbhnjm,l.;/" << 0
                                         << QList<int>{27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43};
    // q starts at key 39, C4, and the digit keys between the letters give the sharps, up to ] at
    // 58.
    QTest::newRow("upper row, C4 to G5")
        << "q2w3er5t6y7ui9o0p[=]" << 0
        << QList<int>{39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58};
    QTest::newRow("upper-case letters are the same keys") << "ZQ" << 0 << QList<int>{27, 39};
    // The characters a, k, 1, space, newline, - and ' lie outside both rows.
    QTest::newRow("keys that are no piano key") << "ak1 \n-'" << 0 << QList<int>{-1, -1, -1, -1, -1, -1, -1};
    // Each octave adds 12: z goes from 27 to 39, q from 39 to 51, and ] from 58 to 70.
    QTest::newRow("an octave up") << "zq]" << 1 << QList<int>{39, 51, 70};
    // At -2, z is 27 − 24 = 3 and n is 36 − 24 = 12.
    QTest::newRow("two octaves down reach the piece's lowest A") << "zn" << -2 << QList<int>{3, 12};
    QTest::newRow("one octave up reaches the piece's highest E") << "p" << 1 << QList<int>{67};
    // At -3, z and s would be −9 and −8, so they give nothing. n is 36 − 36 = 0 and m is 2.
    QTest::newRow("lowest octave: A0, nothing below") << "zsnm" << -3 << QList<int>{-1, -1, 0, 2};
    // At +3, u is 50 + 36 = 86 and i is 87. 9 would be 88, past the last key.
    QTest::newRow("highest octave: C8, nothing above") << "ui9" << 3 << QList<int>{86, 87, -1};
}

void LearnerTests::computerKeyboardMap()
{
    QFETCH(QString, letters);
    QFETCH(int, octave);
    QFETCH(QList<int>, keys);
    ComputerKeyboard keyboard;
    // This moves one octave at a time toward the target. Each step must succeed, so the row's
    // octave must be reachable.
    while (keyboard.octave() < octave)
        QVERIFY(keyboard.octaveUp());
    while (keyboard.octave() > octave)
        QVERIFY(keyboard.octaveDown());
    QList<int> played;
    for (QChar c : letters) {
        const std::optional<KeyIndex> k = keyboard.keyFor(c.toLatin1());
        played << (k ? int(*k) : -1);
    }
    QCOMPARE(played, keys);
}

void LearnerTests::computerKeyboardByScanCode_data()
{
    // X11 and Wayland key codes: the Linux input code plus 8.
    QTest::addColumn<QList<int>>("scanCodes");
    QTest::addColumn<int>("octave");
    QTest::addColumn<QList<int>>("keys"); // -1: plays nothing

    // Codes 52 and 61 give the same keys as the characters z and /.
    QTest::newRow("lower row's ends: Z and /") << QList<int>{52, 61} << 0 << QList<int>{27, 43};
    QTest::newRow("upper row's ends: Q and ]") << QList<int>{24, 35} << 0 << QList<int>{39, 58};
    // What Shift makes of these keys does not matter: the place on the keyboard does.
    QTest::newRow("2, comma and [ whatever the modifiers") << QList<int>{11, 59, 34} << 0 << QList<int>{40, 39, 56};
    // None of these codes is in either row, so each yields -1.
    QTest::newRow("keys of neither row") << QList<int>{38, 10, 65, 0, 7} << 0 << QList<int>{-1, -1, -1, -1, -1};
    // At -1, Z's code gives 27 − 12 = 15 and Q's gives 39 − 12 = 27.
    QTest::newRow("an octave down") << QList<int>{52, 24} << -1 << QList<int>{15, 27};
}

void LearnerTests::computerKeyboardByScanCode()
{
    QFETCH(QList<int>, scanCodes);
    QFETCH(int, octave);
    QFETCH(QList<int>, keys);
    ComputerKeyboard keyboard;
    // The table only goes down or stays at 0, so octaveDown alone is enough.
    while (keyboard.octave() > octave)
        QVERIFY(keyboard.octaveDown());
    QList<int> played;
    for (int code : scanCodes) {
        const std::optional<KeyIndex> k = keyboard.keyForScanCode(static_cast<std::uint32_t>(code));
        played << (k ? int(*k) : -1);
    }
    // Each key found by its code must also be found by every character that charactersFor lists
    // for it, at the same octave.
    QCOMPARE(played, keys);
    // The rows name the same keys by character.
    for (int k : played)
        if (k >= 0)
            for (const char c : keyboard.charactersFor(static_cast<KeyIndex>(k)))
                QCOMPARE(keyboard.keyFor(c), std::optional<KeyIndex>(KeyIndex(k)));
}

void LearnerTests::computerKeyboardOctavesStopAtThePianosEnds()
{
    ComputerKeyboard keyboard;
    int ups = 0;
    // From octave 0, three shifts up succeed and the fourth fails, which leaves i on key 87.
    while (keyboard.octaveUp())
        ++ups;
    QCOMPARE(ups, 3);
    QCOMPARE(*keyboard.keyFor('i'), KeyIndex(87));
    int downs = 0;
    // From +3, six shifts down reach -3, where n maps to key 0, and a seventh shift fails.
    while (keyboard.octaveDown())
        ++downs;
    QCOMPARE(downs, 6);
    QCOMPARE(*keyboard.keyFor('n'), KeyIndex(0));
}

// This runs without a QApplication, since no widget is created here.
QTEST_APPLESS_MAIN(LearnerTests)
#include "learner_tests.moc"
