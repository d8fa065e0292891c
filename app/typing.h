#pragma once

#include "input/computer_keyboard.h"
#include "event_stamps.h"
#include "input/learner_player.h"

#include <QHash>
#include <QObject>
#include <optional>

class QKeyEvent;
class QWidget;

namespace app {

using sound::KeyIndex;

// The computer keyboard played as piano keys in the window (its rows: input/computer_keyboard.h).
//
// A press plays when the control with the focus has no use for the key, so the phrase field keeps
// its text. A press is remembered by its physical key, and its release ends the note wherever the
// focus has gone meanwhile: the release is looked for in every event the application delivers. A
// key held down strikes once, however long X repeats it.
class Typing final : public QObject {
    Q_OBJECT

public:
    // A stroke is stamped with its event's own time by `stamps`.
    Typing(QWidget& window, input::LearnerPlayer& learner, EventStamps& stamps);
    ~Typing() override;

    // The window's key press that no control took. True when it is one of the rows' keys.
    bool press(const QKeyEvent& event);
    // Every key held is let go: the window lost the keyboard, and would never see their releases.
    void releaseAll();

    const input::ComputerKeyboard& rows() const { return rows_; }

signals:
    // Page Up or Page Down moved the rows.
    void octaveChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::optional<KeyIndex> keyFor(const QKeyEvent& event) const;
    void release(const QKeyEvent& event);

    input::LearnerPlayer& learner_;
    EventStamps& stamps_;
    input::ComputerKeyboard rows_;
    QHash<quint32, KeyIndex> held_; // keys down, by physical key, with the piano key each plays
};

// Asks the X server to report a held key as one press followed by repeated presses, instead of
// release/press pairs that look like fresh strokes. True when it agreed; elsewhere (Wayland, no
// XKB) false, and Qt's own auto-repeat flag is all there is.
bool makeAutoRepeatDetectable();

} // namespace app
