// A long random session of user actions, all landing inside playback's waits where they nest,
// with the window's invariants checked after every action.

#include "fake_window.h"

#include "lesson/phrase_selection.h"
#include "lesson/playback.h"
#include "sound/midi_out.h"

#include <QTest>
#include <algorithm>
#include <random>
#include <vector>

namespace {

// Passes every message on, and notes which came from the mouse and whether the device was closed.
class CheckedDevice final : public sound::MidiDevice {
public:
    void open() override { open_ = true; }
    void close() override
    {
        open_ = false;
        closed = true;
    }
    void shortMessage(std::uint32_t message) override { pass(message, false); }
    void timedMessage(std::uint32_t message, std::uint32_t) override { pass(message, true); }

    bool fromMouse = false;
    bool closed = false;
    int sentAfterClose = 0;
    std::function<void(std::uint32_t, bool)> onPlaybackMessage; // the message, whether timed

private:
    void pass(std::uint32_t message, bool timed)
    {
        if (closed)
            ++sentAfterClose;
        if (onPlaybackMessage && !fromMouse)
            onPlaybackMessage(message, timed);
    }

    bool open_ = false;
};

// Hands out random actions while a run waits: at a random moment before the wait's end, or none.
class RandomPump final : public lesson::EventPump {
public:
    RandomPump(fake::Clock& clock, std::mt19937& random) : clock_(clock), random_(random) {}

    bool windowClosed = false;
    std::function<void()> userAction;

    bool handleEvents(std::uint32_t due) override
    {
        const std::uint32_t left = due - clock_.time;
        if (userAction && std::uniform_int_distribution<int>(0, 3)(random_) == 0) {
            clock_.time += std::uniform_int_distribution<std::uint32_t>(0, left)(random_);
            userAction();
        } else {
            clock_.time = due;
        }
        return !windowClosed;
    }

    // Nothing waits: every action comes at a moment of its own.
    bool handlePendingEvents() override { return !windowClosed; }

    // A run holding for the learner sleeps until the next thing the user does; its ticks are left
    // out, as a busy machine may delay them.
    int holds = 0;
    bool waitForEvents(std::uint32_t) override
    {
        ++holds;
        if (!userAction)
            return false;
        clock_.time += std::uniform_int_distribution<std::uint32_t>(0, 2000)(random_);
        userAction();
        return !windowClosed;
    }

private:
    fake::Clock& clock_;
    std::mt19937& random_;
};

} // namespace

class StressTest : public QObject {
    Q_OBJECT

private slots:
    void randomSessionKeepsTheWindowConsistent()
    {
        std::mt19937 random(20261213);
        fake::Stage stage;
        fake::Clock clock;
        clock.time = 0xFFFF0000u; // the counter wraps during the session
        RandomPump pump(clock, random);
        CheckedDevice device;
        sound::MidiOut midiOut(device);
        lesson::LessonState state{0, lesson::kLastPosition, 0};
        lesson::Playback playback(state, stage, midiOut, clock, pump);
        lesson::PhraseSelection selection(state, stage);
        stage.onFieldChange = [&] { selection.text1Change(); };
        midiOut.openDevice();

        // Enough that the session reaches runs nested three deep: a wait wakes to hand its notes over
        // ahead of their time as well as at its end, and a Stop followed by Play in the rest of a
        // wait is rare.
        constexpr int kActions = 10000;
        // The runs on the stack, newest last, as the clicks that started them see it.
        std::vector<bool> runStopped;
        std::size_t deepestNesting = 0;
        int actions = 0;
        bool failed = false;
        const auto check = [&](bool condition, const char* what) {
            if (!condition && !failed) {
                failed = true;
                qWarning("%s", qPrintable(QStringLiteral("after action %1: %2").arg(actions).arg(QLatin1String(what))));
            }
        };
        const auto playing = [&] {
            int n = 0;
            for (bool stopped : runStopped)
                n += !stopped;
            return n;
        };
        const auto checkInvariants = [&] {
            check(playing() <= 1, "at most one run plays");
            check(playing() == 0 || !runStopped.back(), "only the newest run plays");
            check((stage.caption == "停止") == (playing() == 1), "the caption says whether a run plays");
        };

        device.onPlaybackMessage = [&](std::uint32_t message, bool timed) {
            check(playing() == 1 && !runStopped.back(), "a message comes only from the playing run");
            // The note of an event at the run's place in the piece (its chord's notes taken back and
            // sent again at once, where an option moved the very millisecond they were due), or of
            // one further on: handed over ahead of its time, or at once where the speed bar made the
            // timeline catch up.
            bool found = false;
            int chord = state.playPos;
            while (chord > 0 && lesson::eventAt(static_cast<lesson::PerformancePosition>(chord - 1)).waitUnits == 0)
                --chord;
            for (int p = chord; p <= lesson::kLastPosition && !found; ++p) {
                const lesson::ScoreEvent& event = lesson::eventAt(static_cast<lesson::PerformancePosition>(p));
                found = message == (event.release ? sound::noteOffMessage(event.key) : sound::noteOnMessage(event.key));
            }
            check(found, timed ? "a timed message is the note of an event ahead" : "playback sends the note of an event at or ahead of its position");
        };

        const auto click = [&] {
            if (stage.caption == "播放") {
                runStopped.push_back(false);
                deepestNesting = std::max(deepestNesting, runStopped.size());
                playback.command2Click();
                runStopped.pop_back();
            } else {
                playback.command2Click();
                runStopped.assign(runStopped.size(), true);
            }
        };
        const char* const texts[] = {"3", "11", "4", "全曲5", "", "1 1", "12", "&HA", "9", "2"};

        pump.userAction = [&] {
            if (++actions > kActions || failed) {
                stage.waitTicked = false; // lets every run that holds for the learner go on
                return;
            }
            switch (std::uniform_int_distribution<int>(0, 7)(random)) {
            case 0:
                click();
                break;
            case 1: {
                const char* text = texts[std::uniform_int_distribution<int>(0, 9)(random)];
                stage.typeIntoField(text);
                break;
            }
            case 2:
                stage.speedValue = static_cast<std::int16_t>(std::uniform_int_distribution<int>(1, 100)(random) * 10);
                break;
            case 3: {
                const int option = std::uniform_int_distribution<int>(0, 2)(random);
                stage.leftHandOption = option == 0;
                stage.rightHandOption = option == 1;
                break;
            }
            case 4:
                stage.waitTicked = !stage.waitTicked;
                break;
            case 5: {
                // The learner plays the keys that are lit, and now and then a wrong one.
                for (lesson::KeyIndex k = 0; k < sound::kKeyCount; ++k)
                    if (stage.isLit(k))
                        playback.learnerPressed(k, clock.time);
                if (std::uniform_int_distribution<int>(0, 3)(random) == 0)
                    playback.learnerPressed(static_cast<lesson::KeyIndex>(std::uniform_int_distribution<int>(0, 87)(random)), clock.time);
                break;
            }
            default: {
                const auto k = static_cast<lesson::KeyIndex>(std::uniform_int_distribution<int>(0, 87)(random));
                device.fromMouse = true;
                midiOut.noteOn(k);
                midiOut.noteOff(k);
                device.fromMouse = false;
                break;
            }
            }
            checkInvariants();
        };

        // Outside any run the user keeps starting new ones, so every other action lands in a wait.
        while (actions < kActions && !failed) {
            click();
            checkInvariants();
        }
        QVERIFY(!failed);
        QVERIFY(runStopped.empty());
        QVERIFY(deepestNesting >= 3); // the session did reach nested runs
        QVERIFY(pump.holds >= 50);     // and runs that held for the learner

        // Finally the window closes in the middle of a run with stopped runs beneath it.
        int closedAt = 0;
        pump.userAction = [&] {
            if (runStopped.size() < 3) {
                click(); // Stop
                click(); // Play again, nested
                return;
            }
            closedAt = actions;
            lesson::unloadLesson(state, midiOut);
            pump.windowClosed = true;
            pump.userAction = nullptr;
        };
        stage.speedValue = 200;
        click();
        QVERIFY(pump.windowClosed);
        QVERIFY(closedAt > 0);
        QCOMPARE(device.sentAfterClose, 0);
        QVERIFY(!failed);
    }
};

QTEST_APPLESS_MAIN(StressTest)
#include "stress_tests.moc"
