// Typing into the real phrase field: key by key through QLineEdit, as the user does.

#include "app/form1.h"
#include "recording_device.h"

#include <QInputMethodEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// The state the window must show once an edit is handled: the markers left visible, the phrase
// range in the lesson state, and the score's scroll offset.
struct Selection {
    QList<int> markers;
    int start;
    int end;
    int scoreTop; // twips
};

// The selections these edits reach; 0 is the whole piece.
const QMap<int, Selection> selections{
    {0, {{}, 0, 587, 0}},
    {1, {{0, 1}, 0, 23, 0}},
    {3, {{2, 3}, 38, 51, -950}},
    {4, {{4, 5}, 91, 105, -2275}},
    {6, {{7, 8}, 226, 239, -5650}},
    {7, {{8, 9}, 240, 253, -6000}},
    {10, {{11, 12}, 280, 291, -7000}},
};

// Stands for a press of Backspace in a row's key list: typing() sends Qt::Key_Backspace when it
// meets it, instead of entering the character.
const QString kBackspace = QStringLiteral("⌫");

// AsAtStart leaves the field as the window opened it, with its whole text selected; SelectAll
// presses Ctrl+A first; CaretAtEnd presses End so that the keys append to the text.
enum class Before { AsAtStart, SelectAll, CaretAtEnd };

} // namespace

// Registered so that the enum can be a QTest data column.
Q_DECLARE_METATYPE(Before)

class PhraseWindowTests : public QObject {
    Q_OBJECT

private:
    // Declared before form, so it is destroyed after the window built on it.
    test::RecordingDevice device;
    std::unique_ptr<app::Form1> form;

    // Marker m counts as shown when its label is not hidden; lesson::kMarkerCount bounds the
    // labels checked.
    QList<int> shownMarkers() const
    {
        QList<int> shown;
        for (int m = 0; m < lesson::kMarkerCount; ++m)
            if (!form->scoreView().label11(m)->isHidden())
                shown.push_back(m);
        return shown;
    }

private slots:
    // A new window for each row, so that field text, selection and focus start alike; waiting
    // until it is exposed lets focus and key events reach the field.
    void init()
    {
        form = std::make_unique<app::Form1>(device);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }
    void cleanup() { form.reset(); }

    void typing_data();
    void typing();
    void takingTheFocusSelectsTheText();
};

// Each row is a run of edits: after key i the field must read fields[i], and the window must show
// the selection for phrases[i].
void PhraseWindowTests::typing_data()
{
    QTest::addColumn<Before>("before"); // where the caret stands for the first key
    QTest::addColumn<QStringList>("keys"); // one edit each
    QTest::addColumn<QList<int>>("phrases");
    QTest::addColumn<QStringList>("fields");

    const QString whole = QStringLiteral("全曲");
    QTest::newRow("10 one digit at a time") << Before::SelectAll << QStringList{"1", "0"} << QList<int>{1, 10}
                                            << QStringList{"1", "10"};
    // "12" is past the last phrase, so the handler writes "全曲" back and selects the whole piece.
    QTest::newRow("12 turns back into the whole piece") << Before::SelectAll << QStringList{"1", "2"} << QList<int>{1, 0}
                                                        << QStringList{"1", whole};
    QTest::newRow("deleting the last character") << Before::SelectAll << QStringList{"3", kBackspace} << QList<int>{3, 0}
                                                 << QStringList{"3", whole};
    QTest::newRow("backspace to a shorter phrase number")
        << Before::SelectAll << QStringList{"1", "0", kBackspace} << QList<int>{1, 10, 1} << QStringList{"1", "10", "1"};
    // "全曲5" reads as no number, so it stays the whole piece.
    QTest::newRow("digit typed after the whole piece text") << Before::CaretAtEnd << QStringList{"5"} << QList<int>{0}
                                                            << QStringList{whole};
    QTest::newRow("same phrase again") << Before::SelectAll << QStringList{"3", " "} << QList<int>{3, 3}
                                       << QStringList{"3", "3 "};
    QTest::newRow("full-width digit from the input method") << Before::SelectAll << QStringList{QStringLiteral("３")} << QList<int>{3}
                                      << QStringList{QStringLiteral("３")};
    // The field holds "全曲" selected at start, and again after each rewrite to it: a number typed
    // replaces it.
    QTest::newRow("a number typed at start") << Before::AsAtStart << QStringList{"3"} << QList<int>{3} << QStringList{"3"};
    QTest::newRow("a number typed after 12 turned back") << Before::AsAtStart << QStringList{"1", "2", "4"}
                                                          << QList<int>{1, 0, 4} << QStringList{"1", whole, "4"};
    QTest::newRow("a number typed after the last character went")
        << Before::SelectAll << QStringList{"3", kBackspace, "7"} << QList<int>{3, 0, 7} << QStringList{"3", whole, "7"};
    // The "6" replaces the rewritten text rather than appending to it, so the rewrite leaves "全曲"
    // selected.
    QTest::newRow("a digit after the whole piece text, typed again")
        << Before::CaretAtEnd << QStringList{"5", "6"} << QList<int>{0, 6} << QStringList{whole, "6"};
}

void PhraseWindowTests::typing()
{
    QFETCH(Before, before);
    QFETCH(QStringList, keys);
    QFETCH(QList<int>, phrases);
    QFETCH(QStringList, fields);

    QLineEdit* field = form->text1();
    // Cleared before each key: its count shows whether the handler also rewrote the field during
    // that edit.
    QSignalSpy changes(field, &QLineEdit::textChanged);
    // Focus reaches the field only through the event loop after show(), so this waits for it.
    QTRY_COMPARE(QApplication::focusWidget(), field);
    if (before == Before::SelectAll)
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    else if (before == Before::CaretAtEnd)
        QTest::keyClick(field, Qt::Key_End);

    for (qsizetype i = 0; i < keys.size(); ++i) {
        changes.clear();
        if (keys[i] == kBackspace) {
            QTest::keyClick(field, Qt::Key_Backspace);
        } else if (keys[i].front().unicode() < 0x80) {
            QTest::keyClicks(field, keys[i]);
        } else {
            // Wide characters come from the input method as committed text.
            QInputMethodEvent commit;
            commit.setCommitString(keys[i]);
            QCoreApplication::sendEvent(field, &commit);
        }

        // selections is const, so a phrase number it lacks would yield a default Selection; every
        // number in a row must be a key.
        const Selection& s = selections[phrases[i]];
        QCOMPARE(field->text(), fields[i]);
        QCOMPARE(shownMarkers(), s.markers);
        QCOMPARE(int(form->lessonState().phraseStart), s.start);
        QCOMPARE(int(form->lessonState().phraseEnd), s.end);
        QCOMPARE(int(form->scoreView().scrollOffset()), s.scoreTop);
        // The edit itself, and for the whole piece the handler's own rewrite to "全曲".
        QCOMPARE(changes.size(), phrases[i] ? 1 : 2);
    }
    // Choosing a phrase must send nothing to the device.
    QVERIFY(device.messages().empty());
}

// Clicked or tabbed into, the field offers its whole text to be typed over; its own menu and a
// selection dragged by the learner are left alone.
void PhraseWindowTests::takingTheFocusSelectsTheText()
{
    QLineEdit* field = form->text1();
    QTRY_COMPARE(QApplication::focusWidget(), field);
    QCOMPARE(field->selectedText(), QStringLiteral("全曲"));

    // The keys type over the selected "全曲", leaving "10".
    QTest::keyClicks(field, QStringLiteral("10"));
    QWidget* firstKey = form->keyboard().key(0);
    // Clicking a keyboard key takes the focus and leaves the field with nothing selected.
    QTest::mouseClick(firstKey, Qt::LeftButton);
    QTRY_COMPARE(QApplication::focusWidget(), firstKey);
    QVERIFY(!field->hasSelectedText());
    // The click lands near the right end of the text, yet the whole text must come back selected.
    QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(field->width() - 4, field->height() / 2));
    QTRY_COMPARE(QApplication::focusWidget(), field);
    QCOMPARE(field->selectedText(), QStringLiteral("10"));

    // With no selection left, leaving by Tab and returning by Backtab must select the whole text
    // again.
    field->deselect();
    QTest::keyClick(field, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), firstKey);
    QTest::keyClick(firstKey, Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), field);
    QCOMPARE(field->selectedText(), QStringLiteral("10"));
    // The typed key replaces the selected "10".
    QTest::keyClicks(field, QStringLiteral("7"));
    QCOMPARE(field->text(), QStringLiteral("7"));
}

// QTEST_MAIN rather than the GUI-less form, since these tests show real widgets.
QTEST_MAIN(PhraseWindowTests)
#include "phrase_window_tests.moc"
