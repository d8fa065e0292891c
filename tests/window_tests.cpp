#include "app/form1.h"
#include "app/note_places.h"
#include "lesson/phrases.h"
#include "lesson/twips.h"
#include "sound/fluid_device.h"
#include "recording_device.h"

#include <QAccessible>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QFontInfo>
#include <QFontMetrics>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <memory>

using test::RecordingDevice;
using Call = RecordingDevice::Call;

namespace {

QRect rectOf(int left, int top, int width, int height)
{
    return {left, top, width, height};
}

// A label of the window by its exact text.
QLabel* labelWithText(const QWidget& window, const QString& text)
{
    for (QLabel* label : window.findChildren<QLabel*>())
        if (label->text() == text)
            return label;
    return nullptr;
}

} // namespace

class WindowTest : public QObject {
    Q_OBJECT

private:
    RecordingDevice device;
    std::unique_ptr<app::Form1> form;

    // Sends a press (and optionally the release) through the window system, so Qt picks the key
    // under the point and keeps the mouse grab like a real click.
    void press(QPoint at, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers modifiers = {})
    {
        QTest::mousePress(form->windowHandle(), button, modifiers, at);
    }
    void release(QPoint at, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers modifiers = {})
    {
        QTest::mouseRelease(form->windowHandle(), button, modifiers, at);
    }
    static QPoint centreOf(app::KeyButton* key) { return key->geometry().center(); }

private slots:
    void init()
    {
        device.clear();
        form = std::make_unique<app::Form1>(device);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }
    void cleanup() { form.reset(); }

    void windowAtStart()
    {
        QCOMPARE(form->windowTitle(), QStringLiteral("Form1"));
        QCOMPARE(form->size(), QSize(850, 560));
        QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(form->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(form->windowFlags() & Qt::WindowCloseButtonHint);

        QCOMPARE(form->command2()->text(), QStringLiteral("播放"));
        QCOMPARE(form->text1()->text(), QStringLiteral("全曲"));
        QVERIFY(!form->option1(0)->isChecked());
        QVERIFY(!form->option1(1)->isChecked());
        QVERIFY(form->option1(2)->isChecked());
        QCOMPARE(form->hScroll1()->value(), 200);
        QCOMPARE(form->hScroll1()->maximum(), 1000);
        QCOMPARE(form->hScroll1()->minimum(), 10);
        QCOMPARE(form->scoreView().scrollOffset(), lesson::ScrollOffset(0));
        for (int i = 0; i < lesson::kMarkerCount; ++i)
            QVERIFY(form->scoreView().label11(i)->isHidden());
        for (app::KeyIndex k = 0; k < app::kKeyCount; ++k)
            QVERIFY(form->keyboard().key(k)->text().isEmpty());
        QTRY_COMPARE(QApplication::focusWidget(), form->text1());
        QCOMPARE(form->text1()->selectedText(), QStringLiteral("全曲")); // a number typed replaces it
    }

    // The practice controls stand in the column's free part, apart from every control of the design.
    // The practice block under the speed bar: four boxes and the grade's label, all inside the window,
    // overlapping no other control, with room for their texts in the program's own font.
    void practiceBlockStandsApart()
    {
        const QList<QCheckBox*> boxes{form->waitForMe(), form->playInTime(), form->loop(), form->metronome()};
        const QStringList names{QStringLiteral("等我弹"), QStringLiteral("按拍弹"), QStringLiteral("循环"), QStringLiteral("节拍器")};
        QList<QWidget*> block{form->practiceScore()};
        for (qsizetype i = 0; i < boxes.size(); ++i) {
            QCOMPARE(boxes[i]->text(), names[i]);
            QCOMPARE(boxes[i]->accessibleName(), names[i]);
            QVERIFY(!boxes[i]->accessibleDescription().isEmpty());
            QVERIFY(!boxes[i]->isChecked());
            block << boxes[i];
        }
        QVERIFY(form->practiceScore()->text().isEmpty());
        // Below the speed labels, where the earlier "wait for me" box stood: a click there ticks it.
        QVERIFY(form->waitForMe()->geometry().contains(QPoint(32, 364)));
        for (QWidget* added : block) {
            QVERIFY(QRect(0, 0, 850, 560).contains(added->geometry()));
            QVERIFY(added->geometry().top() >= 345);
            for (QWidget* other : form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                if (other == added || !other->isVisible())
                    continue;
                QVERIFY2(!other->geometry().intersects(added->geometry()),
                         qPrintable(other->metaObject()->className() + QStringLiteral(" ") + other->accessibleName()));
            }
        }

        const QFont programFont(QStringLiteral("Noto Sans CJK SC"), 9);
        if (!QFontInfo(programFont).exactMatch())
            QSKIP("the program's font (package fonts-noto-cjk) is not installed");
        const QFontMetrics metrics(programFont);
        for (QCheckBox* box : boxes) {
            constexpr int kIndicatorAndGap = 20;
            QVERIFY(metrics.horizontalAdvance(box->text()) + kIndicatorAndGap <= box->width());
        }
        // The longest grades a run can come to, a line each.
        const QStringList lines{QStringLiteral("正确 294/294  错音 99"), QStringLiteral("漏音 99  偏差 -99毫秒"),
                                QStringLiteral("第99遍  过关 速度3000"), QStringLiteral("第99遍  练第11句"), QStringLiteral("错音 99  用时 999秒")};
        for (const QString& line : lines)
            QVERIFY2(metrics.horizontalAdvance(line) <= form->practiceScore()->width(), qPrintable(line));
        QVERIFY(3 * metrics.lineSpacing() <= form->practiceScore()->height());
    }

    // "回放" stands clear of every other control, with room for "停止回放"; it waits, dimmed and out
    // of the Tab order, until a pass has been played, then follows the practice boxes.
    void replayButtonStandsApart()
    {
        QPushButton* button = form->replayButton();
        QCOMPARE(button->text(), QStringLiteral("回放"));
        QCOMPARE(button->accessibleName(), QStringLiteral("回放"));
        QVERIFY(!button->accessibleDescription().isEmpty());
        QVERIFY(!button->isEnabled());
        QVERIFY(QRect(0, 0, 850, 560).contains(button->geometry()));
        for (QWidget* other : form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (other != button && other->isVisible())
                QVERIFY2(!other->geometry().intersects(button->geometry()),
                         qPrintable(other->metaObject()->className() + QStringLiteral(" ") + other->accessibleName()));

        button->setEnabled(true);
        form->metronome()->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), form->metronome());
        QTest::keyClick(form->metronome(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), button);
        QTest::keyClick(button, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form->scoreView().picture1());
        // No pass to play back: a click does nothing.
        button->click();
        QCOMPARE(button->text(), QStringLiteral("回放"));

        const QFont programFont(QStringLiteral("Noto Sans CJK SC"), 9);
        if (!QFontInfo(programFont).exactMatch())
            QSKIP("the program's font (package fonts-noto-cjk) is not installed");
        QVERIFY(QFontMetrics(programFont).horizontalAdvance(QStringLiteral("停止回放")) + 16 <= button->width());
    }

    // The speed as a tempo between "快速" and "慢速": the beat is an eighth, two of the bar's units,
    // so beats a minute are 60000 / (2 x the value), more as the bar goes towards "快速". It fits
    // its place at the bar's fastest, where the number is longest, and overlaps nothing.
    void tempoStandsBesideTheSpeedBar_data()
    {
        QTest::addColumn<int>("speed");
        QTest::addColumn<QString>("tempo");
        QTest::newRow("at start") << 200 << QStringLiteral("150拍/分");
        QTest::newRow("one arrow faster") << 190 << QStringLiteral("157拍/分");
        QTest::newRow("fastest") << 10 << QStringLiteral("3000拍/分");
        QTest::newRow("slowest") << 1000 << QStringLiteral("30拍/分");
    }
    void tempoStandsBesideTheSpeedBar()
    {
        QFETCH(int, speed);
        QFETCH(QString, tempo);
        QLabel* label = form->tempo();
        QCOMPARE(label->text(), QStringLiteral("150拍/分"));
        form->hScroll1()->setValue(speed);
        QCOMPARE(label->text(), tempo);
        QCOMPARE(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name), QStringLiteral("每分钟拍数"));
        QVERIFY(label->isVisible());
        QVERIFY(label->geometry().left() > labelWithText(*form, QStringLiteral("快速"))->geometry().right());
        QVERIFY(label->geometry().right() < labelWithText(*form, QStringLiteral("慢速"))->geometry().left());
        for (QWidget* other : form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (other != label && other->isVisible())
                QVERIFY2(!other->geometry().intersects(label->geometry()), qPrintable(other->accessibleName()));

        const QFont programFont(QStringLiteral("Noto Sans CJK SC"), 9);
        if (!QFontInfo(programFont).exactMatch())
            QSKIP("the program's font (package fonts-noto-cjk) is not installed");
        QVERIFY(QFontMetrics(programFont).horizontalAdvance(QStringLiteral("3000拍/分")) <= label->width());
    }

    // Unticked, the practice takes its grade off the label, for the eye and the screen reader both.
    void untickingClearsTheGradeEverywhere_data()
    {
        QTest::addColumn<bool>("byTheOtherBox"); // ticking "等我弹" unticks "按拍弹"
        QTest::newRow("unticked") << false;
        QTest::newRow("by the other box") << true;
    }
    void untickingClearsTheGradeEverywhere()
    {
        QFETCH(bool, byTheOtherBox);
        form->playInTime()->setChecked(true);
        form->hScroll1()->setValue(form->hScroll1()->minimum());
        form->text1()->setText(QStringLiteral("1"));
        form->command2()->click(); // nobody plays: every note goes by
        QVERIFY(!form->practiceScore()->text().isEmpty());
        // Said at the run's end wherever the focus stands.
        QCOMPARE(form->announcer().lastMessage(), form->practiceScore()->accessibleDescription());
        QVERIFY(!form->announcer().lastMessage().isEmpty());
        QCOMPARE(QAccessible::queryAccessibleInterface(const_cast<app::Announcer*>(&form->announcer()))->role(),
                 QAccessible::Notification);

        if (byTheOtherBox)
            form->waitForMe()->setChecked(true);
        else
            form->playInTime()->setChecked(false);
        QVERIFY(!form->playInTime()->isChecked());
        QCOMPARE(form->practiceScore()->text(), QString());
        QCOMPARE(QAccessible::queryAccessibleInterface(form->practiceScore())->text(QAccessible::Description), QString());
        QCOMPARE(form->practiceScore()->toolTip(), QString());
    }

    void controlGeometry_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRect>("geometry");
        // Labels by their texts.
        QTest::newRow("Label3") << "练习第" << rectOf(24, 104, 41, 25);
        QTest::newRow("Label4") << "关键句" << rectOf(120, 104, 49, 25);
        QTest::newRow("Label6") << "（" << rectOf(48, 144, 9, 25);
        QTest::newRow("Label5") << "填写1--11  分句练习" << rectOf(72, 136, 65, 33);
        QTest::newRow("Label12") << "）" << rectOf(136, 144, 17, 17);
        QTest::newRow("Label8") << "左手" << rectOf(24, 232, 25, 17);
        QTest::newRow("Label9") << "右手" << rectOf(80, 232, 25, 17);
        QTest::newRow("Label10") << "双手" << rectOf(128, 232, 25, 17);
        QTest::newRow("Label1") << "快速" << rectOf(24, 320, 41, 25);
        QTest::newRow("Label2") << "慢速" << rectOf(144, 320, 41, 25);
        QTest::newRow("Label7")
            << "琴键变红色表示右手弹奏，琴键变绿色表示左手弹奏，数字1表示拇指，2表示食指，3表示中指，4表示无名指，5表示小指"
            << rectOf(80, 400, 673, 25);
    }
    void controlGeometry()
    {
        QFETCH(QString, text);
        QFETCH(QRect, geometry);
        QLabel* label = labelWithText(*form, text);
        QVERIFY2(label, qPrintable(text));
        QCOMPARE(label->geometry(), geometry);
        QVERIFY(label->isVisible());
        QCOMPARE(label->focusPolicy(), Qt::NoFocus);
    }

    void otherControlsGeometry()
    {
        QCOMPARE(form->command2()->geometry(), rectOf(16, 32, 153, 33));
        QCOMPARE(form->text1()->geometry(), rectOf(80, 96, 33, 25));
        QCOMPARE(form->option1(0)->geometry(), rectOf(24, 208, 25, 17));
        QCOMPARE(form->option1(1)->geometry(), rectOf(80, 208, 17, 17));
        QCOMPARE(form->option1(2)->geometry(), rectOf(128, 208, 25, 17));
        QCOMPARE(form->hScroll1()->geometry(), rectOf(8, 296, 177, 17));
        QCOMPARE(form->scoreView().picture1()->geometry(), rectOf(192, 8, 657, 377));
        QCOMPARE(form->scoreView().picture2()->size(), QSize(602, 1298));
        QCOMPARE(form->scoreView().picture2()->x(), 48);
        // At a device pixel ratio of 1 the picture engraved for it, pixel for pixel.
        QCOMPARE(form->devicePixelRatio(), 1.0);
        QCOMPARE(form->scoreView().shownPicture().size(), QSize(600, 1296));
        QCOMPARE(form->scoreView().shownPicture().devicePixelRatio(), 1.0);
        for (QRadioButton* option : {form->option1(0), form->option1(1), form->option1(2)})
            QVERIFY(option->text().isEmpty());
    }

    // The hint's opening bracket stands in a label 9 pixels wide; the full-width glyph's ink lies in
    // the right half of its advance, and must be what shows.
    void hintsOpeningBracketShowsItsInk()
    {
        QLabel* bracket = nullptr;
        for (QLabel* label : form->findChildren<QLabel*>())
            if (label->text() == QStringLiteral("（"))
                bracket = label;
        QVERIFY(bracket);
        QCOMPARE(bracket->geometry(), rectOf(48, 144, 9, 25));
        const QImage shot = bracket->grab().toImage();
        int ink = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                ink += qGray(shot.pixel(x, y)) < 128;
        QVERIFY2(ink >= 8, qPrintable(QStringLiteral("%1 dark pixels").arg(ink)));
    }

    // Tab walks the phrase field, the keys, the play button, the speed bar, the practice boxes, the
    // viewport, the hand options (one stop for the group) and the picture, then starts over.
    void tabOrder()
    {
        QList<QWidget*> expected{form->text1()};
        for (app::KeyIndex k = 0; k < app::kKeyCount; ++k)
            expected << form->keyboard().key(k);
        expected << form->command2() << form->hScroll1() << form->waitForMe() << form->playInTime() << form->loop()
                 << form->metronome() << form->scoreView().picture1() << form->option1(0) << form->scoreView().picture2()
                 << form->text1();
        QTRY_COMPARE(QApplication::focusWidget(), form->text1());
        for (qsizetype i = 1; i < expected.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), expected[i]);
        }
    }

    void keyGeometry_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("black");
        QTest::addColumn<int>("leftTwips");
        // Width and height: white 255 x 3015 twips (17 x 201 px), black 200 x 1215 (13 1/3 x 81).
        QTest::newRow("A0") << 0 << false << 120;
        QTest::newRow("A#0") << 1 << true << 240;
        QTest::newRow("B0") << 2 << false << 360;
        QTest::newRow("C1") << 3 << false << 600;
        QTest::newRow("C#1") << 4 << true << 720;
        QTest::newRow("C4") << 39 << false << 5640;
        QTest::newRow("C#4") << 40 << true << 5760;
        QTest::newRow("A#7") << 85 << true << 12000;
        QTest::newRow("B7") << 86 << false << 12120;
        QTest::newRow("C8") << 87 << false << 12360;
    }
    void keyGeometry()
    {
        QFETCH(int, key);
        QFETCH(bool, black);
        QFETCH(int, leftTwips);
        const QRect g = form->keyboard().key(static_cast<app::KeyIndex>(key))->geometry();
        QCOMPARE(g.left(), lesson::wholePixelsOf(leftTwips));
        QCOMPARE(g.top(), 440);
        QCOMPARE(g.size(), black ? QSize(13, 81) : QSize(17, 201));
        QCOMPARE(form->keyboard().keyColor(static_cast<app::KeyIndex>(key)),
                 black ? app::kBlackKeyColour : app::kWhiteKeyColour);
    }

    void keyColorsRecordedAtLoad()
    {
        int white = 0;
        int black = 0;
        for (app::KeyIndex k = 0; k < app::kKeyCount; ++k) {
            const std::uint32_t colour = form->keyboard().keyColor(k);
            QCOMPARE(colour, form->keyboard().key(k)->backColour());
            white += colour == 0x00FFFFFF;
            black += colour == 0;
        }
        QCOMPARE(white, 52);
        QCOMPARE(black, 36);
    }

    // Black key 40 lies over white keys 39 and 41 and takes the mouse where they overlap.
    void blackKeysTakeTheMouseInFront_data()
    {
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<int>("key");
        const auto at = [](int xTwips, int yTwips) {
            return QPoint(lesson::wholePixelsOf(xTwips), lesson::wholePixelsOf(yTwips));
        };
        QTest::newRow("on C#4") << at(5900, 7000) << 40;
        QTest::newRow("below C#4, on D4") << at(5900, 8000) << 41;
        QTest::newRow("left of C#4, on C4") << at(5700, 8000) << 39;
    }
    void blackKeysTakeTheMouseInFront()
    {
        QFETCH(QPoint, at);
        QFETCH(int, key);
        press(at);
        release(at);
        const auto k = static_cast<app::KeyIndex>(key);
        QCOMPARE(device.messages(), (std::vector<std::uint32_t>{sound::noteOnMessage(k), sound::noteOffMessage(k)}));
    }

    void anyMouseButtonAndModifierSoundsTheKey_data()
    {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::newRow("left") << Qt::LeftButton << Qt::KeyboardModifiers{};
        QTest::newRow("right") << Qt::RightButton << Qt::KeyboardModifiers{};
        QTest::newRow("middle") << Qt::MiddleButton << Qt::KeyboardModifiers{};
        QTest::newRow("shift ctrl alt") << Qt::LeftButton
                                        << (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    }
    void anyMouseButtonAndModifierSoundsTheKey()
    {
        QFETCH(Qt::MouseButton, button);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        for (app::KeyIndex k : {app::KeyIndex(0), app::KeyIndex(87)}) {
            const QPoint at = centreOf(form->keyboard().key(k));
            press(at, button, modifiers);
            release(at, button, modifiers);
        }
        QCOMPARE(device.messages(), (std::vector<std::uint32_t>{0x64159D, 0x64158D, 0x646C9D, 0x646C8D}));
    }

    void releaseGoesToTheKeyWherePressBegan()
    {
        const QPoint on0 = centreOf(form->keyboard().key(0));
        const QPoint on2 = centreOf(form->keyboard().key(2));
        press(on0);
        QTest::mouseMove(form->windowHandle(), on2);
        release(on2);
        QCOMPARE(device.messages(), (std::vector<std::uint32_t>{sound::noteOnMessage(0), sound::noteOffMessage(0)}));
    }

    void keyboardActivationSoundsNothing()
    {
        app::KeyButton* key = form->keyboard().key(39);
        key->setFocus();
        QTRY_VERIFY(key->hasFocus());
        QTest::keyClick(key, Qt::Key_Space);
        QTest::keyClick(key, Qt::Key_Return);
        QTest::keyClick(key, Qt::Key_Enter);
        QVERIFY(device.messages().empty());
    }

    // A screen reader finds the window as a window, learns which way the speed bar goes, and
    // plays a key with its "Press" action as a click would: down, and up half a second later.
    void accessibility()
    {
        QAccessibleInterface* window = QAccessible::queryAccessibleInterface(form.get());
        QVERIFY(window);
        QCOMPARE(window->role(), QAccessible::Window);
        QCOMPARE(QAccessible::queryAccessibleInterface(form->hScroll1())->text(QAccessible::Description),
                 QStringLiteral("数值越大越慢"));

        QAccessibleInterface* key = QAccessible::queryAccessibleInterface(form->keyboard().key(39));
        QVERIFY(key && key->actionInterface());
        QCOMPARE(key->role(), QAccessible::Button);
        QCOMPARE(key->text(QAccessible::Name), QStringLiteral("C4"));
        QCOMPARE(key->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
        device.clear();
        key->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(device.messages(), std::vector<std::uint32_t>{sound::noteOnMessage(39)});
        QVERIFY(key->state().pressed);
        QTRY_COMPARE(device.messages(), (std::vector<std::uint32_t>{sound::noteOnMessage(39), sound::noteOffMessage(39)}));
        QVERIFY(!key->state().pressed);

        // Closed within the moment: the note-off never comes after the device has closed.
        key->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        form->close();
        QTest::qWait(700);
        QCOMPARE(device.entries().back().call, Call::Close);
    }

    void mousePlayLeavesLitKeysAlone()
    {
        form->keyboard().markKey(39, lesson::kGreen, 2);
        const QPoint at = centreOf(form->keyboard().key(39));
        press(at, Qt::RightButton);
        release(at, Qt::RightButton);
        QCOMPARE(form->keyboard().key(39)->backColour(), lesson::kGreen);
        QCOMPARE(form->keyboard().key(39)->text(), QStringLiteral("2"));
    }

    void keyboardOperations()
    {
        app::Keyboard& keys = form->keyboard();
        // A screen reader hears on a lit key what the eye sees: its hand and its finger.
        const auto description = [&keys](app::KeyIndex k) {
            return QAccessible::queryAccessibleInterface(keys.key(k))->text(QAccessible::Description);
        };
        keys.markKey(40, lesson::kGreen, 3);
        QCOMPARE(description(40), QStringLiteral("左手 3"));
        keys.markKey(40, lesson::kRed, 5);
        QCOMPARE(keys.key(40)->backColour(), lesson::kRed);
        QCOMPARE(keys.key(40)->text(), QStringLiteral("5"));
        QCOMPARE(description(40), QStringLiteral("右手 5"));
        QCOMPARE(QAccessible::queryAccessibleInterface(keys.key(40))->text(QAccessible::Name), QStringLiteral("C#4"));

        keys.unmarkKey(40);
        keys.unmarkKey(41); // never lit: still gets the empty caption and its own colour
        QCOMPARE(keys.key(40)->backColour(), app::kBlackKeyColour);
        QCOMPARE(keys.key(40)->text(), QString());
        QCOMPARE(keys.key(41)->backColour(), app::kWhiteKeyColour);
        QVERIFY(!description(40).contains(QStringLiteral("手"))); // the tooltip's again

        keys.markKey(39, lesson::kRed, 1);
        keys.resetKeyboard();
        for (app::KeyIndex k = 0; k < app::kKeyCount; ++k) {
            QCOMPARE(keys.key(k)->text(), QStringLiteral(" "));
            QCOMPARE(keys.key(k)->backColour(), keys.keyColor(k));
            QVERIFY(!description(k).contains(QStringLiteral("手")));
        }
    }

    void loadAndUnload()
    {
        QCOMPARE(device.entries().front(), (RecordingDevice::Entry{Call::Open, 0}));
        QCOMPARE(form->lessonState().phraseStart, lesson::PerformancePosition(0));
        QCOMPARE(form->lessonState().phraseEnd, lesson::PerformancePosition(587));

        // A key held down when the window closes gets no note-off before the device closes.
        press(centreOf(form->keyboard().key(39)));
        form->close();
        QVERIFY(form->isUnloaded());
        QCOMPARE(form->lessonState().playPos, form->lessonState().phraseEnd);
        const std::vector<RecordingDevice::Entry> expected{
            {Call::Open, 0}, {Call::Message, sound::noteOnMessage(39)}, {Call::Close, 0}};
        QCOMPARE(device.entries(), expected);
    }

    void runsSilentWithoutASynthesizer()
    {
        sound::FluidSynthDevice::Options options;
        options.soundfonts = {"missing-soundfont.sf2"};
        sound::FluidSynthDevice silent(options);
        app::Form1 window(silent);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!silent.isOpen());
        const QPoint at = window.keyboard().key(39)->geometry().center();
        QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, at);
        QVERIFY(window.close());
        QVERIFY(window.isUnloaded());
    }

    void phraseFieldRewriteOfSameTextIsSilent()
    {
        QSignalSpy changes(form->text1(), &QLineEdit::textChanged);
        form->text1()->setText(QStringLiteral("全曲"));
        QCOMPARE(changes.count(), 0);
    }

    void scoreViewScrolling()
    {
        app::ScoreView& view = form->scoreView();
        view.scrollToPosition(574);
        QCOMPARE(view.scrollOffset(), lesson::ScrollOffset(-14350));
        QCOMPARE(view.picture2()->y(), -957); // nearest whole pixel of -956.67
        view.advanceScroll(300);
        QCOMPARE(view.scrollOffset(), lesson::ScrollOffset(-14350));

        view.scrollToPosition(0);
        view.advanceScroll(20); // the first 21 positions leave the picture alone
        QCOMPARE(view.scrollOffset(), lesson::ScrollOffset(0));

        int moves = 0;
        for (lesson::PerformancePosition pos = 0; pos <= 587; ++pos) {
            const lesson::ScrollOffset before = view.scrollOffset();
            view.advanceScroll(pos);
            moves += view.scrollOffset() != before;
        }
        QCOMPARE(moves, 531);
        QCOMPARE(view.scrollOffset(), lesson::ScrollOffset(-13806));
        QCOMPARE(view.picture2()->y(), -920);
    }

    // Offsets only ever come from whole positions (25 twips) and score events (26 twips).
    void scrollLimitEdge_data()
    {
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("steps");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("after");
        QTest::newRow("at the limit") << 6 << 525 << -13800 << -13800;
        QTest::newRow("just above") << 7 << 524 << -13799 << -13825;
    }
    void scrollLimitEdge()
    {
        QFETCH(int, position);
        QFETCH(int, steps);
        QFETCH(int, offset);
        QFETCH(int, after);
        app::ScoreView& view = form->scoreView();
        view.scrollToPosition(static_cast<lesson::PerformancePosition>(position));
        for (int i = 0; i < steps; ++i)
            view.advanceScroll(100);
        QCOMPARE(int(view.scrollOffset()), offset);
        view.advanceScroll(100);
        QCOMPARE(int(view.scrollOffset()), after);
    }

    void eachPhraseShowsItsMarkersInView()
    {
        app::ScoreView& view = form->scoreView();
        const QWidget* viewport = view.picture2()->parentWidget();
        for (const lesson::Phrase& phrase : lesson::phraseTable) {
            view.showPhraseMarkers(phrase.firstMarker, phrase.secondMarker);
            view.scrollToPosition(phrase.start);
            int shown = 0;
            for (int i = 0; i < lesson::kMarkerCount; ++i) {
                QWidget* marker = view.label11(i);
                if (marker->isHidden())
                    continue;
                ++shown;
                QVERIFY(i == phrase.firstMarker || i == phrase.secondMarker);
                const QRect inViewport(marker->mapTo(viewport, QPoint(0, 0)), marker->size());
                QVERIFY2(viewport->rect().contains(inViewport), qPrintable(QStringLiteral("marker %1").arg(i)));
            }
            QCOMPARE(shown, 2);
        }
        view.hideAllMarkers();
        for (int i = 0; i < lesson::kMarkerCount; ++i)
            QVERIFY(view.label11(i)->isHidden());
    }

    // Markers are drawn as solid red bars over the picture, one pixel wide.
    void markersAreRedBars()
    {
        app::ScoreView& view = form->scoreView();
        view.showPhraseMarkers(0, 1);
        const QImage shot = view.picture2()->grab().toImage();
        for (int i : {0, 1}) {
            const lesson::MarkerPlace place = lesson::markerPlaces.at(static_cast<std::size_t>(i));
            const int x = 1 + lesson::wholePixelsOf(place.left);
            const int top = 1 + lesson::wholePixelsOf(place.top);
            for (int y : {top, top + 56, top + 112})
                QCOMPARE(shot.pixelColor(x, y), QColor(Qt::red));
            QVERIFY(shot.pixelColor(x + 1, top + 56) != QColor(Qt::red));
        }
    }

    // Both engravings, the one for 100 % and the double-size one, are built in.
    void scorePictureIsBuiltIn_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<int>("density");
        QTest::newRow("1x") << QStringLiteral(":/score.jpg") << 1;
        QTest::newRow("2x") << QStringLiteral(":/score@2x.jpg") << 2;
    }
    void scorePictureIsBuiltIn()
    {
        QFETCH(QString, resource);
        QFETCH(int, density);
        const QImage score(resource);
        QCOMPARE(score.size(), QSize(600, 1296) * density);
        // The five treble and five bass staff lines of each system run across the page at these
        // rows, each a sharp band as deep as the density: drawn at that size, not enlarged.
        const int trebleTop[8] = {99, 250, 402, 572, 736, 900, 1047, 1179};
        const int bassTop[8] = {160, 310, 463, 631, 795, 955, 1102, 1234};
        const int width = 220 * density;
        const auto inked = [&](int row, int below) {
            int count = 0;
            for (int x = 60 * density; x < 60 * density + width; ++x)
                count += qGray(score.pixel(x, row)) < below;
            return count;
        };
        for (int s = 0; s < 8; ++s)
            for (int line = 0; line < 5; ++line)
                for (int top : {trebleTop[s], bassTop[s]}) {
                    const int row = (top + 5 * line) * density;
                    const QByteArray where = QStringLiteral("system %1 row %2").arg(s + 1).arg(row).toUtf8();
                    for (int k = 0; k < density; ++k)
                        QVERIFY2(inked(row + k, 64) >= width * 95 / 100, where);
                    // Only notes and stems cross the rows just outside the band.
                    QVERIFY2(inked(row - 1, 192) <= width * 60 / 100, where);
                    QVERIFY2(inked(row + density, 192) <= width * 60 / 100, where);
                }
    }

    // Each place of the table of note places is inside a note head of both pictures: the dark
    // middle of the head, a pixel either way at 1x and two at 2x.
    void notePlacesLieOnNoteHeads_data() { scorePictureIsBuiltIn_data(); }
    void notePlacesLieOnNoteHeads()
    {
        QFETCH(QString, resource);
        QFETCH(int, density);
        const QImage score = QImage(resource).convertToFormat(QImage::Format_Grayscale8);
        for (const app::NotePlace& place : app::notePlaces) {
            const int x = place.x * density / lesson::kTwipsPerPixel;
            const int y = place.y * density / lesson::kTwipsPerPixel;
            for (int dy = -density; dy <= density; ++dy)
                for (int dx = -density; dx <= density; ++dx)
                    QVERIFY2(qGray(score.pixel(x + dx, y + dy)) < 128,
                             qPrintable(QStringLiteral("position %1").arg(place.position)));
        }
    }

    // The double-size picture shrunk by averaging 2 x 2 pixels is the small one, up to the
    // rounding of anti-aliased edges and JPEG noise; half a pixel out of place is not.
    void scorePictureDensitiesAgree()
    {
        const QImage small = QImage(QStringLiteral(":/score.jpg")).convertToFormat(QImage::Format_Grayscale8);
        const QImage large = QImage(QStringLiteral(":/score@2x.jpg")).convertToFormat(QImage::Format_Grayscale8);
        QCOMPARE(large.size(), small.size() * 2);
        const auto at = [](const QImage& image, int x, int y) { return int(image.constScanLine(y)[x]); };
        long long total = 0;
        int worst = 0;
        for (int y = 0; y < small.height(); ++y)
            for (int x = 0; x < small.width(); ++x) {
                const int sum = at(large, 2 * x, 2 * y) + at(large, 2 * x + 1, 2 * y) +
                                at(large, 2 * x, 2 * y + 1) + at(large, 2 * x + 1, 2 * y + 1);
                const int difference = std::abs((sum + 2) / 4 - at(small, x, y));
                total += difference;
                worst = std::max(worst, difference);
            }
        const double mean = double(total) / (small.width() * small.height());
        const QByteArray figures = QStringLiteral("mean %1, worst %2 grey levels").arg(mean).arg(worst).toUtf8();
        QVERIFY2(mean < 1.5, figures);
        QVERIFY2(worst < 100, figures);
    }

    void iconIsBuiltIn()
    {
        const QImage icon(QStringLiteral(":/icon.png"));
        QCOMPARE(icon.size(), QSize(127, 127));
        QVERIFY(!icon.hasAlphaChannel() || icon.convertToFormat(QImage::Format_ARGB32).pixel(0, 0) >> 24 == 0xFF);
    }
};

QTEST_MAIN(WindowTest)
#include "window_tests.moc"
