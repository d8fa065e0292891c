#pragma once

#include "sound/keys.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace input {

using sound::KeyIndex;

// The computer keyboard as two rows of piano keys, the layout desktop music programs share: on each
// row the letters are the white keys and the row above gives the black keys between them. Page Up
// and Page Down move both rows by an octave, so that every key of the piano can be reached.
//
// A key is found by where it sits on the keyboard, its scan code, whatever Shift or the layout make
// of it; the characters stand for those places as a US keyboard prints them, and serve where no
// scan code comes with a key.
class ComputerKeyboard {
public:
    // Letters as the keyboard's unshifted characters, lowest key first; both rows run as far as
    // the keyboard's row goes.
    static constexpr std::string_view kLowerRow = "zsxdcvgbhnjm,l.;/"; // C3 to E4
    static constexpr std::string_view kUpperRow = "q2w3er5t6y7ui9o0p[=]"; // C4 to G5
    // The same keys by their Linux input codes, which X11 and Wayland report 8 higher.
    static constexpr std::array<std::uint32_t, kLowerRow.size()> kLowerRowCodes{
        44, 31, 45, 32, 46, 47, 34, 48, 35, 49, 36, 50, 51, 38, 52, 39, 53};
    static constexpr std::array<std::uint32_t, kUpperRow.size()> kUpperRowCodes{
        16, 3, 17, 4, 18, 19, 6, 20, 7, 21, 8, 22, 23, 10, 24, 11, 25, 26, 13, 27};
    static constexpr std::uint32_t kX11CodeOffset = 8;
    static constexpr KeyIndex kLowerRowFirstKey = 27; // C3
    static constexpr KeyIndex kUpperRowFirstKey = sound::kMiddleC;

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
            return keyAt(first, at);
        }
        return std::nullopt;
    }

    // The key that the key with this X11 or Wayland scan code plays at the present octave, if any.
    std::optional<KeyIndex> keyForScanCode(std::uint32_t scanCode) const
    {
        const auto find = [&](const auto& codes, KeyIndex first) -> std::optional<KeyIndex> {
            const auto at = std::find(codes.begin(), codes.end(), scanCode - kX11CodeOffset);
            if (scanCode < kX11CodeOffset || at == codes.end())
                return std::nullopt;
            return keyAt(first, static_cast<std::size_t>(at - codes.begin()));
        };
        if (const auto k = find(kLowerRowCodes, kLowerRowFirstKey))
            return k;
        return find(kUpperRowCodes, kUpperRowFirstKey);
    }

    // The characters that play key k at the present octave: none, one, or one of each row.
    std::string charactersFor(KeyIndex k) const
    {
        std::string characters;
        for (const auto& [row, first] : {std::pair{kLowerRow, kLowerRowFirstKey}, std::pair{kUpperRow, kUpperRowFirstKey}}) {
            const int at = k - first - 12 * octave_;
            if (at >= 0 && at < static_cast<int>(row.size()))
                characters += row[static_cast<std::size_t>(at)];
        }
        return characters;
    }

    // The key each row begins with at the present octave; it may lie beyond the piano's ends.
    int lowerRowStart() const { return kLowerRowFirstKey + 12 * octave_; }
    int upperRowStart() const { return kUpperRowFirstKey + 12 * octave_; }

    int octave() const { return octave_; }
    // False at the end of the range.
    bool octaveUp() { return step(+1); }
    bool octaveDown() { return step(-1); }

private:
    std::optional<KeyIndex> keyAt(KeyIndex rowStart, std::size_t at) const
    {
        const int k = rowStart + static_cast<int>(at) + 12 * octave_;
        if (!sound::isKey(k))
            return std::nullopt;
        return static_cast<KeyIndex>(k);
    }

    bool step(int by)
    {
        if (octave_ + by < kLowestOctave || octave_ + by > kHighestOctave)
            return false;
        octave_ += by;
        return true;
    }

    int octave_ = 0;
};

} // namespace input
