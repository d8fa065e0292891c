#include "app/startup.h"

#include "app/accessibility.h"
#include "app/typing.h"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QWidget>

#include <utility>

namespace app {

namespace {

// Undone from the event loop, after Qt has finished applying the state: on Wayland the compositor's
// maximised configure is acknowledged first, as the protocol demands, then given back.
class MaximiseGuard final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::WindowStateChange) {
            auto* window = static_cast<QWidget*>(watched);
            if (window->windowState() & Qt::WindowMaximized)
                QMetaObject::invokeMethod(
                    window, [window] { window->setWindowState(window->windowState() & ~Qt::WindowMaximized); },
                    Qt::QueuedConnection);
        }
        return false;
    }
};

// The name between the first pair of quotes, as Qt's plugin messages quote it.
QString quoted(const QString& message)
{
    const qsizetype open = message.indexOf(u'"');
    const qsizetype close = open < 0 ? -1 : message.indexOf(u'"', open + 1);
    return close < 0 ? QString() : message.mid(open + 1, close - open - 1);
}

} // namespace

void prepareApplication(QApplication& application)
{
    installAccessibility();
    makeAutoRepeatDetectable();

    QApplication::setApplicationName(QStringLiteral("piano-tutor"));
    QGuiApplication::setDesktopFileName(QStringLiteral("piano-tutor"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icon.png")));

    // The texts are Chinese: prefer a CJK family, at the usual 9-point user-interface size.
    const QStringList families = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    for (const char* preferred : {"Noto Sans CJK SC", "WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Droid Sans Fallback"}) {
        if (families.contains(QLatin1String(preferred))) {
            QFont font(QString::fromLatin1(preferred));
            font.setPointSize(9);
            application.setFont(font);
            return;
        }
    }
}

void keepFromMaximising(QWidget& window)
{
    window.installEventFilter(new MaximiseGuard(&window));
}

PlatformStartReport::PlatformStartReport(QString x11Display, QString waylandDisplay)
    : x11Display_(std::move(x11Display)), waylandDisplay_(std::move(waylandDisplay))
{
}

// Qt tries each platform in turn. A plugin it cannot find ends its attempt at once; one that fails
// to connect first says why, then that it "could not load" the plugin.
void PlatformStartReport::note(QtMsgType type, const QString& message)
{
    // One line in the end, whatever Qt wrapped.
    const QString text = message.simplified();
    if (text.startsWith(QLatin1String("Could not find the Qt platform plugin"))) {
        QStringList reasons = std::exchange(pending_, {});
        reasons.append(text);
        attempts_.append({quoted(text), reasons});
    } else if (text.startsWith(QLatin1String("Could not load the Qt platform plugin"))) {
        attempts_.append({quoted(text), pending_.isEmpty() ? QStringList{text} : pending_});
        pending_.clear();
    } else if ((type == QtWarningMsg || type == QtCriticalMsg) && !text.isEmpty()) {
        pending_.append(text);
    }
}

QString PlatformStartReport::describe(const Attempt& attempt) const
{
    const auto display = [](const char* variable, const QString& value) {
        return value.isEmpty() ? QStringLiteral(" (%1 not set)").arg(QLatin1String(variable))
                               : QStringLiteral(" (%1=%2)").arg(QLatin1String(variable), value);
    };
    QString where;
    if (attempt.platform.startsWith(QLatin1String("wayland")))
        where = display("WAYLAND_DISPLAY", waylandDisplay_);
    else if (attempt.platform == QLatin1String("xcb"))
        where = display("DISPLAY", x11Display_);
    return attempt.platform + where + QStringLiteral(": ") + attempt.reasons.join(QStringLiteral(", "));
}

QString PlatformStartReport::summary(const QString& fatalMessage) const
{
    if (attempts_.isEmpty())
        return fatalMessage.trimmed().section(u'\n', 0, 0).simplified();
    QStringList parts;
    for (const Attempt& attempt : attempts_)
        parts.append(describe(attempt));
    return parts.join(QStringLiteral("; "));
}

} // namespace app
