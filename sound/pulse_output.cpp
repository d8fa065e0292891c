#include "pulse_output.h"

#include "sound_log.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sound {

namespace {

constexpr std::size_t kFrameBytes = 2 * sizeof(float);

// -100 dBFS: what is left of the reverb's tail long after the last note has died away.
constexpr float kSilence = 1e-5F;

pa_buffer_attr bufferFor(int frames)
{
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // With PA_STREAM_ADJUST_LATENCY this is the whole latency: the server splits it between its
    // sink and our share, and picks the request size itself.
    attr.tlength = static_cast<std::uint32_t>(frames) * kFrameBytes;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return attr;
}

// The names the desktop shows in its volume panel, taken from the program's .desktop entry.
pa_proplist* applicationProperties()
{
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, PIANO_APPLICATION_NAME);
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, PIANO_APPLICATION_ID);
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, PIANO_ICON_NAME);
    return properties;
}

const char* errorText(pa_context* context)
{
    return pa_strerror(pa_context_errno(context));
}

} // namespace

struct PulseCallbacks {
    static void onRetryTime(pa_mainloop_api*, pa_time_event*, const timeval*, void* self);
    static void onWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self);
    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onWrite(pa_stream* stream, std::size_t bytes, void* self);
    static void onStarted(pa_stream* stream, void* self);
    static void onUnderflow(pa_stream* stream, void* self);
    static void onBufferAttrSet(pa_stream* stream, int success, void* self);
    static void onBufferAttr(pa_stream* stream, void* self);
    static void onSinkInfo(pa_context* context, const pa_sink_info* sink, int last, void* self);
};

PulseOutput::PulseOutput(StreamSource& source, Options options)
    : OutputStream(source), options_(options), frames_(options.startFrames)
{
}

PulseOutput::~PulseOutput()
{
    stop();
}

bool PulseOutput::start()
{
    if (mainloop_)
        return true;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mainloop_ = wakeFd_ >= 0 ? pa_threaded_mainloop_new() : nullptr;
    if (!mainloop_) {
        qCDebug(soundLog, "PulseAudio: the client's main loop cannot be made: no audio output");
        stop();
        return false;
    }
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    wakeEvent_ = api->io_new(api, wakeFd_, PA_IO_EVENT_INPUT, PulseCallbacks::onWake, this);
    // Due at once: the first try is made on the loop's thread, so that starting costs the window
    // nothing.
    timeval now{};
    retryEvent_ = api->time_new(api, pa_gettimeofday(&now), PulseCallbacks::onRetryTime, this);
    state_ = StreamState::Connecting;
    pa_threaded_mainloop_set_name(mainloop_, "piano-sound");
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        qCDebug(soundLog, "PulseAudio: the client's thread cannot be started: no audio output");
        stop();
        return false;
    }
    openCalls();
    return true;
}

bool PulseOutput::serverAnswered()
{
    if (!mainloop_)
        return false;
    pa_threaded_mainloop_lock(mainloop_);
    while (firstTry_ == FirstTry::Pending)
        pa_threaded_mainloop_wait(mainloop_);
    const bool answered = firstTry_ == FirstTry::Answered;
    pa_threaded_mainloop_unlock(mainloop_);
    return answered;
}

void PulseOutput::stop()
{
    // The eventfd that wakes the stream goes below.
    shutCalls();
    if (mainloop_) {
        pa_threaded_mainloop_lock(mainloop_);
        dropConnection();
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
        if (wakeEvent_)
            api->io_free(wakeEvent_);
        if (retryEvent_)
            api->time_free(retryEvent_);
        wakeEvent_ = nullptr;
        retryEvent_ = nullptr;
        pa_threaded_mainloop_unlock(mainloop_);
        pa_threaded_mainloop_stop(mainloop_);
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }
    state_ = StreamState::Off;
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    wakeFd_ = -1;
}

void PulseOutput::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

double PulseOutput::requestedLatencyMs() const
{
    return 1000.0 * frames_.load() / options_.sampleRate;
}

double PulseOutput::grantedLatencyMs() const
{
    return 1000.0 * grantedFrames_.load() / options_.sampleRate;
}

void PulseCallbacks::onRetryTime(pa_mainloop_api*, pa_time_event*, const timeval*, void* self)
{
    static_cast<PulseOutput*>(self)->connect();
}

void PulseOutput::connect()
{
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    pa_proplist* properties = applicationProperties();
    context_ = pa_context_new_with_proplist(api, PIANO_APPLICATION_NAME, properties);
    pa_proplist_free(properties);
    if (!context_) {
        lose("PulseAudio", "the client's context cannot be made");
        return;
    }
    state_ = StreamState::Connecting;
    pa_context_set_state_callback(context_, PulseCallbacks::onContextState, this);
    // Never start a server ourselves: the desktop's own is the one to use, or none.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        lose("PulseAudio: no server answers", errorText(context_));
}

void PulseCallbacks::onContextState(pa_context* context, void* self)
{
    auto* output = static_cast<PulseOutput*>(self);
    if (context != output->context_)
        return;
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        qCDebug(soundLog, "PulseAudio: connected to %s (server %s)", pa_context_get_server(context),
                pa_context_is_local(context) ? "local" : "remote");
        output->lastTryFailed_ = false;
        output->answerFirstTry(true);
        output->openStream();
        break;
    case PA_CONTEXT_FAILED:
        output->lose("PulseAudio: no server answers", errorText(context));
        break;
    default:
        break;
    }
}

void PulseOutput::openStream()
{
    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(options_.sampleRate), 2};
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "music");
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "Piano");
    stream_ = pa_stream_new_with_proplist(context_, "Piano", &format, nullptr, properties);
    pa_proplist_free(properties);
    if (!stream_) {
        lose("PulseAudio: the stream cannot be made", errorText(context_));
        return;
    }
    pa_stream_set_state_callback(stream_, PulseCallbacks::onStreamState, this);
    pa_stream_set_write_callback(stream_, PulseCallbacks::onWrite, this);
    pa_stream_set_started_callback(stream_, PulseCallbacks::onStarted, this);
    pa_stream_set_underflow_callback(stream_, PulseCallbacks::onUnderflow, this);
    pa_stream_set_buffer_attr_callback(stream_, PulseCallbacks::onBufferAttr, this);
    const pa_buffer_attr attr = bufferFor(frames_.load());
    // Corked until the first note: a stream that plays silence from the start runs dry once or
    // twice while the server starts, before anyone has played.
    if (pa_stream_connect_playback(stream_, nullptr, &attr, static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED),
                                   nullptr, nullptr)
        < 0)
        lose("PulseAudio: the stream cannot be connected", errorText(context_));
}

void PulseCallbacks::onStreamState(pa_stream* stream, void* self)
{
    auto* output = static_cast<PulseOutput*>(self);
    if (stream != output->stream_)
        return;
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        output->source_.startAfresh();
        output->forgetWaitingNotes();
        output->quietFrames_ = 0;
        output->flowed_ = false;
        output->readGrantedLatency();
        output->state_ = StreamState::Paused;
        qCDebug(soundLog, "PulseAudio: connected, paused until the first note; %d frames asked for", output->frames_.load());
        break;
    case PA_STREAM_FAILED:
        output->lose("PulseAudio: the stream failed", errorText(output->context_));
        break;
    default:
        break;
    }
}

void PulseCallbacks::onWrite(pa_stream* stream, std::size_t bytes, void* self)
{
    auto* output = static_cast<PulseOutput*>(self);
    if (stream != output->stream_)
        return;
    const StreamState state = output->state_.load();
    if (state == StreamState::Starting && output->notesWaitedTooLong()) {
        output->source_.dropWaitingNotes();
        output->forgetWaitingNotes();
    }
    if (const std::uint64_t notes = output->notesSoFar(); notes != output->notesSeen_) {
        output->notesSeen_ = notes;
        output->quietFrames_ = 0;
    }
    float loudest = 0.0F;
    while (bytes >= kFrameBytes) {
        void* data = nullptr;
        std::size_t size = bytes;
        if (pa_stream_begin_write(stream, &data, &size) < 0 || !data)
            break;
        const auto frames = static_cast<int>(std::min(size, bytes) / kFrameBytes);
        if (frames == 0) {
            pa_stream_cancel_write(stream);
            break;
        }
        auto* samples = static_cast<float*>(data);
        // A corked stream is asked to fill its buffer too; what it holds must wait for the next note.
        if (state == StreamState::Paused)
            std::fill_n(samples, 2 * frames, 0.0F);
        else
            output->source_.render(samples, frames);
        for (int i = 0; i < 2 * frames; ++i)
            loudest = std::max(loudest, std::abs(samples[i]));
        const std::size_t written = static_cast<std::size_t>(frames) * kFrameBytes;
        pa_stream_write(stream, data, written, nullptr, 0, PA_SEEK_RELATIVE);
        bytes -= written;
        output->quietFrames_ = loudest > kSilence ? 0 : output->quietFrames_ + frames;
    }
    if (output->state_.load() == StreamState::Playing
        && static_cast<double>(output->quietFrames_) >= output->options_.restSeconds * output->options_.sampleRate)
        output->cork();
}

void PulseOutput::cork()
{
    state_.store(StreamState::Paused);
    if (notesSoFar() != notesSeen_) {
        state_.store(StreamState::Playing);
        return;
    }
    pa_operation_unref(pa_stream_cork(stream_, 1, nullptr, nullptr));
    qCDebug(soundLog, "PulseAudio: at rest, stream corked");
    source_.atRest();
}

void PulseCallbacks::onWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(fd, &count, sizeof count);
    auto* output = static_cast<PulseOutput*>(self);
    if (output->state_.load() == StreamState::Paused && output->stream_)
        output->resume();
}

void PulseOutput::resume()
{
    // The silence still buffered would only delay the note: drop it, and the server asks for a
    // whole buffer at once, which starts with the note.
    quietFrames_ = 0;
    state_.store(StreamState::Starting);
    pa_operation_unref(pa_stream_flush(stream_, nullptr, nullptr));
    pa_operation_unref(pa_stream_cork(stream_, 0, nullptr, nullptr));
}

void PulseCallbacks::onStarted(pa_stream* stream, void* self)
{
    auto* output = static_cast<PulseOutput*>(self);
    if (stream == output->stream_ && output->state_.load() == StreamState::Starting)
        output->startFlowing();
}

// The server says that it plays what it has. If the notes in it waited too long for that, they go
// unheard rather than together.
void PulseOutput::startFlowing()
{
    if (notesWaitedTooLong()) {
        source_.dropWaitingNotes();
        pa_operation_unref(pa_stream_flush(stream_, nullptr, nullptr));
        qCDebug(soundLog, "PulseAudio: the sound started over %.0f ms after the note: the notes waiting are dropped",
                1000.0 * kLongestWaitSeconds);
    }
    forgetWaitingNotes();
    flowed_ = true;
    state_.store(StreamState::Playing);
}

void PulseCallbacks::onUnderflow(pa_stream* stream, void* self)
{
    auto* output = static_cast<PulseOutput*>(self);
    if (stream != output->stream_ || !output->flowed_)
        return;
    ++output->underruns_;
    // One step per grant: the reports that come while the larger buffer is on its way are the same
    // shortage.
    const int frames = output->frames_.load();
    if (output->growing_ || frames >= output->options_.largestFrames)
        return;
    const int larger = std::min(2 * frames, output->options_.largestFrames);
    output->frames_.store(larger);
    output->growing_ = true;
    const pa_buffer_attr attr = bufferFor(larger);
    pa_operation_unref(pa_stream_set_buffer_attr(stream, &attr, PulseCallbacks::onBufferAttrSet, output));
    qCDebug(soundLog, "PulseAudio: underflow, asking for %d frames", larger);
}

void PulseCallbacks::onBufferAttrSet(pa_stream* stream, int, void* self)
{
    auto* output = static_cast<PulseOutput*>(self);
    if (stream != output->stream_)
        return;
    output->growing_ = false;
    output->readGrantedLatency();
}

void PulseCallbacks::onBufferAttr(pa_stream* stream, void* self)
{
    auto* output = static_cast<PulseOutput*>(self);
    if (stream == output->stream_)
        output->readGrantedLatency();
}

// The server splits the latency asked for between our buffer, whose length it grants, and its
// sink's buffer, which it sets as low as the sink can go towards what we asked. The grant is both.
void PulseOutput::readGrantedLatency()
{
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
    if (!attr)
        return;
    bufferFrames_ = static_cast<int>(attr->tlength / kFrameBytes);
    grantedFrames_.store(bufferFrames_);
    pa_operation_unref(pa_context_get_sink_info_by_index(context_, pa_stream_get_device_index(stream_),
                                                         PulseCallbacks::onSinkInfo, this));
}

void PulseCallbacks::onSinkInfo(pa_context* context, const pa_sink_info* sink, int, void* self)
{
    auto* output = static_cast<PulseOutput*>(self);
    if (context != output->context_ || !sink)
        return;
    const double sinkFrames = static_cast<double>(sink->configured_latency) * output->options_.sampleRate / PA_USEC_PER_SEC;
    output->grantedFrames_.store(output->bufferFrames_ + static_cast<int>(std::lround(sinkFrames)));
    qCDebug(soundLog, "PulseAudio: %d frames granted, %d of them ours", output->grantedFrames_.load(), output->bufferFrames_);
}

void PulseOutput::answerFirstTry(bool serverAnswered)
{
    if (firstTry_ != FirstTry::Pending)
        return;
    firstTry_ = serverAnswered ? FirstTry::Answered : FirstTry::Unanswered;
    pa_threaded_mainloop_signal(mainloop_, 0);
}

// The server is gone or never answered: let go of everything and try again in a while. A timer on
// the loop, so that waiting costs nothing.
void PulseOutput::lose(const char* what, const char* reason)
{
    if (!lastTryFailed_)
        qCDebug(soundLog, "%s (%s); trying again every %.0f s", what, reason, options_.retrySeconds);
    lastTryFailed_ = true;
    answerFirstTry(false);
    dropConnection();
    state_ = StreamState::Retrying;
    timeval due{};
    pa_timeval_add(pa_gettimeofday(&due), static_cast<pa_usec_t>(options_.retrySeconds * PA_USEC_PER_SEC));
    pa_threaded_mainloop_get_api(mainloop_)->time_restart(retryEvent_, &due);
}

void PulseOutput::dropConnection()
{
    if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_started_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_buffer_attr_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
            pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
            pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    growing_ = false;
    grantedFrames_ = 0;
}

} // namespace sound
