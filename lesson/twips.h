#pragma once

namespace lesson {

// The window's layout unit, 1/1440 inch: 15 of them make a pixel at 96 dots per inch.
inline constexpr int kTwipsPerPixel = 15;

constexpr double pixelsOf(int twips)
{
    return static_cast<double>(twips) / kTwipsPerPixel;
}

// The nearest whole pixel; 15 is odd, so there is never a tie to break.
constexpr int wholePixelsOf(int twips)
{
    const int half = kTwipsPerPixel / 2;
    return twips >= 0 ? (twips + half) / kTwipsPerPixel : -((-twips + half) / kTwipsPerPixel);
}

} // namespace lesson
