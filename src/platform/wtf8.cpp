/*
 * Encodes and decodes single characters as bytes and finds where a name can be cut without
 * splitting one. Decoding takes the length from the lead byte, then checks the bytes that follow;
 * cutting looks at the lead byte alone.
 */
#include "wtf8.h"

#include "platform.h"

namespace {

// Indexed by length in bytes; a smaller value is overlong, as E0 80 80, which gives 0.
constexpr unsigned long LOWEST_OF_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};

bool is_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The bytes of the character that lead begins, 0 for no lead byte.
std::size_t sequence_length(char lead)
{
    const auto byte = static_cast<unsigned char>(lead);
    if (byte < 0x80)
        return 1;
    // Continuation bytes, and C0 and C1, which could only begin overlong forms.
    if (byte < 0xC2)
        return 0;
    if (byte < 0xE0)
        return 2;
    if (byte < 0xF0)
        return 3;
    return byte < 0xF5 ? 4 : 0;
}

// The bytes of one character, taken apart without asking what follows.
std::size_t decode_sequence(const char* text, unsigned long& code_point)
{
    const std::size_t length = sequence_length(text[0]);
    if (length == 0)
        return 0;
    static constexpr unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    code_point = static_cast<unsigned char>(text[0]) & LEAD_BITS[length];
    for (std::size_t i = 1; i < length; ++i) {
        // A terminator is no continuation byte, so a cut sequence ends here before anything past
        // it is read.
        if (!is_continuation(text[i]))
            return 0;
        code_point = code_point << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    if (code_point < LOWEST_OF_LENGTH[length] || code_point > 0x10FFFF)
        return 0;
    return length;
}

} // namespace

std::size_t encode_wtf8(unsigned long code_point, char* bytes)
{
    if (code_point < 0x80) {
        bytes[0] = static_cast<char>(code_point);
        return 1;
    }
    std::size_t length = code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
    static constexpr unsigned char LEAD_MARK[] = {0, 0, 0xC0, 0xE0, 0xF0};
    // Filled from the last byte, six bits each: 0x20AC gives AC, then 82, and the 2 left makes the
    // lead E2.
    for (std::size_t i = length - 1; i > 0; --i) {
        bytes[i] = static_cast<char>(0x80 | (code_point & 0x3F));
        code_point >>= 6;
    }
    bytes[0] = static_cast<char>(LEAD_MARK[length] | code_point);
    return length;
}

std::size_t decode_wtf8(const char* text, unsigned long& code_point)
{
    const std::size_t length = decode_sequence(text, code_point);
    // ED A0 BD ED B8 80 is refused, being D83D and DE00 apart; either half alone passes with
    // length 3.
    if (length == 3 && is_high_surrogate(code_point)) {
        unsigned long next = 0;
        if (decode_sequence(text + length, next) == 3 && is_low_surrogate(next))
            return 0;
    }
    return length;
}

// The cut moves back over the bytes of a letter it would split, at most
// the three a letter has beyond its first.
std::size_t whole_characters(const char* name, std::size_t length)
{
    std::size_t lead = length;
    while (lead > 0 && length - lead < 3 && is_continuation(name[lead - 1]))
        --lead;
    if (lead == 0)
        return length;
    // With E2 82 AC cut at 2, lead comes to 0 and 0 + 3 > 2, so the cut moves to 0.
    --lead;
    const std::size_t letter = sequence_length(name[lead]);
    return letter != 0 && lead + letter > length ? lead : length;
}
