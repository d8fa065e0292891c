// The score view at other pixel densities. It runs with QT_SCALE_FACTOR=2 on the offscreen screens
// of score_view_screens.json (ctest sets both): the window opens at a device pixel ratio of 2, and
// the other screens' own ratios, doubled, make 100 %, 125 % and 150 %.

#include "app/form1.h"
#include "lesson/phrases.h"
#include "lesson/twips.h"
#include "recording_device.h"

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <memory>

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

    void doubleSizePictureAtRatioTwo()
    {
        QCOMPARE(form->devicePixelRatio(), 2.0);
        app::ScoreView& view = form->scoreView();
        QCOMPARE(view.picture2()->pixmap().devicePixelRatio(), 2.0);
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
        QTRY_COMPARE(view.picture2()->pixmap().devicePixelRatio(), density == 2 ? 1.0 : 2.0);
        moveTo(screen);
        QTRY_COMPARE(view.picture2()->pixmap().devicePixelRatio(), qreal(density));

        QCOMPARE(view.picture2()->pixmap().deviceIndependentSize(), QSizeF(600, 1296));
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
};

QTEST_MAIN(ScoreViewTests)
#include "score_view_tests.moc"
