// The learner playing on the real window: the computer keyboard's letters, a MIDI keyboard behind
// a scripted input, and how both show on the keys.

#include "app/event_stamps.h"
#include "app/form1.h"
#include "app/note_places.h"
#include "lesson/twips.h"
#include "sound/millisecond_counter.h"
#include "input/midi_input.h"
#include "recording_device.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QRadioButton>
#include <QCheckBox>
#include <QTest>
#include <QTimer>

#include <memory>
#include <tuple>
#include <thread>

using test::RecordingDevice;

namespace {

// Drives the main window, Form1, with key events, mouse clicks and a scripted MIDI input. It
// checks both what reaches the recording device and how the keys, labels and tooltips show the
// learner's playing. init builds a fresh WatchedDevice, ScriptedKeyboard and window for each test,
// and links the device to the keyboard so that close can tell whether input had stopped first;
// cleanup destroys the window. Key events go to whichever widget has focus, as the window system
// would send them, so most tests first put focus on the window. typedOn and typedOff give the
// expected messages for a piano key: note k+21 at velocity 100.
std::uint32_t typedOn(int k) { return sound::midi::shortMessage(0x9D, static_cast<std::uint8_t>(k + 21), 100); }
std::uint32_t typedOff(int k) { return sound::midi::shortMessage(0x8D, static_cast<std::uint8_t>(k + 21), 100); }

// A MIDI keyboard whose notes the test plays from a thread of its own, as a real input would.
class ScriptedKeyboard final : public input::MidiInput {
public:
    // start sets this, and fromItsThread dereferences it, so it can be used only after the window
    // has started the input.
    input::MidiInputSink* sink = nullptr;
    bool stopped = false;
    // This counts starts, so a test can check that the window started the input exactly once.
    int starts = 0;

    void start(input::MidiInputSink& s) override
    {
        sink = &s;
        ++starts;
    }
    void stop() override { stopped = true; }

    void fromItsThread(const std::function<void(input::MidiInputSink&)>& play)
    {
        // The thread is joined before return, so every call it makes on the sink has finished
        // before the test checks results.
        std::thread input([&] { play(*sink); });
        input.join();
    }
};

// Records the device's calls and whether the keyboard input had stopped when it closed.
class WatchedDevice final : public sound::MidiDevice {
public:
    RecordingDevice record;
    // init sets this to the test's ScriptedKeyboard, and close reads its stopped flag at that
    // moment.
    const ScriptedKeyboard* keyboard = nullptr;
    bool inputStoppedAtClose = false;
    void open() override { record.open(); }
    void shortMessage(std::uint32_t m) override { record.shortMessage(m); }
    void timedMessage(std::uint32_t m, std::uint32_t due) override { record.timedMessage(m, due); }
    void withdrawTimed() override { record.withdrawTimed(); }
    void close() override
    {
        // The flag is captured at close time, so it records the order of stop and close even after
        // both have happened.
        inputStoppedAtClose = keyboard && keyboard->stopped;
        record.close();
    }
};

} // namespace

class LearnerWindowTests : public QObject {
    Q_OBJECT

private:
    WatchedDevice device;
    ScriptedKeyboard midiKeyboard;
    std::unique_ptr<app::Form1> form;

    // Key buttons are indexed like piano keys, with 0 for note 21.
    app::KeyButton* key(int k) const { return form->keyboard().key(static_cast<sound::KeyIndex>(k)); }
    std::vector<std::uint32_t> sent() const { return device.record.messages(); }
    // The keyboard focus away from the phrase field, as a click on the window's background leaves it.
    void focusTheWindow()
    {
        form->setFocus();
        // QTRY waits for the focus, which may arrive only after the window system handles the
        // request.
        QTRY_VERIFY(form->hasFocus());
    }
    void sendKey(QEvent::Type type, int qtKey, const QString& text, bool autoRepeat = false)
    {
        QKeyEvent event(type, qtKey, Qt::NoModifier, text, autoRepeat);
        // The event is sent to the focused widget, not the window, so a key event takes the same
        // path through the child controls as a real one.
        QApplication::sendEvent(QApplication::focusWidget(), &event);
    }

private slots:
    void init()
    {
        // Assigning fresh objects resets every recorded call and flag between tests.
        // WatchedDevice{} leaves keyboard null, so the link is set again on the next line.
        device = WatchedDevice{};
        midiKeyboard = ScriptedKeyboard{};
        device.keyboard = &midiKeyboard;
        form = std::make_unique<app::Form1>(device, &midiKeyboard);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->activateWindow();
        // Tests that send keys need the window active, and activation is asynchronous.
        QTRY_VERIFY(form->isActiveWindow());
    }
    void cleanup() { form.reset(); }

    void typedLettersPlayAndShowOnTheirKeys_data()
    {
        QTest::addColumn<int>("qtKey");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("key");
        // Z and comma are in the lower row, at 27 and 39. Q starts the upper row, also at 39, and
        // ] ends it at 58.
        QTest::newRow("Z, C3") << int(Qt::Key_Z) << "z" << 27;
        QTest::newRow("comma, C4") << int(Qt::Key_Comma) << "," << 39;
        QTest::newRow("Q, C4") << int(Qt::Key_Q) << "q" << 39;
        QTest::newRow("right bracket, G5") << int(Qt::Key_BracketRight) << "]" << 58;
    }
    // Each stroke: the window system's time of the event, the counter when it arrived, and the
    // stamp it must get, one after another through one relation.
    void eventStampsFollowTheWindowSystemsClock_data()
    {
        // The list holds triples: window-system time, counter value on arrival, and expected
        // stamp.
        QTest::addColumn<QList<quint64>>("strokes"); // time, arrival, stamp; time, arrival, stamp...
        QTest::newRow("one clock: a stroke held up keeps its time")
            << QList<quint64>{1000, 1002, 1002, 1500, 1500, 1500, 2000, 2030, 2000, 3000, 3095, 3000};
        QTest::newRow("another clock, related by the quickest arrival")
            << QList<quint64>{100, 5010, 5010, 200, 5100, 5100, 300, 5290, 5200};
        QTest::newRow("more than a second apart: stamped on arrival, and back when they agree")
            << QList<quint64>{100, 5000, 5000, 200, 6500, 6500, 300, 5250, 5200};
        // A time of 0 counts as no time, so the stamp 1700 is taken from the arrival.
        QTest::newRow("an event without a time: its arrival") << QList<quint64>{1000, 1000, 1000, 0, 1700, 1700};
        QTest::newRow("the window system's clock past 2^32")
            << QList<quint64>{0x1'0000'0010, 40, 40, 0x1'0000'0100, 300, 280};
        // 0xFFFFFFF0 + 100 wraps in 32 bits to 0x54.
        QTest::newRow("the counter wrapping") << QList<quint64>{1000, 0xFFFF'FFF0, 0xFFFF'FFF0, 1100, 0x60, 0x54};
    }

    void eventStampsFollowTheWindowSystemsClock()
    {
        QFETCH(QList<quint64>, strokes);
        // This is static so that the captureless lambda can read it. It is set before each stroke
        // to act as the counter's value on arrival.
        static std::uint32_t arrival = 0;
        app::EventStamps stamps([] { return arrival; });
        // The condition i + 2 < size stops the loop at the last full triple.
        for (qsizetype i = 0; i + 2 < strokes.size(); i += 3) {
            arrival = static_cast<std::uint32_t>(strokes[i + 1]);
            QCOMPARE(stamps.strokeAt(strokes[i]), static_cast<std::uint32_t>(strokes[i + 2]));
        }
    }

    void typedLettersPlayAndShowOnTheirKeys()
    {
        QFETCH(int, qtKey);
        QFETCH(QString, text);
        QFETCH(int, key);
        focusTheWindow();
        device.record.clear();

        sendKey(QEvent::KeyPress, qtKey, text);
        // The press is sent at once from the event, with no waiting.
        QCOMPARE(sent(), (std::vector<std::uint32_t>{typedOn(key)}));
        // The key's look updates later, so QTRY polls for it.
        QTRY_COMPARE(this->key(key)->learnerLook(), app::LearnerLook::Pressed);
        sendKey(QEvent::KeyRelease, qtKey, text);
        QCOMPARE(sent(), (std::vector<std::uint32_t>{typedOn(key), typedOff(key)}));
        QTRY_COMPARE(this->key(key)->learnerLook(), app::LearnerLook::None);
    }

    void lettersReachTheWindowFromEveryControlButThePhraseField()
    {
        // A piano key, command2 and the scroll bar each pass letters up to the window. V plays key
        // 32 on the lower row.
        for (QWidget* control : {static_cast<QWidget*>(key(40)), static_cast<QWidget*>(form->command2()),
                                 static_cast<QWidget*>(form->hScroll1())}) {
            control->setFocus();
            QTRY_VERIFY(control->hasFocus());
            device.record.clear();
            QTest::keyClick(control, Qt::Key_V, Qt::NoModifier);
            QCOMPARE(sent(), (std::vector<std::uint32_t>{typedOn(32), typedOff(32)}));
        }

        form->text1()->setFocus();
        form->text1()->selectAll();
        device.record.clear();
        QTest::keyClicks(form->text1(), QStringLiteral("3w"));
        // In the phrase field the letters become text: the field keeps them, the lesson's
        // phraseStart becomes 38, and nothing is sent.
        QCOMPARE(form->text1()->text(), QStringLiteral("3w"));
        QCOMPARE(form->lessonState().phraseStart, lesson::PerformancePosition(38));
        QVERIFY(sent().empty());
    }

    void autoRepeatPlaysNothingMore()
    {
        focusTheWindow();
        device.record.clear();
        sendKey(QEvent::KeyPress, Qt::Key_Q, QStringLiteral("q"));
        for (int i = 0; i < 3; ++i) {
            // The auto-repeat pairs arrive with autoRepeat true, and they must neither end nor
            // re-strike the note.
            sendKey(QEvent::KeyRelease, Qt::Key_Q, QStringLiteral("q"), true);
            sendKey(QEvent::KeyPress, Qt::Key_Q, QStringLiteral("q"), true);
        }
        sendKey(QEvent::KeyRelease, Qt::Key_Q, QStringLiteral("q"));
        QCOMPARE(sent(), (std::vector<std::uint32_t>{typedOn(39), typedOff(39)}));
    }

    void keysHeldWhenTheWindowLosesTheKeyboardAreReleased()
    {
        focusTheWindow();
        device.record.clear();
        sendKey(QEvent::KeyPress, Qt::Key_Q, QStringLiteral("q"));
        sendKey(QEvent::KeyPress, Qt::Key_E, QStringLiteral("e"));

        QWidget other;
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        other.activateWindow();
        QTRY_VERIFY(!form->isActiveWindow());

        std::vector<std::uint32_t> messages = sent();
        // The two offs sent when the window loses activation can come in either order, so
        // everything after the two presses is sorted.
        std::sort(messages.begin() + 2, messages.end());
        QCOMPARE(messages, (std::vector<std::uint32_t>{typedOn(39), typedOn(43), typedOff(39), typedOff(43)}));
        QTRY_COMPARE(key(39)->learnerLook(), app::LearnerLook::None);
        // The release that comes later, in another window's time, finds nothing to end.
        form->activateWindow();
        QTRY_VERIFY(form->isActiveWindow());
        focusTheWindow();
        // This release arrives after the key was already ended, so nothing new is sent.
        sendKey(QEvent::KeyRelease, Qt::Key_Q, QStringLiteral("q"));
        QCOMPARE(sent().size(), std::size_t{4});
    }

    void spaceTabAndArrowsKeepTheirMeaning()
    {
        form->hScroll1()->setFocus();
        QTRY_VERIFY(form->hScroll1()->hasFocus());
        device.record.clear();
        QTest::keyClick(form->hScroll1(), Qt::Key_Right);
        // One arrow step moves the value by 10, in either direction from 200.
        QCOMPARE(std::abs(form->hScroll1()->value() - 200), 10); // one arrow step
        // Tab still moves the focus away instead of being taken as a note key.
        QTest::keyClick(form->hScroll1(), Qt::Key_Tab);
        QVERIFY(!form->hScroll1()->hasFocus());
        key(39)->setFocus();
        QTRY_VERIFY(key(39)->hasFocus());
        // Space on a key button does not play it.
        QTest::keyClick(key(39), Qt::Key_Space);
        QVERIFY(sent().empty());
    }

    void pageKeysMoveTheRowsByOctavesFromAnyControl()
    {
        form->hScroll1()->setFocus();
        QTRY_VERIFY(form->hScroll1()->hasFocus());
        device.record.clear();
        QTest::keyClick(form->hScroll1(), Qt::Key_PageUp);
        // PageUp both scrolls to 200 and raises the typing rows by one octave.
        QCOMPARE(form->hScroll1()->value(), 200);
        QCOMPARE(form->typing().rows().octave(), 1);
        // A key pressed before the move ends where it began.
        sendKey(QEvent::KeyPress, Qt::Key_Z, QStringLiteral("z"));
        QTest::keyClick(form->hScroll1(), Qt::Key_PageDown);
        QTest::keyClick(form->hScroll1(), Qt::Key_PageDown);
        // After two PageDowns the rows are at -1, yet this release ends key 39, the key its press
        // started. The next Z plays 27 − 12 = 15.
        sendKey(QEvent::KeyRelease, Qt::Key_Z, QStringLiteral("z"));
        QTest::keyClick(form->hScroll1(), Qt::Key_Z);
        QCOMPARE(sent(), (std::vector<std::uint32_t>{typedOn(39), typedOff(39), typedOn(15), typedOff(15)}));
    }

    void midiKeyboardPlaysFromItsThreadAndShowsOnTheKeys()
    {
        QCOMPARE(midiKeyboard.starts, 1);
        QCOMPARE(device.record.entries().front().call, RecordingDevice::Call::Open); // opened first
        device.record.clear();
        midiKeyboard.fromItsThread([](input::MidiInputSink& sink) {
            // This is source 0x1400. Notes 60 and 64 go out unchanged, with their own velocities.
            sink.noteOn(0x1400, 60, 45, sound::millisecondCounter());
            sink.noteOn(0x1400, 64, 50, sound::millisecondCounter());
        });
        QCOMPARE(sent(), (std::vector<std::uint32_t>{sound::midi::shortMessage(0x9D, 60, 45),
                                                     sound::midi::shortMessage(0x9D, 64, 50)}));
        QTRY_COMPARE(key(39)->learnerLook(), app::LearnerLook::Pressed);
        QTRY_COMPARE(key(43)->learnerLook(), app::LearnerLook::Pressed);

        // Unplugged: its notes end and its keys come back up.
        midiKeyboard.fromItsThread([](input::MidiInputSink& sink) { sink.sourceGone(0x1400); });
        // Unplugging adds one note-off for each of the two held notes.
        QCOMPARE(sent().size(), std::size_t{4});
        QTRY_COMPARE(key(39)->learnerLook(), app::LearnerLook::None);
        QTRY_COMPARE(key(43)->learnerLook(), app::LearnerLook::None);
    }

    // The overlay is the learner's: a key the lesson lit keeps its colour and digit under it.
    void pressedLookLeavesTheLessonsKeyStateAlone()
    {
        // This marks key 39 red with the digit 1, as the lesson would.
        form->keyboard().markKey(39, lesson::kRed, 1);
        focusTheWindow();
        sendKey(QEvent::KeyPress, Qt::Key_Q, QStringLiteral("q"));
        QTRY_COMPARE(key(39)->learnerLook(), app::LearnerLook::Pressed);
        QCOMPARE(key(39)->backColour(), lesson::kRed);
        QCOMPARE(key(39)->text(), QStringLiteral("1"));
        const QImage lit = key(39)->grab().toImage();
        // The middle of a lit key stays red; only a strip near its bottom shows the tint.
        QCOMPARE(lit.pixelColor(lit.width() / 2, lit.height() / 2 + 30), QColor(Qt::red));
        QCOMPARE(lit.pixelColor(lit.width() / 2, lit.height() - 4), app::kLearnerKeyTint);

        sendKey(QEvent::KeyPress, Qt::Key_E, QStringLiteral("e")); // E4, not lit: tinted all over
        QTRY_COMPARE(key(43)->learnerLook(), app::LearnerLook::Pressed);
        const QImage plain = key(43)->grab().toImage();
        // A key with no lesson mark shows the tint in its middle.
        QCOMPARE(plain.pixelColor(plain.width() / 2, plain.height() / 2 + 30), app::kLearnerKeyTint);

        sendKey(QEvent::KeyRelease, Qt::Key_Q, QStringLiteral("q"));
        sendKey(QEvent::KeyRelease, Qt::Key_E, QStringLiteral("e"));
        QTRY_COMPARE(key(39)->learnerLook(), app::LearnerLook::None);
        QCOMPARE(key(39)->backColour(), lesson::kRed);
        // After the release both keys are back to their lesson colours, and the tint leaves
        // nothing behind.
        QCOMPARE(key(43)->backColour(), app::kWhiteKeyColour);
        QCOMPARE(key(43)->text(), QString());
    }

    void typedNoteEndsWhereverTheFocusHasGone()
    {
        form->text1()->setText(QStringLiteral("1")); // a letter after it would stay
        focusTheWindow();
        device.record.clear();
        sendKey(QEvent::KeyPress, Qt::Key_E, QStringLiteral("e"));
        form->text1()->setFocus();
        QTRY_VERIFY(form->text1()->hasFocus());
        sendKey(QEvent::KeyPress, Qt::Key_E, QStringLiteral("e"), true); // the held key repeats there
        sendKey(QEvent::KeyRelease, Qt::Key_E, QStringLiteral("e")); // to the phrase field

        // The note started in the window ends, even though its release lands in the phrase field.
        QCOMPARE(sent(), (std::vector<std::uint32_t>{typedOn(43), typedOff(43)}));
        QTRY_COMPARE(key(43)->learnerLook(), app::LearnerLook::None);
        focusTheWindow();
        sendKey(QEvent::KeyPress, Qt::Key_E, QStringLiteral("e"));
        QCOMPARE(sent().size(), std::size_t{3}); // the next stroke sounds
        // The field's text is still "1", so neither the repeated press nor the release was typed
        // into it.
        QCOMPARE(form->text1()->text(), QStringLiteral("1"));
    }

    void mouseAndTypingOnOneKeyDoNotCutEachOther_data()
    {
        QTest::addColumn<bool>("mouseLetsGoFirst");
        QTest::newRow("the mouse lets go first") << true;
        QTest::newRow("the typed key lets go first") << false;
    }
    void mouseAndTypingOnOneKeyDoNotCutEachOther()
    {
        QFETCH(bool, mouseLetsGoFirst);
        focusTheWindow();
        device.record.clear();
        sendKey(QEvent::KeyPress, Qt::Key_Q, QStringLiteral("q")); // C4
        // The mouse press on the same key sends a second note-on.
        QTest::mousePress(key(39), Qt::LeftButton);
        if (mouseLetsGoFirst)
            QTest::mouseRelease(key(39), Qt::LeftButton);
        else
            sendKey(QEvent::KeyRelease, Qt::Key_Q, QStringLiteral("q"));
        // Whichever lets go first, no note-off is sent while the other still holds the key.
        QCOMPARE(sent(), (std::vector<std::uint32_t>{typedOn(39), typedOn(39)})); // still sounding

        if (mouseLetsGoFirst)
            sendKey(QEvent::KeyRelease, Qt::Key_Q, QStringLiteral("q"));
        else
            QTest::mouseRelease(key(39), Qt::LeftButton);
        QCOMPARE(sent(), (std::vector<std::uint32_t>{typedOn(39), typedOn(39), typedOff(39)}));
    }

    // Where a key sits on the keyboard is what plays, whatever Shift makes of it (@ for 2 on a US
    // keyboard); X11 and Wayland give the Linux input code plus 8.
    void shiftedKeysPlayByTheirPlace()
    {
        focusTheWindow();
        device.record.clear();
        for (const auto& [qtKey, text, scanCode] : {std::tuple{Qt::Key_At, "@", 11u}, std::tuple{Qt::Key_Less, "<", 59u},
                                                     std::tuple{Qt::Key_BraceLeft, "{", 34u}}) {
            // Scan codes 11, 59 and 34 are the places of 2, comma and [. They must play keys 40,
            // 39 and 56, whatever Qt key and text Shift produced.
            QKeyEvent press(QEvent::KeyPress, qtKey, Qt::ShiftModifier, scanCode, 0, 0, QString::fromLatin1(text));
            QApplication::sendEvent(form.get(), &press);
            QKeyEvent release(QEvent::KeyRelease, qtKey, Qt::ShiftModifier, scanCode, 0, 0, QString::fromLatin1(text));
            QApplication::sendEvent(form.get(), &release);
        }
        QCOMPARE(sent(), (std::vector<std::uint32_t>{typedOn(40), typedOff(40), typedOn(39), typedOff(39), typedOn(56), typedOff(56)}));
    }

    void keysTellWhichLetterPlaysThem()
    {
        // Key 39's tooltip names both characters that play it at octave 0. Key 0 lies beyond the
        // rows and names none.
        QVERIFY(key(39)->toolTip().contains(QStringLiteral("C4（电脑键盘 , 或 Q）")));
        QVERIFY(key(27)->toolTip().contains(QStringLiteral("Z 行从 C3 起")));
        QVERIFY(!key(0)->toolTip().contains(QStringLiteral("（电脑键盘")));
        form->hScroll1()->setFocus();
        // After one PageDown, key 27 is the key that comma and Q play, and the Z row starts an
        // octave lower.
        QTest::keyClick(form->hScroll1(), Qt::Key_PageDown);
        QVERIFY(key(27)->toolTip().contains(QStringLiteral("C3（电脑键盘 , 或 Q）")));
        QVERIFY(key(27)->toolTip().contains(QStringLiteral("Z 行从 C2 起")));
        QVERIFY(!form->text1()->toolTip().isEmpty()); // how to take the typing from the field
    }

    // A learner without a MIDI keyboard clicks the lit key: in practice that is their stroke.
    void mouseClicksPractise()
    {
        form->text1()->setText(QStringLiteral("1"));
        form->option1(1)->setChecked(true); // the right hand is the learner's
        form->waitForMe()->setChecked(true);
        bool litWhileHeld = false;
        QString saidWhileHeld;
        lesson::PerformancePosition heldAfterTheClick = 0;
        // The checks after command2's click use what these timers record, so the click must still
        // be running the lesson when the timers fire.
        QTimer::singleShot(100, form.get(), [&] {
            litWhileHeld = key(55)->backColour() == lesson::kRed && form->lessonState().playPos == 0; // E5
            saidWhileHeld = form->announcer().lastMessage();
            // Clicking the lit key is the stroke that lets the lesson move on.
            QTest::mouseClick(key(55), Qt::LeftButton);
            QTimer::singleShot(400, form.get(), [&] {
                heldAfterTheClick = form->lessonState().playPos; // on at D#5
                // This second click stops the run, which ends the outer click.
                form->command2()->click(); // stop
            });
        });
        form->command2()->click();
        QVERIFY(litWhileHeld);
        QCOMPARE(saidWhileHeld, QStringLiteral("E5 右手 5")); // a screen reader says what lit
        QCOMPARE(heldAfterTheClick, lesson::PerformancePosition(2));
        // The button's label is back to its idle text.
        QCOMPARE(form->command2()->text(), QStringLiteral("播放"));
        QVERIFY(form->practiceScore()->text().startsWith(QStringLiteral("错音 0")));
        // Unticking wait-for-me clears the score label.
        form->waitForMe()->setChecked(false);
        QVERIFY(form->practiceScore()->text().isEmpty()); // unticked: the old score goes
    }

    // Playing in time with nobody playing: every note of the right hand in phrase 1 goes by unstruck,
    // the label says so, and the score marks each of them at its note.
    void inTimeRunIsGradedInTheLabelAndOnTheScore()
    {
        form->text1()->setText(QStringLiteral("1"));
        form->option1(1)->setChecked(true);
        form->playInTime()->setChecked(true);
        form->hScroll1()->setValue(form->hScroll1()->minimum());
        form->command2()->click(); // a bar counted in and phrase 1 at 10 ms a unit
        QCOMPARE(form->command2()->text(), QStringLiteral("播放"));

        // Nine notes, none of them struck: 0 of 9 correct and 9 missed.
        QCOMPARE(form->practiceScore()->text(), QStringLiteral("正确 0/9  错音 0\n漏音 9  偏差 0毫秒\n下一步：再练一遍"));
        QCOMPARE(form->practiceScore()->accessibleDescription(), QStringLiteral("正确 0/9  错音 0  漏音 9  偏差 0毫秒  下一步：再练一遍"));
        // The session's record is on the score, for the eye and in words.
        const QString record = QAccessible::queryAccessibleInterface(form->scoreView().picture1())->text(QAccessible::Description);
        QVERIFY2(record.startsWith(QStringLiteral("第1句 练过；第2句 未练；")), qPrintable(record));
        // Then the run's mistakes in words, the first note first.
        QVERIFY2(record.contains(QStringLiteral("第11句 未练；全曲 未练。错处：E5 漏音；D#5 漏音；")), qPrintable(record));
        const QImage picture = form->scoreView().picture2()->grab().toImage();
        const QColor missed = app::ScoreView::mistakeColour(lesson::MistakeKind::Missed);
        // The nine missed notes sit at the even positions from 0 to 16.
        for (lesson::PerformancePosition pos : {0, 2, 4, 6, 8, 10, 12, 14, 16}) {
            const app::NotePlace place = app::notePlaceOf(pos).value();
            // The note place is converted from twips to pixels and offset by one pixel.
            const QPoint centre = QPoint(1, 1) + QPoint(place.x, place.y) / lesson::kTwipsPerPixel;
            int marked = 0;
            // This counts the pixels in a 15 by 15 square whose hue is within 12 of the missed
            // colour and whose saturation is above 64.
            for (int y = centre.y() - 7; y <= centre.y() + 7; ++y)
                for (int x = centre.x() - 7; x <= centre.x() + 7; ++x)
                    marked += std::abs(picture.pixelColor(x, y).hsvHue() - missed.hsvHue()) < 12
                              && picture.pixelColor(x, y).hsvSaturation() > 64;
            // At least six such pixels are taken as the note's mark.
            QVERIFY2(marked >= 6, qPrintable(QStringLiteral("position %1: %2 marked pixels").arg(pos).arg(marked)));
        }
        form->playInTime()->setChecked(false);
        // Unticking playInTime clears the label.
        QVERIFY(form->practiceScore()->text().isEmpty());
    }

    void closingStopsTheMidiInputBeforeTheDeviceCloses()
    {
        form->close();
        QVERIFY(form->isUnloaded());
        QVERIFY(midiKeyboard.stopped);
        // The input was stopped before the device's close, as WatchedDevice recorded at that
        // moment.
        QVERIFY(device.inputStoppedAtClose);
        // Close is the last call the device receives.
        QCOMPARE(device.record.entries().back().call, RecordingDevice::Call::Close);
    }
};

// QTEST_MAIN creates the application object that the widgets need.
QTEST_MAIN(LearnerWindowTests)
#include "learner_window_tests.moc"
