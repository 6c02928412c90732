#include "windows_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DecodeCase {
    const char* title;
    unsigned code_page;
    const char* name;
    // Null when the name must not decode.
    const wchar_t* expected;
};

const DecodeCase DECODE_CASES[] = {
    {"Oem850Umlaut", 850, "Messung_\x84.lvm", L"Messung_\u00e4.lvm"},
    {"Oem850SharpS", 850,
     "Gr\x94\xe1"
     "e.lvm",
     L"Gr\u00f6\u00dfe.lvm"},
    {"Oem437CCedilla", 437, "\x80.lvm", L"\u00c7.lvm"},
    {"Ansi1252Euro", 1252, "\x80.lvm", L"\u20ac.lvm"},
    {"Ansi1252Acute", 1252, "caf\xe9.lvm", L"caf\u00e9.lvm"},
    {"Utf8", 65001, "caf\xc3\xa9.lvm", L"caf\u00e9.lvm"},
    {"Utf8OutsideTheBasicPlane", 65001, "\xf0\x9f\x94\xac.lvm", L"\U0001f52c.lvm"},
    {"Ascii", 850, "run1.lvm", L"run1.lvm"},
    {"Utf8InvalidByte", 65001, "caf\xff.lvm", nullptr},
    {"Utf8CutSequence", 65001, "caf\xc3.lvm", nullptr},
    {"LetterTheCodePageLacks", 850, "??.lvm", nullptr},
};

class DecodeName : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeName, DecodesFromTheCodePage)
{
    const DecodeCase& c = GetParam();
    wchar_t wide[64];
    const bool decoded = decode_name(c.name, c.code_page, wide, 64);
    if (c.expected == nullptr) {
        EXPECT_FALSE(decoded);
        return;
    }
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::wstring(wide), std::wstring(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeName, testing::ValuesIn(DECODE_CASES),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                             return std::string(info.param.title);
                         });

TEST(DecodeName, FailsWhenTheNameDoesNotFit)
{
    wchar_t wide[8];
    EXPECT_TRUE(decode_name("abc.lvm", 1252, wide, 8));
    EXPECT_FALSE(decode_name("abcd.lvm", 1252, wide, 8));
}

struct CutCase {
    const char* title;
    unsigned code_page;
    const char* name;
    std::size_t cut;
    std::size_t expected;
};

const CutCase CUT_CASES[] = {
    {"Utf8BetweenLetters", 65001,
     "a\xc3\xa4"
     "b",
     3, 3},
    {"Utf8InsideATwoByteLetter", 65001,
     "a\xc3\xa4"
     "b",
     2, 1},
    {"Utf8InsideAThreeByteLetter", 65001, "a\xe6\xb8\xac", 3, 1},
    {"Utf8InsideAFourByteLetter", 65001, "a\xf0\x9f\x94\xac", 4, 1},
    {"DoubleByteAfterTheLeadByte", 932, "a\x91\xaa", 2, 1},
    {"DoubleByteAfterTheTrailByte", 932, "a\x91\xaa", 3, 3},
    {"SingleByteAnywhere", 850, "\x84\x84\x84", 2, 2},
};

class WholeCharacters : public testing::TestWithParam<CutCase> {};

TEST_P(WholeCharacters, CutsBeforeASplitLetter)
{
    const CutCase& c = GetParam();
    EXPECT_EQ(whole_characters_in(c.name, c.cut, c.code_page), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeCharacters, testing::ValuesIn(CUT_CASES),
                         [](const testing::TestParamInfo<CutCase>& info) {
                             return std::string(info.param.title);
                         });

} // namespace
