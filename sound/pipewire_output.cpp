/*
 * Drives audio output as a native PipeWire client on a private thread loop. start() makes the
 * loop, a context and two loop sources, a retry timer and a poke event, and arms the timer at once
 * so that every connection attempt runs on the loop's thread. Each timer firing tears down what is
 * left and connects again. The first attempt also lists the registry until a core sync returns,
 * and it opens the stream only if an audio sink was announced. The stream renders in the graph's
 * real-time cycle through process(), which reports timing, latency and skipped cycles to the
 * OutputStream and sees the stream only through an atomic pointer.
 */
#include "pipewire_output.h"

#include "millisecond_counter.h"
#include "sound_log.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/support/log.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

// The library's loop, core and registry calls are macros built on GNU statement expressions.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace sound {

namespace {

// Bytes per interleaved stereo frame of 32-bit floats: two channels of sizeof(float), so 8 bytes
// where a float is 4.
constexpr int kFrameBytes = 2 * sizeof(float);

// The library and its plugins write their warnings to stderr, and failures are silent in this
// program: they go to the sound category instead.
void logPipeWireV(void*, spa_log_level, const char*, int, const char*, const char* format, va_list args)
{
    // Longer messages are cut to 511 characters plus the terminator, because vsnprintf writes at
    // most the buffer's size.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    // Every level is logged the same way, without the file, line or function the library passes.
    qCDebug(soundLog, "PipeWire: %s", text);
}

// Variadic entry of the log interface: it packs its arguments and forwards them to the va_list
// form.
void logPipeWire(void* object, spa_log_level level, const char* file, int line, const char* function, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logPipeWireV(object, level, file, line, function, format, args);
    va_end(args);
}

// The topic variants ignore the topic and log like the plain ones.
void logPipeWireTopicV(void* object, spa_log_level level, const spa_log_topic*, const char* file, int line, const char* function,
                       const char* format, va_list args)
{
    logPipeWireV(object, level, file, line, function, format, args);
}

void logPipeWireTopic(void* object, spa_log_level level, const spa_log_topic*, const char* file, int line, const char* function,
                      const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logPipeWireV(object, level, file, line, function, format, args);
    va_end(args);
}

// Topics need no setup here.
void initTopic(void*, spa_log_topic*) {}

// Method table in the member order of spa_log_methods; the version tells the library which members
// are present.
const spa_log_methods kLogMethods{SPA_VERSION_LOG_METHODS, logPipeWire, logPipeWireV, logPipeWireTopic, logPipeWireTopicV, initTopic};
// With its level field at WARN, the library is asked only for warnings and errors.
spa_log soundLogForPipeWire{{SPA_TYPE_INTERFACE_Log, SPA_VERSION_LOG, {&kLogMethods, nullptr}}, SPA_LOG_LEVEL_WARN};

// Initialises the library and installs the log once per process, however many backends start and
// on whatever threads, since call_once guards it.
void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        pw_init(nullptr, nullptr);
        pw_log_set(&soundLogForPipeWire);
        pw_log_set_level(SPA_LOG_LEVEL_WARN);
    });
}

// Example: 2.5 seconds gives {2, 500000000}, and 0.0 gives {0, 1}, one nanosecond, because the
// nanoseconds are at least 1.
timespec timespecOf(double seconds)
{
    const double whole = std::floor(seconds);
    // A zero timer would be a disarmed one.
    return timespec{static_cast<time_t>(whole), std::max(1L, static_cast<long>((seconds - whole) * 1e9))};
}

// Frames over the rate rounded to an integer: 256 frames at 48000.0 give "256/48000".
std::string latencyProperty(int frames, double sampleRate)
{
    return std::to_string(frames) + "/" + std::to_string(std::lround(sampleRate));
}

// OutputStream is called from two threads here: the loop's thread for connection state and pokes,
// the real-time thread in process(). The referenced OutputStream must outlive the backend.
class PipeWireBackend final : public StreamBackend {
public:
    PipeWireBackend(OutputStream& stream, double sampleRate) : stream_(stream), sampleRate_(sampleRate) {}
    // stop() ends the loop's thread, so no callback can reach a destroyed object.
    ~PipeWireBackend() override { PipeWireBackend::stop(); }
    PipeWireBackend(const PipeWireBackend&) = delete;
    PipeWireBackend& operator=(const PipeWireBackend&) = delete;

    const char* serverName() const override { return "PipeWire"; }
    bool start() override;
    void stop() override;
    // Callable from any thread; onPoke then runs stream_.service() on the loop's thread. It needs
    // a successful start().
    void poke() override { pw_loop_signal_event(pw_thread_loop_get_loop(loop_), pokeEvent_); }
    // Switches between playing and the inactive state the stream was connected in. It needs an
    // open stream.
    void activate(bool flowing) override { pw_stream_set_active(pwStream_, flowing); }
    void askLatency(int frames) override;
    // What a cycle gives is played in that cycle: nothing waits in the server.
    void discard() override {}
    void retryIn(double seconds) override;

private:
    static void onRetry(void* self, std::uint64_t);
    static void onPoke(void* self, std::uint64_t);
    static void onCoreInfo(void*, const pw_core_info* info);
    static void onCoreDone(void* self, std::uint32_t id, int seq);
    static void onCoreError(void* self, std::uint32_t id, int, int result, const char* message);
    static void onGlobal(void* self, std::uint32_t, std::uint32_t, const char* type, std::uint32_t, const spa_dict* properties);
    static void onStreamState(void* self, pw_stream_state, pw_stream_state state, const char* error);
    static void onProcess(void* self);
    static const pw_core_events kCore;
    static const pw_registry_events kRegistry;
    static const pw_stream_events kStream;

    // On the loop's thread.
    void connect();
    void openStream();
    void dropConnection();
    // On the real-time thread.
    void process();
    void watchCycle(std::uint64_t ticks, int frames);

    OutputStream& stream_;
    const double sampleRate_;
    // Runs connect, the core, registry and stream state callbacks and both sources on its own
    // thread.
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    spa_source* retryTimer_ = nullptr;
    spa_source* pokeEvent_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    spa_hook streamListener_{};

    // Touched on the loop's thread, or under its lock.
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr; // the first try's look for an audio sink
    pw_stream* pwStream_ = nullptr;
    // Set once the sink check has been made, so that every later connect opens the stream
    // directly.
    bool firstTried_ = false;
    // Sequence number of the sync sent after the registry request; onCoreDone acts only on this
    // one.
    int registrySync_ = -1;
    // Set by onGlobal when any node announces the Audio/Sink media class.
    bool sinkSeen_ = false;

    // Touched on the real-time thread only.
    std::int64_t frame_ = 0;
    std::uint64_t nextTicks_ = 0; // where the next cycle starts if none runs without us
    // Length of the previous cycle; watchCycle only compares cycles of the same length.
    int lastFrames_ = 0;
    // False until a cycle has been seen, and reset on each wake, so the first cycle is never taken
    // for an xrun.
    bool cycleKnown_ = false;

    std::atomic<pw_stream*> rendering_{nullptr}; // the stream as the real-time thread sees it
};

// Each table is built once with its unused members zeroed; the version tells the library which
// callbacks are set.
const pw_core_events PipeWireBackend::kCore = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.info = onCoreInfo;
    events.done = onCoreDone;
    events.error = onCoreError;
    return events;
}();

const pw_registry_events PipeWireBackend::kRegistry = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = onGlobal;
    return events;
}();

const pw_stream_events PipeWireBackend::kStream = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onStreamState;
    events.process = onProcess;
    return events;
}();

bool PipeWireBackend::start()
{
    initLibrary();
    // A failed loop leaves context_ null, so one check below covers both.
    loop_ = pw_thread_loop_new("piano-sound", nullptr);
    // The real-time client configuration: its module gives the stream's thread a real-time
    // priority, which the simple constructor's configuration leaves out.
    context_ = loop_ ? pw_context_new(pw_thread_loop_get_loop(loop_), pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0)
                     : nullptr;
    if (!context_) {
        qCDebug(soundLog, "PipeWire: the client's context cannot be made (%s)", std::strerror(errno));
        return false;
    }
    // Both sources are added before the thread starts, so nothing else touches the loop yet.
    pw_loop* loop = pw_thread_loop_get_loop(loop_);
    retryTimer_ = pw_loop_add_timer(loop, onRetry, this);
    pokeEvent_ = pw_loop_add_event(loop, onPoke, this);
    // Due at once: the first try is made on the loop's thread, so that starting costs the window
    // nothing.
    timespec now = timespecOf(0.0);
    pw_loop_update_timer(loop, retryTimer_, &now, nullptr, false);
    // A false return leaves the loop and context allocated; stop(), also run by the destructor,
    // frees them.
    if (!retryTimer_ || !pokeEvent_ || pw_thread_loop_start(loop_) < 0) {
        qCDebug(soundLog, "PipeWire: the client's thread cannot be started");
        return false;
    }
    return true;
}

// Drops the connection and destroys the sources under the loop's lock, because the loop's thread
// may be in a callback. Only then does it stop the thread and free the context and the loop. A
// second call does nothing, since every pointer is cleared.
void PipeWireBackend::stop()
{
    if (loop_) {
        pw_thread_loop_lock(loop_);
        dropConnection();
        pw_loop* loop = pw_thread_loop_get_loop(loop_);
        for (spa_source** source : {&retryTimer_, &pokeEvent_}) {
            if (*source)
                pw_loop_destroy_source(loop, *source);
            *source = nullptr;
        }
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
    }
    if (context_)
        pw_context_destroy(context_);
    context_ = nullptr;
    if (loop_)
        pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
}

void PipeWireBackend::onPoke(void* self, std::uint64_t)
{
    static_cast<PipeWireBackend*>(self)->stream_.service();
}

// Every try starts from nothing: any stream, registry or core left over is torn down before
// connecting again.
void PipeWireBackend::onRetry(void* self, std::uint64_t)
{
    auto* backend = static_cast<PipeWireBackend*>(self);
    backend->dropConnection();
    backend->connect();
}

// The connection is let go on the timer's call, outside the library's own callbacks.
void PipeWireBackend::retryIn(double seconds)
{
    timespec due = timespecOf(seconds);
    // Rearms the one-shot timer; a pending time is replaced, so only the latest request fires. 1.5
    // seconds become {1, 500000000}.
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), retryTimer_, &due, nullptr, false);
}

void PipeWireBackend::connect()
{
    // The OutputStream hears of the attempt before anything can fail, so a failure below is
    // reported against it.
    stream_.connecting();
    pw_properties* properties = pw_properties_new(PW_KEY_APP_NAME, PIANO_APPLICATION_NAME, PW_KEY_APP_ID, PIANO_APPLICATION_ID,
                                                  PW_KEY_APP_ICON_NAME, PIANO_ICON_NAME, nullptr);
    core_ = pw_context_connect(context_, properties, 0);
    if (!core_) {
        stream_.lost("PipeWire: no server answers", std::strerror(errno));
        return;
    }
    // This listener receives the server's info, the sync's done and the core errors that report a
    // lost server.
    pw_core_add_listener(core_, &coreListener_, &kCore, this);
    // Later connects skip the registry, since the first try has already been answered.
    if (firstTried_) {
        openStream();
        return;
    }
    // The first try also looks for an audio sink; the answer to a sync comes after every object
    // the server had.
    firstTried_ = true;
    sinkSeen_ = false;
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry_, &registryListener_, &kRegistry, this);
    // onCoreDone matches this sequence to know that the listing is complete.
    registrySync_ = pw_core_sync(core_, PW_ID_CORE, 0);
}

// A missing dictionary or media class counts as no sink; only a node whose class is exactly
// Audio/Sink counts.
void PipeWireBackend::onGlobal(void* self, std::uint32_t, std::uint32_t, const char* type, std::uint32_t, const spa_dict* properties)
{
    const char* mediaClass = properties ? spa_dict_lookup(properties, PW_KEY_MEDIA_CLASS) : nullptr;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && mediaClass && std::strcmp(mediaClass, "Audio/Sink") == 0)
        static_cast<PipeWireBackend*>(self)->sinkSeen_ = true;
}

void PipeWireBackend::onCoreInfo(void*, const pw_core_info* info)
{
    // Logs the server's name and version when the core's properties are reported.
    if (info->change_mask & PW_CORE_CHANGE_MASK_PROPS)
        qCDebug(soundLog, "PipeWire: connected to %s (version %s)", info->name, info->version);
}

void PipeWireBackend::onCoreDone(void* self, std::uint32_t id, int seq)
{
    auto* backend = static_cast<PipeWireBackend*>(self);
    // Only the reply to the registry sync is handled, and only once: after it, registry_ is null.
    if (id != PW_ID_CORE || seq != backend->registrySync_ || !backend->registry_)
        return;
    // The registry was needed only for this check, so it is released at once.
    spa_hook_remove(&backend->registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(backend->registry_));
    backend->registry_ = nullptr;
    if (!backend->sinkSeen_) {
        // The connection goes with the output, which its owner now stops.
        qCDebug(soundLog, "PipeWire: the server has no audio sink; it is not the desktop's sound server");
        backend->stream_.answerFirstTry(false);
        return;
    }
    backend->stream_.answerFirstTry(true);
    backend->openStream();
}

void PipeWireBackend::onCoreError(void* self, std::uint32_t id, int, int result, const char* message)
{
    // Only errors on the core object end the connection; errors about other objects are ignored.
    // -EPIPE means the connection was closed.
    if (id == PW_ID_CORE)
        static_cast<PipeWireBackend*>(self)->stream_.lost(result == -EPIPE ? "PipeWire: the server has gone" : "PipeWire: the server failed",
                                                          message);
}

void PipeWireBackend::openStream()
{
    // The node asks for the OutputStream's current latency from the start.
    const std::string latency = latencyProperty(stream_.askedFrames(), sampleRate_);
    // The names the desktop shows in its volume panel, as for the PulseAudio stream.
    pw_properties* properties = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
                                                  "Music", PW_KEY_MEDIA_NAME, "Piano", PW_KEY_APP_NAME, PIANO_APPLICATION_NAME,
                                                  PW_KEY_APP_ID, PIANO_APPLICATION_ID, PW_KEY_APP_ICON_NAME, PIANO_ICON_NAME,
                                                  PW_KEY_NODE_NAME, PIANO_APPLICATION_ID, PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
    // On failure core_ stays set; the next retry's dropConnection releases it.
    pwStream_ = pw_stream_new(core_, "Piano", properties);
    if (!pwStream_) {
        stream_.lost("PipeWire: the stream cannot be made", std::strerror(errno));
        return;
    }
    pw_stream_add_listener(pwStream_, &streamListener_, &kStream, this);
    // Published for the real-time thread before connecting, so that the first process call finds
    // it.
    rendering_ = pwStream_;

    // Room for the one format parameter: 32-bit float, the stream's rate truncated to an integer,
    // and two channels, front left and front right.
    std::uint8_t buffer[512];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_F32;
    format.rate = static_cast<std::uint32_t>(sampleRate_);
    format.channels = 2;
    format.position[0] = SPA_AUDIO_CHANNEL_FL;
    format.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    // Inactive until the first note; rendered in the graph's own real-time cycle.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS
                                                    | PW_STREAM_FLAG_INACTIVE);
    // PW_ID_ANY together with autoconnect leaves the choice of target to the server.
    if (pw_stream_connect(pwStream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0)
        stream_.lost("PipeWire: the stream cannot be connected", std::strerror(errno));
}

void PipeWireBackend::onStreamState(void* self, pw_stream_state, pw_stream_state state, const char* error)
{
    auto* backend = static_cast<PipeWireBackend*>(self);
    // An error and an unconnected stream are both reported as lost, with a fixed text when the
    // library gives no reason.
    switch (state) {
    case PW_STREAM_STATE_PAUSED:
        // Also each time it rests.
        if (backend->stream_.state() == StreamState::Connecting) {
            qCDebug(soundLog, "PipeWire: node %u", pw_stream_get_node_id(backend->pwStream_));
            backend->stream_.connected();
        }
        break;
    case PW_STREAM_STATE_ERROR:
        backend->stream_.lost("PipeWire: the stream failed", error ? error : "no reason given");
        break;
    case PW_STREAM_STATE_UNCONNECTED:
        backend->stream_.lost("PipeWire: the stream was disconnected", error ? error : "no reason given");
        break;
    default:
        break;
    }
}

void PipeWireBackend::onProcess(void* self)
{
    static_cast<PipeWireBackend*>(self)->process();
}

// Runs once per graph cycle on the real-time thread: it fills one buffer, reports timing and
// latency to the OutputStream, and queues the buffer back.
void PipeWireBackend::process()
{
    pw_stream* stream = rendering_.load();
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    // No free buffer means nothing to fill in this cycle.
    if (!buffer)
        return;
    spa_data& data = buffer->buffer->datas[0];
    if (!data.data) {
        // A buffer without mapped memory goes back unfilled.
        pw_stream_queue_buffer(stream, buffer);
        return;
    }
    // Capacity, cut to what the graph requests: 8192 bytes hold 1024 frames, and a request of 256
    // gives 256.
    auto frames = static_cast<int>(data.maxsize / kFrameBytes);
    if (buffer->requested > 0)
        frames = std::min(frames, static_cast<int>(buffer->requested));

    // delayFrames starts at the cycle's own length and grows by the server's delay once the time
    // is known.
    StreamTiming timing{frame_, steadyNs(), frames, frames};
    // The first cycle since a wake: the rest between is no xrun.
    if (stream_.state() == StreamState::Starting) {
        cycleKnown_ = false;
        stream_.flowing(timing.steadyNs, frames);
    }
    pw_time time{};
    // If the time cannot be read, there is no xrun check and the delay stays at frames. Example:
    // 256 frames with a delay of 512 give 768, and a negative delay counts as 0.
    if (pw_stream_get_time_n(stream, &time, sizeof time) == 0) {
        watchCycle(time.ticks, frames);
        timing.delayFrames = frames + static_cast<int>(std::max<std::int64_t>(0, time.delay));
    }
    stream_.granted(timing.delayFrames);
    // A cycle of exactly the asked length tells the OutputStream that its latency request took
    // effect.
    if (frames == stream_.askedFrames())
        stream_.askAnswered();
    stream_.render(static_cast<float*>(data.data), frames, timing);
    frame_ += frames;

    // Tells the graph how much of the buffer holds audio: 256 frames give 2048 bytes with an
    // 8-byte stride.
    data.chunk->offset = 0;
    data.chunk->stride = kFrameBytes;
    data.chunk->size = static_cast<std::uint32_t>(frames * kFrameBytes);
    buffer->size = static_cast<std::uint64_t>(frames);
    pw_stream_queue_buffer(stream, buffer);
}

// A cycle that starts further on than the last one ended ran without us: the sink played nothing
// of ours meanwhile. A change of quantum is no xrun.
void PipeWireBackend::watchCycle(std::uint64_t ticks, int frames)
{
    // Example: a 256-frame cycle at tick 1000 expects the next one at 1256; if the next 256-frame
    // cycle comes at 1512, one cycle ran without us and a glitch is reported.
    if (cycleKnown_ && frames == lastFrames_ && ticks > nextTicks_)
        stream_.glitch();
    nextTicks_ = ticks + static_cast<std::uint64_t>(frames);
    lastFrames_ = frames;
    cycleKnown_ = true;
}

void PipeWireBackend::askLatency(int frames)
{
    // Without a stream it does nothing.
    if (!pwStream_)
        return;
    const std::string latency = latencyProperty(frames, sampleRate_);
    const spa_dict_item item{PW_KEY_NODE_LATENCY, latency.c_str()};
    // A one-item dictionary on the stack; latency's text lives until the call returns.
    const spa_dict properties{0, 1, &item};
    pw_stream_update_properties(pwStream_, &properties);
}

// Tears down in order: stream, then registry proxy, then core. Each listener is removed first, so
// no callback reaches this object during or after the destroy. Each step is skipped when its
// pointer is already null.
void PipeWireBackend::dropConnection()
{
    if (pwStream_) {
        spa_hook_remove(&streamListener_);
        // Waits for a cycle under way on the real-time thread.
        pw_stream_destroy(pwStream_);
        pwStream_ = nullptr;
        // Cleared only after the destroy, so that a cycle still under way finds a valid stream.
        rendering_ = nullptr;
    }
    if (registry_) {
        spa_hook_remove(&registryListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        registry_ = nullptr;
    }
    if (core_) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
}

} // namespace

// The backend does nothing until start() is called.
std::unique_ptr<StreamBackend> pipeWireBackend(OutputStream& stream, double sampleRate)
{
    return std::make_unique<PipeWireBackend>(stream, sampleRate);
}

} // namespace sound
