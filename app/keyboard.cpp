#include "app/keyboard.h"

#include "lesson/stage.h"
#include "lesson/twips.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionFocusRect>
#include <QTimer>
#include <qdrawutil.h>

#include <algorithm>
#include <cmath>

namespace app {

namespace {

QColor toQColor(std::uint32_t bgr)
{
    return QColor(static_cast<int>(bgr & 0xFF), static_cast<int>((bgr >> 8) & 0xFF), static_cast<int>((bgr >> 16) & 0xFF));
}

int whiteKeyNumber(KeyIndex k)
{
    int j = 0;
    for (KeyIndex i = 0; i < k; ++i)
        j += !isBlackKey(i);
    return j;
}

constexpr QLatin1StringView kNoteNames[12] = {
    QLatin1StringView("C"), QLatin1StringView("C#"), QLatin1StringView("D"), QLatin1StringView("D#"),
    QLatin1StringView("E"), QLatin1StringView("F"), QLatin1StringView("F#"), QLatin1StringView("G"),
    QLatin1StringView("G#"), QLatin1StringView("A"), QLatin1StringView("A#"), QLatin1StringView("B"),
};

} // namespace

QString noteName(int k)
{
    const int note = sound::noteOfKey(static_cast<KeyIndex>(k));
    return kNoteNames[note % 12] + QString::number(note / 12 - 1);
}

KeyGeometry keyGeometry(KeyIndex k)
{
    // In twips: white keys 255 x 3015 on a 240 pitch from x = 120, so that neighbours share a pixel
    // column; a black key 200 x 1215, 120 into the white key below it. A black key's 13 1/3 pixels
    // round to 13.
    constexpr int top = 6600;
    const auto whiteLeft = [](KeyIndex white) { return 120 + 240 * whiteKeyNumber(white); };
    using lesson::wholePixelsOf;
    if (isBlackKey(k))
        return {wholePixelsOf(whiteLeft(static_cast<KeyIndex>(k - 1)) + 120), wholePixelsOf(top), wholePixelsOf(200),
                wholePixelsOf(1215)};
    return {wholePixelsOf(whiteLeft(k)), wholePixelsOf(top), wholePixelsOf(255), wholePixelsOf(3015)};
}

KeyButton::KeyButton(KeyIndex index, QWidget* parent)
    : QAbstractButton(parent), index_(index), backColour_(isBlackKey(index) ? kBlackKeyColour : kWhiteKeyColour)
{
    const KeyGeometry g = keyGeometry(index);
    setGeometry(g.left, g.top, g.width, g.height);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(noteName(index));
}

void KeyButton::setBackColour(std::uint32_t colour)
{
    if (colour == backColour_)
        return;
    backColour_ = colour;
    update();
}

void KeyButton::mousePressEvent(QMouseEvent* event)
{
    setDown(true);
    event->accept();
    emit mouseDown(index_, event->timestamp());
}

void KeyButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->buttons() == Qt::NoButton)
        setDown(false);
    event->accept();
    emit mouseUp(index_);
}

void KeyButton::mouseMoveEvent(QMouseEvent* event)
{
    // The key stays down while held, wherever the pointer goes: its release is still ours.
    event->accept();
}

void KeyButton::pressForAMoment()
{
    // As long as a short click holds a key: long enough to hear the note, not to let it ring.
    constexpr int kMomentMs = 500;
    setDown(true);
    emit pressedForAMoment(index_);
    QTimer::singleShot(kMomentMs, this, [this] {
        setDown(false);
        emit releasedAfterAMoment(index_);
    });
}

void KeyButton::flash(KeyFlash kind)
{
    // Long enough to be seen between two notes at a lively speed, short enough not to linger into
    // the next.
    constexpr int kFlashMs = 180;
    if (flashEnds_ == nullptr) {
        flashEnds_ = new QTimer(this);
        flashEnds_->setSingleShot(true);
        connect(flashEnds_, &QTimer::timeout, this, [this] { flash(KeyFlash::None); });
    }
    if (kind != KeyFlash::None)
        flashEnds_->start(kFlashMs);
    if (kind == flash_)
        return;
    flash_ = kind;
    update();
}

void KeyButton::setMissedMark(bool shown)
{
    if (shown == missedMark_)
        return;
    missedMark_ = shown;
    update();
}

void KeyButton::setLearnerLook(LearnerLook look)
{
    if (look == learnerLook_)
        return;
    learnerLook_ = look;
    update();
}

void KeyButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The learner's own key sinks and takes a tint of its own, a judged stroke's flash over it. A
    // key that is lit keeps its hand's colour and digit, and shows the tint as a band inside its
    // edge instead.
    const bool sunken = isDown() || learnerLook_ != LearnerLook::None;
    const bool lit = backColour_ != (isBlackKey(index_) ? kBlackKeyColour : kWhiteKeyColour);
    const bool tinted = flash_ != KeyFlash::None || learnerLook_ != LearnerLook::None;
    const QColor tint = flash_ == KeyFlash::Exact            ? kExactHitTint
                        : flash_ == KeyFlash::Good           ? kGoodHitTint
                        : learnerLook_ == LearnerLook::Wrong ? kWrongKeyTint
                                                             : kLearnerKeyTint;
    const QBrush face(tinted && !lit ? tint : toQColor(backColour_));
    qDrawWinButton(&p, rect(), palette(), sunken, &face);
    // The next white key overlaps this one's last column, and with it the edge's dark line at
    // densities above 125 %: the line that parts them is drawn again, in whole device pixels, just
    // short of the overlap.
    if (!isBlackKey(index_)) {
        const qreal dpr = devicePixelRatioF();
        const qreal line = std::max<qreal>(1.0, std::round(dpr)) / dpr;
        const qreal overlapStarts = width() - 1;
        p.fillRect(QRectF(overlapStarts - line, 1, line, height() - 2), palette().color(QPalette::Dark));
    }
    if (tinted && lit) {
        constexpr int edge = 2;
        constexpr int band = 3;
        const QRect inside = rect().adjusted(edge, edge, -edge, -edge);
        p.setPen(QPen(tint, band, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        p.setBrush(Qt::NoBrush);
        p.drawRect(inside.adjusted(band / 2, band / 2, -(band + 1) / 2, -(band + 1) / 2));
    }

    if (missedMark_) {
        // A band inside the edge, as a held lit key shows its tint, dark where the key is light.
        constexpr int edge = 2;
        constexpr int band = 3;
        const QRect inside = rect().adjusted(edge, edge, -edge, -edge);
        p.setPen(QPen(isBlackKey(index_) && !lit ? kMissedMarkOnBlack : kMissedMarkColour, band, Qt::DashLine,
                      Qt::FlatCap, Qt::MiterJoin));
        p.setBrush(Qt::NoBrush);
        p.drawRect(inside.adjusted(band / 2, band / 2, -(band + 1) / 2, -(band + 1) / 2));
    }

    if (!text().isEmpty()) {
        p.setPen(palette().color(QPalette::ButtonText));
        const QRect area = sunken ? rect().translated(1, 1) : rect();
        p.drawText(area, Qt::AlignCenter, text());
    }
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = rect().adjusted(3, 3, -3, -3);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &p, this);
    }
}

Keyboard::Keyboard(QWidget* window)
{
    for (KeyIndex k = 0; k < kKeyCount; ++k)
        keys_[static_cast<std::size_t>(k)] = new KeyButton(k, window);
    for (KeyButton* key : keys_)
        if (isBlackKey(key->index()))
            key->raise();
}

void Keyboard::recordKeyColors()
{
    for (KeyIndex k = 0; k < kKeyCount; ++k)
        keyColor_[static_cast<std::size_t>(k)] = key(k)->backColour();
}

void Keyboard::markKey(KeyIndex k, std::uint32_t colour, std::int16_t finger)
{
    key(k)->setBackColour(colour);
    key(k)->setText(finger > 0 ? QString::number(finger) : QString());
    // What the colour and the digit tell the eye, for a screen reader: the hand and the finger.
    describe(k, litKeyDescription(colour, finger));
}

void Keyboard::unmarkKey(KeyIndex k)
{
    key(k)->setText(QString());
    key(k)->setBackColour(keyColor(k));
    describe(k, QString());
}

void Keyboard::describe(KeyIndex k, const QString& description)
{
    // Each change is an event to a screen reader, which drops what it is told of other objects
    // while too many wait: none for a description that stays.
    if (key(k)->accessibleDescription() != description)
        key(k)->setAccessibleDescription(description);
}

QString Keyboard::litKeyDescription(std::uint32_t colour, std::int16_t finger)
{
    const QString hand = colour == lesson::kRed     ? QStringLiteral("右手 ")
                         : colour == lesson::kGreen ? QStringLiteral("左手 ")
                                                    : QString();
    return finger > 0 ? hand + QString::number(finger) : hand.trimmed();
}

void Keyboard::describeTyping(const input::ComputerKeyboard& rows)
{
    const QString where = QStringLiteral("电脑键盘：Z 行从 %1 起，Q 行从 %2 起；PageUp/PageDown 换八度")
                              .arg(noteName(rows.lowerRowStart()), noteName(rows.upperRowStart()));
    for (KeyIndex k = 0; k < kKeyCount; ++k) {
        QStringList typed;
        for (const char c : rows.charactersFor(k))
            typed << QString(QChar::fromLatin1(c).toUpper());
        const QString name = typed.isEmpty() ? noteName(k)
                                             : QStringLiteral("%1（电脑键盘 %2）").arg(noteName(k), typed.join(QStringLiteral(" 或 ")));
        key(k)->setToolTip(name + u'\n' + where);
    }
}

void Keyboard::resetKeyboard()
{
    for (KeyIndex k = 0; k < kKeyCount; ++k) {
        key(k)->setText(QStringLiteral(" "));
        key(k)->setBackColour(keyColor(k));
        describe(k, QString());
    }
}

} // namespace app
