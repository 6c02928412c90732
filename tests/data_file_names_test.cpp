#include "platform.h"

#include <gtest/gtest.h>

namespace {

struct NamePair {
    const char* a;
    const char* b;
    bool posix;   // may be one file on some POSIX file system
    bool windows; // may be one file on Windows
};

constexpr NamePair NAME_PAIRS[] = {
    {"a.dat", "a.dat", true, true},
    {"a.dat", "A.dat", true, true},
    {"Run1.dat", "rUN1.DAT", true, true},
    {"a.dat", "b.dat", false, false},
    {"run1.dat", "run2.dat", false, false},
    {"a.dat", "a.dat.dat", false, false},
    {"[.dat", "{.dat", false, false}, // one bit apart, as letters' cases are
    {"@.dat", "`.dat", false, false},
    {u8"m\u00e4.dat", u8"m\u00c4.dat", true, true},
    {u8"\u00e9t\u00e9.dat", u8"\u00c9T\u00c9.dat", true, true},
    {u8"e\u0301.dat", u8"\u00e9.dat", true, false},    // decomposed and composed
    {u8"stra\u00dfe.dat", "STRASSE.dat", true, false}, // casefolded ext4 folds it to ss
    {u8"\u212a.dat", "k.dat", true, false},            // the Kelvin sign
    {u8"m\u00e41.dat", u8"m\u00e42.dat", false, false},
    {u8"\u00e4.dat", u8"\u00e4.dat.dat", false, false},
    {"LONGNA~1.dat", "longname.dat", true, true}, // a short name
    {"a~b.dat", "A~B.dat", true, true},
    {"a~b.dat", "c~d.dat", false, false},
};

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

INSTANTIATE_TEST_SUITE_P(Cases, DataFileNames, testing::ValuesIn(NAME_PAIRS));

} // namespace
