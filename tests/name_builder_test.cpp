/*
 * Checks how make_output_name turns the name in the global input_name into a data file name in the
 * global output_name. Two tables of cases feed parameterized tests that copy a name in, make the
 * call and compare the result; the second table counts in UTF-16 units and is skipped where names
 * are bytes. The buffers are shared by all the tests, so each one fills input_name before calling.
 */
#include "name_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

struct NameCase {
    // Becomes the last part of the test's name, so it must be unique within its table and hold
    // only ASCII letters, digits and underscores.
    const char* title;
    const char* listed;
    const char* expected;
};

// After a dot, up to three characters become d, a, t in turn; another dot starts the count again,
// and any other fourth character ends the name. So "a.b.lvm" gives "a.d.dat", but in "my.data.lvm"
// the last a of "data" is the fourth, which leaves "my.dat".
constexpr NameCase NAME_CASES[] = {
    {"Plain", "run1.lvm", "run1.dat"},
    {"UpperCase", "RUN.LVM", "RUN.dat"},
    {"FourthCharacterEndsTheName", "data.lvm2", "data.dat"},
    {"TwoCharacters", "x.lv", "x.da"},
    {"OneCharacter", "x.l", "x.d"},
    {"DotAtTheEnd", "x.", "x."},
    {"OnlyAnExtension", ".lvm", ".dat"},
    {"TwoDots", "a.b.lvm", "a.d.dat"},
    {"LongFirstExtension", "my.data.lvm", "my.dat"},
    {"FullSecondExtension", "a.bcd.lvm", "a.dat.dat"},
    {"EmptyExtension", "a..lvm", "a..dat"},
    {"NoDot", "noext", "noext"},
    {"Empty", "", ""},
    {"Blank", "with blank.lvm", "with blank.dat"},
    {"NonAscii", "\xc3\xa9t\xc3\xa9.lvm", "\xc3\xa9t\xc3\xa9.dat"},
    {"TwiceLvm", "x.lvm.lvm", "x.dat.dat"},
    {"Long", "012345678901234567890123456789012345678901234567890123456.lvm",
     "012345678901234567890123456789012345678901234567890123456.dat"},
};

// Shown in a failure: the listed name, not its bytes in hexadecimal.
void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << '"' << c.listed << "\" -> \"" << c.expected << '"';
}

std::string case_title(const testing::TestParamInfo<NameCase>& info)
{
    return info.param.title;
}

class NameBuilder : public testing::TestWithParam<NameCase> {};

TEST_P(NameBuilder, DerivesDataFileName)
{
    const NameCase& c = GetParam();
    // With no zero byte left in the buffer, the comparison passes only if the call writes its own
    // terminator.
    std::memset(output_name, 'X', NAME_BUFFER_SIZE);
    // strcpy checks no bounds: a listed name must fit input_name with its terminator.
    std::strcpy(input_name, c.listed);
    make_output_name();
    EXPECT_STREQ(output_name, c.expected);
    EXPECT_STREQ(input_name, c.listed);
    // Replacement never lengthens a name, so an output buffer as large as the input's is enough.
    EXPECT_LE(std::strlen(output_name), std::strlen(input_name));
}

INSTANTIATE_TEST_SUITE_P(Cases, NameBuilder, testing::ValuesIn(NAME_CASES), case_title);

// Windows: a character is a UTF-16 unit, held in WTF-8. A letter of any
// code page is one unit, so these give what single-byte names gave; a
// surrogate pair is two units, and never split.
constexpr NameCase UNIT_CASES[] = {
    {"TwoByteLetters",
     "Gr\xc3\xb6\xc3\x9f"
     "e.lvm",
     "Gr\xc3\xb6\xc3\x9f"
     "e.dat"},
    {"ThreeByteLetterIsOneUnit", "x.\xe3\x81\x82", "x.d"},
    {"FourThreeByteLetters", "x.\xe3\x81\x82\xe3\x81\x82\xe3\x81\x82\xe3\x81\x82", "x.dat"},
    {"SurrogatePairInTheName", "e_\xf0\x9f\x98\x80.lvm", "e_\xf0\x9f\x98\x80.dat"},
    {"SurrogatePairAfterADot", "x.\xf0\x9f\x98\x80", "x.da"},
    {"SurrogatePairSecondAndThird", "x.a\xf0\x9f\x98\x80", "x.dat"},
    {"SurrogatePairThirdAndFourth", "x.ab\xf0\x9f\x98\x80", "x.dat"},
    {"SurrogatePairFourthEndsTheName", "x.abc\xf0\x9f\x98\x80.lvm", "x.dat"},
    {"SurrogatePairBeforeTheSecondDot", "x.a\xf0\x9f\x98\x80.lvm", "x.dat.dat"},
    {"LoneSurrogate", "x.\xed\xa0\xbd.lvm", "x.d.dat"},
};

class NameBuilderUnits : public testing::TestWithParam<NameCase> {};

TEST_P(NameBuilderUnits, CountsUtf16Units)
{
    // Counted in bytes, the single three-byte letter after "x." would give "x.dat" instead of
    // "x.d".
    if (!NAMES_IN_WTF8)
        GTEST_SKIP() << "POSIX names are bytes";
    const NameCase& c = GetParam();
    std::strcpy(input_name, c.listed);
    make_output_name();
    EXPECT_STREQ(output_name, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, NameBuilderUnits, testing::ValuesIn(UNIT_CASES), case_title);

TEST(NameBuilderState, CarriesNothingFromOneCallToTheNext)
{
    // This name ends early, at the e, with the extension count used up; a count kept over would
    // damage "plain", which has no dot to restart it.
    std::strcpy(input_name, "a.bcdefg");
    make_output_name();
    std::strcpy(input_name, "plain");
    make_output_name();
    EXPECT_STREQ(output_name, "plain");
}

} // namespace
