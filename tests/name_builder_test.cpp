#include "name_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

struct NameCase {
    const char* listed;
    const char* expected;
};

constexpr NameCase NAME_CASES[] = {
    {"run1.lvm", "run1.dat"},
    {"RUN.LVM", "RUN.dat"},
    {"data.lvm2", "data.dat"},
    {"x.lv", "x.da"},
    {"x.l", "x.d"},
    {"x.", "x."},
    {".lvm", ".dat"},
    {"a.b.lvm", "a.d.dat"},
    {"my.data.lvm", "my.dat"},
    {"a.bcd.lvm", "a.dat.dat"},
    {"a..lvm", "a..dat"},
    {"noext", "noext"},
    {"", ""},
    {"with blank.lvm", "with blank.dat"},
    {"\xc3\xa9t\xc3\xa9.lvm", "\xc3\xa9t\xc3\xa9.dat"},
    {"x.lvm.lvm", "x.dat.dat"},
    {"012345678901234567890123456789012345678901234567890123456.lvm",
     "012345678901234567890123456789012345678901234567890123456.dat"},
};

// Shown in the test's name and in a failure: the listed name, not its bytes
// in hexadecimal.
void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << '"' << c.listed << "\" -> \"" << c.expected << '"';
}

class NameBuilder : public testing::TestWithParam<NameCase> {};

TEST_P(NameBuilder, DerivesDataFileName)
{
    const NameCase& c = GetParam();
    std::memset(output_name, 'X', NAME_BUFFER_SIZE);
    std::strcpy(input_name, c.listed);
    make_output_name();
    EXPECT_STREQ(output_name, c.expected);
    EXPECT_STREQ(input_name, c.listed);
    EXPECT_LE(std::strlen(output_name), std::strlen(input_name));
}

INSTANTIATE_TEST_SUITE_P(Cases, NameBuilder, testing::ValuesIn(NAME_CASES));

TEST(NameBuilderState, CarriesNothingFromOneCallToTheNext)
{
    std::strcpy(input_name, "a.bcdefg");
    make_output_name();
    std::strcpy(input_name, "plain");
    make_output_name();
    EXPECT_STREQ(output_name, "plain");
}

} // namespace
