#include "app/form1.h"
#include "app/startup.h"
#include "input/alsa_midi_input.h"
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

bool applicationStarted = false;
app::PlatformStartReport* platformStart = nullptr;

// Qt ends a program whose platform cannot be opened with its plugins' warnings, a page of advice and
// an abort. One line that names each platform tried and Qt's reason for it, and a plain failure,
// say what the user needs to know. Until the window system is open, Qt's messages are about
// platforms it tried; when one opens, those about the others are dropped.
void reportPlatformFailure(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!applicationStarted) {
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "piano-tutor: cannot open a window: %s\n", qPrintable(platformStart->summary(message)));
            std::_Exit(EXIT_FAILURE);
        }
        platformStart->note(type, message);
        return;
    }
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
    app::PlatformStartReport report(qEnvironmentVariable("DISPLAY"), qEnvironmentVariable("WAYLAND_DISPLAY"));
    platformStart = &report;
    qInstallMessageHandler(reportPlatformFailure);

    // The program takes no arguments: Qt sees none of them either (no -reverse, -style, -platform).
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication application(qtArgc, argv);
    applicationStarted = true;
    app::prepareApplication(application);

    sound::FluidSynthDevice synthesizer;
    input::AlsaMidiInput midiKeyboards;
    app::Form1 form1(synthesizer, &midiKeyboards);
    app::keepFromMaximising(form1);
    form1.show();
    return QApplication::exec();
}
