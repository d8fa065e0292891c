#include "app/form1.h"

#include "lesson/score.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>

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

} // namespace

Form1::Form1(sound::MidiDevice& midiDevice, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      keyboard_(this),
      scoreView_(this),
      midiOut_(midiDevice),
      keyPlayer_(midiOut_),
      pump_(unloaded_),
      playback_(state_, *this, midiOut_, clock_, pump_),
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
    chain(scoreView_.picture1());
    for (QRadioButton* option : option1_)
        chain(option);
    chain(scoreView_.picture2());
    text1_->setFocus();

    for (KeyIndex k = 0; k < kKeyCount; ++k) {
        connect(keyboard_.key(k), &KeyButton::mouseDown, this, [this](KeyIndex i) { keyPlayer_.command1MouseDown(i); });
        connect(keyboard_.key(k), &KeyButton::mouseUp, this, [this](KeyIndex i) { keyPlayer_.command1MouseUp(i); });
    }
    connect(command2_, &QPushButton::clicked, this, [this] { playback_.command2Click(); });
    connect(text1_, &QLineEdit::textChanged, this, [this] { phraseSelection_.text1Change(); });

    formLoad();
}

Form1::~Form1() = default;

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
    addLabel(this, QStringLiteral("快速"), 24, 320, 41, 25);
    addLabel(this, QStringLiteral("慢速"), 144, 320, 41, 25);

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
    lesson::unloadLesson(state_, midiOut_);
    unloaded_ = true;
}

void Form1::closeEvent(QCloseEvent* event)
{
    if (!unloaded_)
        formUnload();
    event->accept();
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
