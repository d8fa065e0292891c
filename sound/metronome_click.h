#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace sound {

// The metronome's wood block, made by the program itself so that no drum kit has to load: a dry,
// fast-dying tone near 2 kHz with a sharp knock at its start, 30 ms long, peaking about 6 dB below
// one piano key. The accented first beat of a bar sounds a little higher and louder.
//
// strike() and silence() may be called from any thread and never wait; mixInto() runs on the
// rendering thread only. A strike sounds from the start of the next block mixed, as a note does.
class MetronomeClick {
public:
    static constexpr double kPlainPeakDbfs = -17.0;
    static constexpr double kAccentPeakDbfs = -15.0;
    static constexpr double kSeconds = 0.030;

    explicit MetronomeClick(double sampleRate);

    void strike(bool accent);
    // Forgets the strikes not yet sounded and stops those under way, from the next block mixed;
    // strikes after it sound. Any thread; never waits.
    void silence();
    // Adds the clicks under way to stereo frames laid out as for Limiter::process().
    void mixInto(float* left, float* right, int frames, int stride);

private:
    enum Sound : std::uint8_t { kPlain, kAccent, kSoundCount };

    struct Voice {
        const std::vector<float>* sound = nullptr;
        std::size_t next = 0;
    };

    std::array<std::vector<float>, kSoundCount> sounds_;
    std::atomic<unsigned> struck_{0}; // a bit per sound
    std::atomic<bool> silenced_{false};
    // A click lasts 30 ms and the fastest metronome beats every 100 ms or more; a few spare voices
    // take strikes that come quicker than that.
    std::array<Voice, 4> voices_{};
};

} // namespace sound
