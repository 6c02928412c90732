/*
 * Follows file names from a UTF-16 directory listing to the units used to open the file. Each
 * listing is written to a temporary file, read back character by character as WTF-8, and turned
 * into wide units again, which must equal those listed. Further tests cover telling a UTF-16
 * listing from one in a code page, showing names in a console's code page, and the limits of the
 * name buffers.
 */
#include "windows/listing.h"
#include "windows/names.h"

#include "platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <windows.h>

namespace {

// A name goes from the listing's units to CreateFileW unchanged: the
// listing reader gives WTF-8, and name_to_wide gives the units back.
std::wstring read_back(const std::string& listed)
{
    // The text "(none)" marks a refused name. It equals no name in the cases, so a refusal shows
    // up as a failed comparison.
    wchar_t wide[MAX_PATH];
    return name_to_wide(listed.c_str(), wide, MAX_PATH) ? std::wstring(wide) : std::wstring(L"(none)");
}

// Writes each unit low byte first, so U+041A becomes the bytes 1A 04. A file from tmpfile() is
// binary: no byte is added at a line feed, and 0x1A does not end it. The caller closes the file.
std::FILE* listing_of(const std::wstring& units)
{
    std::FILE* file = std::tmpfile();
    for (const wchar_t unit : units) {
        (void)std::putc(unit & 0xFF, file);
        (void)std::putc(unit >> 8, file);
    }
    std::rewind(file);
    return file;
}

// The length comes from the string, so zero bytes inside it are written too. The caller closes the
// file.
std::FILE* listing_of_bytes(const std::string& bytes)
{
    std::FILE* file = std::tmpfile();
    (void)std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    return file;
}

std::string read_listing(const std::wstring& units)
{
    std::FILE* listing = listing_of(units);
    // Must come before the first character of each listing. It takes no file, so the fresh start
    // is not tied to the one opened above.
    start_reading_listing();
    std::string read;
    // An int, so that EOF stays distinct from the byte 0xFF.
    int c;
    while ((c = next_listing_character(listing)) != EOF)
        read += static_cast<char>(c);
    (void)std::fclose(listing);
    return read;
}

struct ListingCase {
    const char* title;
    std::wstring units;
    std::string read;
};

// What the batch run reads of each listing: names in WTF-8, '\n' at each
// line end.
const ListingCase LISTING_CASES[] = {
    {"CrLfEndsEachName", L"a.lvm\r\nb.lvm\r\n", "a.lvm\nb.lvm\n"},
    {"AByte0x1aIsNoEnd", L"\u041a.lvm\r\nb.lvm\r\n", "\xd0\x9a.lvm\nb.lvm\n"},
    {"LettersOutsideTheCodePage", L"\u6570\u636e.lvm\r\n", "\xe6\x95\xb0\xe6\x8d\xae.lvm\n"},
    {"SurrogatePair", L"e_\U0001f600.lvm\r\n", "e_\xf0\x9f\x98\x80.lvm\n"},
    {"UnpairedHighSurrogate", std::wstring(L"x") + wchar_t(0xD83D) + L".lvm\r\n", "x\xed\xa0\xbd.lvm\n"},
    {"UnpairedLowSurrogate", std::wstring(L"x") + wchar_t(0xDE00) + L".lvm\r\n", "x\xed\xb8\x80.lvm\n"},
    {"LastNameWithoutLineEnd", L"a.lvm\r\nb.lvm", "a.lvm\nb.lvm"},
    {"EmptyLines", L"\r\n\r\na.lvm\r\n", "\n\na.lvm\n"},
    {"LoneCrIsPartOfTheName", L"a\rb.lvm\r\n", "a\rb.lvm\n"},
    {"LoneLfEndsTheName", L"a.lvm\nb.lvm\r\n", "a.lvm\nb.lvm\n"},
    {"CrBeforeASurrogatePair", L"\r\U0001f600\r\n", "\r\xf0\x9f\x98\x80\n"},
};

class ListingReader : public testing::TestWithParam<ListingCase> {};

TEST_P(ListingReader, GivesTheNamesInWtf8)
{
    EXPECT_EQ(read_listing(GetParam().units), GetParam().read);
}

// Walks the listing and the text read from it line by line. Each has its own offset, as a name's
// length differs between them: after "a.lvm" the text goes on at 6, the units at 7, because the
// listing also holds a CR. A last name without a line end stops the loop and is not compared here.
TEST_P(ListingReader, EachNameOpensByTheUnitsListed)
{
    const ListingCase& c = GetParam();
    std::wstring names = c.units;
    std::string read = read_listing(c.units);
    std::size_t start = 0;
    std::size_t wide_start = 0;
    while (start < read.size()) {
        const std::size_t end = read.find('\n', start);
        const std::size_t wide_end = names.find_first_of(L"\n", wide_start);
        if (end == std::string::npos || wide_end == std::wstring::npos)
            break;
        std::wstring listed = names.substr(wide_start, wide_end - wide_start);
        // Only a CR right before the line feed belongs to the line end; one inside a name, as in
        // "a\rb.lvm", stays part of it. An empty line gives an empty name, which must convert as
        // well.
        if (!listed.empty() && listed.back() == L'\r')
            listed.pop_back();
        EXPECT_EQ(read_back(read.substr(start, end - start)), listed);
        start = end + 1;
        wide_start = wide_end + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ListingReader, testing::ValuesIn(LISTING_CASES),
                         [](const testing::TestParamInfo<ListingCase>& info) {
                             return std::string(info.param.title);
                         });

struct Utf16Case {
    const char* title;
    std::string bytes;
    bool utf16;
};

// Strings with zero bytes are given their length, or they would end at the first zero. An even
// size is not enough to pass: "ab.lvm\r\n" has 8 bytes but no CR and LF as whole units. An empty
// listing counts as UTF-16.
const Utf16Case UTF16_CASES[] = {
    {"Empty", "", true},
    {"Names", std::string("a\0.\0l\0v\0m\0\r\0\n\0", 14), true},
    {"LastNameWithoutLineEnd", std::string("a\0\r\0\n\0b\0", 8), true},
    {"OddByteCount", std::string("a\0\r\0\n\0b", 7), false},
    {"CodePageBytes", "ab.lvm\r\n", false},
    {"CodePageBytesOfOddLength", "a.lvm\r\n", false},
    {"Utf8", "\xc3\xa4.lvm\r\n", false},
    {"NoLineEnd", std::string("a\0b\0", 4), false},
    {"LineEndWithoutCr", std::string("a\0\n\0", 4), false},
};

class Utf16Listing : public testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16Listing, IsToldFromAListingInACodePage)
{
    const Utf16Case& c = GetParam();
    std::FILE* listing = listing_of_bytes(c.bytes);
    EXPECT_EQ(is_utf16_listing(listing, static_cast<long long>(c.bytes.size())), c.utf16);
    // The check reads from the same file, so it must go back to the start, or the names read next
    // would lack their beginning.
    EXPECT_EQ(std::ftell(listing), 0L) << "left at its start";
    (void)std::fclose(listing);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf16Listing, testing::ValuesIn(UTF16_CASES),
                         [](const testing::TestParamInfo<Utf16Case>& info) {
                             return std::string(info.param.title);
                         });

// The expected bytes are in the case's own code page: in 850, 0x94 and 0xE1 are the two letters
// outside ASCII. That literal is split before "e", which would otherwise be read as a further
// digit of the hex escape.
struct ShownCase {
    const char* title;
    unsigned code_page;
    const wchar_t* text;
    const char* shown;
};

// A letter the code page lacks is "?", never a look-alike that names
// another file.
const ShownCase SHOWN_CASES[] = {
    {"Oem850", 850, L"Gr\u00f6\u00dfe.lvm",
     "Gr\x94\xe1"
     "e.lvm"},
    {"Oem850GreekAlpha", 850, L"a_\u03b1.lvm", "a_?.lvm"},
    {"Oem850Omega", 850, L"\u03a9mega.lvm", "?mega.lvm"},
    {"Oem850EmDash", 850, L"6-11\u20141.lvm", "6-11?1.lvm"},
    {"Oem850Cjk", 850, L"\u6570\u636e.lvm", "??.lvm"},
    {"Ansi1252Delta", 1252, L"\u0394T.lvm", "?T.lvm"},
    {"Utf8", 65001, L"\u6570\u636e.lvm", "\xe6\x95\xb0\xe6\x8d\xae.lvm"},
    {"Oem437", 437, L"\u00c7\u20ac.lvm", "\x80?.lvm"},
};

class ShownInCodePage : public testing::TestWithParam<ShownCase> {};

TEST_P(ShownInCodePage, NeverAsALookAlike)
{
    const ShownCase& c = GetParam();
    char bytes[64];
    // The returned length counts no terminating zero, so the string is built from it.
    const std::size_t length =
        encode_in_code_page(c.text, std::wcslen(c.text), c.code_page, bytes, sizeof bytes);
    EXPECT_EQ(std::string(bytes, length), std::string(c.shown));
}

INSTANTIATE_TEST_SUITE_P(Cases, ShownInCodePage, testing::ValuesIn(SHOWN_CASES),
                         [](const testing::TestParamInfo<ShownCase>& info) {
                             return std::string(info.param.title);
                         });

// For the first group of code pages WideCharToMultiByte fails if given WC_NO_BEST_FIT_CHARS, so
// the flags must be zero. The second group needs the flag, or Windows may put in a similar letter.
// 57002 and 57011 are the two ends of a range.
TEST(ConversionFlags, AreZeroWhereWideCharToMultiByteTakesNone)
{
    for (const unsigned code_page :
         {42u, 50220u, 50221u, 50222u, 50225u, 50227u, 50229u, 54936u, 57002u, 57011u, 65000u, 65001u})
        EXPECT_EQ(conversion_flags(code_page), 0ul) << code_page;
    for (const unsigned code_page : {437u, 850u, 932u, 936u, 1252u, 1251u})
        EXPECT_EQ(conversion_flags(code_page), static_cast<unsigned long>(WC_NO_BEST_FIT_CHARS)) << code_page;
}

// The size counts units and includes the terminating zero: "abc.lvm" takes 7 + 1 = 8 and fits,
// "abcd.lvm" takes 9 and does not.
TEST(NameToWide, FailsWhenTheNameDoesNotFit)
{
    wchar_t wide[8];
    EXPECT_TRUE(name_to_wide("abc.lvm", wide, 8));
    EXPECT_FALSE(name_to_wide("abcd.lvm", wide, 8));
    EXPECT_TRUE(name_to_wide("a\xf0\x9f\x98\x80.lvm", wide, 8));
    EXPECT_FALSE(name_to_wide("ab\xf0\x9f\x98\x80.lvm", wide, 8)) << "a pair takes two units";
}

// The longest name Windows has, 255 units, surrogate pairs among them, fits
// the name buffers in WTF-8 and comes back unit for unit.
TEST(NameToWide, TakesANameOf255UnitsWithSurrogatePairs)
{
    std::wstring name;
    // Adds three units at a time and ends at 252. Cutting to 251 then drops the last "x" and
    // splits no pair, which leaves 84 pairs and 83 single letters. With ".lvm" that is 255 units,
    // or 84 * 4 + 83 + 4 = 423 bytes in WTF-8.
    while (name.size() + 2 <= 251)
        name += L"\U0001f600x";
    name.resize(251, L'y');
    name += L".lvm";
    ASSERT_EQ(name.size(), 255u);
    std::string listed = read_listing(name + L"\r\n");
    ASSERT_EQ(listed.back(), '\n');
    listed.pop_back();
    EXPECT_LE(listed.size(), LONGEST_NAME_LENGTH);
    EXPECT_EQ(read_back(listed), name);
}

TEST(NameToWide, RefusesWhatIsNoWtf8)
{
    wchar_t wide[16];
    EXPECT_FALSE(name_to_wide("caf\xff.lvm", wide, 16));
    // These bytes would give the same two units as "\xf0\x9f\x98\x80". Refusing them keeps one
    // spelling for each name.
    EXPECT_FALSE(name_to_wide("\xed\xa0\xbd\xed\xb8\x80.lvm", wide, 16)) << "a pair as two surrogates";
}

} // namespace
