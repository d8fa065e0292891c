#pragma once

// A screen reader's accessibility bus on a session bus of a test's own, for the end-to-end tests
// that read the program as a screen reader does.

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTest>

namespace e2e {

// Starts a session bus under `directory` and the accessibility bus on it, each through
// `startInGroup(program, arguments, logName)`, which returns the started QProcess; `run(program,
// arguments)` returns a command's output. Everything started with `environment` from then on talks
// on that bus. Empty when it runs, otherwise why it cannot; each step waits up to `waitMs`.
template <typename StartInGroup, typename Run>
QString startAccessibilityBus(StartInGroup startInGroup, Run run, QProcessEnvironment& environment, const QString& directory, int waitMs)
{
    QProcess* sessionBus = startInGroup(QStringLiteral("dbus-daemon"),
                                        QStringList{QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                                                    QStringLiteral("--print-address=1"), QStringLiteral("--address=unix:tmpdir=") + directory},
                                        QStringLiteral("dbus-daemon"));
    if (!sessionBus->waitForStarted(10000))
        return QStringLiteral("dbus-daemon cannot be started (package dbus)");
    QString address;
    QElapsedTimer clock;
    clock.start();
    while (address.isEmpty() && clock.elapsed() < waitMs && sessionBus->state() == QProcess::Running) {
        sessionBus->waitForReadyRead(500);
        address = QString::fromLatin1(sessionBus->readAllStandardOutput()).trimmed();
    }
    if (address.isEmpty())
        return QStringLiteral("dbus-daemon did not start a session bus");
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);

    // Debian's place for it (package at-spi2-core).
    QProcess* launcher = startInGroup(QStringLiteral("/usr/libexec/at-spi-bus-launcher"), QStringList{QStringLiteral("--launch-immediately")},
                                      QStringLiteral("at-spi-bus-launcher"));
    if (!launcher->waitForStarted(10000))
        return QStringLiteral("at-spi-bus-launcher cannot be started (package at-spi2-core)");
    const auto offered = [&run] {
        return run(QStringLiteral("dbus-send"),
                   QStringList{QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.DBus"),
                               QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                               QStringLiteral("string:org.a11y.Bus")})
            .contains(QLatin1String("boolean true"));
    };
    for (clock.restart(); !offered(); QTest::qWait(100))
        if (clock.elapsed() > waitMs || launcher->state() != QProcess::Running)
            return QStringLiteral("at-spi-bus-launcher did not offer the accessibility bus");
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    return {};
}

} // namespace e2e
