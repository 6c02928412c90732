#include "platform.h"
#ifndef _WIN32
#include "posix/files.h"
#endif

#include <gtest/gtest.h>

#include <string>

namespace {

struct NamePair {
    const char* title;
    const char* a;
    const char* b;
    bool posix;   // may be one file on some POSIX file system
    bool windows; // may be one file on Windows
};

constexpr NamePair NAME_PAIRS[] = {
    {"SameName", "a.dat", "a.dat", true, true},
    {"AsciiCase", "a.dat", "A.dat", true, true},
    {"AsciiCaseEverywhere", "Run1.dat", "rUN1.DAT", true, true},
    {"OtherLetter", "a.dat", "b.dat", false, false},
    {"OtherDigit", "run1.dat", "run2.dat", false, false},
    {"LongerName", "a.dat", "a.dat.dat", false, false},
    {"BracketAndBrace", "[.dat", "{.dat", false, false}, // one bit apart, as letters' cases are
    {"AtAndBacktick", "@.dat", "`.dat", false, false},
    {"UmlautCase", u8"m\u00e4.dat", u8"m\u00c4.dat", true, true},
    {"AccentedCase", u8"\u00e9t\u00e9.dat", u8"\u00c9T\u00c9.dat", true, true},
    {"DecomposedAndComposed", u8"e\u0301.dat", u8"\u00e9.dat", true, false}, // decomposed and composed
    {"SharpSAndSs", u8"stra\u00dfe.dat", "STRASSE.dat", true, false},        // casefolded ext4 folds it to ss
    {"KelvinSign", u8"\u212a.dat", "k.dat", true, false},                    // the Kelvin sign
    {"NotEqualSignDecomposed", u8"a\u2260.dat", u8"a=\u0338.dat", true, false}, // = and a mark, decomposed
    {"LessThanSignDecomposed", u8"a\u226e.dat", u8"a<\u0338.dat", true, false},
    {"ColonMappedByCifs", u8"a\u00e4:b.dat", u8"a\u00e4\uf022b.dat", true, false}, // mapposix's colon
    {"QuestionMarkMappedByCifs", u8"\u00e4?.dat", u8"\u00e4\uf025.dat", true, false},
    {"OtherDigitBeyondAscii", u8"m\u00e41.dat", u8"m\u00e42.dat", false, false},
    {"LongerNameBeyondAscii", u8"\u00e4.dat", u8"\u00e4.dat.dat", false, false},
    {"ShortName", "LONGNA~1.dat", "longname.dat", true, true}, // a short name
    {"TildeCase", "a~b.dat", "A~B.dat", true, true},
    {"OtherTildeName", "a~b.dat", "c~d.dat", false, false},
    // Names Windows cannot take as UTF-16 are not compared there: they may
    // be one file still.
    {"UnconvertibleCase", "A\xff.dat", "a\xff.dat", true, true},
    {"UnconvertibleLetter", "a\xff.dat", "b\xff.dat", true, true},
};

std::string pair_title(const testing::TestParamInfo<NamePair>& info)
{
    return info.param.title;
}

class DataFileNames : public testing::TestWithParam<NamePair> {};

TEST_P(DataFileNames, MayBeOneFileWhereTheFileSystemMayFoldThem)
{
    const NamePair& pair = GetParam();
#ifdef _WIN32
    const bool expected = pair.windows;
#else
    const bool expected = pair.posix;
#endif
    EXPECT_EQ(may_be_same_data_file(pair.a, pair.b), expected) << pair.a << " and " << pair.b;
    EXPECT_EQ(may_be_same_data_file(pair.b, pair.a), expected) << pair.b << " and " << pair.a;
}

#ifndef _WIN32
// What a group of waiting data files looks a name up by: an ASCII name
// finds the ASCII names of its hash of letters but for case and the names
// beyond ASCII of its hash of kept characters; a name beyond ASCII, and
// one that may be any, are looked for among all.
bool looked_up_together(const DataFileNameKey& a, const DataFileNameKey& b)
{
    if (a.comparison != NameComparison::ASCII_CASE || b.comparison == NameComparison::ANY_NAME)
        return true;
    if (b.comparison == NameComparison::ASCII_CASE)
        return a.ascii_folded == b.ascii_folded;
    return a.kept == b.kept;
}

TEST_P(DataFileNames, AreLookedUpTogetherWhereTheyMayBeOneFile)
{
    const NamePair& pair = GetParam();
    const DataFileNameKey a = data_file_name_key(pair.a);
    const DataFileNameKey b = data_file_name_key(pair.b);
    if (pair.posix) {
        EXPECT_TRUE(looked_up_together(a, b)) << pair.a << " among " << pair.b;
        EXPECT_TRUE(looked_up_together(b, a)) << pair.b << " among " << pair.a;
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(Cases, DataFileNames, testing::ValuesIn(NAME_PAIRS), pair_title);

} // namespace
