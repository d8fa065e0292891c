#include "output_stream.h"

#include "millisecond_counter.h"
#include "sound_log.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sound {

namespace {

// -100 dBFS: what is left of the reverb's tail long after the last note has died away.
constexpr float kSilence = 1e-5F;

} // namespace

const char* stateName(StreamState state)
{
    switch (state) {
    case StreamState::Off: return "off";
    case StreamState::Connecting: return "connecting";
    case StreamState::Paused: return "paused";
    case StreamState::Starting: return "starting";
    case StreamState::Playing: return "playing";
    case StreamState::Retrying: return "retrying";
    }
    return "?";
}

OutputStream::OutputStream(StreamSource& source, Options options, const MakeBackend& makeBackend)
    : source_(source), options_(options), asked_(options.startFrames)
{
    backend_ = makeBackend(*this);
}

OutputStream::~OutputStream()
{
    stop();
}

bool OutputStream::start()
{
    state_ = StreamState::Connecting;
    if (!backend_->start()) {
        stop();
        return false;
    }
    calls_.open();
    return true;
}

bool OutputStream::serverAnswered()
{
    std::unique_lock lock(firstTryLock_);
    firstTryDone_.wait(lock, [this] { return firstTry_ != FirstTry::Pending; });
    return firstTry_ == FirstTry::Answered;
}

void OutputStream::stop()
{
    // The backend's poke goes below.
    calls_.shut();
    backend_->stop();
    state_ = StreamState::Off;
    answerFirstTry(false);
}

void OutputStream::answerFirstTry(bool answered)
{
    const std::lock_guard lock(firstTryLock_);
    if (firstTry_ != FirstTry::Pending)
        return;
    firstTry_ = answered ? FirstTry::Answered : FirstTry::Unanswered;
    firstTryDone_.notify_all();
}

void OutputStream::noteComing()
{
    const CallGate::Pass pass = calls_.enter();
    if (!pass)
        return;
    notes_.fetch_add(1);
    const StreamState state = state_.load();
    at(Point::NoteSawState);
    if (state != StreamState::Paused && state != StreamState::Starting && state != StreamState::Playing)
        return;
    // Taken by the first render after it, which drops the note if that comes too late. Nothing
    // else clears it, so no state that the stream passes through meanwhile can leave it behind.
    std::int64_t none = 0;
    waitingSince_.compare_exchange_strong(none, steadyNs());
    if (state == StreamState::Paused) {
        wakeWanted_ = true;
        backend_->poke();
    }
}

void OutputStream::keepAwake(bool on)
{
    const CallGate::Pass pass = calls_.enter();
    awake_ = on;
    if (pass && on) {
        wakeWanted_ = true;
        backend_->poke();
    }
}

void OutputStream::connected()
{
    source_.startAfresh();
    waitingSince_ = 0;
    notesAtConnect_ = notes_.load();
    lastTryFailed_ = false;
    state_ = StreamState::Paused;
    qCDebug(soundLog, "%s: connected, paused until the first note; %d frames asked for", serverName(), asked_.load());
    if (awake_.load()) {
        wakeWanted_ = true;
        backend_->poke();
    }
}

void OutputStream::lost(const char* what, const char* reason)
{
    if (state_.load() == StreamState::Retrying)
        return;
    if (!lastTryFailed_)
        qCDebug(soundLog, "%s (%s); trying again every %.0f s", what, reason, kRetrySeconds);
    lastTryFailed_ = true;
    answerFirstTry(false);
    state_ = StreamState::Retrying;
    granted_ = 0;
    cycleFrames_ = 0;
    asking_ = false;
    backend_->retryIn(kRetrySeconds);
}

void OutputStream::service()
{
    if (const int drops = dropsToSay_.exchange(0); drops > 0)
        qCDebug(soundLog, "%s: notes waited over %.0f ms for the sound to flow and were dropped (%d times)", serverName(),
                1000.0 * kLongestWaitSeconds, drops);
    if (latencyWanted_.exchange(false) && state_.load() != StreamState::Retrying) {
        const int frames = asked_.load();
        qCDebug(soundLog, "%s: %d underruns so far, asking for %d frames", serverName(), underruns_.load(), frames);
        backend_->askLatency(frames);
    }
    if (restWanted_.load())
        rest();
    if (wakeWanted_.exchange(false) && state_.load() == StreamState::Paused)
        resume();
}

// A note may come while this runs, on another thread. Either the count below sees it, and the
// stream stays playing, or the note sees the stream paused and wakes it again.
void OutputStream::rest()
{
    if (state_.load() == StreamState::Playing && !awake_.load()) {
        state_ = StreamState::Paused;
        at(Point::RestPausing);
        if (notes_.load() != notesAtSilence_.load()) {
            state_ = StreamState::Playing;
        } else {
            backend_->activate(false);
            qCDebug(soundLog, "%s: at rest, the stream paused", serverName());
            source_.atRest();
        }
    }
    restWanted_ = false;
}

void OutputStream::resume()
{
    state_ = StreamState::Starting;
    const std::int64_t before = steadyNs();
    backend_->activate(true);
    qCDebug(soundLog, "%s: woken, the server told in %.0f µs", serverName(), static_cast<double>(steadyNs() - before) / 1000.0);
}

void OutputStream::flowing(std::int64_t steadyNs, int cycleFrames)
{
    if (state_.load() != StreamState::Starting)
        return;
    const std::int64_t since = waitingSince_.exchange(0);
    if (since != 0) {
        lastWakeUs_ = (steadyNs - since) / 1000;
        lastWakeFrames_ = cycleFrames;
    }
    // The notes that came meanwhile sound now, or never.
    if (since != 0 && static_cast<double>(steadyNs - since) > kLongestWaitSeconds * 1e9) {
        source_.dropWaitingNotes();
        backend_->discard();
        dropsToSay_.fetch_add(1);
        backend_->poke();
    }
    StreamState starting = StreamState::Starting;
    state_.compare_exchange_strong(starting, StreamState::Playing);
}

void OutputStream::glitch()
{
    if (state_.load() != StreamState::Playing || !countsGlitches())
        return;
    ++underruns_;
    // A step down that runs dry before it has proved itself makes the next try wait longer.
    if (sinceStepDown_ >= 0 && static_cast<double>(sinceStepDown_) < kCleanSeconds * options_.sampleRate)
        cleanSeconds_ = std::min(2 * cleanSeconds_, kLongestCleanSeconds);
    sinceStepDown_ = -1;
    cleanFrames_ = 0;
    // One step per grant: the glitches that come before the larger latency applies are the same
    // shortage.
    if (const int frames = asked_.load(); !asking_.load() && frames < options_.largestFrames)
        changeLatency(std::min(2 * frames, options_.largestFrames));
}

void OutputStream::changeLatency(int frames)
{
    asked_ = frames;
    asking_ = true;
    cleanFrames_ = 0;
    if (!latencyWanted_.exchange(true))
        backend_->poke();
}

void OutputStream::render(float* frames, int count, const StreamTiming& timing)
{
    timing_ = timing;
    cycles_.fetch_add(1, std::memory_order_relaxed);
    cycleFrames_.store(timing.cycleFrames, std::memory_order_relaxed);
    const StreamState state = state_.load();
    // Paused (a corked stream is asked to fill its buffer too) or not yet connected: what it holds
    // must wait for the next note.
    if (state != StreamState::Starting && state != StreamState::Playing) {
        std::fill_n(frames, 2 * count, 0.0F);
        return;
    }
    if (state == StreamState::Starting) {
        quietFrames_ = 0;
    } else if (const std::int64_t since = waitingSince_.exchange(0);
               since != 0 && static_cast<double>(timing.steadyNs - since) > kLongestWaitSeconds * 1e9) {
        // The server took nothing from a playing stream for a while (a suspended sink, a stalled
        // graph): the notes struck meanwhile would come out together now.
        source_.dropWaitingNotes();
        if (dropsToSay_.fetch_add(1) == 0)
            backend_->poke();
    }

    source_.render(frames, count);
    float loudest = 0.0F;
    for (int i = 0; i < 2 * count; ++i)
        loudest = std::max(loudest, std::abs(frames[i]));
    if (const std::uint64_t notes = notes_.load(); notes != notesSeen_) {
        notesSeen_ = notes;
        quietFrames_ = 0;
    }
    quietFrames_ = loudest > kSilence ? 0 : quietFrames_ + count;
    if (state != StreamState::Playing)
        return;

    const int granted = granted_.load();
    weightedFrames_.store(weightedFrames_.load(std::memory_order_relaxed) + static_cast<double>(granted) * count,
                          std::memory_order_relaxed);
    playedFrames_.fetch_add(count, std::memory_order_relaxed);
    if (granted > largestGranted_.load(std::memory_order_relaxed))
        largestGranted_.store(granted, std::memory_order_relaxed);

    if (countsGlitches()) {
        cleanFrames_ += count;
        if (sinceStepDown_ >= 0)
            sinceStepDown_ += count;
        if (static_cast<double>(sinceStepDown_) >= kCleanSeconds * options_.sampleRate) {
            cleanSeconds_ = kCleanSeconds;
            sinceStepDown_ = -1;
        }
        if (const int frames = asked_.load(); frames > options_.startFrames && !asking_.load()
            && static_cast<double>(cleanFrames_) >= cleanSeconds_ * options_.sampleRate) {
            changeLatency(std::max(frames / 2, options_.startFrames));
            sinceStepDown_ = 0;
        }
    }
    if (static_cast<double>(quietFrames_) >= options_.restSeconds * options_.sampleRate && !awake_.load() && !restWanted_.exchange(true)) {
        notesAtSilence_ = notesSeen_;
        backend_->poke();
    }
}

OutputStream::LatencyFigures OutputStream::takeLatencyFigures()
{
    const double weighted = weightedFrames_.exchange(0.0);
    const auto played = static_cast<double>(playedFrames_.exchange(0));
    const int largest = largestGranted_.exchange(0);
    return {played > 0.0 ? 1000.0 * weighted / played / options_.sampleRate : 0.0, msOf(largest)};
}

} // namespace sound
