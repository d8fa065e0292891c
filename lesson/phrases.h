#pragma once

#include "score.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace lesson {

// One key phrase: the two boundary markers shown on the score (lower index first) and the
// performance positions it plays, both inclusive.
struct Phrase {
    std::int16_t firstMarker;
    std::int16_t secondMarker;
    PerformancePosition start;
    PerformancePosition end;
};

// Phrase n of the phrase field is row n - 1.
inline constexpr std::array<Phrase, 11> phraseTable{{
    {0, 1, 0, 23},
    {1, 2, 24, 37},
    {2, 3, 38, 51},
    {4, 5, 91, 105},
    {6, 7, 212, 225},
    {7, 8, 226, 239},
    {8, 9, 240, 253},
    {9, 10, 254, 267},
    {10, 11, 268, 279},
    {11, 12, 280, 291},
    {13, 14, 574, 587},
}};

// Where each of the 15 phrase markers stands on the score picture, in twips from the picture's
// top-left corner (15 twips to an image pixel). Markers are 1 px wide and 113 px tall.
struct MarkerPlace {
    std::int16_t left;
    std::int16_t top;
};

inline constexpr std::int16_t kMarkerCount = 15;
inline constexpr std::int16_t kMarkerWidth = 15;
inline constexpr std::int16_t kMarkerHeight = 1695;

inline constexpr std::array<MarkerPlace, kMarkerCount> markerPlaces{{
    {1080, 1200},
    {3720, 1200},
    {5160, 1200},
    {6480, 1200},
    {2640, 3480},
    {4080, 3480},
    {6600, 5760},
    {7920, 5760},
    {1200, 8280},
    {2400, 8280},
    {3600, 8280},
    {5160, 8280},
    {6600, 8280},
    {2760, 17400},
    {4080, 17400},
}};

} // namespace lesson
