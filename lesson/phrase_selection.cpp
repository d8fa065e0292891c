#include "phrase_selection.h"

#include "phrases.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace lesson {

namespace {

// Walks a UTF-8 text as the characters a number is made of. Spaces, tabs and line feeds are
// skipped wherever they stand; any other character, a carriage return too, can end the number. The full-width forms an input method gives (U+FF01..U+FF5E, e.g. "３", "．", "－") read
// as their ASCII twins and the ideographic space as a space, so that typing in full-width mode
// chooses the same phrase. Any other byte from 0x80 up, valid UTF-8 or not, cannot be part of a
// number and reads as '\0', which ends it.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    char peek()
    {
        for (;;) {
            const auto [c, size] = decode();
            if (c != ' ' && c != '\t' && c != '\n')
                return c;
            pos_ += size;
        }
    }
    void take() { pos_ += decode().size; }

private:
    struct Char {
        char c;
        std::size_t size;
    };

    Char decode() const
    {
        if (pos_ == text_.size())
            return {'\0', 0};
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
        if (byte(0) < 0x80)
            return {text_[pos_], 1};
        if (text_.size() - pos_ >= 3 && (byte(0) & 0xF0) == 0xE0 && (byte(1) & 0xC0) == 0x80
            && (byte(2) & 0xC0) == 0x80) {
            const unsigned code = (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
            if (code == 0x3000)
                return {' ', 3};
            if (code >= 0xFF01 && code <= 0xFF5E)
                return {static_cast<char>(code - 0xFEE0), 3};
        }
        return {'\0', 0};
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigitValue(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "&H" and "&O" numbers read as their exact whole value in double precision: no 16- or 32-bit
// wrap into negative numbers. Past 2^53 the value is rounded, and a very long one becomes infinity,
// which names no phrase like any other number out of range.
double wholeNumber(Reader& in, int base)
{
    double value = 0;
    for (int d = hexDigitValue(in.peek()); d >= 0 && d < base; d = hexDigitValue(in.peek())) {
        value = value * base + d;
        in.take();
    }
    return value;
}

// Digits with at most one point and an optional exponent, copied into a plain ASCII buffer for
// std::from_chars, which knows no locale.
double decimalNumber(Reader& in)
{
    std::string digits;
    std::int64_t fractionDigits = 0;
    std::int64_t leadingExponent = 0; // power of ten just above the first significant digit
    bool point = false;
    bool significant = false;
    for (char c = in.peek(); isDigit(c) || (c == '.' && !point); c = in.peek()) {
        in.take();
        if (c == '.') {
            point = true;
            continue;
        }
        digits += c;
        fractionDigits += point;
        significant = significant || c != '0';
        leadingExponent += point ? (significant ? 0 : -1) : (significant ? 1 : 0);
    }
    if (digits.empty())
        return 0;

    // An "E" with no digit after it adds nothing, just as if the number had ended before it.
    std::int64_t exponent = 0;
    if (in.peek() == 'E' || in.peek() == 'e') {
        in.take();
        const char sign = in.peek();
        if (sign == '+' || sign == '-')
            in.take();
        // Saturates far beyond any double, yet leaves room for the digit counts below.
        constexpr std::int64_t cap = std::int64_t{1} << 40;
        for (char c = in.peek(); isDigit(c); c = in.peek()) {
            exponent = std::min(exponent * 10 + (c - '0'), cap);
            in.take();
        }
        exponent = sign == '-' ? -exponent : exponent;
    }

    digits += 'e';
    digits += std::to_string(exponent - fractionDigits);
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range)
        value = exponent + leadingExponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return value;
}

// The phrase number that v is exactly, if any.
std::optional<std::size_t> phraseNamed(double v)
{
    for (std::size_t n = 1; n <= phraseTable.size(); ++n)
        if (v == static_cast<double>(n))
            return n;
    return std::nullopt;
}

} // namespace

double leadingNumber(std::string_view text)
{
    Reader in(text);
    const char sign = in.peek();
    if (sign == '+' || sign == '-')
        in.take();

    double value = 0;
    if (in.peek() == '&') {
        in.take();
        const char base = in.peek();
        if (base == 'H' || base == 'h' || base == 'O' || base == 'o') {
            in.take();
            value = wholeNumber(in, base == 'H' || base == 'h' ? 16 : 8);
        }
    } else {
        value = decimalNumber(in);
    }
    return sign == '-' ? -value : value;
}

void PhraseSelection::text1Change()
{
    const double v = leadingNumber(stage_.phraseFieldText());
    if (const auto n = phraseNamed(v)) {
        const Phrase& phrase = phraseTable[*n - 1];
        stage_.showPhraseMarkers(phrase.firstMarker, phrase.secondMarker);
        state_.phraseStart = phrase.start;
        state_.phraseEnd = phrase.end;
    } else {
        stage_.hideAllMarkers();
        state_.phraseStart = 0;
        state_.phraseEnd = kLastPosition;
        // Runs this handler once more, nested, unless the field already reads so; the range is
        // set before, so that run finds it in place.
        stage_.setPhraseFieldText(kWholePieceText);
    }
    // phraseStart as it stands now, after any nested run.
    stage_.scrollToPosition(state_.phraseStart);
}

} // namespace lesson
