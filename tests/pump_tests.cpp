// Runs of the play button on the real window, the real clock and Qt's own event loop: the sleeping
// wait still lets clicks, the speed bar and closing reach a run while it waits.

#include "app/form1.h"
#include "lesson/phrases.h"
#include "lesson/score.h"
#include "sound/millisecond_counter.h"
#include "recording_device.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// Phrase 3: six wait units, its first event a right-hand press of key 43 with the thumb.
constexpr int kPhrase = 3;
const lesson::Phrase& phrase() { return lesson::phraseTable[kPhrase - 1]; }
constexpr int kPhraseUnits = 6;

int messagesAfterClose(const test::RecordingDevice& device)
{
    const auto& entries = device.entries();
    const auto close = std::find_if(entries.begin(), entries.end(),
                                    [](const auto& e) { return e.call == test::RecordingDevice::Call::Close; });
    return static_cast<int>(std::count_if(close, entries.end(), [](const auto& e) {
        return e.call == test::RecordingDevice::Call::Message;
    }));
}

} // namespace

class PumpTests : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void phraseLastsItsNominalTime();
    void stopIsHandledWhileTheRunSleeps();
    void speedMoveWakesTheWaitInProgress();
    void closeEndsTheRunWithNoFurtherMessage();
    void eventsInTheLastMillisecondAreHandledBeforeTheWaitEnds_data();
    void eventsInTheLastMillisecondAreHandledBeforeTheWaitEnds();
    void quitEndsTheRunEvenWithTheWindowOpen(); // last: the application cannot run loops after it

private:
    test::RecordingDevice device_;
    std::unique_ptr<app::Form1> form_;

    // Clicks the play button and returns how long the run took, in ms.
    qint64 play(int speed)
    {
        form_->hScroll1()->setValue(speed);
        device_.clear();
        QElapsedTimer clock;
        clock.start();
        form_->command2()->click();
        return clock.elapsed();
    }
};

void PumpTests::init()
{
    device_.clear();
    form_ = std::make_unique<app::Form1>(device_);
    form_->text1()->setText(QString::number(kPhrase));
    QCOMPARE(form_->lessonState().phraseStart, phrase().start);
}

void PumpTests::cleanup()
{
    form_.reset();
}

void PumpTests::phraseLastsItsNominalTime()
{
    const int speed = 50;
    const qint64 took = play(speed);

    QCOMPARE(device_.messages().size(), std::size_t(phrase().end - phrase().start + 1));
    QVERIFY2(took >= kPhraseUnits * speed - 1, qPrintable(QString::number(took)));
    QVERIFY2(took < kPhraseUnits * speed + 2000, qPrintable(QString::number(took)));
    QCOMPARE(form_->command2()->text(), QStringLiteral("播放"));
    QCOMPARE(form_->lessonState().playPos, phrase().end + 1);
}

void PumpTests::stopIsHandledWhileTheRunSleeps()
{
    const int speed = 1000; // the first event waits one second
    const lesson::ScoreEvent& opening = lesson::eventAt(phrase().start);
    QString litCaption;
    std::uint32_t litColour = 0;
    qint64 stoppedAt = -1;
    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(0, form_.get(), [&] {
        litCaption = form_->keyboard().key(opening.key)->text();
        litColour = form_->keyboard().key(opening.key)->backColour();
    });
    QTimer::singleShot(50, form_.get(), [&] {
        stoppedAt = clock.elapsed();
        form_->command2()->click();
        QCOMPARE(form_->command2()->text(), QStringLiteral("播放"));
    });

    const qint64 took = play(speed);

    QCOMPARE(litCaption, QString::number(opening.finger)); // the bare digit
    QCOMPARE(litColour, lesson::kRed);
    // Handled as it came, not when the wait was due.
    QVERIFY2(stoppedAt >= 0 && stoppedAt < speed / 2, qPrintable(QString::number(stoppedAt)));
    // A stopped run still waits out its current event, then plays nothing more.
    QVERIFY2(took >= speed - 1 && took < speed + 2000, qPrintable(QString::number(took)));
    QCOMPARE(device_.messages().size(), std::size_t{1});
    QCOMPARE(form_->keyboard().key(opening.key)->text(), QStringLiteral(" "));
}

void PumpTests::speedMoveWakesTheWaitInProgress()
{
    QTimer::singleShot(50, form_.get(), [&] { form_->hScroll1()->setValue(10); });

    // Slept to the old due count, the first wait alone would take a second.
    const qint64 took = play(1000);

    QVERIFY2(took < 1000, qPrintable(QString::number(took)));
    QCOMPARE(device_.messages().size(), std::size_t(phrase().end - phrase().start + 1));
}

void PumpTests::closeEndsTheRunWithNoFurtherMessage()
{
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    QTimer::singleShot(50, form_.get(), [&] { form_->close(); });

    const qint64 took = play(1000);

    QVERIFY(form_->isUnloaded());
    QVERIFY2(took < 1000, qPrintable(QString::number(took)));
    QVERIFY(!device_.entries().empty());
    QCOMPARE(device_.entries().back().call, test::RecordingDevice::Call::Close);
    QCOMPARE(messagesAfterClose(device_), 0);
    QCOMPARE(form_->lessonState().playPos, phrase().end);
}

void PumpTests::eventsInTheLastMillisecondAreHandledBeforeTheWaitEnds_data()
{
    QTest::addColumn<int>("earlyUs"); // how long before the due count the event is posted
    QTest::newRow("0.9 ms") << 900;
    QTest::newRow("0.5 ms") << 500;
    QTest::newRow("0.2 ms") << 200;
}

// A click, a speed move or a key that comes in the last stretch of a wait must be handled before
// the wait ends, and so before the next note goes out. The loop is the run's own wait.
void PumpTests::eventsInTheLastMillisecondAreHandledBeforeTheWaitEnds()
{
    using namespace std::chrono;
    QFETCH(int, earlyUs);
    bool windowClosed = false;
    app::QtEventPump pump(windowClosed);
    int inTime = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::uint32_t start = sound::millisecondCounter();
        const std::uint32_t due = start + 30;
        const steady_clock::time_point dueMoment = sound::momentOfCount(due, start);
        bool handled = false;
        steady_clock::time_point postedBy;
        std::thread user([&] {
            std::this_thread::sleep_until(dueMoment - microseconds(earlyUs));
            QMetaObject::invokeMethod(form_.get(), [&handled] { handled = true; }, Qt::QueuedConnection);
            postedBy = steady_clock::now();
        });
        while (sound::millisecondCounter() - start < due - start)
            QVERIFY(pump.handleEvents(due));
        const bool handledInTheWait = handled;
        user.join();
        QCoreApplication::processEvents();
        // A busy machine may wake the poster only after the due count; that attempt proves nothing.
        if (postedBy >= dueMoment)
            continue;
        ++inTime;
        QVERIFY2(handledInTheWait, qPrintable(QStringLiteral("attempt %1").arg(attempt)));
    }
    if (inTime == 0)
        QSKIP("the machine never woke the posting thread before the due count");
}

void PumpTests::quitEndsTheRunEvenWithTheWindowOpen()
{
    // The window is never shown, so quitting closes nothing: only the quit itself can end the run.
    QTimer::singleShot(50, form_.get(), [] { QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit)); });

    const qint64 took = play(1000);

    QVERIFY(!form_->isUnloaded());
    QVERIFY2(took < 1000, qPrintable(QString::number(took)));
    QCOMPARE(device_.messages().size(), std::size_t{1});
}

QTEST_MAIN(PumpTests)
#include "pump_tests.moc"
