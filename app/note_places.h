#pragma once

#include "lesson/score.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace app {

// Where the note head that a press strikes stands on the score picture: its centre, to the
// nearest twip, from the picture's top-left corner (15 twips to a pixel of the 1x picture). The
// 2x picture is the same engraving at twice the size, so the one place serves both.
struct NotePlace {
    lesson::PerformancePosition position;
    std::int16_t x;
    std::int16_t y;
};

// Every press of the performance, the repeats unrolled, in position order; the score engraver
// writes the table with the pictures.
inline constexpr auto notePlaces = std::to_array<NotePlace>({
#include "resources/note_places.inc"
});

// None for a release, and for a position outside the piece.
constexpr std::optional<NotePlace> notePlaceOf(lesson::PerformancePosition pos)
{
    const auto place = std::lower_bound(notePlaces.begin(), notePlaces.end(), pos,
                                         [](const NotePlace& p, lesson::PerformancePosition wanted) {
                                             return p.position < wanted;
                                         });
    if (place == notePlaces.end() || place->position != pos)
        return std::nullopt;
    return *place;
}

} // namespace app
