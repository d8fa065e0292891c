#pragma once

// Private sound servers with a null sink, each in a runtime directory of its own: PulseAudio, and
// PipeWire with its session manager and its PulseAudio layer; and a recorder of what the sink
// plays. Either server can be killed and started again in the same place, as a desktop's server
// restarts. Tests and benchmarks share them.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <csignal>
#include <memory>
#include <vector>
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

// Records a sink's output through the PulseAudio protocol, mono 16-bit at 48 kHz, into a WAV file
// that grows as it plays.
class Recorder {
public:
    Recorder() = default;
    ~Recorder() { stop(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool start(const QProcessEnvironment& environment, const QString& serverAddress, const QString& sinkName, const QString& wavPath)
    {
        stop();
        process_ = std::make_unique<QProcess>();
        QProcessEnvironment recorderEnvironment = environment;
        recorderEnvironment.insert(QStringLiteral("PULSE_SERVER"), serverAddress);
        process_->setProcessEnvironment(recorderEnvironment);
        process_->setStandardErrorFile(QProcess::nullDevice());
        process_->start(QStringLiteral("parec"),
                        {QStringLiteral("--device=") + sinkName + QStringLiteral(".monitor"), QStringLiteral("--file-format=wav"),
                         QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"),
                         QStringLiteral("--latency-msec=20"), wavPath});
        return process_->waitForStarted(10000);
    }

    void stop()
    {
        if (process_ && process_->state() != QProcess::NotRunning) {
            // Gently, so that it finishes its file.
            ::kill(static_cast<pid_t>(process_->processId()), SIGINT);
            if (!process_->waitForFinished(3000)) {
                process_->kill();
                process_->waitForFinished(3000);
            }
        }
        process_.reset();
    }

private:
    std::unique_ptr<QProcess> process_;
};

// Runs a command line tool of a server with the given environment; its output, and whether it
// succeeded.
struct ToolRun {
    QString output;
    bool succeeded = false;
};

inline ToolRun runTool(const QProcessEnvironment& environment, const QString& program, const QStringList& arguments, int timeoutMs = 10000)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        return {};
    }
    return {QString::fromUtf8(process.readAllStandardOutput()), process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0};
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
        recorder_.stop();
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
        return recorder_.start(environment_, serverAddress.isEmpty() ? address() : serverAddress, sinkName_, wavPath);
    }

    void stopRecording() { recorder_.stop(); }

    // Runs pactl against this server and returns its output.
    QString pactl(const QStringList& arguments) const
    {
        QProcessEnvironment environment = environment_;
        environment.insert(QStringLiteral("PULSE_SERVER"), address());
        return runTool(environment, QStringLiteral("pactl"), arguments).output;
    }

private:
    QString sinkName_;
    QString runtime_;
    QProcessEnvironment environment_;
    std::unique_ptr<QProcess> server_;
    Recorder recorder_;
};

// PipeWire as a desktop runs it, headless: a session bus of its own (WirePlumber will not start
// without one), the graph, its session manager and its PulseAudio layer, then a null sink made the
// default. Native clients find it through PIPEWIRE_RUNTIME_DIR, the others through PULSE_SERVER.
class PipeWireServer {
public:
    // `directory` holds the runtime directory, the servers' home and the bus; it must outlive them.
    explicit PipeWireServer(const QString& directory, QString sinkName = QStringLiteral("test_sink"))
        : directory_(directory), sinkName_(std::move(sinkName)), runtime_(directory + QStringLiteral("/pw-runtime")),
          environment_(privateSoundEnvironment(directory, runtime_))
    {
        environment_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + directory + QStringLiteral("/bus"));
    }
    ~PipeWireServer()
    {
        recorder_.stop();
        kill();
        stopProcess(bus_);
    }
    PipeWireServer(const PipeWireServer&) = delete;
    PipeWireServer& operator=(const PipeWireServer&) = delete;

    QString runtimeDirectory() const { return runtime_; }
    QString pulseAddress() const { return QStringLiteral("unix:") + runtime_ + QStringLiteral("/pulse/native"); }
    QString sinkName() const { return sinkName_; }

    // Starts everything, the bus the first time, and waits until the sink is the default; false if
    // any part cannot be started.
    bool start()
    {
        return startBus() && startGraph() && startSessionManager() && startPulseLayer()
            && pactl({QStringLiteral("set-default-sink"), sinkName_}).succeeded;
    }

    // The graph, its PulseAudio layer and the sink, but nothing yet that links streams to the sink:
    // as a desktop's server is for a moment after it has restarted. Only native streams may come
    // meanwhile: WirePlumber, started later, can wait 20 s for a stream that the PulseAudio layer
    // made before it.
    bool startWithoutSessionManager() { return startBus() && startGraph() && startPulseLayer(); }

    bool startSessionManager()
    {
        // Its second client exports what it manages: from then on it links streams.
        return launch(sessionManager_, QStringLiteral("wireplumber"), {},
                      [&] {
                          // pw-cli now and then hangs while the graph restarts; the next one answers.
                          return runTool(environment_, QStringLiteral("pw-cli"), {QStringLiteral("ls"), QStringLiteral("Client")}, 2000)
                              .output.contains(QLatin1String("WirePlumber [export]"));
                      })
            && (!pulseLayer_ || pactl({QStringLiteral("set-default-sink"), sinkName_}).succeeded);
    }

    void kill()
    {
        for (std::unique_ptr<QProcess>* process : {&pulseLayer_, &sessionManager_, &pipeWire_}) {
            if (*process && (*process)->state() != QProcess::NotRunning) {
                ::kill(static_cast<pid_t>((*process)->processId()), SIGKILL);
                (*process)->waitForFinished(5000);
            }
            process->reset();
        }
    }

    bool startRecording(const QString& wavPath) { return recorder_.start(environment_, pulseAddress(), sinkName_, wavPath); }

    // The servers die as in a crash: no goodbye to their clients. The bus stays.
    void stopRecording() { recorder_.stop(); }

    // The graph's objects as pw-dump gives them, in JSON.
    QString pwDump() const { return tool(QStringLiteral("pw-dump"), {}).output; }

    ToolRun pactl(const QStringList& arguments) const
    {
        QProcessEnvironment environment = environment_;
        environment.insert(QStringLiteral("PULSE_SERVER"), pulseAddress());
        return runTool(environment, QStringLiteral("pactl"), arguments);
    }

private:
    bool startBus()
    {
        return bus_
            || launch(bus_, QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                       QStringLiteral("--address=") + environment_.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"))},
                      [&] { return QFile::exists(directory_ + QStringLiteral("/bus")); });
    }

    bool startGraph()
    {
        return launch(pipeWire_, QStringLiteral("pipewire"), {}, [&] { return QFile::exists(runtime_ + QStringLiteral("/pipewire-0")); });
    }

    bool startPulseLayer()
    {
        return launch(pulseLayer_, QStringLiteral("pipewire-pulse"), {}, [&] { return pactl({QStringLiteral("info")}).succeeded; })
            && pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + sinkName_}).succeeded;
    }

    ToolRun tool(const QString& program, const QStringList& arguments) const { return runTool(environment_, program, arguments); }

    // Starts a program and waits until it is ready.
    template <typename Ready>
    bool launch(std::unique_ptr<QProcess>& process, const QString& program, const QStringList& arguments, Ready ready)
    {
        process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment_);
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        process->start(program, arguments);
        if (!process->waitForStarted(10000))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (!ready()) {
            if (clock.elapsed() > 20000 || process->state() != QProcess::Running)
                return false;
            QThread::msleep(20);
        }
        return true;
    }

    static void stopProcess(std::unique_ptr<QProcess>& process)
    {
        if (process) {
            process->terminate();
            if (!process->waitForFinished(3000))
                process->kill();
            process->waitForFinished(3000);
        }
        process.reset();
    }

    QString directory_;
    QString sinkName_;
    QString runtime_;
    QProcessEnvironment environment_;
    std::unique_ptr<QProcess> bus_;
    std::unique_ptr<QProcess> pipeWire_;
    std::unique_ptr<QProcess> sessionManager_;
    std::unique_ptr<QProcess> pulseLayer_;
    Recorder recorder_;
};

} // namespace e2e
