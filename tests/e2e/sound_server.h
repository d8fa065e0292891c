#pragma once

// A private PulseAudio server with a null sink, in a runtime directory of its own, and a recorder
// of what the sink plays. The server can be killed and started again in the same place, as a
// desktop's server restarts.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <csignal>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

namespace e2e {

// The environment of a sound server (and its clients) of our own: its home and runtime directory
// under `directory`, nothing of the desktop's server or display.
inline QProcessEnvironment privateSoundEnvironment(const QString& directory, const QString& runtime)
{
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("PULSE_SERVER"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.insert(QStringLiteral("HOME"), directory);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), directory + QStringLiteral("/config"));
    return environment;
}

class SoundServer {
public:
    // `directory` holds the runtime directory and the server's home; it must outlive the server.
    explicit SoundServer(const QString& directory, QString sinkName = QStringLiteral("test_sink"))
        : sinkName_(std::move(sinkName)), runtime_(directory + QStringLiteral("/runtime")),
          environment_(privateSoundEnvironment(directory, runtime_))
    {
    }
    ~SoundServer()
    {
        stopRecording();
        kill();
    }
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Where clients find it: the value for PULSE_SERVER.
    QString address() const { return QStringLiteral("unix:") + runtime_ + QStringLiteral("/pulse/native"); }
    QString sinkName() const { return sinkName_; }

    // Starts the server and waits until it answers; false if it cannot be started at all.
    bool start()
    {
        server_ = std::make_unique<QProcess>();
        server_->setProcessEnvironment(environment_);
        server_->setStandardOutputFile(QProcess::nullDevice());
        server_->setStandardErrorFile(QProcess::nullDevice());
        // Anonymous clients: the program under test runs with the tester's home, not the server's.
        server_->start(QStringLiteral("pulseaudio"),
                       {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                        QStringLiteral("--use-pid-file=no"), QStringLiteral("--disallow-exit"),
                        QStringLiteral("--load=module-null-sink sink_name=") + sinkName_,
                        QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1")});
        if (!server_->waitForStarted(10000))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000 && server_->state() == QProcess::Running) {
            if (pactl({QStringLiteral("info")}).startsWith(QLatin1String("Server String")))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    // The server dies as in a crash: no goodbye to its clients.
    void kill()
    {
        if (server_ && server_->state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(server_->processId()), SIGKILL);
            server_->waitForFinished(5000);
        }
        server_.reset();
    }

    // Stops the server's process for a while, as a machine too busy to run it would; its clients'
    // buffers run dry meanwhile.
    void stall(unsigned long ms)
    {
        if (!server_)
            return;
        const auto pid = static_cast<pid_t>(server_->processId());
        ::kill(pid, SIGSTOP);
        QThread::msleep(ms);
        ::kill(pid, SIGCONT);
    }

    qint64 processId() const { return server_ ? server_->processId() : 0; }

    // Records the sink's output, mono 16-bit at 48 kHz, into a WAV file that grows as it plays; from
    // another server than this one if its address is given.
    bool startRecording(const QString& wavPath, const QString& serverAddress = {})
    {
        stopRecording();
        recorder_ = std::make_unique<QProcess>();
        QProcessEnvironment environment = environment_;
        environment.insert(QStringLiteral("PULSE_SERVER"), serverAddress.isEmpty() ? address() : serverAddress);
        recorder_->setProcessEnvironment(environment);
        recorder_->setStandardErrorFile(QProcess::nullDevice());
        recorder_->start(QStringLiteral("parec"),
                         {QStringLiteral("--device=") + sinkName_ + QStringLiteral(".monitor"), QStringLiteral("--file-format=wav"),
                          QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"),
                          QStringLiteral("--latency-msec=20"), wavPath});
        return recorder_->waitForStarted(10000);
    }

    void stopRecording()
    {
        if (recorder_ && recorder_->state() != QProcess::NotRunning) {
            // Gently, so that it finishes its file.
            ::kill(static_cast<pid_t>(recorder_->processId()), SIGINT);
            if (!recorder_->waitForFinished(3000)) {
                recorder_->kill();
                recorder_->waitForFinished(3000);
            }
        }
        recorder_.reset();
    }

    // Runs pactl against this server and returns its output.
    QString pactl(const QStringList& arguments) const
    {
        QProcess process;
        QProcessEnvironment environment = environment_;
        environment.insert(QStringLiteral("PULSE_SERVER"), address());
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("pactl"), arguments);
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(2000);
            return {};
        }
        return QString::fromUtf8(process.readAllStandardOutput());
    }

private:
    QString sinkName_;
    QString runtime_;
    QProcessEnvironment environment_;
    std::unique_ptr<QProcess> server_;
    std::unique_ptr<QProcess> recorder_;
};

} // namespace e2e
