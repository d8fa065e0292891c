#pragma once

#include "score.h"

#include <cstdint>

namespace lesson {

// Where the score picture stands: the top edge of its box in twips from the top of the viewport,
// 0 or negative. A position maps to 25 twips; a score event moves the picture up by 26.
using ScrollOffset = std::int16_t;

// Below this the whole last system is in view and playback stops moving the picture.
inline constexpr ScrollOffset kScrollLimit = -13800;

constexpr ScrollOffset scrollOffsetFor(PerformancePosition pos)
{
    return static_cast<ScrollOffset>(-25 * pos);
}

// The first 21 positions (the opening bars in system 1) leave the picture where it is.
constexpr ScrollOffset advancedScrollOffset(ScrollOffset offset, PerformancePosition playPos)
{
    if (offset > kScrollLimit && playPos > 20)
        return static_cast<ScrollOffset>(offset - 26);
    return offset;
}

} // namespace lesson
