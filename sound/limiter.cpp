/*
 * A peak limiter whose gain carries from one process() call to the next in gain_. process() also
 * keeps a count of onsets and the lowest gain in atomics, which actions() and deepestReductionDb()
 * read.
 */
#include "limiter.h"

#include <algorithm>
#include <cmath>

namespace sound {

Limiter::Limiter(double sampleRate, double releaseMs)
    : ceiling_(static_cast<float>(std::pow(10.0, kCeilingDbfs / 20.0))),
      release_(static_cast<float>(std::exp(-1000.0 / (releaseMs * sampleRate))))
{
}

void Limiter::process(float* left, float* right, int frames, int stride)
{
    float gain = gain_;
    float lowest = 1.0F;
    int actions = 0;
    for (int i = 0; i < frames; ++i) {
        float& l = left[i * stride];
        float& r = right[i * stride];
        const float peak = std::max(std::abs(l), std::abs(r));
        // Whatever is left of a reduction shrinks, but never below what this frame needs.
        const float recovered = gain < 1.0F ? 1.0F - (1.0F - gain) * release_ : 1.0F;
        const float allowed = peak > ceiling_ ? ceiling_ / peak : 1.0F;
        // Counted only when a reduction starts from full gain, so one loud stretch counts once.
        // Example: a peak of 1.2 allows about 0.966 / 1.2 = 0.805.
        if (allowed < 1.0F && gain == 1.0F)
            ++actions;
        // Rounding must not leave a hair of reduction behind for ever.
        gain = std::min(recovered > 0.99999F ? 1.0F : recovered, allowed);
        if (gain < 1.0F) {
            l *= gain;
            r *= gain;
            lowest = std::min(lowest, gain);
        }
    }
    gain_ = gain;
    if (actions > 0)
        actions_.fetch_add(actions, std::memory_order_relaxed);
    if (lowest < lowestGain_.load(std::memory_order_relaxed))
        lowestGain_.store(lowest, std::memory_order_relaxed);
}

double Limiter::deepestReductionDb() const
{
    return -20.0 * std::log10(static_cast<double>(lowestGain_.load(std::memory_order_relaxed)));
}

} // namespace sound
