#pragma once

#include "keys.h"

#include <optional>
#include <string_view>

namespace sound {

// The computer keyboard as two rows of piano keys, the layout desktop music programs share: on each
// row the letters are the white keys and the row above gives the black keys between them. Page Up
// and Page Down move both rows by an octave, so that every key of the piano can be reached.
class ComputerKeyboard {
public:
    // Letters as the keyboard's unshifted characters, lowest key first; both rows run as far as
    // the keyboard's row goes.
    static constexpr std::string_view kLowerRow = "zsxdcvgbhnjm,l.;/"; // C3 to E4
    static constexpr std::string_view kUpperRow = "q2w3er5t6y7ui9o0p[=]"; // C4 to G5
    static constexpr KeyIndex kLowerRowFirstKey = 27; // C3
    static constexpr KeyIndex kUpperRowFirstKey = 39; // C4

    // Far enough for the rows to reach A0 and C8; a key beyond the piano's ends plays nothing.
    static constexpr int kLowestOctave = -3;
    static constexpr int kHighestOctave = 3;

    // The key a character plays at the present octave, if any; upper-case letters count as theirs.
    std::optional<KeyIndex> keyFor(char c) const
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        for (const auto& [row, first] : {std::pair{kLowerRow, kLowerRowFirstKey}, std::pair{kUpperRow, kUpperRowFirstKey}}) {
            const std::size_t at = row.find(c);
            if (c == '\0' || at == std::string_view::npos)
                continue;
            const int k = first + static_cast<int>(at) + 12 * octave_;
            if (!isKey(k))
                return std::nullopt;
            return static_cast<KeyIndex>(k);
        }
        return std::nullopt;
    }

    int octave() const { return octave_; }
    // False at the end of the range.
    bool octaveUp() { return step(+1); }
    bool octaveDown() { return step(-1); }

private:
    bool step(int by)
    {
        if (octave_ + by < kLowestOctave || octave_ + by > kHighestOctave)
            return false;
        octave_ += by;
        return true;
    }

    int octave_ = 0;
};

} // namespace sound
