// Typing into the real phrase field: key by key through QLineEdit, as the user does.

#include "app/form1.h"
#include "recording_device.h"

#include <QInputMethodEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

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
    {10, {{11, 12}, 280, 291, -7000}},
};

const QString kBackspace = QStringLiteral("⌫");

} // namespace

class PhraseWindowTests : public QObject {
    Q_OBJECT

private:
    test::RecordingDevice device;
    std::unique_ptr<app::Form1> form;

    QList<int> shownMarkers() const
    {
        QList<int> shown;
        for (int m = 0; m < lesson::kMarkerCount; ++m)
            if (!form->scoreView().label11(m)->isHidden())
                shown.push_back(m);
        return shown;
    }

private slots:
    void init()
    {
        form = std::make_unique<app::Form1>(device);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }
    void cleanup() { form.reset(); }

    void typing_data();
    void typing();
};

void PhraseWindowTests::typing_data()
{
    QTest::addColumn<bool>("replaceAll"); // the user first selects the whole text
    QTest::addColumn<QStringList>("keys"); // one edit each
    QTest::addColumn<QList<int>>("phrases");
    QTest::addColumn<QStringList>("fields");

    const QString whole = QStringLiteral("全曲");
    QTest::newRow("10 one digit at a time") << true << QStringList{"1", "0"} << QList<int>{1, 10}
                                            << QStringList{"1", "10"};
    QTest::newRow("12 turns back into the whole piece") << true << QStringList{"1", "2"} << QList<int>{1, 0}
                                                        << QStringList{"1", whole};
    QTest::newRow("deleting the last character") << true << QStringList{"3", kBackspace} << QList<int>{3, 0}
                                                 << QStringList{"3", whole};
    QTest::newRow("backspace to a shorter phrase number")
        << true << QStringList{"1", "0", kBackspace} << QList<int>{1, 10, 1} << QStringList{"1", "10", "1"};
    QTest::newRow("digit typed after the whole piece text") << false << QStringList{"5"} << QList<int>{0}
                                                            << QStringList{whole};
    QTest::newRow("same phrase again") << true << QStringList{"3", " "} << QList<int>{3, 3}
                                       << QStringList{"3", "3 "};
    QTest::newRow("full-width digit from the input method") << true << QStringList{QStringLiteral("３")} << QList<int>{3}
                                      << QStringList{QStringLiteral("３")};
}

void PhraseWindowTests::typing()
{
    QFETCH(bool, replaceAll);
    QFETCH(QStringList, keys);
    QFETCH(QList<int>, phrases);
    QFETCH(QStringList, fields);

    QLineEdit* field = form->text1();
    QSignalSpy changes(field, &QLineEdit::textChanged);
    if (replaceAll)
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);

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

        const Selection& s = selections[phrases[i]];
        QCOMPARE(field->text(), fields[i]);
        QCOMPARE(shownMarkers(), s.markers);
        QCOMPARE(int(form->lessonState().phraseStart), s.start);
        QCOMPARE(int(form->lessonState().phraseEnd), s.end);
        QCOMPARE(int(form->scoreView().scrollOffset()), s.scoreTop);
        // The edit itself, and for the whole piece the handler's own rewrite to "全曲".
        QCOMPARE(changes.size(), phrases[i] ? 1 : 2);
    }
    QVERIFY(device.messages().empty());
}

QTEST_MAIN(PhraseWindowTests)
#include "phrase_window_tests.moc"
