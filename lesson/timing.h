#pragma once

// The lesson's time: the millisecond counter's 32 bits, which wrap, and how far ahead of it the
// sound is handed over.

#include <cstdint>

namespace lesson {

// How far ahead of its time a note is handed over. It must cover the output's largest block (1024
// frames, 21.3 ms at 48 kHz: a note for a block must be there when the block is rendered) and the
// longest the window's thread is held up between two looks at the timeline (a repaint or resize of
// the score, some 20 ms on a slow machine), with room for a late wake-up. Nothing is heard early for
// it: the device holds each note to its time; Stop and the options take back what is ahead.
inline constexpr std::uint32_t kLookaheadMs = 60;

// Signed distance from `from` to `to` on the wrapping counter.
inline std::int32_t since(std::uint32_t from, std::uint32_t to)
{
    return static_cast<std::int32_t>(to - from);
}

inline std::uint32_t earlier(std::uint32_t a, std::uint32_t b)
{
    return since(a, b) < 0 ? b : a;
}

} // namespace lesson
