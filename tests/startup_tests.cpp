/*
 * Tests two parts of app start-up: the single line reported when Qt's platform plugins fail to
 * load, and the guard that keeps a window from staying maximised. The failure test feeds each
 * row's messages into a PlatformStartReport, built with that row's X11 and Wayland display values,
 * and compares the summary it gives for the final, fatal message. The window test shows a window,
 * asks for it to be maximised, and expects its earlier size to come back and resizing to keep
 * working.
 */
#include "app/startup.h"

#include <QTest>
#include <QWidget>

using app::PlatformStartReport;

namespace {

// One message as Qt would emit it; Q_DECLARE_METATYPE below lets a list of these fill a QTest data
// column.
struct Message {
    QtMsgType type;
    QString text;
};

} // namespace

Q_DECLARE_METATYPE(QList<Message>)

class StartupTests : public QObject {
    Q_OBJECT

private slots:
    void platformFailureLine_data();
    void platformFailureLine();
    void maximisedWindowReturns();
};

// Qt 6.4's own messages, as it tries its platforms in turn (the start-up scripts' cases run the
// real program; these are the ones a test machine cannot make).
void StartupTests::platformFailureLine_data()
{
    QTest::addColumn<QString>("x11Display");
    QTest::addColumn<QString>("waylandDisplay");
    QTest::addColumn<QList<Message>>("messages");
    QTest::addColumn<QString>("line");

    const QString fatal = QStringLiteral(
        "This application failed to start because no Qt platform plugin could be initialized. Reinstalling the "
        "application may fix this problem.\n\nAvailable platform plugins are: minimal, offscreen, xcb.\n");
    // Neither row's expected line includes this message, though both rows feed it.
    const Message notLoadedXcb{QtInfoMsg, QStringLiteral("Could not load the Qt platform plugin \"xcb\" in \"\" even though it was found.")};

    QTest::newRow("Wayland session without Qt's Wayland plugin")
        << QString() << QStringLiteral("wayland-0")
        << QList<Message>{{QtWarningMsg, QStringLiteral("Could not find the Qt platform plugin \"wayland\" in \"\"")},
                          {QtWarningMsg, QStringLiteral("could not connect to display ")},
                          notLoadedXcb,
                          {QtFatalMsg, fatal}}
        << QStringLiteral("wayland (WAYLAND_DISPLAY=wayland-0): Could not find the Qt platform plugin \"wayland\" in \"\"; "
                          "xcb (DISPLAY not set): could not connect to display");
    // The warning's line break and indentation become single spaces, and a second reason follows
    // after a comma.
    QTest::newRow("reasons over several lines become one")
        << QStringLiteral(":1") << QString()
        << QList<Message>{{QtWarningMsg, QStringLiteral("could not connect\n  to display :1")},
                          {QtCriticalMsg, QStringLiteral("second reason")},
                          notLoadedXcb,
                          {QtFatalMsg, fatal}}
        << QStringLiteral("xcb (DISPLAY=:1): could not connect to display :1, second reason");
    // With no platform reason noted, the summary is the fatal text's first paragraph on one line,
    // and the plugin list is dropped.
    QTest::newRow("no platform named")
        << QStringLiteral(":1") << QString() << QList<Message>{{QtDebugMsg, QStringLiteral("a detail")}, {QtFatalMsg, fatal}}
        << QStringLiteral("This application failed to start because no Qt platform plugin could be initialized. "
                          "Reinstalling the application may fix this problem.");
}

void StartupTests::platformFailureLine()
{
    QFETCH(QString, x11Display);
    QFETCH(QString, waylandDisplay);
    QFETCH(QList<Message>, messages);
    QFETCH(QString, line);

    PlatformStartReport report(x11Display, waylandDisplay);
    // Every row ends with the fatal message, so all messages but the last are noted and the last
    // goes to summary.
    for (qsizetype i = 0; i + 1 < messages.size(); ++i)
        report.note(messages[i].type, messages[i].text);
    QCOMPARE(report.summary(messages.last().text), line);
}

// Whatever asks for it (a compositor's title bar, Qt's own on Wayland, a shortcut), the window is
// given back its size, and can still be resized.
void StartupTests::maximisedWindowReturns()
{
    QWidget window(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window.resize(850, 560);
    // Installed before show, so the guard is already in place for the first maximise request.
    app::keepFromMaximising(window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    window.showMaximized();
    // QTRY polls because the window system answers asynchronously.
    QTRY_VERIFY(!window.isMaximized());
    QTRY_COMPARE(window.size(), QSize(850, 560));

    // A later resize must still take effect, so the guard does not lock the size.
    window.resize(700, 600);
    QTRY_COMPARE(window.size(), QSize(700, 600));
    QVERIFY(!window.isMaximized());
}

QTEST_MAIN(StartupTests)

#include "startup_tests.moc"
