#pragma once

#include "app/announcer.h"
#include "app/keyboard.h"
#include "app/qt_event_pump.h"
#include "app/score_view.h"
#include "app/typing.h"
#include "input/key_holders.h"
#include "input/learner_player.h"
#include "input/midi_input.h"
#include "lesson/phrase_selection.h"
#include "lesson/playback.h"
#include "lesson/stage.h"
#include "sound/key_player.h"
#include "sound/midi_out.h"

#include <QWidget>
#include <array>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollBar;
class QTimer;

namespace app {

// The program's one window. Constructing it runs Form_Load; closing it runs Form_Unload.
//
// The learner plays on it too: on MIDI keyboards (`midiKeyboards`, started once the device is open)
// and on the computer keyboard, whose two rows of letters are piano keys wherever the focus is but
// in the phrase field. Their notes sound at once and show on the keys as an overlay. Every note,
// the learner's, the mouse's and the performance's, reaches the device through the key holders, so
// that none cuts another's.
class Form1 final : public QWidget, private lesson::Stage, private input::LearnerKeysListener {
    Q_OBJECT

public:
    explicit Form1(sound::MidiDevice& midiDevice, input::MidiInput* midiKeyboards = nullptr, QWidget* parent = nullptr);
    ~Form1() override;

    // The controls under their design names.
    QPushButton* command2() const { return command2_; }
    QLineEdit* text1() const { return text1_; }
    QRadioButton* option1(int index) const { return option1_.at(static_cast<std::size_t>(index)); }
    QScrollBar* hScroll1() const { return hScroll1_; }
    // The practice block under the speed bar: "等我弹", "按拍弹", "循环", "节拍器" and the label
    // that grades the practice.
    QCheckBox* waitForMe() const { return waitForMe_; }
    QCheckBox* playInTime() const { return playInTime_; }
    QCheckBox* loop() const { return loop_; }
    QCheckBox* metronome() const { return metronome_; }
    QLabel* practiceScore() const { return practiceScore_; }
    // "回放": the learner's last pass of practice played back as it sounded; "停止回放" meanwhile.
    QPushButton* replayButton() const { return replayButton_; }
    // Beside the speed bar, between "快速" and "慢速": the speed as a tempo, beats a minute.
    QLabel* tempo() const { return tempo_; }
    const Announcer& announcer() const { return *announcer_; }
    Keyboard& keyboard() { return keyboard_; }
    ScoreView& scoreView() { return scoreView_; }

    const lesson::LessonState& lessonState() const { return state_; }
    bool isUnloaded() const { return unloaded_; }

    const Typing& typing() const { return *typing_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildControls();
    void formLoad();
    void formUnload();

    // lesson::Stage
    std::string playButtonCaption() const override;
    void setPlayButtonCaption(std::string_view caption) override;
    bool leftHandOptionSelected() const override;
    bool rightHandOptionSelected() const override;
    std::int16_t speed() const override;
    void markKey(lesson::KeyIndex k, std::uint32_t colour, std::int16_t finger) override;
    void unmarkKey(lesson::KeyIndex k) override;
    void resetKeyboard() override;
    void scrollToPosition(lesson::PerformancePosition pos) override;
    void advanceScroll(lesson::PerformancePosition playPos) override;
    void showPhraseMarkers(std::int16_t a, std::int16_t b) override;
    void hideAllMarkers() override;
    std::string phraseFieldText() const override;
    void setPhraseFieldText(std::string_view text) override;
    void selectWholePieceText();
    bool waitForMeTicked() const override;
    bool playInTimeTicked() const override;
    bool loopTicked() const override;
    bool metronomeTicked() const override;
    void speedUpOneStep() override;
    void slowDownOneStep() override;
    void showWrongKey(lesson::KeyIndex k) override;
    void showHit(lesson::KeyIndex k, bool exact) override;
    void showMissed(lesson::KeyIndex k) override;
    void clearMissed() override;
    void showGrade(const lesson::Grade& grade) override;
    void clearGrade();
    void showMistakes(const std::vector<lesson::Mistake>& mistakes) override;
    void keysLitForLearner(const std::vector<lesson::KeyIndex>& keys) override;
    void showRecord(const lesson::SessionRecord& record) override;

    // input::LearnerKeysListener, from any thread: queued to the window's.
    void learnerKeyDown(KeyIndex k, std::uint32_t at, int velocity) override;
    void learnerKeyUp(KeyIndex k, std::optional<std::uint32_t> at, bool pedalDown) override;
    void learnerPedal(int value) override;
    void showLearnerKey(KeyIndex k, bool down);

    void replayClick();
    void advanceReplay();
    void stopReplay();
    void replayEnded(const QString& said);
    // There is a pass to play back and no run plays.
    bool replayable() const;
    void updateReplayButton();

    QPushButton* command2_ = nullptr;
    QLineEdit* text1_ = nullptr;
    std::array<QRadioButton*, 3> option1_{};
    QScrollBar* hScroll1_ = nullptr;
    QCheckBox* waitForMe_ = nullptr;
    QCheckBox* playInTime_ = nullptr;
    QCheckBox* loop_ = nullptr;
    QCheckBox* metronome_ = nullptr;
    QLabel* practiceScore_ = nullptr;
    QLabel* tempo_ = nullptr;
    QPushButton* replayButton_ = nullptr;
    QTimer* replayTimer_ = nullptr;
    Announcer* announcer_ = nullptr;

    Keyboard keyboard_;
    ScoreView scoreView_;

    input::KeyHolders holders_;
    input::KeyHolders::Port performancePort_;
    input::KeyHolders::Port mousePort_;

    // Window-level state.
    sound::MidiOut midiOut_; // hMidiOut: the performance's, which opens and closes the device
    lesson::LessonState state_;
    bool unloaded_ = false;

    sound::MidiOut mouseOut_; // the same device, for the mouse's notes
    sound::KeyPlayer keyPlayer_;
    input::LearnerPlayer learner_;
    input::MidiInput* midiKeyboards_;
    EventStamps stamps_; // the keyboard's and the mouse's strokes
    Typing* typing_;
    SystemClock clock_;
    QtEventPump pump_;
    lesson::Playback playback_;
    lesson::Replay replay_;
    lesson::PhraseSelection phraseSelection_;
};

} // namespace app
