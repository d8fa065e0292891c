#pragma once

#include <atomic>

namespace sound {

// The last stage of everything the program plays: keeps every sample at or below the ceiling,
// whatever comes at once (keys bunched by a late output, the densest chord at the fastest speed,
// the metronome on top). The gain drops at once to what the loudest sample of a frame allows and
// recovers with a time constant of about 50 ms, so it follows the envelope and not the waveform.
// Below the ceiling the samples pass untouched: a single key and the piece at its usual speeds are
// never changed.
//
// process() runs on one thread at a time, the one that renders; the figures may be read from any.
class Limiter {
public:
    static constexpr double kCeilingDbfs = -0.3;

    explicit Limiter(double sampleRate, double releaseMs = 50.0);

    // Stereo frames, left and right `stride` floats apart from one frame to the next: 1 for two
    // planes, 2 for interleaved samples (right then starts one float after left).
    void process(float* left, float* right, int frames, int stride);

    // How often it has begun to act, and how deep it has reduced the gain at most (0 dB: never).
    int actions() const { return actions_.load(std::memory_order_relaxed); }
    double deepestReductionDb() const;

private:
    const float ceiling_;
    const float release_; // what is left of the reduction after one frame
    float gain_ = 1.0F;
    std::atomic<int> actions_{0};
    std::atomic<float> lowestGain_{1.0F};
};

} // namespace sound
