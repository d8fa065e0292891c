#include "metronome_click.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sound {

namespace {

// A wood block rings at a main mode and, fainter and shorter, at one near 2.76 times it; the
// mallet's knock is a burst of noise that is over within a millisecond.
std::vector<float> woodBlock(double sampleRate, double hz, double peakDbfs)
{
    const auto length = static_cast<std::size_t>(MetronomeClick::kSeconds * sampleRate);
    std::vector<float> sound(length);
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    constexpr double kRingSeconds = 0.005;  // the main mode's time constant: -40 dB at 23 ms
    constexpr double kAttackSeconds = 0.0003;
    constexpr double kFadeSeconds = 0.003;   // so that the cut at the end makes no click of its own
    std::uint32_t noise = 22222;
    double loudest = 0.0;
    std::vector<double> shape(length);
    for (std::size_t i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        noise = noise * 1664525U + 1013904223U;
        const double white = static_cast<double>(noise >> 8) / static_cast<double>(1U << 23) - 1.0;
        const double knock = 0.35 * white * std::exp(-t / 0.0004);
        const double ring = std::sin(kTwoPi * hz * t) * std::exp(-t / kRingSeconds)
            + 0.25 * std::sin(kTwoPi * 2.76 * hz * t) * std::exp(-t / (0.5 * kRingSeconds));
        const double attack = std::min(1.0, t / kAttackSeconds);
        const double fade = std::min(1.0, (MetronomeClick::kSeconds - t) / kFadeSeconds);
        shape[i] = (knock + attack * ring) * fade;
        loudest = std::max(loudest, std::abs(shape[i]));
    }
    const double scale = std::pow(10.0, peakDbfs / 20.0) / loudest;
    for (std::size_t i = 0; i < length; ++i)
        sound[i] = static_cast<float>(scale * shape[i]);
    return sound;
}

} // namespace

MetronomeClick::MetronomeClick(double sampleRate)
{
    sounds_[kPlain] = woodBlock(sampleRate, 1800.0, kPlainPeakDbfs);
    sounds_[kAccent] = woodBlock(sampleRate, 2200.0, kAccentPeakDbfs);
}

void MetronomeClick::strike(bool accent)
{
    struck_.fetch_or(1U << (accent ? kAccent : kPlain));
}

void MetronomeClick::silence()
{
    // The strikes forgotten now, the voices (the rendering thread's) at the next block: a strike
    // that comes after this, before anything renders, still sounds.
    struck_.store(0);
    silenced_.store(true);
}

void MetronomeClick::mixInto(float* left, float* right, int frames, int stride)
{
    if (silenced_.exchange(false))
        voices_.fill(Voice{});
    const unsigned struck = struck_.exchange(0);
    for (int sound = 0; sound < kSoundCount; ++sound) {
        if ((struck & (1U << sound)) == 0)
            continue;
        // The voice furthest on gives way when all are busy.
        Voice* voice = std::max_element(voices_.begin(), voices_.end(), [](const Voice& a, const Voice& b) {
            return (a.sound ? a.next : SIZE_MAX) < (b.sound ? b.next : SIZE_MAX);
        });
        *voice = Voice{&sounds_[static_cast<std::size_t>(sound)], 0};
    }
    for (Voice& voice : voices_) {
        if (!voice.sound)
            continue;
        const auto count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(frames), voice.sound->size() - voice.next));
        for (int i = 0; i < count; ++i) {
            const float sample = (*voice.sound)[voice.next + static_cast<std::size_t>(i)];
            left[i * stride] += sample;
            right[i * stride] += sample;
        }
        voice.next += static_cast<std::size_t>(count);
        if (voice.next == voice.sound->size())
            voice.sound = nullptr;
    }
}

} // namespace sound
