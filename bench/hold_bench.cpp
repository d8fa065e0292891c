// What a run costs while it holds for the learner: phrase 1 with "wait for me" ticked and the
// right hand the learner's, nobody playing, for a number of seconds. Prints figures; asserts nothing.
//
//   hold_bench [seconds]      10 by default

#include "app/form1.h"
#include "bench_support.h"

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

} // namespace

int main(int argc, char* argv[])
{
    bench::startOffscreen();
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
        cpuStart = bench::cpuSeconds();
        wallStart = bench::wallSeconds();
    });
    QTimer::singleShot(500 + static_cast<int>(seconds * 1000), Qt::PreciseTimer, [&] {
        const double cpu = bench::cpuSeconds() - cpuStart;
        const double wall = bench::wallSeconds() - wallStart;
        const bool held = form.lessonState().playPos == 0 && form.command2()->text() != QStringLiteral("播放");
        std::printf("hold seconds=%.1f cpu_pct=%.3f%s\n", wall, 100.0 * cpu / wall, held ? "" : " (the run was not holding)");
        form.close();
    });
    form.command2()->click(); // returns when the window closes under the holding run
    return 0;
}
