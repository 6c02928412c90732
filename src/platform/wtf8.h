// Names as bytes. POSIX names are taken as UTF-8, as POSIX systems write
// them nearly everywhere. Windows names are UTF-16 and may hold unpaired
// surrogates; they are held in WTF-8, UTF-8 that also gives an unpaired
// surrogate the three bytes UTF-8's pattern would, so that every sequence
// of UTF-16 units is held exactly and comes back unchanged.
#pragma once

#include <cstddef>

// The most bytes one character takes.
constexpr std::size_t WTF8_LONGEST_CHARACTER = 4;
constexpr unsigned long REPLACEMENT_CHARACTER = 0xFFFD;

// Writes the bytes of code_point, a surrogate included, to bytes, which
// holds WTF8_LONGEST_CHARACTER; returns how many.
std::size_t encode_wtf8(unsigned long code_point, char* bytes);

// Reads the character text begins with into code_point and returns its
// length in bytes; 0 where the bytes are no WTF-8 (a stray byte, a cut or
// overlong sequence, or a surrogate pair written as two surrogates, which
// has its own form).
std::size_t decode_wtf8(const char* text, unsigned long& code_point);

constexpr bool is_high_surrogate(unsigned long unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

constexpr bool is_low_surrogate(unsigned long unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The code point of a surrogate pair.
constexpr unsigned long combine_surrogates(unsigned long high, unsigned long low)
{
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// How many UTF-16 units the character of length bytes takes.
constexpr std::size_t utf16_units(std::size_t length)
{
    return length == 4 ? 2 : 1;
}

// Turns WTF-8 text into UTF-16 units, the terminator included, into units,
// which holds size. A byte that is no WTF-8 becomes U+FFFD where
// replace_invalid says so, for text that is only shown; otherwise it fails
// the conversion, as it must for a name that is opened. Returns the number
// of units written without the terminator, or size when they do not fit or
// the text is no WTF-8.
template <typename Unit>
std::size_t wtf8_to_utf16(const char* text, Unit* units, std::size_t size, bool replace_invalid)
{
    std::size_t count = 0;
    while (*text != '\0') {
        unsigned long code_point = 0;
        std::size_t length = decode_wtf8(text, code_point);
        if (length == 0) {
            if (!replace_invalid)
                return size;
            code_point = REPLACEMENT_CHARACTER;
            length = 1;
        }
        if (count + utf16_units(length) + 1 > size)
            return size;
        if (code_point >= 0x10000) {
            units[count++] = static_cast<Unit>(0xD800 + ((code_point - 0x10000) >> 10));
            units[count++] = static_cast<Unit>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
        } else {
            units[count++] = static_cast<Unit>(code_point);
        }
        text += length;
    }
    if (count + 1 > size)
        return size;
    units[count] = 0;
    return count;
}

// Turns the UTF-16 units of text, up to its terminator, into WTF-8 in
// bytes, which holds size, the terminator included. False when they do not
// fit.
template <typename Unit> bool utf16_to_wtf8(const Unit* text, char* bytes, std::size_t size)
{
    std::size_t count = 0;
    for (; *text != 0; ++text) {
        unsigned long code_point = static_cast<unsigned long>(*text) & 0xFFFF;
        if (is_high_surrogate(code_point) && is_low_surrogate(static_cast<unsigned long>(text[1]) & 0xFFFF))
            code_point = combine_surrogates(code_point, static_cast<unsigned long>(*++text) & 0xFFFF);
        char character[WTF8_LONGEST_CHARACTER];
        const std::size_t length = encode_wtf8(code_point, character);
        if (count + length + 1 > size)
            return false;
        for (std::size_t i = 0; i < length; ++i)
            bytes[count++] = character[i];
    }
    if (count + 1 > size)
        return false;
    bytes[count] = '\0';
    return true;
}
