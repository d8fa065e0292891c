#pragma once

#include "input/computer_keyboard.h"
#include "sound/keys.h"

#include <QAbstractButton>
#include <QColor>
#include <array>
#include <cstdint>

class QTimer;
class QWidget;

namespace app {

using sound::isBlackKey;
using sound::KeyIndex;
using sound::kKeyCount;

// Colours are 0x00BBGGRR.
inline constexpr std::uint32_t kWhiteKeyColour = 0x00FFFFFF;
inline constexpr std::uint32_t kBlackKeyColour = 0x00000000;

// Tints of the learner's own keys, apart from the guidance's red and green.
inline constexpr QColor kLearnerKeyTint{0x7F, 0xBF, 0xFF}; // light blue: held
inline constexpr QColor kWrongKeyTint{0xFF, 0xA0, 0x20};   // amber: not one of the keys to play
inline constexpr QColor kExactHitTint{0xFF, 0xF0, 0x40};   // yellow: struck on time
inline constexpr QColor kGoodHitTint{0xB0, 0x80, 0xFF};    // violet: struck, a little off time
inline constexpr QColor kMissedMarkColour{0x40, 0x40, 0x40};  // dashed band: let go by unstruck
inline constexpr QColor kMissedMarkOnBlack{0xC0, 0xC0, 0xC0}; // the same on a black key

// How the learner's own playing shows on a key, over whatever the key shows already.
enum class LearnerLook { None, Pressed, Wrong };
// A stroke judged in time flashes its key for a moment.
enum class KeyFlash { None, Exact, Good };

// A key's place in the window, in pixels at 96 dpi.
// "A0" for key 0, "C4" for key 39; also for keys beyond the piano's ends that a typed row starts at.
QString noteName(int k);

struct KeyGeometry {
    int left;
    int top;
    int width;
    int height;
};
KeyGeometry keyGeometry(KeyIndex k);

// One key button, Command1(k): its face is filled with its background colour, with a raised edge
// that sinks while a mouse button holds it.
class KeyButton final : public QAbstractButton {
    Q_OBJECT

public:
    KeyButton(KeyIndex index, QWidget* parent);

    KeyIndex index() const { return index_; }
    std::uint32_t backColour() const { return backColour_; }
    void setBackColour(std::uint32_t colour);

    // An overlay of the drawing only: the colour and caption stay as the lesson set them.
    LearnerLook learnerLook() const { return learnerLook_; }
    void setLearnerLook(LearnerLook look);

    // A stroke judged in time: the key flashes, over its look, for a moment.
    KeyFlash flashing() const { return flash_; }
    void flash(KeyFlash kind);
    // The learner let this key's note go by: a dashed band on it until cleared.
    bool missedMark() const { return missedMark_; }
    void setMissedMark(bool shown);

    // The accessibility "Press" action: the key goes down and comes up a moment later.
    void pressForAMoment();

signals:
    // Any mouse button, any modifier; the release goes to the key where the press began. The press
    // carries the window system's time of it (QInputEvent::timestamp()).
    void mouseDown(sound::KeyIndex index, quint64 eventTime);
    void mouseUp(sound::KeyIndex index);
    // The accessibility "Press" action, down and then up half a second later.
    void pressedForAMoment(sound::KeyIndex index);
    void releasedAfterAMoment(sound::KeyIndex index);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    KeyIndex index_;
    std::uint32_t backColour_;
    LearnerLook learnerLook_ = LearnerLook::None;
    KeyFlash flash_ = KeyFlash::None;
    QTimer* flashEnds_ = nullptr;
    bool missedMark_ = false;
};

// The 88 key buttons and the three operations through which playback lights and clears them.
class Keyboard {
public:
    // Creates the keys as children of `window`, black keys in front of the white ones.
    explicit Keyboard(QWidget* window);

    KeyButton* key(KeyIndex k) const { return keys_.at(static_cast<std::size_t>(k)); }
    std::uint32_t keyColor(KeyIndex k) const { return keyColor_.at(static_cast<std::size_t>(k)); }

    // Reads every key's present colour into keyColor, which unmarkKey and resetKeyboard restore.
    void recordKeyColors();

    // A lit key's accessible description names its hand and finger, "右手 2", until it is cleared.
    void markKey(KeyIndex k, std::uint32_t colour, std::int16_t finger);
    void unmarkKey(KeyIndex k);
    void resetKeyboard();
    static QString litKeyDescription(std::uint32_t colour, std::int16_t finger);

    // Tells on each key (its tooltip) which letter of the computer keyboard plays it now, and where
    // the typed rows begin: Page Up and Page Down move them.
    void describeTyping(const input::ComputerKeyboard& rows);

private:
    void describe(KeyIndex k, const QString& description);

    std::array<KeyButton*, kKeyCount> keys_{};
    std::array<std::uint32_t, kKeyCount> keyColor_{};
};

} // namespace app
