// The score view at other pixel densities, and the mistake marks on it at 100 % and 200 %. It runs
// with QT_SCALE_FACTOR=2 on the offscreen screens of score_view_screens.json (ctest sets both): the
// window opens at a device pixel ratio of 2, and the other screens' own ratios, doubled, make
// 100 %, 125 % and 150 %.

#include "app/form1.h"
#include "app/note_places.h"
#include "lesson/mistakes.h"
#include "lesson/phrases.h"
#include "lesson/twips.h"
#include "recording_device.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineF>
#include <QScreen>
#include <QToolTip>
#include <QTest>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace {

const QStringList kScreens{QStringLiteral("100 %"), QStringLiteral("125 %"), QStringLiteral("150 %"),
                           QStringLiteral("200 %")};

QScreen* screenNamed(const QString& name)
{
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == name)
            return screen;
    return nullptr;
}

// What Picture2 shows inside its border, in device pixels.
QImage shownPicture(QLabel& picture)
{
    const QImage shot = picture.grab().toImage();
    const auto ratio = static_cast<int>(shot.devicePixelRatio());
    return shot.copy(QRect(QPoint(1, 1) * ratio, QSize(600, 1296) * ratio))
        .convertToFormat(QImage::Format_Grayscale8);
}

QImage engraving(int density)
{
    return QImage(density == 2 ? QStringLiteral(":/score@2x.jpg") : QStringLiteral(":/score.jpg"))
        .convertToFormat(QImage::Format_Grayscale8);
}

QRect markerGeometry(int index)
{
    const lesson::MarkerPlace place = lesson::markerPlaces.at(static_cast<std::size_t>(index));
    return {1 + place.left / lesson::kTwipsPerPixel, 1 + place.top / lesson::kTwipsPerPixel, 1, 113};
}

using Kind = lesson::MistakeKind;
constexpr std::array kKinds{Kind::Missed, Kind::WrongKey, Kind::Early, Kind::Late};

// A note's place on Picture2, inside its border, in window pixels.
QPointF placeOnPicture(lesson::PerformancePosition pos)
{
    const app::NotePlace place = app::notePlaceOf(pos).value();
    return QPointF(1, 1) + QPointF(place.x, place.y) / lesson::kTwipsPerPixel;
}

// A pixel of a mark, at its centre in device pixels, with the kind whose hue it has: the edge of
// a mark blended with the grey engraving keeps the mark's hue. None where two marks' edges meet.
struct MarkPixel {
    QPointF at;
    std::optional<Kind> kind;
};

// The engraving is grey and the phrase markers pure red: every other coloured pixel is a mark's.
std::vector<MarkPixel> markPixels(const QImage& shot)
{
    constexpr int kHueTolerance = 12;
    std::vector<MarkPixel> found;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QColor pixel = shot.pixelColor(x, y);
            if (pixel == QColor(Qt::red) || pixel.hsvSaturation() < 64 || pixel.value() < 48)
                continue;
            MarkPixel mark{QPointF(x + 0.5, y + 0.5), std::nullopt};
            for (Kind kind : kKinds) {
                const int apart = std::abs(pixel.hsvHue() - app::ScoreView::mistakeColour(kind).hsvHue());
                if (std::min(apart, 360 - apart) <= kHueTolerance)
                    mark.kind = kind;
            }
            found.push_back(mark);
        }
    return found;
}

} // namespace

class ScoreViewTests : public QObject {
    Q_OBJECT

private:
    test::RecordingDevice device;
    std::unique_ptr<app::Form1> form;

    void moveTo(const QString& name)
    {
        QScreen* screen = screenNamed(name);
        form->move(screen->geometry().topLeft() + QPoint(20, 20));
        QTRY_COMPARE(form->screen(), screen);
    }

private slots:
    void initTestCase()
    {
        for (const QString& name : kScreens)
            QVERIFY2(screenNamed(name), "needs QT_SCALE_FACTOR=2 and the screens of score_view_screens.json");
    }
    void init()
    {
        form = std::make_unique<app::Form1>(device);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }
    void cleanup() { form.reset(); }

    // A row across the white keys below the black ones shows a dark divider between each two of the
    // 52 white keys, at every density.
    void whiteKeysStayApartAtEveryDensity_data()
    {
        QTest::addColumn<QString>("screen");
        for (const QString& name : kScreens)
            QTest::newRow(qPrintable(name)) << name;
    }
    void whiteKeysStayApartAtEveryDensity()
    {
        QFETCH(QString, screen);
        moveTo(screen);
        const QImage shot = form->grab().toImage().convertToFormat(QImage::Format_Grayscale8);
        const qreal ratio = shot.devicePixelRatio();
        const int row = static_cast<int>(540 * ratio);
        int dividers = 0;
        bool inDivider = false;
        for (int x = static_cast<int>(12 * ratio); x < static_cast<int>(838 * ratio); ++x) {
            const bool dark = qGray(shot.pixel(x, row)) < 200; // the keys' face is white, their edges light
            dividers += dark && !inDivider;
            inDivider = dark;
        }
        QCOMPARE(dividers, 51);
    }

    void doubleSizePictureAtRatioTwo()
    {
        QCOMPARE(form->devicePixelRatio(), 2.0);
        app::ScoreView& view = form->scoreView();
        QCOMPARE(view.shownPicture().devicePixelRatio(), 2.0);
        QCOMPARE(view.picture2()->geometry(), QRect(48, 0, 602, 1298));
        // Drawn pixel for pixel: not shrunk to 600 x 1296 and enlarged again.
        QCOMPARE(shownPicture(*view.picture2()), engraving(2));

        view.scrollToPosition(574);
        QCOMPARE(view.scrollOffset(), lesson::ScrollOffset(-14350));
        QCOMPARE(view.picture2()->y(), -957);

        // A marker stays one window pixel wide: two device pixels.
        view.showPhraseMarkers(0, 1);
        const QImage shot = view.picture2()->grab().toImage();
        for (int i : {0, 1}) {
            const QRect marker = markerGeometry(i);
            QCOMPARE(view.label11(i)->geometry(), marker);
            const int x = 2 * marker.x();
            for (int y : {2 * marker.top(), 2 * marker.bottom() + 1}) {
                QCOMPARE(shot.pixelColor(x, y), QColor(Qt::red));
                QCOMPARE(shot.pixelColor(x + 1, y), QColor(Qt::red));
                QVERIFY(shot.pixelColor(x - 1, y) != QColor(Qt::red));
                QVERIFY(shot.pixelColor(x + 2, y) != QColor(Qt::red));
            }
        }
    }

    // Opened on a screen at 100 % while another runs at 200 %: the picture for 100 %, as it is.
    void opensAtOneHundredPercent()
    {
        test::RecordingDevice ownDevice;
        app::Form1 window(ownDevice);
        window.move(screenNamed(kScreens[0])->geometry().topLeft() + QPoint(20, 20));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.devicePixelRatio(), 1.0);
        QCOMPARE(shownPicture(*window.scoreView().picture2()), engraving(1));
    }

    // Moved to another screen, the window shows the picture for that screen's ratio; the scroll
    // offset and the markers, in window pixels, do not move.
    void pictureFollowsTheScreen_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<int>("density");
        QTest::newRow("100 %") << kScreens[0] << 1;
        QTest::newRow("125 %") << kScreens[1] << 2;
        QTest::newRow("150 %") << kScreens[2] << 2;
        QTest::newRow("200 %") << kScreens[3] << 2;
    }
    void pictureFollowsTheScreen()
    {
        QFETCH(QString, screen);
        QFETCH(int, density);
        app::ScoreView& view = form->scoreView();
        view.scrollToPosition(574);
        view.showPhraseMarkers(13, 14);

        // From a screen that wants the other picture, so that every row sees the change.
        moveTo(density == 2 ? kScreens[0] : kScreens[3]);
        QTRY_COMPARE(view.shownPicture().devicePixelRatio(), density == 2 ? 1.0 : 2.0);
        moveTo(screen);
        QTRY_COMPARE(view.shownPicture().devicePixelRatio(), qreal(density));

        QCOMPARE(view.shownPicture().deviceIndependentSize(), QSizeF(600, 1296));
        QCOMPARE(view.scrollOffset(), lesson::ScrollOffset(-14350));
        QCOMPARE(view.picture2()->geometry(), QRect(48, -957, 602, 1298));
        for (int i = 0; i < lesson::kMarkerCount; ++i) {
            QCOMPARE(view.label11(i)->isVisible(), i == 13 || i == 14);
            QCOMPARE(view.label11(i)->geometry(), markerGeometry(i));
        }
        if (form->devicePixelRatio() == density) {
            view.hideAllMarkers();
            QCOMPARE(shownPicture(*view.picture2()), engraving(density));
        }
    }

    // The marks of a practice run stand at the table's note places at either density, under
    // the phrase markers, leave the picture and its place alone and scroll with it.
    void mistakeMarksStandAtTheirNotes_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<int>("density");
        QTest::newRow("100 %") << kScreens[0] << 1;
        QTest::newRow("200 %") << kScreens[3] << 2;
    }
    void mistakeMarksStandAtTheirNotes()
    {
        QFETCH(QString, screen);
        QFETCH(int, density);
        moveTo(screen);
        app::ScoreView& view = form->scoreView();
        QTRY_COMPARE(view.shownPicture().devicePixelRatio(), qreal(density));
        QCOMPARE(form->devicePixelRatio(), qreal(density));
        view.scrollToPosition(574);
        view.showPhraseMarkers(13, 14);
        const qint64 picture = view.shownPicture().cacheKey();

        // Every kind at phrase 11's first note, beside the phrase's marker; a missed note far from
        // it; and a release, which strikes no note.
        const QPointF phraseStart = placeOnPicture(574);
        const QPointF farNote = placeOnPicture(16);
        view.showMistakes({{574, Kind::Missed}, {574, Kind::WrongKey}, {574, Kind::Early},
                           {574, Kind::Late}, {16, Kind::Missed}, {575, Kind::Late}});
        QCOMPARE(view.scrollOffset(), lesson::ScrollOffset(-14350));
        QCOMPARE(view.picture2()->geometry(), QRect(48, -957, 602, 1298));
        QCOMPARE(view.shownPicture().cacheKey(), picture);

        const QImage shot = view.picture2()->grab().toImage();
        std::array<std::vector<QPointF>, kKinds.size()> atPhraseStart; // offsets in window pixels
        int atFarNote = 0;
        for (const MarkPixel& mark : markPixels(shot)) {
            const QPointF from = mark.at / density - phraseStart;
            const QPointF fromFar = mark.at / density - farNote;
            const QByteArray where = QStringLiteral("mark pixel at %1, %2").arg(mark.at.x()).arg(mark.at.y()).toUtf8();
            if (std::abs(fromFar.x()) < 14 && std::abs(fromFar.y()) < 8) {
                QVERIFY2(!mark.kind || *mark.kind == Kind::Missed, where);
                atFarNote += mark.kind.has_value();
                continue;
            }
            QVERIFY2(std::abs(from.x()) < 8 && std::abs(from.y()) < 14, where);
            if (mark.kind)
                atPhraseStart[static_cast<std::size_t>(*mark.kind)].push_back(from);
        }
        QVERIFY(atFarNote > 0);
        // Told apart by shape alone: a ring round the head, a cross on it, a wedge above it and
        // one below it.
        const auto distances = [&](Kind kind) {
            std::vector<double> d;
            for (const QPointF& p : atPhraseStart[static_cast<std::size_t>(kind)])
                d.push_back(QLineF(QPointF(), p).length());
            return d;
        };
        for (Kind kind : kKinds)
            QVERIFY2(!atPhraseStart[static_cast<std::size_t>(kind)].empty(), qPrintable(QString::number(int(kind))));
        const std::vector<double> ring = distances(Kind::Missed);
        QVERIFY(*std::min_element(ring.begin(), ring.end()) > 3.5);
        QVERIFY(*std::max_element(ring.begin(), ring.end()) < 6.5);
        const std::vector<double> cross = distances(Kind::WrongKey);
        QVERIFY(*std::min_element(cross.begin(), cross.end()) < 1);
        QVERIFY(*std::max_element(cross.begin(), cross.end()) < 4.5);
        for (const QPointF& p : atPhraseStart[static_cast<std::size_t>(Kind::Early)])
            QVERIFY(p.y() < -6 && std::abs(p.x()) < 4.5);
        for (const QPointF& p : atPhraseStart[static_cast<std::size_t>(Kind::Late)])
            QVERIFY(p.y() > 6 && std::abs(p.x()) < 4.5);

        // The marker stays whole beside the marks.
        const QRect marker = markerGeometry(13);
        for (int y = density * qRound(phraseStart.y() - 5); y < density * qRound(phraseStart.y() + 5); ++y)
            for (int x = density * marker.x(); x < density * (marker.x() + 1); ++x)
                QCOMPARE(shot.pixelColor(x, y), QColor(Qt::red));

        // In the viewport only the marks of the notes in view show, where the picture has them.
        QWidget* viewport = view.picture2()->parentWidget();
        for (auto [position, note] : {std::pair{574, phraseStart}, std::pair{0, farNote}}) {
            view.scrollToPosition(static_cast<lesson::PerformancePosition>(position));
            const QPointF inViewport = QPointF(view.picture2()->pos()) + note;
            const std::vector<MarkPixel> shown = markPixels(viewport->grab().toImage());
            QVERIFY(!shown.empty());
            for (const MarkPixel& mark : shown)
                QVERIFY(QLineF(mark.at / density, inViewport).length() < 14);
        }

        // A new run's marks replace the last run's; cleared, the picture is as engraved.
        view.showMistakes({{16, Kind::Late}});
        for (const MarkPixel& mark : markPixels(view.picture2()->grab().toImage())) {
            QVERIFY(QLineF(mark.at / density, farNote).length() < 14);
            QVERIFY(!mark.kind || *mark.kind == Kind::Late);
        }
        view.clearMistakes();
        QVERIFY(markPixels(view.picture2()->grab().toImage()).empty());
        view.hideAllMarkers();
        QCOMPARE(shownPicture(*view.picture2()), engraving(density));
    }

    // A mark says what went wrong there, and by how much: under the pointer, and to a screen reader
    // in the score's description.
    void marksSayWhatWentWrong()
    {
        app::ScoreView& view = form->scoreView();
        view.scrollToPosition(0);
        const QString note = app::noteName(lesson::eventAt(16).key);
        const auto next = std::find_if(app::notePlaces.begin(), app::notePlaces.end(),
                                       [](const app::NotePlace& place) { return place.position > 16; });
        view.showMistakes({{16, Kind::Late, 120, true}, {next->position, Kind::Early, -60, false}});
        const QString said = QAccessible::queryAccessibleInterface(view.picture2())->text(QAccessible::Description);
        QCOMPARE(said.section(QStringLiteral("；"), 0, 0), QStringLiteral("错处：%1 晚120毫秒，算漏音").arg(note));
        QVERIFY2(said.section(QStringLiteral("；"), 1, 1).contains(QStringLiteral("早60毫秒")), qPrintable(said));

        const QPoint over = (placeOnPicture(16) + QPointF(0, 8)).toPoint(); // on its wedge, below the head
        QHelpEvent help(QEvent::ToolTip, over, view.picture2()->mapToGlobal(over));
        QCoreApplication::sendEvent(view.picture2(), &help);
        QTRY_COMPARE(QToolTip::text(), QStringLiteral("%1 晚120毫秒，算漏音").arg(note));
        QToolTip::hideText();

        view.clearMistakes();
        QVERIFY(QAccessible::queryAccessibleInterface(view.picture2())->text(QAccessible::Description).isEmpty());
    }

    // A note cut short: a short line after its head, level with it, in its own colour.
    void cutShortIsALineAfterTheHead()
    {
        app::ScoreView& view = form->scoreView();
        view.scrollToPosition(0);
        const QPointF note = placeOnPicture(16);
        const int density = qRound(view.shownPicture().devicePixelRatio());
        view.showMistakes({{16, Kind::CutShort}});
        const std::vector<MarkPixel> marks = markPixels(view.picture2()->grab().toImage());
        QVERIFY(!marks.empty());
        double reach = 0;
        for (const MarkPixel& mark : marks) {
            const QPointF from = mark.at / density - note;
            const QByteArray where = QStringLiteral("mark pixel at %1, %2").arg(from.x()).arg(from.y()).toUtf8();
            QVERIFY2(!mark.kind, where); // none of the other kinds' colours
            QVERIFY2(from.x() > 3.5 && from.x() < 10 && std::abs(from.y()) < 1.5, where);
            reach = std::max(reach, from.x());
        }
        QVERIFY(reach > 7);
        view.clearMistakes();
    }

    // At phrase 1's sixteenths, a note struck late beside the next struck early, both rings round
    // them: each mark stays nearer its own note than the other, and no two marks touch.
    void marksKeepToTheirOwnNoteAtSixteenthSpacing_data() { mistakeMarksStandAtTheirNotes_data(); }
    void marksKeepToTheirOwnNoteAtSixteenthSpacing()
    {
        QFETCH(QString, screen);
        QFETCH(int, density);
        moveTo(screen);
        app::ScoreView& view = form->scoreView();
        QTRY_COMPARE(view.shownPicture().devicePixelRatio(), qreal(density));
        int pairs = 0;
        for (std::size_t i = 0; i + 1 < app::notePlaces.size() && app::notePlaces[i + 1].position <= 23; ++i) {
            const lesson::PerformancePosition a = app::notePlaces[i].position;
            const lesson::PerformancePosition b = app::notePlaces[i + 1].position;
            const QPointF atA = placeOnPicture(a);
            const QPointF atB = placeOnPicture(b);
            // Neighbours on one staff, a sixteenth or less apart.
            if (std::abs(atB.y() - atA.y()) > 20 || atB.x() - atA.x() <= 0 || atB.x() - atA.x() > 20)
                continue;
            ++pairs;
            view.showMistakes({{a, Kind::Late}, {b, Kind::Early}, {a, Kind::Missed}, {b, Kind::Missed}});
            const QRect area = QRectF(atA, atB).normalized().adjusted(-16, -16, 16, 16).toAlignedRect();
            const std::vector<MarkPixel> marks = markPixels(view.picture2()->grab(area).toImage());
            QVERIFY(!marks.empty());
            for (const MarkPixel& mark : marks) {
                const QPointF at = QPointF(area.topLeft()) + mark.at / density;
                const QByteArray where = QStringLiteral("positions %1 and %2, mark pixel at %3, %4")
                                             .arg(a).arg(b).arg(at.x()).arg(at.y()).toUtf8();
                QVERIFY2(mark.kind, where);
                const bool nearerA = QLineF(at, atA).length() < QLineF(at, atB).length();
                if (*mark.kind == Kind::Late)
                    QVERIFY2(nearerA, where);
                if (*mark.kind == Kind::Early)
                    QVERIFY2(!nearerA, where);
            }
        }
        QVERIFY(pairs >= 4);
    }

    // Each phrase's badge stands by its first marker, clear of every note head and marker, drawn
    // where its area is at either density; the record in words is the score's description.
    void badgesStandClearOfTheNotes_data() { mistakeMarksStandAtTheirNotes_data(); }
    void badgesStandClearOfTheNotes()
    {
        QFETCH(QString, screen);
        QFETCH(int, density);
        moveTo(screen);
        app::ScoreView& view = form->scoreView();
        QTRY_COMPARE(view.shownPicture().devicePixelRatio(), qreal(density));
        lesson::SessionRecord record{};
        lesson::Grade clean;
        clean.practice = lesson::Grade::Practice::InTime;
        clean.notes = clean.hits = 9;
        lesson::Grade failed = clean;
        failed.missed = 1;
        lesson::recordPass(record, 0, clean, 10); // phrase 1 clean at the fastest: the widest badge
        lesson::recordPass(record, 9, failed, 200); // phrase 10 tried
        view.showPhraseMarkers(0, 1);
        view.showRecord(record);

        const QImage shot = view.picture2()->grab().toImage();
        if (!qEnvironmentVariableIsEmpty("PIANO_KEEP_SHOTS"))
            shot.save(QStringLiteral("badges-%1.png").arg(density));
        for (int phrase = 1; phrase <= 11; ++phrase) {
            const lesson::Badge badge = lesson::badgeOf(record[static_cast<std::size_t>(phrase - 1)]);
            const QRectF area = app::ScoreView::badgeArea(phrase, badge).translated(1, 1); // inside the border
            QVERIFY(area.width() >= 12);
            for (const app::NotePlace& place : app::notePlaces) {
                const QPointF head = placeOnPicture(place.position);
                QVERIFY2(!area.intersects(QRectF(head - QPointF(3.5, 2.5), QSizeF(7, 5))),
                         qPrintable(QStringLiteral("phrase %1's badge on the head of position %2").arg(phrase).arg(place.position)));
            }
            for (int m = 0; m < lesson::kMarkerCount; ++m)
                QVERIFY(!area.intersects(QRectF(markerGeometry(m))));
            // Drawn there: its outline's colour shows inside the area.
            int inked = 0;
            const QRect pixels = QRectF(area.topLeft() * density, area.size() * density).toAlignedRect();
            for (int y = pixels.top(); y <= pixels.bottom(); ++y)
                for (int x = pixels.left(); x <= pixels.right(); ++x)
                    inked += qGray(shot.pixel(x, y)) < 200;
            QVERIFY2(inked > 10 * density, qPrintable(QStringLiteral("phrase %1: %2 pixels").arg(phrase).arg(inked)));
        }
        QCOMPARE(app::ScoreView::badgeCaption(lesson::badgeOf(record[0])), QStringLiteral("✓3000"));
        const QString said = QAccessible::queryAccessibleInterface(view.picture2())->text(QAccessible::Description);
        QVERIFY2(said.startsWith(QStringLiteral("第1句 已过关 3000拍/分；第2句 未练；")), qPrintable(said));
        QVERIFY(said.contains(QStringLiteral("第10句 练过；")));
    }
};

QTEST_MAIN(ScoreViewTests)
#include "score_view_tests.moc"
