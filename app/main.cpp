#include "app/form1.h"
#include "app/startup.h"
#include "sound/alsa_midi_input.h"
#include "sound/fluid_device.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool displayAvailable()
{
    return qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || qEnvironmentVariableIsSet("DISPLAY")
        || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

bool applicationStarted = false;

// Qt ends a program whose display cannot be reached with its platform plugin's warnings, a page of
// advice and an abort; one line and a plain failure say what the user needs to know.
void reportDisplayFailure(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg && !applicationStarted) {
        const QString display = qEnvironmentVariable("DISPLAY", qEnvironmentVariable("WAYLAND_DISPLAY"));
        std::fprintf(stderr, "piano-tutor: cannot open the display %s\n", qPrintable(display));
        std::_Exit(EXIT_FAILURE);
    }
    if (!applicationStarted && context.category && std::strncmp(context.category, "qt.qpa", 6) == 0)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

int main(int argc, char* argv[])
{
    if (!displayAvailable()) {
        std::fprintf(stderr, "piano-tutor: no display found (set DISPLAY or WAYLAND_DISPLAY, or run it under Xvfb)\n");
        return EXIT_FAILURE;
    }
    qInstallMessageHandler(reportDisplayFailure);

    // The program takes no arguments: Qt sees none of them either (no -reverse, -style, -platform).
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication application(qtArgc, argv);
    applicationStarted = true;
    app::prepareApplication(application);

    sound::FluidSynthDevice synthesizer;
    sound::AlsaMidiInput midiKeyboards;
    app::Form1 form1(synthesizer, &midiKeyboards);
    form1.show();
    return QApplication::exec();
}
