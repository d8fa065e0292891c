// The phrase field: the leading-number rule, the selection it makes, and how a selection meets a
// playback.

#include "fake_window.h"
#include "lesson/phrase_selection.h"

#include <QtTest>

#include <array>
#include <limits>
#include <vector>

namespace {

struct ExpectedPhrase {
    int firstMarker;
    int secondMarker;
    int start;
    int end;
    int scoreTop;  // where the picture's top edge goes, in twips
    int waitUnits; // sum over the range: a playback lasts this many times the speed
};

// Phrases 1..11 as the lesson plan defines them; row 0 is the whole piece (no markers).
constexpr std::array<ExpectedPhrase, 12> expected{{
    {-1, -1, 0, 587, 0, 263},
    {0, 1, 0, 23, 0, 11},
    {1, 2, 24, 37, -600, 6},
    {2, 3, 38, 51, -950, 6},
    {4, 5, 91, 105, -2275, 7},
    {6, 7, 212, 225, -5300, 6},
    {7, 8, 226, 239, -5650, 6},
    {8, 9, 240, 253, -6000, 6},
    {9, 10, 254, 267, -6350, 6},
    {10, 11, 268, 279, -6700, 6},
    {11, 12, 280, 291, -7000, 6},
    {13, 14, 574, 587, -14350, 6},
}};

// A window with one lesson, its field wired to the handler the way the window wires it.
struct Lesson {
    lesson::LessonState state{0, 587, 0};
    fake::Stage stage;
    fake::Clock clock;
    fake::ScriptedPump pump{clock};
    test::RecordingDevice device;
    sound::MidiOut midiOut{device};
    lesson::Playback playback{state, stage, midiOut, clock, pump};
    lesson::PhraseSelection selection{state, stage};
    int runs = 0;
    std::function<void()> beforeNestedRun, afterNestedRun;

    Lesson()
    {
        stage.onFieldChange = [this] {
            ++runs;
            if (depth_ > 0 && beforeNestedRun)
                beforeNestedRun();
            ++depth_;
            selection.text1Change();
            --depth_;
            if (depth_ > 0 && afterNestedRun)
                afterNestedRun();
        };
    }

    void type(const QByteArray& text) { stage.typeIntoField(text.toStdString()); }

    // Leftovers that no selection produces, so that a run that forgets to set something shows.
    void scramble()
    {
        stage.showPhraseMarkers(3, 12);
        stage.scrollOffset = 1;
        stage.fieldText = "previous";
        state = {300, 400, 123};
        runs = 0;
    }

    QList<int> shownMarkers() const
    {
        QList<int> shown;
        for (int m = 0; m < lesson::kMarkerCount; ++m)
            if (stage.markerShown[static_cast<std::size_t>(m)])
                shown.push_back(m);
        return shown;
    }

    void verifySelected(int phrase) const
    {
        const ExpectedPhrase& p = expected[static_cast<std::size_t>(phrase)];
        const QList<int> markers = phrase ? QList<int>{p.firstMarker, p.secondMarker} : QList<int>{};
        QCOMPARE(shownMarkers(), markers);
        QCOMPARE(int(state.phraseStart), p.start);
        QCOMPARE(int(state.phraseEnd), p.end);
        QCOMPARE(int(stage.scrollOffset), p.scoreTop);
    }

private:
    int depth_ = 0;
};

// Every note-on of the run is followed by a note-off of its key (a note-off with nothing sounding
// is harmless and expected where a phrase begins with a release).
bool leavesNoNoteSounding(const std::vector<std::uint32_t>& messages)
{
    std::array<bool, 128> sounding{};
    for (std::uint32_t m : messages) {
        const auto note = (m >> 8) & 0x7F;
        sounding[note] = (m & 0xF0) == 0x90;
    }
    for (bool s : sounding)
        if (s)
            return false;
    return true;
}

} // namespace

class PhraseTests : public QObject {
    Q_OBJECT

private slots:
    void selectsFromText_data();
    void selectsFromText();
    void eachPhrasePlaysItsRange_data();
    void eachPhrasePlaysItsRange();
    void wholePieceResetWritesFieldBeforeOuterScroll();
    void phraseChangeDuringPlaybackMovesViewNotRun();
};

void PhraseTests::selectsFromText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("phrase"); // 0: the whole piece
    QTest::addColumn<QByteArray>("fieldAfter");

    const double inf = std::numeric_limits<double>::infinity();
    const QByteArray whole = "全曲";
    const struct {
        const char* name;
        QByteArray text;
        double value;
        int phrase;
    } rows[] = {
        {"empty", "", 0, 0},
        {"whole piece text", whole, 0, 0},
        {"3", "3", 3, 3},
        {"space before", " 3", 3, 3},
        {"space after", "3 ", 3, 3},
        {"leading zero", "03", 3, 3},
        {"plus sign", "+3", 3, 3},
        {"point zero", "3.0", 3, 3},
        {"letters after", "3abc", 3, 3},
        {"space between digits", "1 1", 11, 11},
        {"fraction", "3.5", 3.5, 0},
        {"zero", "0", 0, 0},
        {"negative", "-3", -3, 0},
        {"beyond last phrase", "12", 12, 0},
        {"digit after whole piece text", whole + "5", 0, 0},
        {"1", "1", 1, 1},
        {"10", "10", 10, 10},
        {"11", "11", 11, 11},
        {"tab and line feeds", "\t1\n\n0 ", 10, 10},
        {"carriage return ends the number", "1\r1", 1, 1},
        {"carriage return first", "\r3", 0, 0},
        {"Windows line end after the number", "3\r\n", 3, 3},
        {"space after sign", "+ 4", 4, 4},
        {"point first", ".5", 0.5, 0},
        {"point last", "7.", 7, 7},
        {"second point ends", "2.0.5", 2, 2},
        {"lone point", ".", 0, 0},
        {"sign only", "-", 0, 0},
        {"two signs", "+-3", 0, 0},
        {"hexadecimal", "&HB", 11, 11},
        {"hexadecimal lower case", "&h3", 3, 3},
        {"hexadecimal stops at non-digit", "&H5G", 5, 5},
        {"negative hexadecimal", "-&HB", -11, 0},
        {"hexadecimal beyond 16 bits", "&HFFFF", 65535, 0},
        {"hexadecimal too long", "&H" + QByteArray(300, 'F'), inf, 0},
        {"octal", "&O13", 11, 11},
        {"octal stops at 8", "&O18", 1, 1},
        {"ampersand alone", "&", 0, 0},
        {"ampersand other letter", "&X3", 0, 0},
        {"exponent", "1E1", 10, 10},
        {"exponent lower case", "3e0", 3, 3},
        {"exponent negative", "500e-2", 5, 5},
        {"exponent with spaces", "1 e +1", 10, 10},
        {"E without digit", "1e", 1, 1},
        {"E and sign without digit", "2E+x", 2, 2},
        {"E first", "E5", 0, 0},
        {"overflow", "1E999", inf, 0},
        {"overflow negative", "-1E999", -inf, 0},
        {"underflow", "1E-999", 0, 0},
        {"long exponent", "1E" + QByteArray(1000, '9'), inf, 0},
        {"thousand digits", "1" + QByteArray(999, '0'), inf, 0},
        {"thousand digits, mostly zeros", QByteArray(999, '0') + "6", 6, 6},
        {"thousand fraction digits", "0." + QByteArray(998, '0'), 0, 0},
        {"overflow despite negative exponent", "1" + QByteArray(999, '0') + "E-100", inf, 0},
        {"underflow despite positive exponent", "0." + QByteArray(999, '0') + "1E400", 0, 0},
        {"long negative exponent", "1E-" + QByteArray(1000, '9'), 0, 0},
        {"long fraction, large exponent", "0." + QByteArray(990, '0') + "1E995", 10000, 0},
        {"full-width digit", "３", 3, 3},
        {"full-width digits", "１１", 11, 11},
        {"full-width and ASCII digits", "1０", 10, 10},
        {"full-width sign and point", "＋３．０", 3, 3},
        {"full-width minus", "－３", -3, 0},
        {"ideographic space", "\u30003\u3000", 3, 3},
        {"full-width hexadecimal", "＆ＨＢ", 11, 11},
        {"invalid byte after digit", "3\xff", 3, 3},
        {"lone continuation byte", "\x80" "3", 0, 0},
        {"overlong encoding of a digit", "\xc0\xb3", 0, 0},
        {"cut full-width digit", "1\xef\xbc", 1, 1},
        {"other wide character", "第3", 0, 0},
    };
    for (const auto& r : rows)
        QTest::newRow(r.name) << r.text << r.value << r.phrase << (r.phrase ? r.text : whole);
}

// The user edits the field to `text`: the number it reads as and the whole state it leaves.
void PhraseTests::selectsFromText()
{
    QFETCH(QByteArray, text);
    QFETCH(double, value);
    QFETCH(int, phrase);
    QFETCH(QByteArray, fieldAfter);

    QCOMPARE(lesson::leadingNumber(text.toStdString()), value);

    Lesson lesson;
    lesson.scramble();
    lesson.type(text);

    lesson.verifySelected(phrase);
    QCOMPARE(QByteArray::fromStdString(lesson.stage.fieldText), fieldAfter);
    // Once for the edit, and once more, nested, when it writes "全曲" over another text.
    QCOMPARE(lesson.runs, fieldAfter == text ? 1 : 2);
    QCOMPARE(int(lesson.state.playPos), 123);
    QVERIFY(lesson.device.messages().empty());
}

void PhraseTests::eachPhrasePlaysItsRange_data()
{
    QTest::addColumn<int>("phrase");
    QTest::newRow("whole piece") << 0;
    for (int n = 1; n <= 11; ++n)
        QTest::addRow("phrase %d", n) << n;
}

void PhraseTests::eachPhrasePlaysItsRange()
{
    QFETCH(int, phrase);
    const ExpectedPhrase& p = expected[static_cast<std::size_t>(phrase)];

    Lesson lesson;
    lesson.type(phrase ? QByteArray::number(phrase) : QByteArray("x"));
    lesson.verifySelected(phrase);

    const std::uint32_t begin = lesson.clock.time;
    lesson.playback.command2Click();

    const auto messages = lesson.device.messages();
    QCOMPARE(int(messages.size()), p.end - p.start + 1);
    QCOMPARE(lesson.clock.time - begin, std::uint32_t(p.waitUnits * lesson.stage.speedValue));
    QVERIFY(leavesNoNoteSounding(messages));
    QCOMPARE(lesson.stage.litKeys(), 0);
    QCOMPARE(int(lesson.stage.scrollOffset), p.scoreTop);
    QCOMPARE(QString::fromStdString(lesson.stage.caption), QString("播放"));
}

// Turning a phrase into "12": the reset sets the range before it writes the field, the nested run
// for "全曲" comes once, and the outer run still places the picture after it.
void PhraseTests::wholePieceResetWritesFieldBeforeOuterScroll()
{
    Lesson lesson;
    lesson.type("3");
    int nestedRuns = 0;
    lesson.beforeNestedRun = [&] {
        ++nestedRuns;
        QCOMPARE(int(lesson.state.phraseStart), 0);
        QCOMPARE(int(lesson.state.phraseEnd), 587);
        QVERIFY(lesson.shownMarkers().empty());
    };
    lesson.afterNestedRun = [&] {
        lesson.stage.scrollOffset = 1; // only the outer run's own placing can undo this
    };
    lesson.type("12");
    QCOMPARE(nestedRuns, 1);
    lesson.verifySelected(0);
    QCOMPARE(QByteArray::fromStdString(lesson.stage.fieldText), QByteArray("全曲"));
}

// During a run of phrase 2 the user chooses phrase 5: markers and picture move at once, the run
// plays on through phrase 2's range, and the next run plays phrase 5.
void PhraseTests::phraseChangeDuringPlaybackMovesViewNotRun()
{
    Lesson reference;
    reference.type("5");
    reference.playback.command2Click();

    Lesson lesson;
    lesson.type("2");
    bool changed = false;
    lesson.pump.at(500, [&] {
        const lesson::PerformancePosition playing = lesson.state.playPos;
        lesson.type("5");
        changed = true;
        QCOMPARE(int(lesson.state.playPos), int(playing));
        lesson.verifySelected(5);
    });
    lesson.playback.command2Click();
    QVERIFY(changed);

    const auto firstRun = lesson.device.messages();
    QCOMPARE(int(firstRun.size()), 37 - 24 + 1);
    QCOMPARE(int(lesson.state.playPos), 38);
    lesson.verifySelected(5);

    lesson.device.clear();
    lesson.playback.command2Click();
    QCOMPARE(lesson.device.messages(), reference.device.messages());
}

QTEST_GUILESS_MAIN(PhraseTests)
#include "phrase_tests.moc"
