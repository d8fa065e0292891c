#include "app/form1.h"

#include "app/accessibility.h"

#include "lesson/score.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QShortcut>

namespace app {

namespace {

QLabel* addLabel(QWidget* window, const QString& text, int left, int top, int width, int height)
{
    auto* label = new QLabel(text, window);
    label->setGeometry(left, top, width, height);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setAutoFillBackground(true);
    return label;
}

QString fromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The physical key, so that its release finds its press whatever Shift or the octave say by then;
// synthetic events carry no scan code and are told apart by their key.
quint32 physicalKey(const QKeyEvent& event)
{
    return event.nativeScanCode() != 0 ? event.nativeScanCode() : static_cast<quint32>(event.key());
}

} // namespace

Form1::Form1(sound::MidiDevice& midiDevice, sound::MidiInput* midiKeyboards, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      keyboard_(this),
      scoreView_(this),
      midiOut_(midiDevice),
      keyPlayer_(midiOut_),
      learner_(midiDevice, *this),
      midiKeyboards_(midiKeyboards),
      pump_(unloaded_),
      playback_(state_, *this, midiOut_, clock_, pump_),
      phraseSelection_(state_, *this)
{
    installAccessibility();
    setWindowTitle(QStringLiteral("Form1"));
    resize(850, 560);
    buildControls();

    // Focus order of the design: the phrase field, the keys, the play button, the speed bar, the
    // viewport, the hand options and the picture. Labels take no focus.
    QWidget* previous = text1_;
    const auto chain = [&previous](QWidget* next) {
        setTabOrder(previous, next);
        previous = next;
    };
    for (KeyIndex k = 0; k < kKeyCount; ++k)
        chain(keyboard_.key(k));
    chain(command2_);
    chain(hScroll1_);
    chain(waitForMe_);
    chain(scoreView_.picture1());
    for (QRadioButton* option : option1_)
        chain(option);
    chain(scoreView_.picture2());
    text1_->setFocus();

    for (KeyIndex k = 0; k < kKeyCount; ++k) {
        connect(keyboard_.key(k), &KeyButton::mouseDown, this, [this](KeyIndex i) { keyPlayer_.command1MouseDown(i); });
        connect(keyboard_.key(k), &KeyButton::mouseUp, this, [this](KeyIndex i) { keyPlayer_.command1MouseUp(i); });
        connect(keyboard_.key(k), &KeyButton::pressedForAMoment, this, [this](KeyIndex i) { keyPlayer_.command1MouseDown(i); });
        // The window may have closed within the moment: nothing is sent after the device closes.
        connect(keyboard_.key(k), &KeyButton::releasedAfterAMoment, this, [this](KeyIndex i) {
            if (!unloaded_)
                keyPlayer_.command1MouseUp(i);
        });
    }
    connect(command2_, &QPushButton::clicked, this, [this] { playback_.command2Click(); });
    connect(text1_, &QLineEdit::textChanged, this, [this] { phraseSelection_.text1Change(); });

    // Octaves for the computer keyboard's rows, on every control: the speed bar gives these keys up.
    connect(new QShortcut(QKeySequence(Qt::Key_PageUp), this), &QShortcut::activated, this,
            [this] { computerKeyboard_.octaveUp(); });
    connect(new QShortcut(QKeySequence(Qt::Key_PageDown), this), &QShortcut::activated, this,
            [this] { computerKeyboard_.octaveDown(); });
    // A click on the window's background takes the typing away from the phrase field.
    setFocusPolicy(Qt::ClickFocus);

    formLoad();
    if (midiKeyboards_)
        midiKeyboards_->start(learner_);
}

Form1::~Form1()
{
    if (midiKeyboards_)
        midiKeyboards_->stop();
}

void Form1::buildControls()
{
    command2_ = new QPushButton(fromUtf8(lesson::kPlayCaption), this);
    command2_->setGeometry(16, 32, 153, 33);

    addLabel(this, QStringLiteral("练习第"), 24, 104, 41, 25);
    text1_ = new QLineEdit(fromUtf8(lesson::kWholePieceText), this);
    text1_->setGeometry(80, 96, 33, 25);
    text1_->setAccessibleName(QStringLiteral("练习第几关键句"));
    addLabel(this, QStringLiteral("关键句"), 120, 104, 49, 25);
    addLabel(this, QStringLiteral("（"), 48, 144, 9, 25);
    addLabel(this, QStringLiteral("填写1--11  分句练习"), 72, 136, 65, 33)->setWordWrap(true);
    addLabel(this, QStringLiteral("）"), 136, 144, 17, 17);

    const QString hands[3] = {QStringLiteral("左手"), QStringLiteral("右手"), QStringLiteral("双手")};
    const int optionLeft[3] = {24, 80, 128};
    const int optionWidth[3] = {25, 17, 25};
    for (int i = 0; i < 3; ++i) {
        auto* option = new QRadioButton(this);
        option->setGeometry(optionLeft[i], 208, optionWidth[i], 17);
        option->setAccessibleName(hands[i]);
        option1_[static_cast<std::size_t>(i)] = option;
        addLabel(this, hands[i], optionLeft[i], 232, 25, 17);
    }
    option1_[2]->setChecked(true);

    hScroll1_ = new QScrollBar(Qt::Horizontal, this);
    hScroll1_->setGeometry(8, 296, 177, 17);
    // The value is the length of a wait unit in milliseconds: smaller plays faster.
    hScroll1_->setRange(10, 1000);
    hScroll1_->setSingleStep(10);
    hScroll1_->setPageStep(100);
    hScroll1_->setValue(200);
    hScroll1_->setFocusPolicy(Qt::StrongFocus);
    hScroll1_->setAccessibleName(QStringLiteral("速度"));
    hScroll1_->setAccessibleDescription(QStringLiteral("数值越大越慢"));
    addLabel(this, QStringLiteral("快速"), 24, 320, 41, 25);
    addLabel(this, QStringLiteral("慢速"), 144, 320, 41, 25);

    // Practice that waits for the learner, in the free part of the column under the speed bar.
    waitForMe_ = new QCheckBox(QStringLiteral("等我弹"), this);
    waitForMe_->setGeometry(24, 354, 68, 20);
    waitForMe_->setAccessibleName(QStringLiteral("等我弹"));
    waitForMe_->setAccessibleDescription(QStringLiteral("勾选后，演奏在每一处等你弹完亮起的琴键再继续"));
    practiceScore_ = addLabel(this, QString(), 96, 350, 88, 40);
    practiceScore_->setAccessibleName(QStringLiteral("练习成绩"));

    addLabel(this,
             QStringLiteral("琴键变红色表示右手弹奏，琴键变绿色表示左手弹奏，数字1表示拇指，2表示食指，"
                            "3表示中指，4表示无名指，5表示小指"),
             80, 400, 673, 25);
}

void Form1::formLoad()
{
    lesson::loadLesson(state_, midiOut_);
    keyboard_.recordKeyColors();
}

void Form1::formUnload()
{
    // The learner's notes come from another thread, and must end before the device does.
    if (midiKeyboards_)
        midiKeyboards_->stop();
    lesson::unloadLesson(state_, midiOut_);
    unloaded_ = true;
}

void Form1::closeEvent(QCloseEvent* event)
{
    if (!unloaded_)
        formUnload();
    event->accept();
}

std::optional<KeyIndex> Form1::typedKey(const QKeyEvent& event) const
{
    // Shortcuts and the keypad keep their meaning.
    if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::KeypadModifier))
        return std::nullopt;
    if (event.key() <= 0 || event.key() >= 0x80)
        return std::nullopt;
    return computerKeyboard_.keyFor(static_cast<char>(event.key()));
}

// Letters reach the window only when the control with the focus has no use for them: the phrase
// field keeps them as text, and Space, Enter, Tab and the arrows keep their meaning everywhere.
void Form1::keyPressEvent(QKeyEvent* event)
{
    const std::optional<KeyIndex> k = typedKey(*event);
    if (!k) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    if (event->isAutoRepeat() || typedKeys_.contains(physicalKey(*event)))
        return;
    typedKeys_.insert(physicalKey(*event), *k);
    learner_.noteOn(sound::LearnerPlayer::kComputerKeyboard, sound::noteOfKey(*k), sound::midi::kVelocity);
}

void Form1::keyReleaseEvent(QKeyEvent* event)
{
    const auto held = typedKeys_.constFind(physicalKey(*event));
    if (held == typedKeys_.cend()) {
        QWidget::keyReleaseEvent(event);
        return;
    }
    event->accept();
    if (event->isAutoRepeat())
        return;
    learner_.noteOff(sound::LearnerPlayer::kComputerKeyboard, sound::noteOfKey(*held));
    typedKeys_.erase(held);
}

// A key held while the window loses the keyboard would never see its release.
void Form1::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ActivationChange && !isActiveWindow())
        releaseTypedKeys();
    QWidget::changeEvent(event);
}

void Form1::releaseTypedKeys()
{
    learner_.sourceGone(sound::LearnerPlayer::kComputerKeyboard);
    typedKeys_.clear();
}

void Form1::learnerKeyDown(KeyIndex k)
{
    QMetaObject::invokeMethod(this, [this, k] { showLearnerKey(k, true); }, Qt::QueuedConnection);
}

void Form1::learnerKeyUp(KeyIndex k)
{
    QMetaObject::invokeMethod(this, [this, k] { showLearnerKey(k, false); }, Qt::QueuedConnection);
}

void Form1::showLearnerKey(KeyIndex k, bool down)
{
    keyboard_.key(k)->setLearnerLook(down ? LearnerLook::Pressed : LearnerLook::None);
    if (down && !unloaded_)
        playback_.learnerPressed(k);
}

bool Form1::waitForLearner() const
{
    return waitForMe_->isChecked();
}

void Form1::showWrongKey(lesson::KeyIndex k)
{
    keyboard_.key(k)->setLearnerLook(LearnerLook::Wrong);
}

void Form1::showPracticeScore(int wrongKeys, std::uint32_t milliseconds)
{
    practiceScore_->setText(QStringLiteral("错音 %1\n用时 %2秒").arg(wrongKeys).arg(milliseconds / 1000.0, 0, 'f', 1));
}

std::string Form1::playButtonCaption() const
{
    return command2_->text().toStdString();
}

void Form1::setPlayButtonCaption(std::string_view caption)
{
    command2_->setText(fromUtf8(caption));
}

bool Form1::leftHandOptionSelected() const
{
    return option1_[0]->isChecked();
}

bool Form1::rightHandOptionSelected() const
{
    return option1_[1]->isChecked();
}

std::int16_t Form1::speed() const
{
    return static_cast<std::int16_t>(hScroll1_->value());
}

void Form1::markKey(lesson::KeyIndex k, std::uint32_t colour, std::int16_t finger)
{
    keyboard_.markKey(k, colour, finger);
}

void Form1::unmarkKey(lesson::KeyIndex k)
{
    keyboard_.unmarkKey(k);
}

void Form1::resetKeyboard()
{
    keyboard_.resetKeyboard();
}

void Form1::scrollToPosition(lesson::PerformancePosition pos)
{
    scoreView_.scrollToPosition(pos);
}

void Form1::advanceScroll(lesson::PerformancePosition playPos)
{
    scoreView_.advanceScroll(playPos);
}

void Form1::showPhraseMarkers(std::int16_t a, std::int16_t b)
{
    scoreView_.showPhraseMarkers(a, b);
}

void Form1::hideAllMarkers()
{
    scoreView_.hideAllMarkers();
}

std::string Form1::phraseFieldText() const
{
    return text1_->text().toStdString();
}

void Form1::setPhraseFieldText(std::string_view text)
{
    text1_->setText(fromUtf8(text));
}

} // namespace app
