#include "app/form1.h"
#include "sound/fluid_device.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <cstdio>
#include <cstdlib>

namespace {

bool displayAvailable()
{
    return qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || qEnvironmentVariableIsSet("DISPLAY")
        || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

// Qt ends a program whose display cannot be reached with a page of advice and an abort; one line
// and a plain failure say the same.
void failQuietlyOnFatal(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return;
    }
    std::fprintf(stderr, "piano-tutor: %s\n", qPrintable(message.section(QLatin1Char('\n'), 0, 0)));
    std::_Exit(EXIT_FAILURE);
}

// The texts are Chinese: prefer a CJK family, at the usual 9-point user-interface size.
void useCjkFont(QApplication& application)
{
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

} // namespace

int main(int argc, char* argv[])
{
    if (!displayAvailable()) {
        std::fprintf(stderr, "piano-tutor: no display found (set DISPLAY or WAYLAND_DISPLAY, or run it under Xvfb)\n");
        return EXIT_FAILURE;
    }
    qInstallMessageHandler(failQuietlyOnFatal);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("piano-tutor"));
    QGuiApplication::setDesktopFileName(QStringLiteral("piano-tutor"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icon.png")));
    useCjkFont(application);

    sound::FluidSynthDevice synthesizer;
    app::Form1 form1(synthesizer);
    form1.show();
    return QApplication::exec();
}
