/*
 * Drives audio output as a PulseAudio client on a threaded main loop. start() makes an eventfd and
 * the loop, watches the eventfd for pokes, adds a time event due at once, and starts the loop's
 * thread. The time event connects a context; when it is ready, the stream is opened corked with a
 * latency target, and the server's write requests are met by rendering straight into its buffers.
 * Retries drop the connection and rearm the same time event. The latency granted is our buffer's
 * length plus the sink's configured latency, read through a sink info query.
 */
#include "pulse_output.h"

#include "millisecond_counter.h"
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
#include <chrono>
#include <cmath>
#include <cstring>

namespace sound {

namespace {

constexpr std::size_t kFrameBytes = 2 * sizeof(float);

pa_buffer_attr bufferFor(int frames)
{
    pa_buffer_attr attr;
    // (uint32)-1 leaves a field to the server; only tlength is fixed, and 256 frames give 2048
    // bytes.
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
    // The caller owns the returned list and must free it.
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

// Every callback runs on the main loop's thread and first checks that its stream or context is the
// current one, so events from an object already torn down are ignored.
class PulseBackend final : public StreamBackend {
public:
    PulseBackend(OutputStream& stream, double sampleRate) : stream_(stream), sampleRate_(sampleRate) {}
    ~PulseBackend() override { PulseBackend::stop(); }
    PulseBackend(const PulseBackend&) = delete;
    PulseBackend& operator=(const PulseBackend&) = delete;

    const char* serverName() const override { return "PulseAudio"; }
    bool start() override;
    void stop() override;
    // Through an eventfd that the main loop watches.
    void poke() override
    {
        // Adds one to the eventfd's counter. Several pokes before the loop reads them make one
        // service call, and a failed write is ignored.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(pokeFd_, &one, sizeof one);
    }
    void activate(bool flowing) override;
    void askLatency(int frames) override;
    // Drops what the server still holds for us without waiting for the result. It needs an open
    // stream.
    void discard() override { pa_operation_unref(pa_stream_flush(paStream_, nullptr, nullptr)); }
    void retryIn(double seconds) override;

private:
    static void onRetryTime(pa_mainloop_api*, pa_time_event*, const timeval*, void* self);
    static void onPoke(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self);
    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onWrite(pa_stream* stream, std::size_t bytes, void* self);
    static void onStarted(pa_stream* stream, void* self);
    static void onUnderflow(pa_stream* stream, void* self);
    static void onBufferAttrSet(pa_stream* stream, int, void* self);
    static void onBufferAttr(pa_stream* stream, void* self);
    static void onSinkInfo(pa_context* context, const pa_sink_info* sink, int, void* self);

    void connect();
    void openStream();
    void dropConnection();
    void write(std::size_t bytes);
    void readGrantedLatency();

    OutputStream& stream_;
    const double sampleRate_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* paStream_ = nullptr;
    pa_io_event* pokeEvent_ = nullptr;
    pa_time_event* retryEvent_ = nullptr;
    int pokeFd_ = -1;

    // On the main loop's thread, or under its lock.
    std::int64_t frame_ = 0;
    int bufferFrames_ = 0; // our share of the granted latency
};

bool PulseBackend::start()
{
    // Nonblocking, so that neither a poke nor the loop's read can block; if it fails, no loop is
    // made.
    pokeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mainloop_ = pokeFd_ >= 0 ? pa_threaded_mainloop_new() : nullptr;
    if (!mainloop_) {
        qCDebug(soundLog, "PulseAudio: the client's main loop cannot be made: no audio output");
        return false;
    }
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    pokeEvent_ = api->io_new(api, pokeFd_, PA_IO_EVENT_INPUT, onPoke, this);
    // Due at once: the first try is made on the loop's thread, so that starting costs the window
    // nothing.
    timeval now{};
    // The same event is rearmed by retryIn for every later try.
    retryEvent_ = api->time_new(api, pa_gettimeofday(&now), onRetryTime, this);
    pa_threaded_mainloop_set_name(mainloop_, "piano-sound");
    // On failure the loop and the eventfd are left for stop() to free.
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        qCDebug(soundLog, "PulseAudio: the client's thread cannot be started: no audio output");
        return false;
    }
    return true;
}

// Frees the connection and both events under the loop's lock, then stops the thread before freeing
// the loop. The eventfd is closed last, once nothing watches it. A second call does nothing.
void PulseBackend::stop()
{
    if (mainloop_) {
        pa_threaded_mainloop_lock(mainloop_);
        dropConnection();
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
        if (pokeEvent_)
            api->io_free(pokeEvent_);
        if (retryEvent_)
            api->time_free(retryEvent_);
        pokeEvent_ = nullptr;
        retryEvent_ = nullptr;
        pa_threaded_mainloop_unlock(mainloop_);
        pa_threaded_mainloop_stop(mainloop_);
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }
    if (pokeFd_ >= 0)
        ::close(pokeFd_);
    pokeFd_ = -1;
}

void PulseBackend::onPoke(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self)
{
    std::uint64_t count = 0;
    // Reading resets the counter, so the descriptor stops being readable until the next poke.
    [[maybe_unused]] const ssize_t read = ::read(fd, &count, sizeof count);
    static_cast<PulseBackend*>(self)->stream_.service();
}

void PulseBackend::onRetryTime(pa_mainloop_api*, pa_time_event*, const timeval*, void* self)
{
    // No drop is needed here: retryIn has already dropped the connection.
    static_cast<PulseBackend*>(self)->connect();
}

// A timer on the loop, so that waiting costs nothing.
void PulseBackend::retryIn(double seconds)
{
    // Dropped before the wait, so no callback of the old connection comes in meanwhile.
    dropConnection();
    timeval due{};
    // Example: 0.5 seconds add 500000 microseconds to the current time.
    pa_timeval_add(pa_gettimeofday(&due), static_cast<pa_usec_t>(seconds * PA_USEC_PER_SEC));
    pa_threaded_mainloop_get_api(mainloop_)->time_restart(retryEvent_, &due);
}

void PulseBackend::connect()
{
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    pa_proplist* properties = applicationProperties();
    // The context is made with the properties, which are freed right after.
    context_ = pa_context_new_with_proplist(api, PIANO_APPLICATION_NAME, properties);
    pa_proplist_free(properties);
    if (!context_) {
        stream_.lost("PulseAudio", "the client's context cannot be made");
        return;
    }
    stream_.connecting();
    pa_context_set_state_callback(context_, onContextState, this);
    // Never start a server ourselves: the desktop's own is the one to use, or none.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        stream_.lost("PulseAudio: no server answers", errorText(context_));
}

void PulseBackend::onContextState(pa_context* context, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    if (context != backend->context_)
        return;
    // answerFirstTry(true) is given on every READY, not only the first, and every READY opens a
    // new stream. FAILED is reported as lost; other states are ignored.
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        qCDebug(soundLog, "PulseAudio: connected to %s (server %s)", pa_context_get_server(context),
                pa_context_is_local(context) ? "local" : "remote");
        backend->stream_.answerFirstTry(true);
        backend->openStream();
        break;
    case PA_CONTEXT_FAILED:
        backend->stream_.lost("PulseAudio: no server answers", errorText(context));
        break;
    default:
        break;
    }
}

void PulseBackend::openStream()
{
    // Float samples in native byte order, two channels, and the rate truncated to an integer.
    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(sampleRate_), 2};
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "music");
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "Piano");
    paStream_ = pa_stream_new_with_proplist(context_, "Piano", &format, nullptr, properties);
    pa_proplist_free(properties);
    if (!paStream_) {
        stream_.lost("PulseAudio: the stream cannot be made", errorText(context_));
        return;
    }
    pa_stream_set_state_callback(paStream_, onStreamState, this);
    pa_stream_set_write_callback(paStream_, onWrite, this);
    pa_stream_set_started_callback(paStream_, onStarted, this);
    pa_stream_set_underflow_callback(paStream_, onUnderflow, this);
    pa_stream_set_buffer_attr_callback(paStream_, onBufferAttr, this);
    const pa_buffer_attr attr = bufferFor(stream_.askedFrames());
    // Corked until the first note: a stream that plays silence from the start runs dry once or
    // twice while the server starts, before anyone has played.
    if (pa_stream_connect_playback(paStream_, nullptr, &attr, static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED),
                                   nullptr, nullptr)
        < 0)
        stream_.lost("PulseAudio: the stream cannot be connected", errorText(context_));
}

void PulseBackend::onStreamState(pa_stream* stream, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    if (stream != backend->paStream_)
        return;
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        // Positions restart at zero for each new stream, and the grant is read before connected is
        // reported.
        backend->frame_ = 0;
        backend->readGrantedLatency();
        backend->stream_.connected();
        break;
    case PA_STREAM_FAILED:
        backend->stream_.lost("PulseAudio: the stream failed", errorText(backend->context_));
        break;
    default:
        break;
    }
}

void PulseBackend::onWrite(pa_stream* stream, std::size_t bytes, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    if (stream == backend->paStream_)
        backend->write(bytes);
}

// Fills the server's request in as many chunks as begin_write hands out; each chunk is rendered in
// place and then written. Example: 4100 bytes with one 4096-byte chunk render 512 frames and leave
// 4 bytes, less than a frame, which ends the loop.
void PulseBackend::write(std::size_t bytes)
{
    while (bytes >= kFrameBytes) {
        void* data = nullptr;
        std::size_t size = bytes;
        // A failure or a null pointer ends the fill; the rest waits for the next request.
        if (pa_stream_begin_write(paStream_, &data, &size) < 0 || !data)
            break;
        const auto frames = static_cast<int>(std::min(size, bytes) / kFrameBytes);
        if (frames == 0) {
            // The chunk reserved by begin_write is given back when it is too small for one frame.
            pa_stream_cancel_write(paStream_);
            break;
        }
        const StreamTiming timing{frame_, steadyNs(), frames, stream_.askedFrames()};
        stream_.render(static_cast<float*>(data), frames, timing);
        frame_ += frames;
        const std::size_t written = static_cast<std::size_t>(frames) * kFrameBytes;
        // PA_SEEK_RELATIVE appends after what was written before.
        pa_stream_write(paStream_, data, written, nullptr, 0, PA_SEEK_RELATIVE);
        bytes -= written;
    }
}

void PulseBackend::activate(bool flowing)
{
    // The silence still buffered would only delay the note: drop it, and the server asks for a
    // whole buffer at once, which starts with the note.
    if (flowing)
        discard();
    // Cork 1 pauses and 0 resumes; the flowing report comes later, from onStarted.
    pa_operation_unref(pa_stream_cork(paStream_, flowing ? 0 : 1, nullptr, nullptr));
}

void PulseBackend::onStarted(pa_stream* stream, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    if (stream == backend->paStream_)
        backend->stream_.flowing(steadyNs());
}

void PulseBackend::onUnderflow(pa_stream* stream, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    // Each underrun the server reports counts as one glitch.
    if (stream == backend->paStream_)
        backend->stream_.glitch();
}

void PulseBackend::askLatency(int frames)
{
    // Without a stream it does nothing; the answer comes in onBufferAttrSet.
    if (!paStream_)
        return;
    const pa_buffer_attr attr = bufferFor(frames);
    pa_operation_unref(pa_stream_set_buffer_attr(paStream_, &attr, onBufferAttrSet, this));
}

void PulseBackend::onBufferAttrSet(pa_stream* stream, int, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    if (stream != backend->paStream_)
        return;
    // The request counts as answered whatever success flag the server gives, and the grant is then
    // read again.
    backend->stream_.askAnswered();
    backend->readGrantedLatency();
}

void PulseBackend::onBufferAttr(pa_stream* stream, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    // The server changed the buffer on its own; the grant is read again.
    if (stream == backend->paStream_)
        backend->readGrantedLatency();
}

// The server splits the latency asked for between our buffer, whose length it grants, and its
// sink's buffer, which it sets as low as the sink can go towards what we asked. The grant is both.
void PulseBackend::readGrantedLatency()
{
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(paStream_);
    if (!attr)
        return;
    // tlength in frames: 2048 bytes are 256 frames. This buffer share is reported at once, and
    // again with the sink's part once the query answers.
    bufferFrames_ = static_cast<int>(attr->tlength / kFrameBytes);
    stream_.granted(bufferFrames_);
    pa_operation_unref(pa_context_get_sink_info_by_index(context_, pa_stream_get_device_index(paStream_), onSinkInfo, this));
}

void PulseBackend::onSinkInfo(pa_context* context, const pa_sink_info* sink, int, void* self)
{
    auto* backend = static_cast<PulseBackend*>(self);
    // A null sink marks the end of the list and is ignored, as is an answer for an old context.
    if (context != backend->context_ || !sink)
        return;
    // Example: 10000 µs of configured latency at 48000 Hz give 480 frames, and with a 256-frame
    // buffer the grant is 736.
    const double sinkFrames = static_cast<double>(sink->configured_latency) * backend->sampleRate_ / PA_USEC_PER_SEC;
    const int granted = backend->bufferFrames_ + static_cast<int>(std::lround(sinkFrames));
    backend->stream_.granted(granted);
    qCDebug(soundLog, "PulseAudio: %d frames granted, %d of them ours", granted, backend->bufferFrames_);
}

// Callbacks are cleared before the disconnect, so the state changes it causes reach no handler. A
// disconnect is sent only while the object is still in a good state, and the reference is dropped
// either way.
void PulseBackend::dropConnection()
{
    if (paStream_) {
        pa_stream_set_state_callback(paStream_, nullptr, nullptr);
        pa_stream_set_write_callback(paStream_, nullptr, nullptr);
        pa_stream_set_started_callback(paStream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(paStream_, nullptr, nullptr);
        pa_stream_set_buffer_attr_callback(paStream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(paStream_)))
            pa_stream_disconnect(paStream_);
        pa_stream_unref(paStream_);
        paStream_ = nullptr;
    }
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
            pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
}

} // namespace

// The backend does nothing until start() is called.
std::unique_ptr<StreamBackend> pulseBackend(OutputStream& stream, double sampleRate)
{
    return std::make_unique<PulseBackend>(stream, sampleRate);
}

} // namespace sound
