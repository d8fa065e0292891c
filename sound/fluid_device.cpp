#include "fluid_device.h"

#include "pipewire_output.h"
#include "pulse_output.h"
#include "millisecond_counter.h"
#include "sound_log.h"

#include <fluidsynth.h>
#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

namespace sound {

namespace {

// Chosen over the 39 MB sf3 of musescore-general-soundfont-small on measurements, samples loaded on
// demand: a stereo grand of 40 samples up to 7 s long at 32 kHz, which takes 8 MB and about 20 ms
// to load; the other's two velocity layers of 44.1 kHz samples up to 14 s long decode to 100 MB in
// over a second.
constexpr const char* kFluidR3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
// Debian's other system-wide alternative, after the library's own default.
constexpr const char* kDebianDefaultSoundfont = "/usr/share/sounds/sf2/default-GM.sf2";

void logLibraryMessage(int, const char* message, void*)
{
    qCDebug(soundLog, "FluidSynth: %s", message);
}

// Debian's library also offers a file to its DLS loader (libinstpatch) when the soundfont loader
// refuses it; that loader reports a damaged file through GLib's log, straight to stderr. GLib's
// handler is process-wide, so only what a thread says while it loads a soundfont is taken.
thread_local bool loadingSoundfont = false;
GLogFunc glibPreviousHandler = nullptr;

void routeGlibLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer)
{
    if (loadingSoundfont)
        qCDebug(soundLog, "%s: %s", domain ? domain : "GLib", message);
    else if (glibPreviousHandler)
        glibPreviousHandler(domain, level, message, nullptr);
}

// The libraries write their errors to stderr, and failures are silent in this program: their logs
// go to the sound category instead. Both log functions are process-wide.
void routeLibraryLogs()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Its debug level lists every preset and sample it touches; that says nothing about failures.
        for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level)
            fluid_set_log_function(level, level == FLUID_DBG ? nullptr : logLibraryMessage, nullptr);
        glibPreviousHandler = g_log_set_default_handler(routeGlibLog, nullptr);
    });
}

class LoadingSoundfont {
public:
    LoadingSoundfont() { loadingSoundfont = true; }
    ~LoadingSoundfont() { loadingSoundfont = false; }
    LoadingSoundfont(const LoadingSoundfont&) = delete;
    LoadingSoundfont& operator=(const LoadingSoundfont&) = delete;
};

bool loadOne(fluid_synth_t* synth, const std::string& path)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        qCDebug(soundLog, "no soundfont at %s", path.c_str());
        return false;
    }
    if (fluid_synth_sfload(synth, path.c_str(), 1) == FLUID_FAILED) {
        qCDebug(soundLog, "the soundfont %s cannot be loaded", path.c_str());
        return false;
    }
    qCDebug(soundLog, "soundfont %s loaded", path.c_str());
    return true;
}

// The first of `paths` that loads, or an empty string.
std::string loadSoundfont(fluid_synth_t* synth, const std::vector<std::string>& paths)
{
    const LoadingSoundfont loading;
    for (const std::string& path : paths)
        if (loadOne(synth, path))
            return path;
    return {};
}

// A machine with a sound card but no sound server still has ALSA playback nodes. Without them ALSA
// would only print its configuration errors to stderr, which the library's log switch cannot stop.
bool hasAlsaPlaybackDevice()
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/snd", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("pcmC") && name.ends_with('p'))
            return true;
    }
    return false;
}

// A sound card without a sound server: the library's own ALSA driver, as before our stream, pulling
// through our write path.
fluid_audio_driver_t* startAlsaOutput(fluid_settings_t* settings, fluid_audio_func_t render, void* device)
{
    fluid_settings_setstr(settings, "audio.driver", "alsa");
    fluid_audio_driver_t* driver = new_fluid_audio_driver2(settings, render, device);
    qCDebug(soundLog, driver ? "ALSA: playing through the library's ALSA driver" : "ALSA: the driver cannot be started");
    return driver;
}

constexpr double kKeyPeak = 0.316; // -10 dBFS

// -100 dBFS: what is left of the reverb's tail long after the last note has died away.
constexpr float kSilence = 1e-5F;

// The clicks are our own sound and can start at any frame; the synthesizer's notes at its grain.
bool isClick(std::uint32_t message)
{
    return midi::channelOf(midi::statusOf(message)) == midi::kPercussionChannel;
}

// Soundfonts differ in level (Debian's two pianos by 5 dB), so the gain comes from the soundfont: one
// middle C at the program's velocity is rendered and measured, and the gain set for it to peak at
// -10 dBFS. A dense moment of the piece (two hands, a dozen tails) then stays below -1 dBFS. Reverb
// and chorus are off meanwhile, so that nothing of the measurement is left in them; they add less
// than a decibel to a single note's peak.
void calibrateGain(fluid_synth_t* synth, double sampleRate)
{
    fluid_synth_set_gain(synth, 1.0F);
    fluid_synth_reverb_on(synth, -1, 0);
    fluid_synth_chorus_on(synth, -1, 0);
    fluid_synth_noteon(synth, midi::kChannel, noteOfKey(kMiddleC), midi::kVelocity);
    constexpr int kBlock = 512;
    std::array<float, 2 * kBlock> block{};
    float loudest = 0.0F;
    // The attack's peak comes within the first tenth of a second.
    for (int rendered = 0; rendered < static_cast<int>(0.3 * sampleRate); rendered += kBlock) {
        fluid_synth_write_float(synth, kBlock, block.data(), 0, 2, block.data(), 1, 2);
        for (float sample : block)
            loudest = std::max(loudest, std::abs(sample));
    }
    fluid_synth_all_sounds_off(synth, midi::kChannel);
    fluid_synth_write_float(synth, kBlock, block.data(), 0, 2, block.data(), 1, 2);
    fluid_synth_reverb_on(synth, -1, 1);
    fluid_synth_chorus_on(synth, -1, 1);

    // The library takes gains up to 10.
    const double gain = loudest > 0.0F ? std::min(10.0, kKeyPeak / loudest) : 1.0;
    fluid_synth_set_gain(synth, static_cast<float>(gain));
    qCDebug(soundLog, "gain %.2f: middle C peaks at %.4f before it", gain, static_cast<double>(loudest));
}

} // namespace

FluidSynthDevice::FluidSynthDevice() : FluidSynthDevice(Options{}) {}

FluidSynthDevice::FluidSynthDevice(Options options)
    : options_(std::move(options)), clock_(options_.sampleRate), onsets_(options_.timedOnsets)
{
    clock_.setIdeal(!options_.audioOutput);
}

FluidSynthDevice::~FluidSynthDevice()
{
    close();
}

void FluidSynthDevice::open()
{
    if (phase_.load() != Phase::Closed)
        return;
    routeLibraryLogs();
    phase_ = Phase::Loading;
    std::promise<bool> loaded;
    loaded_ = loaded.get_future().share();
    // Loading takes tens of milliseconds, a cold cache more: off the window's thread, so that the
    // window shows meanwhile.
    loader_ = std::thread([this, loaded = std::move(loaded)]() mutable {
        pthread_setname_np(pthread_self(), "piano-load");
        loaded.set_value(load());
    });
}

bool FluidSynthDevice::load()
{
    settings_ = new_fluid_settings();
    if (!settings_) {
        qCDebug(soundLog, "the synthesizer's settings cannot be made");
        return false;
    }
    fluid_settings_setnum(settings_, "synth.sample-rate", options_.sampleRate);
    fluid_settings_setint(settings_, "audio.period-size", options_.periodSize);
    fluid_settings_setint(settings_, "audio.periods", options_.periods);
    // Samples are read as presets are selected: only the piano's at load time.
    fluid_settings_setint(settings_, "synth.dynamic-sample-loading", 1);
    // One piano channel with release tails needs a few dozen voices at most.
    fluid_settings_setint(settings_, "synth.polyphony", 64);

    synth_ = new_fluid_synth(settings_);
    if (!synth_) {
        qCDebug(soundLog, "the synthesizer cannot be made");
        freeAll();
        return false;
    }
    // The drum channel's only notes, the metronome's clicks, are made by the device itself: the
    // channel takes the piano, and the drum kit's samples (11 MB of FluidR3's) stay on disk.
    fluid_synth_set_channel_type(synth_, midi::kPercussionChannel, CHANNEL_TYPE_MELODIC);
    fluid_synth_bank_select(synth_, midi::kPercussionChannel, 0);
    const std::vector<std::string> paths = options_.soundfonts.empty() ? programSoundfonts() : options_.soundfonts;
    soundfont_ = loadSoundfont(synth_, paths);
    if (soundfont_.empty()) {
        freeAll();
        return false;
    }
    calibrateGain(synth_, options_.sampleRate);
    synthGrain_ = fluid_synth_get_internal_bufsize(synth_);
    synthFrames_ = 0;
    underrunsSeen_ = 0;
    timed_.setLeadFrames(synthGrain_ / 2);
    clock_.reanchor();
    click_ = std::make_unique<MetronomeClick>(options_.sampleRate);
    limiter_ = std::make_unique<Limiter>(options_.sampleRate);
    if (options_.audioOutput)
        startOutput();
    Phase loading = Phase::Loading;
    if (!phase_.compare_exchange_strong(loading, Phase::Ready))
        return false;
    calls_.open();
    passAwake();
    return true;
}

void FluidSynthDevice::startOutput()
{
    // Our streams say when the server ran dry; the library's ALSA driver does not. Set before
    // either renders.
    clock_.setDryReported(true);
    stream_ = firstAnsweringStream();
    if (!hasAlsaPlaybackDevice()) {
        if (!stream_)
            qCDebug(soundLog, "no ALSA playback device in /dev/snd either: no audio output");
        return;
    }
    // Only on a machine with a sound card does the loading wait for PulseAudio's first try: well
    // under a millisecond when nothing listens on the server's socket.
    if (stream_ && stream_->serverAnswered())
        return;
    stream_.reset();
    clock_.setDryReported(false);
    alsaDriver_ = startAlsaOutput(settings_, renderForAlsa, this);
    if (alsaDriver_)
        return;
    clock_.setDryReported(true);
    // Keep asking for a server, which may yet come.
    stream_ = pulseStream();
}

// PipeWire's own stream where PipeWire serves the sound, else PulseAudio's, which keeps asking until
// a server answers. PipeWire's first try is waited for: a connection and one round trip, or a
// refused connection at once.
std::unique_ptr<OutputStream> FluidSynthDevice::firstAnsweringStream()
{
    if (std::getenv("PULSE_SERVER")) {
        qCDebug(soundLog, "PULSE_SERVER names the sound server: playing through PulseAudio's protocol");
        return pulseStream();
    }
    auto pipeWire = makeStream(pipeWireBackend);
    if (pipeWire->start() && pipeWire->serverAnswered())
        return pipeWire;
    pipeWire.reset();
    return pulseStream();
}

std::unique_ptr<OutputStream> FluidSynthDevice::pulseStream()
{
    auto pulse = makeStream(pulseBackend);
    if (!pulse->start())
        pulse.reset();
    return pulse;
}

std::unique_ptr<OutputStream> FluidSynthDevice::makeStream(std::unique_ptr<StreamBackend> (*backend)(OutputStream&, double))
{
    OutputStream::Options options;
    options.sampleRate = options_.sampleRate;
    options.startFrames = options_.streamStartFrames;
    options.restSeconds = options_.restSeconds;
    StreamSource& source = *this;
    const double rate = options_.sampleRate;
    return std::make_unique<OutputStream>(source, options, [backend, rate](OutputStream& stream) { return backend(stream, rate); });
}

bool FluidSynthDevice::heard() const
{
    // Without a server a note would wait in the synthesizer and sound, late, when one answers.
    const StreamState output = stream_ ? stream_->state() : StreamState::Playing;
    return output == StreamState::Playing || output == StreamState::Paused || output == StreamState::Starting;
}

void FluidSynthDevice::shortMessage(std::uint32_t message)
{
    const CallGate::Pass pass = calls_.enter();
    if (!pass)
        return;
    // After the synthesizer has the message, so that a resumed stream renders it.
    if (play(message, heard()) && stream_)
        stream_->noteComing();
}

void FluidSynthDevice::timedMessage(std::uint32_t message, std::uint32_t due)
{
    const CallGate::Pass pass = calls_.enter();
    if (!pass || !heard())
        return;
    if (!timed_.push(message, due)) {
        // A queue that full means the output has stopped pulling: at once, as an untimed device.
        if (play(message, true) && stream_)
            stream_->noteComing();
        return;
    }
    // A paused stream wakes now, so that it flows by the message's moment.
    if (stream_)
        stream_->noteComing();
}

void FluidSynthDevice::withdrawTimed()
{
    timed_.withdraw();
}

bool FluidSynthDevice::play(std::uint32_t message, bool heard)
{
    const std::uint8_t status = midi::statusOf(message);
    const std::uint8_t data1 = midi::data1Of(message);
    const std::uint8_t data2 = midi::data2Of(message);
    const int channel = midi::channelOf(status);
    // Out-of-range data bytes would be a different message once masked: drop them instead.
    const bool oneByteValid = midi::isDataByte(data1);
    const bool twoBytesValid = oneByteValid && midi::isDataByte(data2);
    const std::uint8_t kind = midi::kindOf(status);
    if ((kind == midi::kNoteOn || kind == midi::kNoteOff) && channel == midi::kPercussionChannel) {
        // The metronome's clicks; the channel's other notes would be drums, which are not loaded.
        const bool click = kind == midi::kNoteOn && twoBytesValid && data2 > 0
            && (data1 == midi::kAccentClick || data1 == midi::kPlainClick);
        if (!click || !heard)
            return false;
        click_->strike(data1 == midi::kAccentClick);
        return true;
    }

    // Results are not examined: a note-off for a silent note reports failure, and is no error.
    switch (kind) {
    case midi::kNoteOff:
        if (twoBytesValid)
            fluid_synth_noteoff(synth_, channel, data1);
        break;
    case midi::kNoteOn:
        if (twoBytesValid) {
            if (data2 == 0)
                fluid_synth_noteoff(synth_, channel, data1);
            else if (heard)
                fluid_synth_noteon(synth_, channel, data1, data2);
        }
        break;
    case midi::kKeyPressure:
        if (twoBytesValid)
            fluid_synth_key_pressure(synth_, channel, data1, data2);
        break;
    case midi::kControlChange:
        if (twoBytesValid)
            fluid_synth_cc(synth_, channel, data1, data2);
        break;
    case midi::kProgramChange:
        if (oneByteValid)
            fluid_synth_program_change(synth_, channel, data1);
        break;
    case midi::kChannelPressure:
        if (oneByteValid)
            fluid_synth_channel_pressure(synth_, channel, data1);
        break;
    case midi::kPitchBend:
        if (twoBytesValid)
            fluid_synth_pitch_bend(synth_, channel, data1 | (data2 << 7));
        break;
    default: // data bytes without a status, and system messages
        return false;
    }
    return true;
}

void FluidSynthDevice::keepAwake(bool on)
{
    awake_ = on;
    const CallGate::Pass pass = calls_.enter();
    if (pass)
        passAwake();
}

// Called by the loading thread and by keepAwake() at once, each passes the latest wish on until
// it has not changed meanwhile.
void FluidSynthDevice::passAwake()
{
    if (!stream_)
        return;
    for (bool on = awake_.load();; on = awake_.load()) {
        stream_->keepAwake(on);
        if (on == awake_.load())
            return;
    }
}

void FluidSynthDevice::close()
{
    if (phase_.exchange(Phase::Closing) == Phase::Closed) {
        phase_ = Phase::Closed;
        return;
    }
    // The loading opens the gate only if it finishes before the closing began.
    if (loader_.joinable())
        loader_.join();
    calls_.shut();
    // A device opened again must not play what was timed before.
    timed_.withdraw();
    if (stream_)
        stream_->stop();
    atRest();
    freeAll();
    loaded_ = {};
    soundfont_.clear();
    phase_ = Phase::Closed;
}

bool FluidSynthDevice::isOpen() const
{
    return loaded_.valid() && loaded_.get();
}

std::string FluidSynthDevice::soundfont() const
{
    return isOpen() ? soundfont_ : std::string();
}

const OutputStream* FluidSynthDevice::stream() const
{
    return phase_.load() == Phase::Ready ? stream_.get() : nullptr;
}

const Limiter* FluidSynthDevice::limiter() const
{
    return phase_.load() == Phase::Ready ? limiter_.get() : nullptr;
}

void FluidSynthDevice::freeAll()
{
    // The output renders from the synth on its own thread, so it goes first.
    stream_.reset();
    if (alsaDriver_) {
        delete_fluid_audio_driver(alsaDriver_);
        alsaDriver_ = nullptr;
    }
    if (synth_) {
        delete_fluid_synth(synth_);
        synth_ = nullptr;
    }
    if (settings_) {
        delete_fluid_settings(settings_);
        settings_ = nullptr;
    }
    click_.reset();
    limiter_.reset();
    limiterActionsSaid_ = 0;
}

double FluidSynthDevice::grantedLatencyMs() const
{
    if (phase_.load() != Phase::Ready)
        return 0.0;
    if (stream_)
        return stream_->grantedLatencyMs();
    if (alsaDriver_)
        return 1000.0 * options_.periodSize * options_.periods / sampleRate();
    return 0.0;
}

void FluidSynthDevice::render(float* left, float* right, int frames)
{
    if (frames <= 0)
        return;
    if (phase_.load() == Phase::Ready && !stream_ && !alsaDriver_)
        renderPath(left, right, frames, 1);
    else {
        std::fill_n(left, frames, 0.0F);
        std::fill_n(right, frames, 0.0F);
    }
}

void FluidSynthDevice::render(float* frames, int count)
{
    renderPath(frames, frames + 1, count, 2);
}

void FluidSynthDevice::renderPath(float* left, float* right, int frames, int stride)
{
    if (startedAfresh_.exchange(false)) {
        clock_.reanchor();
        timed_.dropPassed(steadyNs());
    }
    const int underruns = stream_ ? stream_->underruns() : 0;
    clock_.blockPulled(steadyNs(), underruns != underrunsSeen_);
    underrunsSeen_ = underruns;
    int done = 0;
    for (const TimedMessages::Due& due : timed_.dueIn(clock_, frames, isClick)) {
        renderSpan(left + done * stride, right + done * stride, due.offset - done, stride);
        done = due.offset;
        if (!timed_.withdrawn(due) && play(due.message, true))
            keepOnset(due);
    }
    renderSpan(left + done * stride, right + done * stride, frames - done, stride);
    clock_.advance(frames);
    limiter_->process(left, right, frames, stride);
}

void FluidSynthDevice::renderSpan(float* left, float* right, int frames, int stride)
{
    if (frames == 0)
        return;
    // No voice sounds and the tails have died away: plain silence, no synthesizer work. The count
    // of the synthesizer's frames stays where it stopped, as its grain does.
    if (synthQuiet_ && fluid_synth_get_active_voice_count(synth_) == 0) {
        for (int i = 0; i < frames; ++i)
            left[i * stride] = right[i * stride] = 0.0F;
    } else {
        fluid_synth_write_float(synth_, frames, left, 0, stride, right, 0, stride);
        synthFrames_ += frames;
        float loudest = 0.0F;
        for (int i = 0; i < frames; ++i)
            loudest = std::max({loudest, std::abs(left[i * stride]), std::abs(right[i * stride])});
        synthQuiet_ = loudest < kSilence && fluid_synth_get_active_voice_count(synth_) == 0;
    }
    click_->mixInto(left, right, frames, stride);
}

void FluidSynthDevice::keepOnset(const TimedMessages::Due& due)
{
    const std::size_t count = onsetCount_.load(std::memory_order_relaxed);
    if (count == onsets_.size())
        return;
    // A note starts at the synthesizer's next grain; a click where it was struck.
    const std::int64_t toGrain = isClick(due.message) ? 0 : (synthGrain_ - synthFrames_ % synthGrain_) % synthGrain_;
    const std::int64_t frame = clock_.frame() + due.offset + toGrain;
    onsets_[count] = TimedOnset{due.message, due.due, frame, clock_.timeOfFrame(frame), due.late};
    onsetCount_.store(count + 1, std::memory_order_release);
}

std::vector<FluidSynthDevice::TimedOnset> FluidSynthDevice::timedOnsets() const
{
    const std::size_t count = onsetCount_.load(std::memory_order_acquire);
    return {onsets_.begin(), onsets_.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::uint32_t FluidSynthDevice::renderOrigin() const
{
    return static_cast<std::uint32_t>(std::llround(clock_.timeOfFrame(0) / 1e6));
}

int FluidSynthDevice::renderForAlsa(void* self, int frames, int, float*[], int outputs, float* out[])
{
    if (outputs < 2)
        return FLUID_FAILED;
    static_cast<FluidSynthDevice*>(self)->renderPath(out[0], out[1], frames, 1);
    return FLUID_OK;
}

std::vector<std::string> programSoundfonts()
{
    std::vector<std::string> paths{kFluidR3};
    if (fluid_settings_t* settings = new_fluid_settings()) {
        char* libraryDefault = nullptr;
        if (fluid_settings_dupstr(settings, "synth.default-soundfont", &libraryDefault) == FLUID_OK && libraryDefault) {
            paths.emplace_back(libraryDefault);
            fluid_free(libraryDefault);
        }
        delete_fluid_settings(settings);
    }
    paths.emplace_back(kDebianDefaultSoundfont);
    return paths;
}

void FluidSynthDevice::dropWaitingNotes()
{
    fluid_synth_all_sounds_off(synth_, -1);
    click_->silence();
    timed_.dropPassed(steadyNs());
}

void FluidSynthDevice::atRest()
{
    if (!limiter_)
        return;
    const int actions = limiter_->actions();
    if (actions == limiterActionsSaid_)
        return;
    qCDebug(soundLog, "limiter: acted %d times while playing (%d in all), at most %.1f dB", actions - limiterActionsSaid_, actions,
            limiter_->deepestReductionDb());
    limiterActionsSaid_ = actions;
}

void FluidSynthDevice::startAfresh()
{
    fluid_synth_all_sounds_off(synth_, -1);
    click_->silence();
    // Taken up by the next render: the output's pace begins anew, and what is due by then is stale.
    startedAfresh_ = true;
    // Reverb and chorus still ring with what sounded before, and the library has no call left to
    // clear them: they are rendered out unheard, a few milliseconds' work for seconds of tail.
    constexpr int kBlock = 512;
    std::array<float, 2 * kBlock> block{};
    for (int rendered = 0; rendered < static_cast<int>(3.0 * options_.sampleRate); rendered += kBlock) {
        fluid_synth_write_float(synth_, kBlock, block.data(), 0, 2, block.data(), 1, 2);
        if (std::all_of(block.begin(), block.end(), [](float sample) { return std::abs(sample) < 1e-5F; }))
            break;
    }
}

} // namespace sound
