// The session's record of each phrase, the next step suggested after a pass, and each phrase's
// badge, from sequences of passes.

#include "lesson/coach.h"

#include <QTest>

using lesson::Advice;
using lesson::Badge;
using lesson::Grade;

namespace {

// The four kinds of pass the rows play: clean or failed, each either in time or waiting for me.
enum class Pass { Clean, Failed, FailedWaiting, CleanWaiting };

// Builds a finished grade of nine notes, all hit unless the pass is Failed; clean passes of either
// kind have no misses and no wrong keys.
Grade gradeOf(Pass pass)
{
    Grade g;
    g.finished = true;
    g.practice = pass == Pass::Clean || pass == Pass::Failed ? Grade::Practice::InTime : Grade::Practice::WaitForMe;
    g.notes = g.hits = 9;
    // A failed in-time pass is told apart by one missed note: 8 hits of 9.
    if (pass == Pass::Failed) {
        g.hits = 8;
        g.missed = 1;
    }
    // A failed waiting pass still hits all nine notes, so only its two wrong keys set it apart
    // from a clean waiting one.
    if (pass == Pass::FailedWaiting)
        g.wrongKeys = 2;
    return g;
}

// One pass of one phrase. The expected badges show a smaller speed value as a higher tempo: 200
// gives 150, 190 gives 157, 180 gives 166.
struct Played {
    int phrase; // 1 to 11; 12 for the whole piece
    Pass pass;
    int speed;
};

} // namespace

// Lets Advice be a QTest column, so addColumn and QFETCH can carry it.
Q_DECLARE_METATYPE(Advice)

class CoachTests : public QObject {
    Q_OBJECT

private slots:
    // Each row plays its passes in order. It then expects the advice after the last pass, that
    // phrase's badge, and its pass counts, which count every pass, failed ones too.
    void recordsAndAdvises_data()
    {
        QTest::addColumn<QList<Played>>("played");
        QTest::addColumn<Advice>("advice");      // after the last pass
        QTest::addColumn<QString>("badge");      // of the last pass's phrase
        QTest::addColumn<QList<int>>("passes");  // of that phrase: waiting, in time
        using S = Advice::Step;
        QTest::newRow("one clean pass: faster")
            << QList<Played>{{1, Pass::Clean, 200}} << Advice{S::Faster} << "第1句 已过关 150拍/分" << QList<int>{0, 1};
        QTest::newRow("one failed pass: the same again")
            << QList<Played>{{3, Pass::Failed, 200}} << Advice{S::SameAgain} << "第3句 练过" << QList<int>{0, 1};
        QTest::newRow("two failed in a row: slower")
            << QList<Played>{{3, Pass::Clean, 200}, {3, Pass::Failed, 190}, {3, Pass::Failed, 190}} << Advice{S::Slower}
            << "第3句 已过关 150拍/分" << QList<int>{0, 3};
        QTest::newRow("failures apart: the same again")
            << QList<Played>{{3, Pass::Failed, 200}, {3, Pass::Clean, 200}, {3, Pass::Failed, 190}} << Advice{S::SameAgain}
            << "第3句 已过关 150拍/分" << QList<int>{0, 3};
        // Phrase 2, failed twice, is expected over phrase 5, failed once.
        QTest::newRow("twice clean: the weakest phrase not yet clean")
            << QList<Played>{{5, Pass::Failed, 200}, {2, Pass::Failed, 200}, {2, Pass::Failed, 200}, {1, Pass::Clean, 200},
                             {1, Pass::Clean, 190}}
            << Advice{S::OtherPhrase, 2} << "第1句 已过关 157拍/分" << QList<int>{0, 2};
        QTest::newRow("twice clean, nothing tried elsewhere: the first untried")
            << QList<Played>{{1, Pass::Clean, 200}, {1, Pass::Clean, 200}} << Advice{S::OtherPhrase, 2}
            << "第1句 已过关 150拍/分" << QList<int>{0, 2};
        QTest::newRow("waiting for me counts apart, and its clean pass has no speed")
            << QList<Played>{{4, Pass::FailedWaiting, 200}, {4, Pass::CleanWaiting, 200}} << Advice{S::Faster} << "第4句 已过关"
            << QList<int>{2, 0};
        QTest::newRow("the best clean speed is the fastest")
            << QList<Played>{{6, Pass::Clean, 180}, {6, Pass::Clean, 250}} << Advice{S::OtherPhrase, 1}
            << "第6句 已过关 166拍/分" << QList<int>{0, 2};
        QTest::newRow("a phrase change: each keeps its own")
            << QList<Played>{{7, Pass::Failed, 200}, {8, Pass::Failed, 200}, {7, Pass::Failed, 200}} << Advice{S::Slower}
            << "第7句 练过" << QList<int>{0, 2};
        // Phrase 12 lands on the whole-piece record, whose badge is never compared, so the row's
        // empty badge goes unchecked.
        QTest::newRow("the whole piece, once clean twice, points at a phrase")
            << QList<Played>{{9, Pass::Failed, 200}, {12, Pass::Clean, 200}, {12, Pass::Clean, 200}} << Advice{S::OtherPhrase, 9}
            << "" << QList<int>{0, 2};
    }
    // Phrases are numbered from 1 in the rows and from 0 in the record, hence the minus one here
    // and the plus one for the badge.
    void recordsAndAdvises()
    {
        QFETCH(QList<Played>, played);
        QFETCH(Advice, advice);
        QFETCH(QString, badge);
        QFETCH(QList<int>, passes);
        lesson::SessionRecord record{};
        for (const Played& p : played)
            lesson::recordPass(record, p.phrase - 1, gradeOf(p.pass), static_cast<std::int16_t>(p.speed));
        // Every row plays at least one pass, so back() always has an element.
        const int which = played.back().phrase - 1;
        QCOMPARE(lesson::adviceAfter(record, which), advice);
        const lesson::PhraseRecord& r = record[static_cast<std::size_t>(which)];
        QCOMPARE(r.passes[0], passes[0]);
        QCOMPARE(r.passes[1], passes[1]);
        // recordPass must have set lastPass, since it is dereferenced here.
        QCOMPARE(r.lastPass->missed, gradeOf(played.back().pass).missed);
        if (which < lesson::kWholePieceRecord)
            QCOMPARE(QString::fromStdString(lesson::badgeText(which + 1, lesson::badgeOf(r))), badge);
        // Untouched phrases stay untried.
        QCOMPARE(QString::fromStdString(lesson::badgeText(11, lesson::badgeOf(record[10]))), QStringLiteral("第11句 未练"));
    }

    // Only OtherPhrase carries a phrase number, and the text shows it as given.
    void adviceInAFewWords()
    {
        QCOMPARE(lesson::adviceText({Advice::Step::SameAgain}), std::string("下一步：再练一遍"));
        QCOMPARE(lesson::adviceText({Advice::Step::Slower}), std::string("下一步：放慢一档"));
        QCOMPARE(lesson::adviceText({Advice::Step::Faster}), std::string("下一步：加快一档"));
        QCOMPARE(lesson::adviceText({Advice::Step::OtherPhrase, 11}), std::string("下一步：练第11句"));
    }

    // Each phrase's range and the whole piece have a record; a range of neither has none.
    void recordsByRange()
    {
        // Record indices follow phraseTable's order, so entry i's range maps to record i.
        for (std::size_t i = 0; i < lesson::phraseTable.size(); ++i)
            QCOMPARE(lesson::recordFor(lesson::phraseTable[i].start, lesson::phraseTable[i].end), std::optional<int>(int(i)));
        // From position 0 to kLastPosition is the whole piece, while a range such as 0 to 22
        // matches neither a phrase nor the piece.
        QCOMPARE(lesson::recordFor(0, lesson::kLastPosition), std::optional<int>(lesson::kWholePieceRecord));
        QCOMPARE(lesson::recordFor(0, 22), std::nullopt);
    }
};

// Runs without a QApplication, as these tests touch no widgets or events.
QTEST_APPLESS_MAIN(CoachTests)
#include "coach_tests.moc"
