/*
 * Checks the conversion between UTF-16 and WTF-8, which is UTF-8 that also admits unpaired
 * surrogates, so that any Windows file name survives the way there and back. Single code points
 * are tested first, then whole strings, and last the cutting of a name at a byte limit without
 * splitting a letter.
 */
#include "wtf8.h"

#include "platform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CodePointCase {
    const char* title;
    unsigned long code_point;
    std::string bytes;
};

const CodePointCase CODE_POINT_CASES[] = {
    {"Ascii", 0x41, "A"},
    {"TwoBytes", 0xE4, "\xc3\xa4"},
    {"ThreeBytes", 0x6570, "\xe6\x95\xb0"},
    {"ByteOf0x1a", 0x41A, "\xd0\x9a"},
    {"FourBytes", 0x1F600, "\xf0\x9f\x98\x80"},
    {"HighSurrogate", 0xD83D, "\xed\xa0\xbd"},
    {"LowSurrogate", 0xDE00, "\xed\xb8\x80"},
    {"Highest", 0x10FFFF, "\xf4\x8f\xbf\xbf"},
};

class Wtf8CodePoint : public testing::TestWithParam<CodePointCase> {};

TEST_P(Wtf8CodePoint, EncodesAndDecodesBack)
{
    const CodePointCase& c = GetParam();
    char bytes[WTF8_LONGEST_CHARACTER];
    // No terminating zero is relied on: the string is built from the returned length.
    const std::size_t length = encode_wtf8(c.code_point, bytes);
    EXPECT_EQ(std::string(bytes, length), c.bytes);
    unsigned long decoded = 0;
    EXPECT_EQ(decode_wtf8(c.bytes.c_str(), decoded), c.bytes.size());
    EXPECT_EQ(decoded, c.code_point);
}

INSTANTIATE_TEST_SUITE_P(Cases, Wtf8CodePoint, testing::ValuesIn(CODE_POINT_CASES),
                         [](const testing::TestParamInfo<CodePointCase>& info) {
                             return std::string(info.param.title);
                         });

// Zero bytes used means refused. Among the samples are a continuation byte without a start,
// overlong forms such as "\xc0\x80", a value above 0x10FFFF, and "\xc3", where the string's end
// comes in place of the second byte.
TEST(Wtf8, RefusesWhatIsNoWtf8)
{
    for (const char* bytes : {"\x80", "\xc0\x80", "\xc3", "\xe0\x80\x80", "\xf5\x80\x80\x80", "\xff",
                              "\xed\xa0\xbd\xed\xb8\x80"}) {
        unsigned long code_point = 0;
        EXPECT_EQ(decode_wtf8(bytes, code_point), 0u) << testing::PrintToString(bytes);
    }
}

TEST(Wtf8, UnitsComeBackExactlyUnpairedSurrogatesIncluded)
{
    // The first 0xD83D is followed by a full stop and so stays single; the second forms a pair
    // with 0xDE00 and becomes four bytes; the last 0xDE00 is single again. The six units returned
    // do not count the zero.
    const char16_t units[] = {u'x', 0xD83D, u'.', 0xD83D, 0xDE00, 0xDE00, 0};
    char bytes[32];
    ASSERT_TRUE(utf16_to_wtf8(units, bytes, sizeof bytes));
    EXPECT_EQ(std::string(bytes), "x\xed\xa0\xbd.\xf0\x9f\x98\x80\xed\xb8\x80");
    char16_t back[16];
    ASSERT_EQ(wtf8_to_utf16(bytes, back, 16, false), 6u);
    EXPECT_EQ(std::u16string(back), std::u16string(units));
}

TEST(Wtf8, TextOnlyShownGetsAReplacementForAStrayByte)
{
    char16_t units[8];
    // A result equal to the buffer's size, 8, means failure: a text that fits leaves room for its
    // zero and so returns less. The literal is split because "b" would continue the hex escape.
    EXPECT_EQ(wtf8_to_utf16("a\xff"
                            "b",
                            units, 8, false),
              8u)
        << "refused for a name";
    ASSERT_EQ(wtf8_to_utf16("a\xff"
                            "b",
                            units, 8, true),
              3u);
    EXPECT_EQ(std::u16string(units), u"a\ufffdb");
}

// The cut is the number of bytes there is room for, and expected is how many of them to keep.
struct CutCase {
    const char* title;
    const char* name;
    std::size_t cut;
    std::size_t expected;
};

// In "a\xc3\xa4" a cut at 2 falls inside the second letter, so 1 byte is kept; a cut at 3 falls
// behind it and stays. Stray continuation bytes belong to no letter, so the search for a start
// must not throw them away: a cut at 4 stays 4.
const CutCase CUT_CASES[] = {
    {"BetweenLetters",
     "a\xc3\xa4"
     "b",
     3, 3},
    {"InsideATwoByteLetter",
     "a\xc3\xa4"
     "b",
     2, 1},
    {"InsideAThreeByteLetter", "a\xe6\xb8\xac", 3, 1},
    {"InsideAFourByteLetter", "a\xf0\x9f\x94\xac", 4, 1},
    {"AfterAFourByteLetter",
     "a\xf0\x9f\x94\xac"
     "b",
     5, 5},
    {"InsideAnUnpairedSurrogate", "a\xed\xa0\xbd", 2, 1},
    {"AStrayByteIsALetter", "a\x80\x80\x80\x80", 4, 4},
};

class WholeCharacters : public testing::TestWithParam<CutCase> {};

TEST_P(WholeCharacters, CutsBeforeASplitLetter)
{
    const CutCase& c = GetParam();
    EXPECT_EQ(whole_characters(c.name, c.cut), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeCharacters, testing::ValuesIn(CUT_CASES),
                         [](const testing::TestParamInfo<CutCase>& info) {
                             return std::string(info.param.title);
                         });

} // namespace
