#pragma once

#include "app/keyboard.h"
#include "app/qt_event_pump.h"
#include "app/score_view.h"
#include "lesson/phrase_selection.h"
#include "lesson/playback.h"
#include "lesson/stage.h"
#include "sound/key_player.h"
#include "sound/midi_out.h"

#include <QWidget>
#include <array>

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollBar;

namespace app {

// The program's one window. Constructing it runs Form_Load; closing it runs Form_Unload.
class Form1 final : public QWidget, private lesson::Stage {
    Q_OBJECT

public:
    explicit Form1(sound::MidiDevice& midiDevice, QWidget* parent = nullptr);
    ~Form1() override;

    // The controls under their design names.
    QPushButton* command2() const { return command2_; }
    QLineEdit* text1() const { return text1_; }
    QRadioButton* option1(int index) const { return option1_.at(static_cast<std::size_t>(index)); }
    QScrollBar* hScroll1() const { return hScroll1_; }
    Keyboard& keyboard() { return keyboard_; }
    ScoreView& scoreView() { return scoreView_; }

    const lesson::LessonState& lessonState() const { return state_; }
    bool isUnloaded() const { return unloaded_; }

protected:
    void closeEvent(QCloseEvent* event) override;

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

    QPushButton* command2_ = nullptr;
    QLineEdit* text1_ = nullptr;
    std::array<QRadioButton*, 3> option1_{};
    QScrollBar* hScroll1_ = nullptr;

    Keyboard keyboard_;
    ScoreView scoreView_;

    // Window-level state.
    sound::MidiOut midiOut_; // hMidiOut
    lesson::LessonState state_;
    bool unloaded_ = false;

    sound::KeyPlayer keyPlayer_;
    SystemClock clock_;
    QtEventPump pump_;
    lesson::Playback playback_;
    lesson::PhraseSelection phraseSelection_;
};

} // namespace app
