#include "app/form1.h"

#include "app/accessibility.h"

#include "lesson/metre.h"
#include "lesson/score.h"
#include "sound/millisecond_counter.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <utility>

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

// The phrase field holds its whole text selected whenever it takes the focus, so that a number
// typed replaces "全曲" or the phrase before instead of joining it. Qt selects it for Tab only.
class PhraseField final : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void focusInEvent(QFocusEvent* event) override
    {
        QLineEdit::focusInEvent(event);
        switch (event->reason()) {
        case Qt::MouseFocusReason:
            // The press that brings the focus places the caret after this: the selection follows
            // its release, unless the learner dragged a selection of their own.
            selectOnRelease_ = true;
            break;
        case Qt::PopupFocusReason: // back from the field's own menu, which may have chosen a part
            break;
        default:
            selectAll();
            break;
        }
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        QLineEdit::mouseReleaseEvent(event);
        if (std::exchange(selectOnRelease_, false) && !hasSelectedText())
            selectAll();
    }

private:
    bool selectOnRelease_ = false;
};

// A screen reader that is running when the window is made meets its controls as they are created:
// the keys' accessible objects must come from our factory from the first widget on.
QWidget* withAccessibility(QWidget* parent)
{
    installAccessibility();
    return parent;
}

} // namespace

Form1::Form1(sound::MidiDevice& midiDevice, input::MidiInput* midiKeyboards, QWidget* parent)
    : QWidget(withAccessibility(parent), Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                                             | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                                             | Qt::WindowCloseButtonHint),
      keyboard_(this),
      scoreView_(this),
      holders_(midiDevice),
      performancePort_(holders_, input::kPerformance),
      mousePort_(holders_, input::kMouse),
      midiOut_(performancePort_),
      mouseOut_(mousePort_),
      keyPlayer_(mouseOut_),
      learner_(holders_, *this),
      midiKeyboards_(midiKeyboards),
      stamps_(sound::millisecondCounter),
      typing_(new Typing(*this, learner_, stamps_)),
      pump_(unloaded_),
      playback_(state_, *this, midiOut_, clock_, pump_),
      replay_(*this, midiOut_),
      phraseSelection_(state_, *this)
{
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
    chain(playInTime_);
    chain(loop_);
    chain(metronome_);
    chain(replayButton_);
    chain(scoreView_.picture1());
    for (QRadioButton* option : option1_)
        chain(option);
    chain(scoreView_.picture2());
    text1_->setFocus();

    // The mouse plays as the design has it; in practice its stroke is the learner's like any other.
    const auto strike = [this](KeyIndex i, std::uint32_t at) {
        keyPlayer_.command1MouseDown(i);
        playback_.learnerPressed(i, at);
    };
    for (KeyIndex k = 0; k < kKeyCount; ++k) {
        connect(keyboard_.key(k), &KeyButton::mouseDown, this,
                [this, strike](KeyIndex i, quint64 eventTime) { strike(i, stamps_.strokeAt(eventTime)); });
        connect(keyboard_.key(k), &KeyButton::mouseUp, this, [this](KeyIndex i) { keyPlayer_.command1MouseUp(i); });
        // A screen reader's Press has no time of the window system's: it is struck as it comes.
        connect(keyboard_.key(k), &KeyButton::pressedForAMoment, this, [this, strike](KeyIndex i) { strike(i, clock_.now()); });
        // The window may have closed within the moment: nothing is sent after the device closes.
        connect(keyboard_.key(k), &KeyButton::releasedAfterAMoment, this, [this](KeyIndex i) {
            if (!unloaded_)
                keyPlayer_.command1MouseUp(i);
        });
    }
    connect(command2_, &QPushButton::clicked, this, [this] {
        // The model after the learner's own pass: the pass played back gives way.
        if (replay_.playing())
            stopReplay();
        playback_.command2Click();
        // A pass kept as the run unwound, after its Stop set the caption back.
        updateReplayButton();
        // No run plays once a click returns: what a stopped run left ringing is nobody's now, and
        // the learner's release of such a key may end it.
        holders_.forget(input::kPerformance);
    });
    connect(replayButton_, &QPushButton::clicked, this, &Form1::replayClick);
    connect(replayTimer_, &QTimer::timeout, this, &Form1::advanceReplay);
    connect(text1_, &QLineEdit::textChanged, this, [this] { phraseSelection_.text1Change(); });
    // Waiting for the learner and playing in time are two ways of one practice: one at a time. A
    // grade stays until its practice is unticked.
    for (const auto& pair : {std::pair{waitForMe_, playInTime_}, std::pair{playInTime_, waitForMe_}}) {
        QCheckBox* const other = pair.second;
        connect(pair.first, &QCheckBox::toggled, this, [this, other, &midiDevice](bool ticked) {
            if (ticked)
                other->setChecked(false);
            else
                clearGrade();
            // The learner's first key of a practice must not wait for the output to wake.
            midiDevice.keepAwake(waitForMe_->isChecked() || playInTime_->isChecked());
        });
    }

    keyboard_.describeTyping(typing_->rows());
    connect(typing_, &Typing::octaveChanged, this, [this] { keyboard_.describeTyping(typing_->rows()); });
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
    text1_ = new PhraseField(fromUtf8(lesson::kWholePieceText), this);
    text1_->setGeometry(80, 96, 33, 25);
    text1_->setAccessibleName(QStringLiteral("练习第几关键句"));
    // The field has the keyboard at start: a newcomer who types to play learns here how to play.
    text1_->setToolTip(QStringLiteral("填写 1–11 练习一个关键句，其他内容为全曲。\n"
                                      "用电脑键盘弹琴时，先点一下琴键或窗口空白处，输入框就不再接收字母。"));
    addLabel(this, QStringLiteral("关键句"), 120, 104, 49, 25);
    // The full-width bracket's ink is in the right half of its advance, wider than the label: set
    // to the label's right edge, the ink is what shows.
    addLabel(this, QStringLiteral("（"), 48, 144, 9, 25)->setAlignment(Qt::AlignRight | Qt::AlignTop);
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
    tempo_ = addLabel(this, QString(), 66, 320, 77, 25);
    tempo_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    tempo_->setAccessibleName(QStringLiteral("每分钟拍数"));
    const auto showTempo = [this](int speed) {
        tempo_->setText(QStringLiteral("%1拍/分").arg(lesson::beatsPerMinute(speed)));
    };
    showTempo(hScroll1_->value());
    connect(hScroll1_, &QScrollBar::valueChanged, tempo_, showTempo);

    // The practice block, in the free part of the column under the speed bar: four boxes down its
    // left edge, clear of the legend, and the grade beside them, above it.
    const auto practiceBox = [this](const QString& text, int top, const QString& description) {
        auto* box = new QCheckBox(text, this);
        box->setGeometry(4, top, 64, 20);
        box->setAccessibleName(text);
        box->setAccessibleDescription(description);
        return box;
    };
    waitForMe_ = practiceBox(QStringLiteral("等我弹"), 348, QStringLiteral("勾选后，演奏在每一处等你弹完亮起的琴键再继续"));
    playInTime_ = practiceBox(QStringLiteral("按拍弹"), 370,
                              QStringLiteral("勾选后，先数一小节拍子，再按速度条的速度演奏另一只手；亮起的琴键要你按时弹出，每个音都评判准不准"));
    loop_ = practiceBox(QStringLiteral("循环"), 392,
                        QStringLiteral("勾选后，弹到结尾再数一小节拍子从头重来，直到停止；按拍弹全对一遍就加快一档，连续两遍出错就放慢一档"));
    metronome_ = practiceBox(QStringLiteral("节拍器"), 414, QStringLiteral("勾选后，演奏时每拍响一下，每小节第一拍重"));
    practiceScore_ = addLabel(this, QString(), 72, 346, 120, 53);
    practiceScore_->setAccessibleName(QStringLiteral("练习成绩"));
    announcer_ = new Announcer(this);

    // The practice block's own room is taken by the boxes, the grade and the legend under them: the
    // pass played back sits in the free room just above the speed bar, under the play button's
    // column, and comes after the boxes in the focus order.
    replayButton_ = new QPushButton(QStringLiteral("回放"), this);
    replayButton_->setGeometry(16, 258, 81, 28);
    replayButton_->setAccessibleName(QStringLiteral("回放"));
    replayButton_->setAccessibleDescription(
        QStringLiteral("播放你上一遍练习弹的：你的每个音按你弹的时间和力度，另一只手和拍子照原样；再按一下停止"));
    replayButton_->setToolTip(replayButton_->accessibleDescription());
    replayButton_->setEnabled(false);
    replayTimer_ = new QTimer(this);
    replayTimer_->setSingleShot(true);
    replayTimer_->setTimerType(Qt::PreciseTimer);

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
    replayTimer_->stop();
    replay_.stop();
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

// Letters reach the window only when the control with the focus has no use for them: the phrase
// field keeps them as text, and Space, Enter, Tab and the arrows keep their meaning everywhere.
void Form1::keyPressEvent(QKeyEvent* event)
{
    if (typing_->press(*event))
        event->accept();
    else
        QWidget::keyPressEvent(event);
}

// A key held while the window loses the keyboard would never see its release.
void Form1::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ActivationChange && !isActiveWindow())
        typing_->releaseAll();
    QWidget::changeEvent(event);
}

void Form1::learnerKeyDown(KeyIndex k, std::uint32_t at, int velocity)
{
    QMetaObject::invokeMethod(
        this,
        [this, k, at, velocity] {
            showLearnerKey(k, true);
            if (!unloaded_)
                playback_.learnerPressed(k, at, velocity);
        },
        Qt::QueuedConnection);
}

void Form1::learnerKeyUp(KeyIndex k, std::optional<std::uint32_t> at, bool pedalDown)
{
    QMetaObject::invokeMethod(
        this,
        [this, k, at, pedalDown] {
            showLearnerKey(k, false);
            if (at && !unloaded_)
                playback_.learnerReleased(k, *at, pedalDown);
        },
        Qt::QueuedConnection);
}

void Form1::learnerPedal(int value)
{
    // Stamped here, on the input's thread: the window's thread may come to it late.
    const std::uint32_t at = sound::millisecondCounter();
    QMetaObject::invokeMethod(
        this,
        [this, value, at] {
            if (!unloaded_)
                playback_.learnerPedal(value, at);
        },
        Qt::QueuedConnection);
}

void Form1::showLearnerKey(KeyIndex k, bool down)
{
    keyboard_.key(k)->setLearnerLook(down ? LearnerLook::Pressed : LearnerLook::None);
}

bool Form1::waitForMeTicked() const
{
    return waitForMe_->isChecked();
}

void Form1::showWrongKey(lesson::KeyIndex k)
{
    keyboard_.key(k)->setLearnerLook(LearnerLook::Wrong);
}

bool Form1::playInTimeTicked() const
{
    return playInTime_->isChecked();
}

bool Form1::loopTicked() const
{
    return loop_->isChecked();
}

bool Form1::metronomeTicked() const
{
    return metronome_->isChecked();
}

void Form1::speedUpOneStep()
{
    // Faster is smaller: the arrow towards "快速", which stops at the bar's end.
    hScroll1_->triggerAction(QAbstractSlider::SliderSingleStepSub);
}

void Form1::slowDownOneStep()
{
    hScroll1_->triggerAction(QAbstractSlider::SliderSingleStepAdd);
}

void Form1::showHit(lesson::KeyIndex k, bool exact)
{
    keyboard_.key(k)->flash(exact ? KeyFlash::Exact : KeyFlash::Good);
}

void Form1::showMissed(lesson::KeyIndex k)
{
    keyboard_.key(k)->setMissedMark(true);
}

void Form1::clearMissed()
{
    for (KeyIndex k = 0; k < kKeyCount; ++k)
        keyboard_.key(k)->setMissedMark(false);
}

void Form1::showGrade(const lesson::Grade& grade)
{
    practiceScore_->setText(fromUtf8(lesson::gradeText(grade)));
    practiceScore_->setToolTip(fromUtf8(lesson::gradeDetails(grade)));
    practiceScore_->setAccessibleDescription(fromUtf8(lesson::gradeLine(grade)));
    // The run or the pass has ended: a screen reader says its grade wherever the focus stands. A
    // moment later: a screen reader drops what appears elsewhere than the focus while the events of
    // the run's last notes still wait for it.
    if (grade.finished)
        announcer_->sayShortly(practiceScore_->accessibleDescription());
}

void Form1::clearGrade()
{
    practiceScore_->clear();
    practiceScore_->setToolTip(QString());
    practiceScore_->setAccessibleDescription(QString());
}

void Form1::showMistakes(const std::vector<lesson::Mistake>& mistakes)
{
    if (mistakes.empty())
        scoreView_.clearMistakes();
    else
        scoreView_.showMistakes(mistakes);
}

void Form1::showRecord(const lesson::SessionRecord& record)
{
    scoreView_.showRecord(record);
}

void Form1::keysLitForLearner(const std::vector<lesson::KeyIndex>& keys)
{
    // "E5 右手 2": the key's name and what its colour and digit say.
    QStringList said;
    for (const lesson::KeyIndex k : keys)
        said << keyboard_.key(k)->accessibleName() + u' ' + keyboard_.key(k)->accessibleDescription();
    announcer_->say(said.join(QStringLiteral("，")));
}

std::string Form1::playButtonCaption() const
{
    return command2_->text().toStdString();
}

void Form1::setPlayButtonCaption(std::string_view caption)
{
    command2_->setText(fromUtf8(caption));
    updateReplayButton();
}

void Form1::replayClick()
{
    if (replay_.playing()) {
        stopReplay();
        return;
    }
    if (!replayable())
        return;
    replay_.start(playback_.lastTake(), clock_.now());
    replayButton_->setText(QStringLiteral("停止回放"));
    announcer_->say(QStringLiteral("回放你上一遍弹的"));
    advanceReplay();
}

void Form1::advanceReplay()
{
    if (unloaded_)
        return;
    const std::uint32_t now = clock_.now();
    const std::optional<std::uint32_t> next = replay_.advance(now);
    if (!next) {
        replayEnded(QStringLiteral("回放结束"));
        return;
    }
    replayTimer_->start(std::max(0, static_cast<int>(static_cast<std::int32_t>(*next - now))));
}

void Form1::stopReplay()
{
    replayTimer_->stop();
    replay_.stop();
    replayEnded(QStringLiteral("回放已停止"));
}

void Form1::replayEnded(const QString& said)
{
    replayButton_->setText(QStringLiteral("回放"));
    updateReplayButton();
    announcer_->say(said);
}

bool Form1::replayable() const
{
    return !unloaded_ && command2_->text() == fromUtf8(lesson::kPlayCaption) && playback_.lastTake().hasLearnersNotes();
}

void Form1::updateReplayButton()
{
    replayButton_->setEnabled(replay_.playing() || replayable());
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
    // Rewritten to "全曲" from what the learner typed: their next number replaces it whole.
    if (text == lesson::kWholePieceText)
        selectWholePieceText();
}

void Form1::selectWholePieceText()
{
    text1_->selectAll();
}

} // namespace app
