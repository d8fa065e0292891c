#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class QApplication;
class QWidget;

namespace app {

// What the program sets on its application before the window is made: names, icon, font, the
// accessibility factory, and X reporting a held key as held.
void prepareApplication(QApplication& application);

// The window has no maximise button on X11, where its flags say so. Wayland has no such hint: a
// compositor or Qt's own title bar may offer maximise anyway. Whatever maximises it, the window
// returns to its size at once.
void keepFromMaximising(QWidget& window);

// What Qt says while it looks for a platform to open the window on, in order. A start that
// succeeds drops it; one that fails prints it as one line: each platform tried and Qt's reason.
class PlatformStartReport {
public:
    // The displays as the environment names them, empty when unset.
    PlatformStartReport(QString x11Display, QString waylandDisplay);

    void note(QtMsgType type, const QString& message);
    // "wayland (WAYLAND_DISPLAY=wayland-0): <Qt's reason>; xcb (DISPLAY not set): <Qt's reason>",
    // or the first line of Qt's fatal message when no platform was named.
    QString summary(const QString& fatalMessage) const;

private:
    struct Attempt {
        QString platform;
        QStringList reasons;
    };
    QString describe(const Attempt& attempt) const;

    QString x11Display_;
    QString waylandDisplay_;
    QList<Attempt> attempts_;
    QStringList pending_;
};

} // namespace app
