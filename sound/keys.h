#pragma once

#include <cstdint>
#include <optional>

namespace sound {

// Piano key 0 (A0) to 87 (C8), the index of its key button.
using KeyIndex = std::int16_t;

inline constexpr KeyIndex kKeyCount = 88;

// Key k sounds MIDI note k + 21: key 0 is A0 (note 21), key 39 middle C (note 60).
inline constexpr int kLowestNote = 21;

inline constexpr KeyIndex kMiddleC = 39; // C4

constexpr int noteOfKey(KeyIndex k)
{
    return k + kLowestNote;
}

constexpr bool isKey(int k)
{
    return k >= 0 && k < kKeyCount;
}

// The key that plays MIDI note `note`; none below A0 or above C8.
constexpr std::optional<KeyIndex> keyOfNote(int note)
{
    if (!isKey(note - kLowestNote))
        return std::nullopt;
    return static_cast<KeyIndex>(note - kLowestNote);
}

// C#, D#, F#, G# and A# of every octave.
constexpr bool isBlackKey(KeyIndex k)
{
    switch (noteOfKey(k) % 12) {
    case 1: case 3: case 6: case 8: case 10: return true;
    default: return false;
    }
}

} // namespace sound
