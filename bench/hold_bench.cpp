// What a run costs while it holds for the learner: phrase 1 with "wait for me" ticked and the
// right hand the learner's, nobody playing, for a number of seconds. Prints figures; asserts nothing.
//
//   hold_bench [seconds]      10 by default

#include "app/form1.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

class SilentDevice final : public sound::MidiDevice {
public:
    void open() override {}
    void shortMessage(std::uint32_t) override {}
    void close() override {}
};

double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char* argv[])
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    int qtArgc = 1;
    QApplication application(qtArgc, argv);

    SilentDevice device;
    app::Form1 form(device);
    form.show();
    form.text1()->setText(QStringLiteral("1"));
    form.option1(1)->setChecked(true);
    form.waitForMe()->setChecked(true);
    QApplication::processEvents();

    double cpuStart = 0;
    double wallStart = 0;
    // Measured from a moment after the run has begun to hold at its first moment.
    QTimer::singleShot(500, Qt::PreciseTimer, [&] {
        cpuStart = cpuSeconds();
        wallStart = wallSeconds();
    });
    QTimer::singleShot(500 + static_cast<int>(seconds * 1000), Qt::PreciseTimer, [&] {
        const double cpu = cpuSeconds() - cpuStart;
        const double wall = wallSeconds() - wallStart;
        const bool held = form.lessonState().playPos == 0 && form.command2()->text() != QStringLiteral("播放");
        std::printf("hold seconds=%.1f cpu_pct=%.3f%s\n", wall, 100.0 * cpu / wall, held ? "" : " (the run was not holding)");
        form.close();
    });
    form.command2()->click(); // returns when the window closes under the holding run
    return 0;
}
