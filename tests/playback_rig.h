#pragma once

// A play button on an in-memory window: the run under test, a stage that logs and counts what the
// run does to the window, a device that stamps each message with the counter value it went out at,
// and the score's own schedule to compare with.

#include "fake_window.h"
#include "lesson/playback.h"
#include "lesson/score.h"
#include "lesson/scroll.h"
#include "sound/midi_out.h"
#include "recording_device.h"

#include <QString>
#include <QTest>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

namespace rig {

using lesson::KeyIndex;
using lesson::PerformancePosition;

inline constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max();

// The fake window behind a layer that logs what a run does to it and counts every access.
class WatchedStage final : public lesson::Stage {
public:
    fake::Stage window;
    mutable int touches = 0;
    std::vector<std::tuple<KeyIndex, std::uint32_t, std::int16_t>> marks;
    std::vector<KeyIndex> unmarks;
    lesson::ScrollOffset lowestOffset = 0; // lowest place the picture reached under advanceScroll

    std::string playButtonCaption() const override { return ++touches, window.playButtonCaption(); }
    void setPlayButtonCaption(std::string_view c) override { ++touches, window.setPlayButtonCaption(c); }
    bool leftHandOptionSelected() const override { return ++touches, window.leftHandOptionSelected(); }
    bool rightHandOptionSelected() const override { return ++touches, window.rightHandOptionSelected(); }
    std::int16_t speed() const override { return ++touches, window.speed(); }
    void markKey(KeyIndex k, std::uint32_t colour, std::int16_t finger) override
    {
        ++touches;
        marks.emplace_back(k, colour, finger);
        window.markKey(k, colour, finger);
    }
    void unmarkKey(KeyIndex k) override
    {
        ++touches;
        unmarks.push_back(k);
        window.unmarkKey(k);
    }
    void resetKeyboard() override { ++touches, window.resetKeyboard(); }
    void scrollToPosition(PerformancePosition pos) override { ++touches, window.scrollToPosition(pos); }
    void advanceScroll(PerformancePosition playPos) override
    {
        ++touches;
        window.advanceScroll(playPos);
        lowestOffset = std::min(lowestOffset, window.scrollOffset);
    }
    void showPhraseMarkers(std::int16_t a, std::int16_t b) override { ++touches, window.showPhraseMarkers(a, b); }
    void hideAllMarkers() override { ++touches, window.hideAllMarkers(); }
    bool waitForMeTicked() const override { return ++touches, window.waitForMeTicked(); }
    bool playInTimeTicked() const override { return ++touches, window.playInTimeTicked(); }
    bool loopTicked() const override { return ++touches, window.loopTicked(); }
    bool metronomeTicked() const override { return ++touches, window.metronomeTicked(); }
    void speedUpOneStep() override { ++touches, window.speedUpOneStep(); }
    void slowDownOneStep() override { ++touches, window.slowDownOneStep(); }
    void showWrongKey(KeyIndex k) override { ++touches, window.showWrongKey(k); }
    void showHit(KeyIndex k, bool exact) override { ++touches, window.showHit(k, exact); }
    void showMissed(KeyIndex k) override { ++touches, window.showMissed(k); }
    void clearMissed() override { ++touches, window.clearMissed(); }
    void showGrade(const lesson::Grade& grade) override { ++touches, window.showGrade(grade); }
    void showMistakes(const std::vector<lesson::Mistake>& m) override { ++touches, window.showMistakes(m); }
    void showRecord(const lesson::SessionRecord& r) override { ++touches, window.showRecord(r); }
    void keysLitForLearner(const std::vector<KeyIndex>& keys) override { ++touches, window.keysLitForLearner(keys); }
    std::string phraseFieldText() const override { return ++touches, window.phraseFieldText(); }
    void setPhraseFieldText(std::string_view text) override { ++touches, window.setPhraseFieldText(text); }
};

struct Note {
    std::uint32_t time;
    std::uint32_t message;
    bool operator==(const Note&) const = default;
};

// Keeps every device call and stamps each message with the counter value it sounds at: when it
// went out, or a timed one's due count. A withdrawal takes back the timed messages not yet due.
class TimedDevice final : public sound::MidiDevice {
public:
    explicit TimedDevice(const fake::Clock& clock) : clock_(clock)
    {
        record.counter = [this] { return clock_.time; };
    }

    test::RecordingDevice record;
    std::vector<Note> sent;
    int withdrawals = 0;
    int timedSent = 0;           // handed over ahead of their time
    bool sentAfterItsTime = false; // a timed message handed over when its time had passed

    void open() override { record.open(); }
    void shortMessage(std::uint32_t message) override
    {
        record.shortMessage(message);
        sent.push_back({clock_.time, message});
        timed_.push_back(false);
    }
    void timedMessage(std::uint32_t message, std::uint32_t due) override
    {
        record.timedMessage(message, due);
        sent.push_back({due, message});
        ++timedSent;
        sentAfterItsTime = sentAfterItsTime || static_cast<std::int32_t>(due - clock_.time) <= 0;
        timed_.push_back(true);
    }
    void withdrawTimed() override
    {
        ++withdrawals;
        record.withdrawTimed();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < sent.size(); ++i)
            if (!timed_[i] || static_cast<std::int32_t>(sent[i].time - clock_.time) < 0) {
                sent[kept] = sent[i];
                timed_[kept++] = timed_[i];
            }
        sent.resize(kept);
        timed_.resize(kept);
    }
    void close() override { record.close(); }

private:
    const fake::Clock& clock_;
    std::vector<bool> timed_; // beside `sent`
};

// What the score says a run from `first` to `last` sends, and when, at a steady speed.
inline std::vector<Note> schedule(PerformancePosition first, PerformancePosition last, std::uint32_t start, int speed)
{
    std::vector<Note> notes;
    std::uint32_t t = start;
    for (PerformancePosition pos = first; pos <= last; ++pos) {
        const lesson::ScoreEvent& e = lesson::eventAt(pos);
        notes.push_back({t, e.release ? sound::noteOffMessage(e.key) : sound::noteOnMessage(e.key)});
        t += static_cast<std::uint32_t>(e.waitUnits * speed);
    }
    return notes;
}

inline std::vector<Note> before(std::vector<Note> notes, std::uint32_t time)
{
    std::erase_if(notes, [&](const Note& n) { return n.time >= time; });
    return notes;
}

inline void compareNotes(const std::vector<Note>& actual, const std::vector<Note>& expected)
{
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        if (actual[i] == expected[i])
            continue;
        QFAIL(qPrintable(QStringLiteral("message %1: sent %2 at %3, the score wants %4 at %5")
                             .arg(i)
                             .arg(actual[i].message, 0, 16)
                             .arg(actual[i].time)
                             .arg(expected[i].message, 0, 16)
                             .arg(expected[i].time)));
    }
    QCOMPARE(actual.size(), expected.size());
}

// A window whose phrase range is first..last, its picture placed for `first`, the counter at `start`.
struct Rig {
    Rig(PerformancePosition first, PerformancePosition last, std::uint32_t start = 0, std::int16_t speed = 200)
    {
        state.phraseStart = first;
        state.phraseEnd = last;
        clock.time = start;
        stage.window.speedValue = speed;
        stage.window.scrollToPosition(first);
        stage.lowestOffset = stage.window.scrollOffset;
    }

    fake::Clock clock;
    fake::ScriptedPump pump{clock};
    WatchedStage stage;
    TimedDevice device{clock};
    sound::MidiOut midiOut{device};
    lesson::LessonState state;
    lesson::Playback playback{state, stage, midiOut, clock, pump};

    fake::Stage& window() { return stage.window; }
    void click() { playback.command2Click(); }
    // Form_Unload, as it runs nested in a wait.
    void closeWindow()
    {
        lesson::unloadLesson(state, midiOut);
        pump.windowClosed = true;
    }
};

} // namespace rig
