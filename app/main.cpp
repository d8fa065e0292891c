#include "app/form1.h"
#include "app/startup.h"
#include "sound/fluid_device.h"

#include <QApplication>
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

} // namespace

int main(int argc, char* argv[])
{
    if (!displayAvailable()) {
        std::fprintf(stderr, "piano-tutor: no display found (set DISPLAY or WAYLAND_DISPLAY, or run it under Xvfb)\n");
        return EXIT_FAILURE;
    }
    qInstallMessageHandler(failQuietlyOnFatal);

    QApplication application(argc, argv);
    app::prepareApplication(application);

    sound::FluidSynthDevice synthesizer;
    app::Form1 form1(synthesizer);
    form1.show();
    return QApplication::exec();
}
