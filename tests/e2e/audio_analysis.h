#pragma once

// Reading a recorded WAV file and finding notes in it: onsets from the rise of the power in each
// semitone's band, pitches from the power at each semitone's frequency.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Audio {
    int rate = 0;
    std::vector<float> samples; // mono, -1 to 1

    double seconds() const { return rate > 0 ? static_cast<double>(samples.size()) / rate : 0.0; }
};

// 16-bit PCM WAV. The recorder may still be writing or may have been stopped hard, so the data
// chunk runs to the end of the file whatever its header says.
inline Audio readWav(const std::string& path)
{
    // Read whole and at once: the tests look at a growing recording many times a second, and a
    // slow read takes the machine from the synthesizer they listen to.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    std::vector<char> bytes(file ? static_cast<std::size_t>(std::max<std::streamoff>(0, file.tellg())) : 0);
    file.seekg(0);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, file.gcount())));
    Audio audio;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return audio;
    const auto u16 = [&bytes](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    const auto u32 = [&bytes](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    int channels = 0;
    int bits = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = u32(at + 4);
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && at + 24 <= bytes.size()) {
            channels = u16(at + 10);
            audio.rate = static_cast<int>(u32(at + 12));
            bits = u16(at + 22);
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            if (channels < 1 || bits != 16)
                return {};
            const std::size_t frameBytes = 2 * static_cast<std::size_t>(channels);
            audio.samples.reserve((bytes.size() - std::min(bytes.size(), at + 8)) / frameBytes);
            for (std::size_t f = at + 8; f + frameBytes <= bytes.size(); f += frameBytes) {
                float sum = 0.0F;
                for (int c = 0; c < channels; ++c)
                    sum += static_cast<float>(static_cast<std::int16_t>(u16(f + 2 * static_cast<std::size_t>(c))));
                audio.samples.push_back(sum / (32768.0F * static_cast<float>(channels)));
            }
            return audio;
        }
        at += 8 + size + (size & 1U);
    }
    return audio;
}

inline double noteFrequency(int midiNote)
{
    return 440.0 * std::pow(2.0, (midiNote - 69) / 12.0);
}

inline std::vector<double> hannWindow(std::size_t length)
{
    std::vector<double> window(length);
    for (std::size_t k = 0; k < length; ++k)
        window[k] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(length - 1));
    return window;
}

// Power of one frequency over a windowed stretch of samples.
inline double powerAt(const Audio& audio, std::size_t first, const std::vector<double>& window, double frequency)
{
    const std::size_t length = window.size();
    if (first + length > audio.samples.size() || length < 2)
        return 0.0;
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / audio.rate);
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::size_t k = 0; k < length; ++k) {
        const double s0 = audio.samples[first + k] * window[k] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double n = static_cast<double>(length);
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (n * n);
}

inline double rms(const Audio& audio, std::size_t first, std::size_t length)
{
    const std::size_t end = std::min(first + length, audio.samples.size());
    if (first >= end)
        return 0.0;
    double sum = 0.0;
    for (std::size_t k = first; k < end; ++k)
        sum += static_cast<double>(audio.samples[k]) * audio.samples[k];
    return std::sqrt(sum / static_cast<double>(end - first));
}

// Stretches where the stream stopped mid-sound: runs of exact zeros right after audible samples,
// which is what a sound server plays for a client that missed its deadline.
struct Gap {
    std::size_t first;
    std::size_t end;
};

inline std::vector<Gap> dropouts(const Audio& audio)
{
    constexpr std::size_t shortest = 16;
    // Whether the sound is audible beside a gap is judged over 1 ms, not by the one sample next to
    // it, which may sit at a zero crossing.
    constexpr std::size_t beside = 48;
    std::vector<Gap> gaps;
    const std::vector<float>& x = audio.samples;
    const auto audible = [&x](std::size_t first, std::size_t end) {
        for (std::size_t k = first; k < end; ++k)
            if (std::abs(x[k]) >= 1e-3F)
                return true;
        return false;
    };
    for (std::size_t i = 1; i < x.size();) {
        if (x[i] != 0.0F || x[i - 1] == 0.0F) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < x.size() && x[end] == 0.0F)
            ++end;
        if (end - i >= shortest && end < x.size() && audible(i - std::min(i, beside), i)
            && audible(end, std::min(x.size(), end + beside)))
            gaps.push_back({i, end});
        i = end;
    }
    return gaps;
}

// The recording with each dropout filled by the stretch just before it: the sound goes on at its
// level instead of breaking off, so a gap no longer looks like a note starting after it.
inline Audio withDropoutsFilled(Audio audio)
{
    for (const Gap& gap : dropouts(audio)) {
        const std::size_t length = gap.end - gap.first;
        for (std::size_t i = gap.first; i < gap.end; ++i)
            audio.samples[i] = i >= length ? audio.samples[i - length] : 0.0F;
    }
    return audio;
}

// Times in seconds where new notes start between `from` and `to`. Each semitone's band is watched
// on its own: a new note raises the power at its partials, and keeps it there, even when a louder
// chord already sounds and the overall level hardly moves. The rises of the bands that hold their
// new level for 40 ms are summed (in dB, at most 30 a band); a click, such as the seam of a filled
// dropout, rises across the bands for an instant only. Rises closer together than `minGap` count
// as one. Dropouts should be filled first, or the sound coming back after each looks like a note.
inline std::vector<double> onsets(const Audio& audio, double from, double to, double minGap)
{
    const auto hop = static_cast<std::size_t>(audio.rate / 200); // 5 ms
    constexpr std::size_t length = 2048;                         // 43 ms at 48 kHz
    constexpr std::size_t back = 8;                              // 40 ms
    constexpr std::size_t hold = 8;                              // 40 ms
    // Measured on phrase 1 with Debian's two piano soundfonts: each new note added 180 or more, also
    // over a sounding chord; clicks and beating partials stayed under 100.
    constexpr double threshold = 130.0;
    const auto begin = static_cast<std::size_t>(std::max(0.0, from) * audio.rate);
    const auto end = std::min(static_cast<std::size_t>(to * audio.rate), audio.samples.size());
    const std::vector<double> window = hannWindow(length);
    std::vector<std::vector<double>> power;
    double loudest = 0.0;
    for (std::size_t first = begin; first + length <= end; first += hop) {
        std::vector<double>& bands = power.emplace_back();
        for (int note = 21; note <= 108; ++note) {
            bands.push_back(powerAt(audio, first, window, noteFrequency(note)));
            loudest = std::max(loudest, bands.back());
        }
    }
    if (power.size() <= back + hold)
        return {};
    // 50 dB below the loudest band: quieter bands only flicker.
    const double floor = 1e-5 * loudest;
    std::vector<double> rise(power.size(), 0.0);
    for (std::size_t t = back; t + hold < power.size(); ++t) {
        for (std::size_t k = 0; k < power[t].size(); ++k) {
            double held = power[t][k];
            for (std::size_t j = 1; j <= hold; ++j)
                held = std::min(held, power[t + j][k]);
            if (held < 10.0 * floor)
                continue;
            rise[t] += std::clamp(10.0 * std::log10((held + floor) / (power[t - back][k] + floor)), 0.0, 30.0);
        }
    }

    const auto reach = static_cast<std::ptrdiff_t>(minGap * audio.rate / static_cast<double>(hop));
    std::vector<double> found;
    for (std::size_t t = 0; t < rise.size(); ++t) {
        if (rise[t] < threshold)
            continue;
        const auto lo = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(t) - reach));
        const std::size_t hi = std::min(rise.size(), t + static_cast<std::size_t>(reach) + 1);
        // Reported at the window's middle, where the attack stands when the rise is steepest.
        if (rise[t] == *std::max_element(rise.begin() + static_cast<std::ptrdiff_t>(lo), rise.begin() + static_cast<std::ptrdiff_t>(hi)))
            found.push_back(static_cast<double>(begin + t * hop + length / 2) / audio.rate);
    }
    return found;
}

// A metronome click: a wood block's short ring near 2 kHz, higher on a bar's first beat, with a
// fainter and shorter overtone 2.76 times higher.
struct Click {
    double at; // seconds
    bool accented;
};

inline constexpr double kPlainClickHz = 1800.0;
inline constexpr double kAccentClickHz = 2200.0;
inline constexpr double kClickOvertone = 2.76;

// The loudest power at `hz` in dB, over 10 ms windows centred within `reach` seconds of `at`, leaving
// out the windows that overlap a dropout or come within a millisecond of one (its seams); none when
// every window does.
inline std::optional<double> loudestNear(const Audio& audio, double hz, double at, double reach, const std::vector<Gap>& gaps)
{
    const auto length = static_cast<std::size_t>(audio.rate / 100);
    const auto seam = static_cast<std::size_t>(audio.rate / 1000);
    const std::vector<double> window = hannWindow(length);
    const auto first = static_cast<std::size_t>(std::max(0.0, at - reach) * audio.rate);
    const auto last = static_cast<std::size_t>(std::max(0.0, at + reach) * audio.rate);
    std::optional<double> loudest;
    for (std::size_t middle = first; middle <= last; middle += seam) {
        const std::size_t start = middle - std::min(middle, length / 2);
        const bool clean = std::none_of(gaps.begin(), gaps.end(), [&](const Gap& gap) {
            return gap.first < start + length + seam && gap.end + seam > start;
        });
        if (clean)
            loudest = std::max(loudest.value_or(0.0), powerAt(audio, start, window, hz));
    }
    if (!loudest)
        return std::nullopt;
    return 10.0 * std::log10(*loudest + 1e-12);
}

// The clicks between `from` and `to` seconds, a stretch where no note starts. Over 10 ms windows the
// two clicks' rings lie four frequency bins apart, and a ring is gone 30 ms after it started, while
// the partials of notes that sound on fade slowly: a click is a peak at either pitch, 15 dB above
// the level there 25 ms before and 30 ms after, within 20 dB of a click's own level. (Over a note's
// attack whose partials lie near 2 kHz a click cannot be told apart this way.)
inline std::vector<Click> clicks(const Audio& audio, double from, double to)
{
    const auto hop = static_cast<std::size_t>(audio.rate / 400); // 2.5 ms
    const auto length = static_cast<std::size_t>(audio.rate / 100);
    const std::vector<double> window = hannWindow(length);
    const auto begin = static_cast<std::size_t>(std::max(0.0, from) * audio.rate);
    const auto end = std::min(static_cast<std::size_t>(std::max(0.0, to) * audio.rate), audio.samples.size());
    std::vector<double> plain;
    std::vector<double> accent;
    for (std::size_t first = begin; first + length <= end; first += hop) {
        plain.push_back(powerAt(audio, first, window, kPlainClickHz));
        accent.push_back(powerAt(audio, first, window, kAccentClickHz));
    }
    // A click peaking at -17 dBFS gives some 3e-4 in its loudest window.
    constexpr double quietest = 3e-6;
    constexpr double burst = 30.0;    // 15 dB
    constexpr std::size_t before = 10; // 25 ms
    constexpr std::size_t after = 12;  // 30 ms
    constexpr std::size_t apart = 20;  // 50 ms: clicks come 100 ms apart at the fastest
    std::vector<Click> found;
    for (std::size_t t = before; t + after < plain.size(); ++t) {
        const bool accented = accent[t] > plain[t];
        const std::vector<double>& power = accented ? accent : plain;
        if (power[t] < quietest || power[t - before] * burst > power[t] || power[t + after] * burst > power[t])
            continue;
        bool loudest = true;
        for (std::size_t u = t >= apart ? t - apart : 0; u < std::min(plain.size(), t + apart + 1) && loudest; ++u) {
            const double there = std::max(plain[u], accent[u]);
            loudest = there < power[t] || (there == power[t] && u >= t);
        }
        if (loudest)
            found.push_back({static_cast<double>(begin + t * hop + length / 2) / audio.rate, accented});
    }
    return found;
}

// Power at each semitone's fundamental over `length` seconds from `at`, index = MIDI note.
inline std::vector<double> semitonePowers(const Audio& audio, double at, double length)
{
    std::vector<double> powers(128, 0.0);
    const auto first = static_cast<std::size_t>(std::max(0.0, at) * audio.rate);
    const std::vector<double> window = hannWindow(static_cast<std::size_t>(length * audio.rate));
    for (int note = 21; note <= 108; ++note)
        powers[static_cast<std::size_t>(note)] = powerAt(audio, first, window, noteFrequency(note));
    return powers;
}

} // namespace e2e
