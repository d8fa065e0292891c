#include "pipewire_output.h"

#include "sound_log.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/support/log.h>
#include <spa/utils/result.h>

#include <algorithm>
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

constexpr int kFrameBytes = 2 * sizeof(float);

// -100 dBFS: what is left of the reverb's tail long after the last note has died away.
constexpr float kSilence = 1e-5F;

// The library and its plugins write their warnings to stderr, and failures are silent in this
// program: they go to the sound category instead.
void logPipeWireV(void*, spa_log_level, const char*, int, const char*, const char* format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    qCDebug(soundLog, "PipeWire: %s", text);
}

void logPipeWire(void* object, spa_log_level level, const char* file, int line, const char* function, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logPipeWireV(object, level, file, line, function, format, args);
    va_end(args);
}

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

void initTopic(void*, spa_log_topic*) {}

const spa_log_methods kLogMethods{SPA_VERSION_LOG_METHODS, logPipeWire, logPipeWireV, logPipeWireTopic, logPipeWireTopicV, initTopic};
spa_log soundLogForPipeWire{{SPA_TYPE_INTERFACE_Log, SPA_VERSION_LOG, {&kLogMethods, nullptr}}, SPA_LOG_LEVEL_WARN};

void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        pw_init(nullptr, nullptr);
        pw_log_set(&soundLogForPipeWire);
        pw_log_set_level(SPA_LOG_LEVEL_WARN);
    });
}

timespec timespecOf(double seconds)
{
    const double whole = std::floor(seconds);
    // A zero timer would be a disarmed one.
    return timespec{static_cast<time_t>(whole), std::max(1L, static_cast<long>((seconds - whole) * 1e9))};
}

std::string latencyProperty(int frames, double sampleRate)
{
    return std::to_string(frames) + "/" + std::to_string(std::lround(sampleRate));
}

} // namespace

struct PipeWireListeners {
    spa_hook core{};
    spa_hook registry{};
    spa_hook stream{};
};

struct PipeWireCallbacks {
    static void onRetry(void* self, std::uint64_t expirations);
    static void onWake(void* self, std::uint64_t count);
    static void onRest(void* self, std::uint64_t count);
    static void onAdapt(void* self, std::uint64_t count);
    static void onCoreInfo(void* self, const pw_core_info* info);
    static void onCoreDone(void* self, std::uint32_t id, int seq);
    static void onCoreError(void* self, std::uint32_t id, int seq, int result, const char* message);
    static void onGlobal(void* self, std::uint32_t id, std::uint32_t permissions, const char* type, std::uint32_t version,
                         const spa_dict* properties);
    static void onStreamState(void* self, pw_stream_state old, pw_stream_state state, const char* error);
    static void onProcess(void* self);

    static const pw_core_events kCore;
    static const pw_registry_events kRegistry;
    static const pw_stream_events kStream;
};

const pw_core_events PipeWireCallbacks::kCore = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.info = onCoreInfo;
    events.done = onCoreDone;
    events.error = onCoreError;
    return events;
}();

const pw_registry_events PipeWireCallbacks::kRegistry = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = onGlobal;
    return events;
}();

const pw_stream_events PipeWireCallbacks::kStream = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onStreamState;
    events.process = onProcess;
    return events;
}();

PipeWireOutput::PipeWireOutput(StreamSource& source, Options options)
    : OutputStream(source), options_(options), listeners_(std::make_unique<PipeWireListeners>()), frames_(options.startFrames)
{
}

PipeWireOutput::~PipeWireOutput()
{
    stop();
}

bool PipeWireOutput::start()
{
    if (loop_)
        return true;
    initLibrary();
    loop_ = pw_thread_loop_new("piano-sound", nullptr);
    // The real-time client configuration: its module gives the stream's thread a real-time
    // priority, which the simple constructor's configuration leaves out.
    context_ = loop_ ? pw_context_new(pw_thread_loop_get_loop(loop_), pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0)
                     : nullptr;
    if (!context_) {
        qCDebug(soundLog, "PipeWire: the client's context cannot be made (%s)", std::strerror(errno));
        stop();
        return false;
    }
    pw_loop* loop = pw_thread_loop_get_loop(loop_);
    retryTimer_ = pw_loop_add_timer(loop, PipeWireCallbacks::onRetry, this);
    wakeEvent_ = pw_loop_add_event(loop, PipeWireCallbacks::onWake, this);
    restEvent_ = pw_loop_add_event(loop, PipeWireCallbacks::onRest, this);
    adaptEvent_ = pw_loop_add_event(loop, PipeWireCallbacks::onAdapt, this);
    state_ = StreamState::Connecting;
    // Due at once: the first try is made on the loop's thread, so that starting costs the window
    // nothing.
    timespec now = timespecOf(0.0);
    pw_loop_update_timer(loop, retryTimer_, &now, nullptr, false);
    if (!retryTimer_ || !wakeEvent_ || !restEvent_ || !adaptEvent_ || pw_thread_loop_start(loop_) < 0) {
        qCDebug(soundLog, "PipeWire: the client's thread cannot be started");
        stop();
        return false;
    }
    openCalls();
    return true;
}

bool PipeWireOutput::serverAnswered()
{
    if (!loop_)
        return false;
    pw_thread_loop_lock(loop_);
    while (firstTry_ == FirstTry::Pending)
        pw_thread_loop_wait(loop_);
    const bool answered = firstTry_ == FirstTry::Answered;
    pw_thread_loop_unlock(loop_);
    return answered;
}

void PipeWireOutput::stop()
{
    // The events that wake the stream go below.
    shutCalls();
    if (loop_) {
        pw_thread_loop_lock(loop_);
        dropConnection();
        pw_loop* loop = pw_thread_loop_get_loop(loop_);
        for (spa_source** source : {&retryTimer_, &wakeEvent_, &restEvent_, &adaptEvent_}) {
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
    state_ = StreamState::Off;
}

void PipeWireOutput::wake()
{
    pw_loop_signal_event(pw_thread_loop_get_loop(loop_), wakeEvent_);
}

double PipeWireOutput::requestedLatencyMs() const
{
    return 1000.0 * frames_.load() / options_.sampleRate;
}

double PipeWireOutput::grantedLatencyMs() const
{
    const int quantum = quantum_.load();
    return quantum == 0 ? 0.0 : 1000.0 * (quantum + delayFrames_.load()) / options_.sampleRate;
}

void PipeWireCallbacks::onRetry(void* self, std::uint64_t)
{
    auto* output = static_cast<PipeWireOutput*>(self);
    output->dropConnection();
    output->connect();
}

void PipeWireOutput::connect()
{
    state_ = StreamState::Connecting;
    pw_properties* properties = pw_properties_new(PW_KEY_APP_NAME, PIANO_APPLICATION_NAME, PW_KEY_APP_ID, PIANO_APPLICATION_ID,
                                                  PW_KEY_APP_ICON_NAME, PIANO_ICON_NAME, nullptr);
    core_ = pw_context_connect(context_, properties, 0);
    if (!core_) {
        lose("PipeWire: no server answers", std::strerror(errno));
        return;
    }
    pw_core_add_listener(core_, &listeners_->core, &PipeWireCallbacks::kCore, this);
    if (firstTry_ != FirstTry::Pending) {
        openStream();
        return;
    }
    // The first try also looks for an audio sink; the answer to a sync comes after every object
    // the server had.
    sinkSeen_ = false;
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry_, &listeners_->registry, &PipeWireCallbacks::kRegistry, this);
    registrySync_ = pw_core_sync(core_, PW_ID_CORE, 0);
}

void PipeWireCallbacks::onGlobal(void* self, std::uint32_t, std::uint32_t, const char* type, std::uint32_t, const spa_dict* properties)
{
    auto* output = static_cast<PipeWireOutput*>(self);
    const char* mediaClass = properties ? spa_dict_lookup(properties, PW_KEY_MEDIA_CLASS) : nullptr;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && mediaClass && std::strcmp(mediaClass, "Audio/Sink") == 0)
        output->sinkSeen_ = true;
}

void PipeWireCallbacks::onCoreInfo(void*, const pw_core_info* info)
{
    if (info->change_mask & PW_CORE_CHANGE_MASK_PROPS)
        qCDebug(soundLog, "PipeWire: connected to %s (version %s)", info->name, info->version);
}

void PipeWireCallbacks::onCoreDone(void* self, std::uint32_t id, int seq)
{
    auto* output = static_cast<PipeWireOutput*>(self);
    if (id != PW_ID_CORE || seq != output->registrySync_ || !output->registry_)
        return;
    spa_hook_remove(&output->listeners_->registry);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(output->registry_));
    output->registry_ = nullptr;
    if (!output->sinkSeen_) {
        // The connection goes with the output, which its owner now stops.
        qCDebug(soundLog, "PipeWire: the server has no audio sink; it is not the desktop's sound server");
        output->state_ = StreamState::Off;
        output->answerFirstTry(PipeWireOutput::FirstTry::Unanswered);
        return;
    }
    output->answerFirstTry(PipeWireOutput::FirstTry::Answered);
    output->openStream();
}

void PipeWireCallbacks::onCoreError(void* self, std::uint32_t id, int, int result, const char* message)
{
    auto* output = static_cast<PipeWireOutput*>(self);
    if (id == PW_ID_CORE)
        output->lose(result == -EPIPE ? "PipeWire: the server has gone" : "PipeWire: the server failed", message);
}

void PipeWireOutput::openStream()
{
    const std::string latency = latencyProperty(frames_.load(), options_.sampleRate);
    // The names the desktop shows in its volume panel, as for the PulseAudio stream.
    pw_properties* properties = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
                                                  "Music", PW_KEY_MEDIA_NAME, "Piano", PW_KEY_APP_NAME, PIANO_APPLICATION_NAME,
                                                  PW_KEY_APP_ID, PIANO_APPLICATION_ID, PW_KEY_APP_ICON_NAME, PIANO_ICON_NAME,
                                                  PW_KEY_NODE_NAME, PIANO_APPLICATION_ID, PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
    stream_ = pw_stream_new(core_, "Piano", properties);
    if (!stream_) {
        lose("PipeWire: the stream cannot be made", std::strerror(errno));
        return;
    }
    pw_stream_add_listener(stream_, &listeners_->stream, &PipeWireCallbacks::kStream, this);
    rendering_ = stream_;

    std::uint8_t buffer[512];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_F32;
    format.rate = static_cast<std::uint32_t>(options_.sampleRate);
    format.channels = 2;
    format.position[0] = SPA_AUDIO_CHANNEL_FL;
    format.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    // Inactive until the first note; rendered in the graph's own real-time cycle.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS
                                                    | PW_STREAM_FLAG_INACTIVE);
    if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0)
        lose("PipeWire: the stream cannot be connected", std::strerror(errno));
}

void PipeWireCallbacks::onStreamState(void* self, pw_stream_state, pw_stream_state state, const char* error)
{
    auto* output = static_cast<PipeWireOutput*>(self);
    switch (state) {
    case PW_STREAM_STATE_PAUSED:
        if (output->state_.load() != StreamState::Connecting)
            break;
        output->source_.startAfresh();
        output->forgetWaitingNotes();
        output->lastTryFailed_ = false;
        output->state_ = StreamState::Paused;
        qCDebug(soundLog, "PipeWire: connected as node %u, paused until the first note; %d frames asked for",
                pw_stream_get_node_id(output->stream_), output->frames_.load());
        break;
    case PW_STREAM_STATE_STREAMING:
        output->flowSign(PipeWireOutput::kStreaming);
        break;
    case PW_STREAM_STATE_ERROR:
        output->lose("PipeWire: the stream failed", error ? error : "no reason given");
        break;
    case PW_STREAM_STATE_UNCONNECTED:
        output->lose("PipeWire: the stream was disconnected", error ? error : "no reason given");
        break;
    case PW_STREAM_STATE_CONNECTING:
        break;
    }
}

void PipeWireCallbacks::onWake(void* self, std::uint64_t)
{
    auto* output = static_cast<PipeWireOutput*>(self);
    if (output->state_.load() == StreamState::Paused && output->stream_)
        output->resume();
}

void PipeWireOutput::resume()
{
    flowSigns_ = 0;
    state_ = StreamState::Starting;
    pw_stream_set_active(stream_, true);
}

// Either sign may come first; the second makes the stream playing.
void PipeWireOutput::flowSign(unsigned sign)
{
    if ((flowSigns_.fetch_or(sign) | sign) != (kStreaming | kProcessed))
        return;
    StreamState starting = StreamState::Starting;
    if (state_.compare_exchange_strong(starting, StreamState::Playing))
        forgetWaitingNotes();
}

void PipeWireCallbacks::onProcess(void* self)
{
    static_cast<PipeWireOutput*>(self)->process();
}

void PipeWireOutput::process()
{
    pw_stream* stream = rendering_.load();
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (!buffer)
        return;
    spa_data& data = buffer->buffer->datas[0];
    if (!data.data) {
        pw_stream_queue_buffer(stream, buffer);
        return;
    }
    auto frames = static_cast<int>(data.maxsize / kFrameBytes);
    if (buffer->requested > 0)
        frames = std::min(frames, static_cast<int>(buffer->requested));

    if ((flowSigns_.load() & kProcessed) == 0) {
        // The first cycle since the wake: the notes waiting for it sound now, or never.
        if (notesWaitedTooLong())
            source_.dropWaitingNotes();
        cycleKnown_ = false;
        quietFrames_ = 0;
        flowSign(kProcessed);
    }
    pw_time time{};
    if (pw_stream_get_time_n(stream, &time, sizeof time) == 0) {
        watchCycle(time.ticks, frames);
        delayFrames_.store(static_cast<int>(std::max<std::int64_t>(0, time.delay)));
    }

    auto* samples = static_cast<float*>(data.data);
    source_.render(samples, frames);
    float loudest = 0.0F;
    for (int i = 0; i < 2 * frames; ++i)
        loudest = std::max(loudest, std::abs(samples[i]));
    if (const std::uint64_t notes = notesSoFar(); notes != notesSeen_) {
        notesSeen_ = notes;
        quietFrames_ = 0;
    }
    quietFrames_ = loudest > kSilence ? 0 : quietFrames_ + frames;
    if (state_.load() == StreamState::Playing && static_cast<double>(quietFrames_) >= options_.restSeconds * options_.sampleRate
        && !restAsked_.exchange(true)) {
        notesAtSilence_ = notesSeen_;
        pw_loop_signal_event(pw_thread_loop_get_loop(loop_), restEvent_);
    }

    data.chunk->offset = 0;
    data.chunk->stride = kFrameBytes;
    data.chunk->size = static_cast<std::uint32_t>(frames * kFrameBytes);
    buffer->size = static_cast<std::uint64_t>(frames);
    pw_stream_queue_buffer(stream, buffer);
}

// A cycle that starts further on than the last one ended ran without us: the sink played nothing
// of ours meanwhile. Only once the stream plays a note does that count as an xrun.
void PipeWireOutput::watchCycle(std::uint64_t ticks, int frames)
{
    const int quantum = quantum_.exchange(frames);
    const bool xrun = cycleKnown_ && quantum == frames && ticks > nextTicks_;
    nextTicks_ = ticks + static_cast<std::uint64_t>(frames);
    cycleKnown_ = true;
    bool askAdapt = quantum != frames && quantum != 0;
    if (state_.load() == StreamState::Playing) {
        framesSinceXrun_ += frames;
        if (xrun) {
            ++underruns_;
            framesSinceXrun_ = 0;
            // One step at a time: the xruns that come before the larger quantum runs are the same
            // shortage.
            if (frames == frames_.load() && frames < options_.largestFrames) {
                xrunsToAnswer_.fetch_add(1);
                askAdapt = true;
            }
        } else if (static_cast<double>(framesSinceXrun_) >= options_.calmSeconds * options_.sampleRate) {
            framesSinceXrun_ = 0;
            if (frames == frames_.load() && frames > options_.startFrames) {
                calm_ = true;
                askAdapt = true;
            }
        }
    }
    if (askAdapt && !adaptAsked_.exchange(true))
        pw_loop_signal_event(pw_thread_loop_get_loop(loop_), adaptEvent_);
}

void PipeWireCallbacks::onAdapt(void* self, std::uint64_t)
{
    static_cast<PipeWireOutput*>(self)->adapt();
}

void PipeWireOutput::adapt()
{
    adaptAsked_ = false;
    if (!stream_)
        return;
    const int frames = frames_.load();
    if (const int xruns = xrunsToAnswer_.exchange(0); xruns > 0) {
        const int larger = std::min(2 * frames, options_.largestFrames);
        qCDebug(soundLog, "PipeWire: xrun of our node (%d so far), asking for %d frames", underruns_.load(), larger);
        askLatency(larger);
    } else if (calm_.exchange(false)) {
        const int smaller = std::max(frames / 2, options_.startFrames);
        qCDebug(soundLog, "PipeWire: %.0f s without an xrun, asking for %d frames", options_.calmSeconds, smaller);
        askLatency(smaller);
    }
    if (const int quantum = quantum_.load(); quantum != 0 && quantum != loggedQuantum_) {
        loggedQuantum_ = quantum;
        qCDebug(soundLog, "PipeWire: the graph runs at %d frames (%.1f ms)", quantum, 1000.0 * quantum / options_.sampleRate);
    }
}

void PipeWireOutput::askLatency(int frames)
{
    frames_ = frames;
    const std::string latency = latencyProperty(frames, options_.sampleRate);
    const spa_dict_item item{PW_KEY_NODE_LATENCY, latency.c_str()};
    const spa_dict properties{0, 1, &item};
    pw_stream_update_properties(stream_, &properties);
}

void PipeWireCallbacks::onRest(void* self, std::uint64_t)
{
    static_cast<PipeWireOutput*>(self)->rest();
}

void PipeWireOutput::rest()
{
    if (state_.load() == StreamState::Playing && stream_) {
        state_ = StreamState::Paused;
        if (notesSoFar() != notesAtSilence_.load()) {
            state_ = StreamState::Playing;
        } else {
            pw_stream_set_active(stream_, false);
            qCDebug(soundLog, "PipeWire: at rest, stream inactive");
            source_.atRest();
        }
    }
    restAsked_ = false;
}

void PipeWireOutput::answerFirstTry(FirstTry answer)
{
    if (firstTry_ != FirstTry::Pending)
        return;
    firstTry_ = answer;
    pw_thread_loop_signal(loop_, false);
}

// The server is gone or never answered: let go of everything and try again in a while, on a timer
// of the loop, so that waiting costs nothing.
void PipeWireOutput::lose(const char* what, const char* reason)
{
    if (state_.load() == StreamState::Retrying)
        return;
    if (!lastTryFailed_)
        qCDebug(soundLog, "%s (%s); trying again every %.0f s", what, reason, options_.retrySeconds);
    lastTryFailed_ = true;
    answerFirstTry(FirstTry::Unanswered);
    state_ = StreamState::Retrying;
    // The connection is let go on the timer's call, outside the library's own callbacks.
    timespec due = timespecOf(options_.retrySeconds);
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), retryTimer_, &due, nullptr, false);
}

void PipeWireOutput::dropConnection()
{
    if (stream_) {
        spa_hook_remove(&listeners_->stream);
        // Waits for a cycle under way on the real-time thread.
        pw_stream_destroy(stream_);
        stream_ = nullptr;
        rendering_ = nullptr;
    }
    if (registry_) {
        spa_hook_remove(&listeners_->registry);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        registry_ = nullptr;
    }
    if (core_) {
        spa_hook_remove(&listeners_->core);
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
    quantum_ = 0;
    delayFrames_ = 0;
}

} // namespace sound
