#include "fluid_device.h"

#include "sound_log.h"

#include <fluidsynth.h>
#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

namespace sound {

namespace {

// Debian's other system-wide alternative, tried when the library's own default is missing.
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

bool loadSoundfont(fluid_synth_t* synth, fluid_settings_t* settings, const std::string& path)
{
    const LoadingSoundfont loading;
    if (!path.empty())
        return loadOne(synth, path);

    char* libraryDefault = nullptr;
    bool loaded = false;
    if (fluid_settings_dupstr(settings, "synth.default-soundfont", &libraryDefault) == FLUID_OK && libraryDefault) {
        loaded = loadOne(synth, libraryDefault);
        fluid_free(libraryDefault);
    }
    return loaded || loadOne(synth, kDebianDefaultSoundfont);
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

// The library defaults to ALSA, which on a desktop goes through a plugin or fights the sound server
// for the card. PulseAudio's protocol is what desktops speak (PulseAudio itself or PipeWire's
// server), honours the small buffer, and fails within milliseconds when no server answers.
fluid_audio_driver_t* startAudioOutput(fluid_settings_t* settings, fluid_synth_t* synth)
{
    fluid_settings_setstr(settings, "audio.driver", "pulseaudio");
    if (fluid_audio_driver_t* driver = new_fluid_audio_driver(settings, synth))
        return driver;
    qCDebug(soundLog, "the PulseAudio output cannot be opened: no sound server answers");
    if (!hasAlsaPlaybackDevice()) {
        qCDebug(soundLog, "no ALSA playback device in /dev/snd: no audio output");
        return nullptr;
    }
    fluid_settings_setstr(settings, "audio.driver", "alsa");
    fluid_audio_driver_t* driver = new_fluid_audio_driver(settings, synth);
    if (!driver)
        qCDebug(soundLog, "the ALSA output cannot be opened either: no audio output");
    return driver;
}

} // namespace

FluidSynthDevice::FluidSynthDevice() = default;

FluidSynthDevice::FluidSynthDevice(Options options) : options_(std::move(options)) {}

FluidSynthDevice::~FluidSynthDevice()
{
    close();
}

void FluidSynthDevice::open()
{
    if (isOpen())
        return;
    routeLibraryLogs();

    settings_ = new_fluid_settings();
    if (!settings_) {
        qCDebug(soundLog, "the synthesizer's settings cannot be made");
        return;
    }
    fluid_settings_setnum(settings_, "synth.sample-rate", options_.sampleRate);
    fluid_settings_setint(settings_, "audio.period-size", options_.periodSize);
    fluid_settings_setint(settings_, "audio.periods", options_.periods);
    // Samples are read as presets are selected: only the piano and the drum kit at load time,
    // a fifth less load time and a third less memory.
    fluid_settings_setint(settings_, "synth.dynamic-sample-loading", 1);
    // One piano channel with release tails needs a few dozen voices at most.
    fluid_settings_setint(settings_, "synth.polyphony", 64);
    // The library's 0.2 leaves a single piano note near -32 dBFS; a few hands' worth of notes
    // still peak well below full scale at this gain.
    fluid_settings_setnum(settings_, "synth.gain", 0.6);

    synth_ = new_fluid_synth(settings_);
    if (!synth_)
        qCDebug(soundLog, "the synthesizer cannot be made");
    if (!synth_ || !loadSoundfont(synth_, settings_, options_.soundfontPath)) {
        freeAll();
        return;
    }
    if (options_.audioOutput) {
        driver_ = startAudioOutput(settings_, synth_);
        if (!driver_)
            freeAll();
    }
}

void FluidSynthDevice::shortMessage(std::uint32_t message)
{
    if (!synth_)
        return;
    const std::uint8_t status = midi::statusOf(message);
    const std::uint8_t data1 = midi::data1Of(message);
    const std::uint8_t data2 = midi::data2Of(message);
    const int channel = midi::channelOf(status);
    // Out-of-range data bytes would be a different message once masked: drop them instead.
    const bool oneByteValid = midi::isDataByte(data1);
    const bool twoBytesValid = oneByteValid && midi::isDataByte(data2);

    // Results are not examined: a note-off for a silent note reports failure, and is no error.
    switch (midi::kindOf(status)) {
    case midi::kNoteOff:
        if (twoBytesValid)
            fluid_synth_noteoff(synth_, channel, data1);
        break;
    case midi::kNoteOn:
        if (twoBytesValid) {
            if (data2 == 0)
                fluid_synth_noteoff(synth_, channel, data1);
            else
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
        break;
    }
}

void FluidSynthDevice::close()
{
    freeAll();
}

void FluidSynthDevice::freeAll()
{
    // The driver's thread renders from the synth, so it goes first.
    if (driver_) {
        delete_fluid_audio_driver(driver_);
        driver_ = nullptr;
    }
    if (synth_) {
        delete_fluid_synth(synth_);
        synth_ = nullptr;
    }
    if (settings_) {
        delete_fluid_settings(settings_);
        settings_ = nullptr;
    }
}

double FluidSynthDevice::sampleRate() const
{
    double rate = options_.sampleRate;
    if (settings_)
        fluid_settings_getnum(settings_, "synth.sample-rate", &rate);
    return rate;
}

double FluidSynthDevice::nominalLatencyMs() const
{
    int periodSize = options_.periodSize;
    int periods = options_.periods;
    if (settings_) {
        fluid_settings_getint(settings_, "audio.period-size", &periodSize);
        fluid_settings_getint(settings_, "audio.periods", &periods);
        // PulseAudio's stream is one period long, the sink's own buffer inside it.
        if (driver_ && fluid_settings_str_equal(settings_, "audio.driver", "pulseaudio"))
            periods = 1;
    }
    return 1000.0 * periodSize * periods / sampleRate();
}

void FluidSynthDevice::render(float* left, float* right, int frames)
{
    if (frames <= 0)
        return;
    if (synth_ && !driver_)
        fluid_synth_write_float(synth_, frames, left, 0, 1, right, 0, 1);
    else {
        std::fill_n(left, frames, 0.0F);
        std::fill_n(right, frames, 0.0F);
    }
}

} // namespace sound
