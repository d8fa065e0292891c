#pragma once

// A window without Qt for the lesson's tests: the stage, the millisecond counter and an event pump
// that plays scripted user actions at given counter values, all in memory and instant.

#include "lesson/phrases.h"
#include "lesson/playback.h"
#include "lesson/scroll.h"
#include "lesson/stage.h"
#include "sound/midi_out.h"
#include "recording_device.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

inline constexpr std::uint32_t kWhite = 0x00FFFFFF;
inline constexpr std::uint32_t kBlack = 0x00000000;

struct Key {
    std::uint32_t colour = kWhite;
    std::string caption;
};

class Stage final : public lesson::Stage {
public:
    Stage()
    {
        for (lesson::KeyIndex k = 0; k < sound::kKeyCount; ++k)
            keys[static_cast<std::size_t>(k)].colour = keyColor[static_cast<std::size_t>(k)] =
                sound::isBlackKey(k) ? kBlack : kWhite;
    }

    // What the window shows.
    std::string caption{lesson::kPlayCaption};
    bool leftHandOption = false;
    bool rightHandOption = false;
    std::int16_t speedValue = 200;
    std::array<Key, sound::kKeyCount> keys{};
    std::array<std::uint32_t, sound::kKeyCount> keyColor{};
    lesson::ScrollOffset scrollOffset = 0;
    int scrollSteps = 0; // advanceScroll calls that moved the picture
    std::array<bool, lesson::kMarkerCount> markerShown{};
    std::string fieldText{lesson::kWholePieceText};
    std::function<void()> onFieldChange; // the field's change handler, run on every real change

    const Key& key(lesson::KeyIndex k) const { return keys[static_cast<std::size_t>(k)]; }
    bool isLit(lesson::KeyIndex k) const { return key(k).colour != keyColor[static_cast<std::size_t>(k)]; }
    int litKeys() const
    {
        int n = 0;
        for (lesson::KeyIndex k = 0; k < sound::kKeyCount; ++k)
            n += isLit(k);
        return n;
    }

    std::string playButtonCaption() const override { return caption; }
    void setPlayButtonCaption(std::string_view c) override { caption = c; }
    bool leftHandOptionSelected() const override { return leftHandOption; }
    bool rightHandOptionSelected() const override { return rightHandOption; }
    std::int16_t speed() const override { return speedValue; }

    void markKey(lesson::KeyIndex k, std::uint32_t colour, std::int16_t finger) override
    {
        keys[static_cast<std::size_t>(k)] = {colour, std::to_string(finger)};
    }
    void unmarkKey(lesson::KeyIndex k) override
    {
        keys[static_cast<std::size_t>(k)] = {keyColor[static_cast<std::size_t>(k)], ""};
    }
    void resetKeyboard() override
    {
        for (lesson::KeyIndex k = 0; k < sound::kKeyCount; ++k)
            keys[static_cast<std::size_t>(k)] = {keyColor[static_cast<std::size_t>(k)], " "};
    }

    void scrollToPosition(lesson::PerformancePosition pos) override { scrollOffset = lesson::scrollOffsetFor(pos); }
    void advanceScroll(lesson::PerformancePosition playPos) override
    {
        const auto moved = lesson::advancedScrollOffset(scrollOffset, playPos);
        scrollSteps += moved != scrollOffset;
        scrollOffset = moved;
    }
    void showPhraseMarkers(std::int16_t a, std::int16_t b) override
    {
        hideAllMarkers();
        markerShown[static_cast<std::size_t>(a)] = true;
        markerShown[static_cast<std::size_t>(b)] = true;
    }
    void hideAllMarkers() override { markerShown.fill(false); }

    bool waitTicked = false;
    bool inTimeTicked = false;
    bool loopBoxTicked = false;
    bool metronomeBoxTicked = false;
    std::int16_t fastestSpeed = 10; // the speed bar's fast end
    std::int16_t slowestSpeed = 1000; // its slow end
    int speedSteps = 0;             // steps the lesson moved it faster
    int slowerSteps = 0;            // and slower
    std::vector<lesson::KeyIndex> wrongKeysShown;
    std::vector<std::pair<lesson::KeyIndex, bool>> hitsShown; // key, exact
    std::vector<lesson::KeyIndex> missedShown;
    std::vector<lesson::KeyIndex> missedMarked; // shown now: cleared when the next moment begins
    std::vector<lesson::Grade> grades;          // every grade shown, the last one last
    int scoreWrongKeys = -1;                    // -1: no grade shown yet
    std::uint32_t scoreMilliseconds = 0;
    std::vector<lesson::Mistake> mistakesOnScore;
    bool waitForMeTicked() const override { return waitTicked; }
    bool playInTimeTicked() const override { return inTimeTicked; }
    bool loopTicked() const override { return loopBoxTicked; }
    bool metronomeTicked() const override { return metronomeBoxTicked; }
    void speedUpOneStep() override
    {
        ++speedSteps;
        speedValue = static_cast<std::int16_t>(std::max<int>(fastestSpeed, speedValue - 10));
    }
    void slowDownOneStep() override
    {
        ++slowerSteps;
        speedValue = static_cast<std::int16_t>(std::min<int>(slowestSpeed, speedValue + 10));
    }
    void showWrongKey(lesson::KeyIndex k) override { wrongKeysShown.push_back(k); }
    void showHit(lesson::KeyIndex k, bool exact) override { hitsShown.emplace_back(k, exact); }
    void showMissed(lesson::KeyIndex k) override
    {
        missedShown.push_back(k);
        missedMarked.push_back(k);
    }
    void clearMissed() override { missedMarked.clear(); }
    void showGrade(const lesson::Grade& grade) override
    {
        grades.push_back(grade);
        scoreWrongKeys = grade.wrongKeys;
        scoreMilliseconds = grade.milliseconds;
    }
    void showMistakes(const std::vector<lesson::Mistake>& mistakes) override { mistakesOnScore = mistakes; }
    std::vector<lesson::SessionRecord> records; // each shown
    void showRecord(const lesson::SessionRecord& record) override { records.push_back(record); }
    std::vector<std::vector<lesson::KeyIndex>> keysLit; // for the learner, waiting: each step's
    void keysLitForLearner(const std::vector<lesson::KeyIndex>& keys) override { keysLit.push_back(keys); }

    std::string phraseFieldText() const override { return fieldText; }
    void setPhraseFieldText(std::string_view text) override
    {
        if (text == fieldText)
            return;
        fieldText = text;
        if (onFieldChange)
            onFieldChange();
    }
    // The user's edit: a change of text runs the handler like a program's write does.
    void typeIntoField(std::string_view text) { setPhraseFieldText(text); }
};

class Clock final : public lesson::Clock {
public:
    std::uint32_t time = 0;
    std::uint32_t now() override { return time; }
};

// Sleeps by moving the clock: to the next scripted action if it falls before `due` (and runs it),
// otherwise to `due`. Actions are keyed by counter value; several at one time run in order added.
class ScriptedPump final : public lesson::EventPump {
public:
    explicit ScriptedPump(Clock& clock) : clock_(clock) {}

    bool windowClosed = false;
    int calls = 0;
    int holds = 0;        // waitForEvents calls: each one a sleep until the next event or a tick
    bool starved = false; // a hold came with nothing left to happen

    void at(std::uint32_t time, std::function<void()> action) { actions_.emplace(time, std::move(action)); }

    bool handleEvents(std::uint32_t due) override
    {
        ++calls;
        // The earliest action from now on, counted modulo 2^32 like the counter itself.
        const auto next = std::min_element(actions_.begin(), actions_.end(), [&](const auto& a, const auto& b) {
            return static_cast<std::int32_t>(a.first - clock_.time) < static_cast<std::int32_t>(b.first - clock_.time);
        });
        // Counter values compare modulo 2^32, as the wait itself does.
        if (next != actions_.end() && static_cast<std::int32_t>(next->first - due) <= 0) {
            if (static_cast<std::int32_t>(next->first - clock_.time) > 0)
                clock_.time = next->first;
            auto action = std::move(next->second);
            actions_.erase(next);
            action();
        } else {
            clock_.time = due;
        }
        return !windowClosed;
    }

    // The actions whose time has come (the window was busy past them), in order, without moving
    // the clock.
    bool handlePendingEvents() override
    {
        ++calls;
        for (;;) {
            const auto next = std::min_element(actions_.begin(), actions_.end(), [&](const auto& a, const auto& b) {
                return static_cast<std::int32_t>(a.first - clock_.time) < static_cast<std::int32_t>(b.first - clock_.time);
            });
            if (windowClosed || next == actions_.end() || static_cast<std::int32_t>(next->first - clock_.time) > 0)
                return !windowClosed;
            auto action = std::move(next->second);
            actions_.erase(next);
            action();
        }
    }

    // The learner at the keyboard, asked first whenever a run holds for them: returns whether they
    // played anything.
    std::function<bool()> learner;

    // A hold sleeps until the learner plays, the next scripted action comes or the counter reaches
    // `wakeBy`. With nothing scripted at all the run would sleep for ever: that ends it as a closed
    // window would.
    bool waitForEvents(std::uint32_t wakeBy) override
    {
        ++calls;
        ++holds;
        if (learner && learner())
            return !windowClosed;
        if (actions_.empty()) {
            starved = true;
            return false;
        }
        const auto next = std::min_element(actions_.begin(), actions_.end(), [&](const auto& a, const auto& b) {
            return static_cast<std::int32_t>(a.first - clock_.time) < static_cast<std::int32_t>(b.first - clock_.time);
        });
        if (static_cast<std::int32_t>(next->first - wakeBy) > 0) {
            if (static_cast<std::int32_t>(wakeBy - clock_.time) > 0)
                clock_.time = wakeBy;
            return !windowClosed;
        }
        if (static_cast<std::int32_t>(next->first - clock_.time) > 0)
            clock_.time = next->first;
        auto action = std::move(next->second);
        actions_.erase(next);
        action();
        return !windowClosed;
    }

    bool pending() const { return !actions_.empty(); }

private:
    Clock& clock_;
    std::multimap<std::uint32_t, std::function<void()>> actions_;
};

} // namespace fake
