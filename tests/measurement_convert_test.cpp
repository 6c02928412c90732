#include "measurement_convert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Twenty-one header lines, tabs and all, that the conversion must drop.
std::string header()
{
    std::string text = "Header line one\tignored\n";
    for (int line = 2; line <= HEADER_LINE_COUNT; ++line)
        text += "header\t" + std::to_string(line) + "\t\tmore\n";
    return text;
}

#ifdef _WIN32
// Through files opened in text mode, as the program opens them.
std::string convert_text(const std::string& input)
{
    const std::string in_name = "convert_test_input.lvm";
    const std::string out_name = "convert_test_output.dat";
    std::FILE* raw = std::fopen(in_name.c_str(), "wb");
    std::fwrite(input.data(), 1, input.size(), raw);
    std::fclose(raw);
    std::FILE* in = std::fopen(in_name.c_str(), "r");
    std::FILE* out = std::fopen(out_name.c_str(), "w");
    convert_measurement(in, out);
    std::fclose(in);
    std::fclose(out);
    std::string output;
    raw = std::fopen(out_name.c_str(), "rb");
    for (int c; (c = std::getc(raw)) != EOF;)
        output += static_cast<char>(c);
    std::fclose(raw);
    std::remove(in_name.c_str());
    std::remove(out_name.c_str());
    return output;
}
#else
std::string convert_text(const std::string& input)
{
    std::string source = input;
    std::FILE* in = fmemopen(source.empty() ? nullptr : &source[0], source.size(), "r");
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&data, &size);
    convert_measurement(in, out);
    std::fclose(in);
    std::fclose(out);
    std::string output(data, size);
    std::free(data);
    return output;
}
#endif

struct ConvertCase {
    const char* title;
    std::string input;
    std::string expected;
    // What the Windows text streams make of it, where that differs from
    // the line ends written as CR LF.
    const char* windows_expected;
};

std::string crlf(const std::string& text)
{
    std::string result;
    for (const char c : text) {
        if (c == '\n')
            result += '\r';
        result += c;
    }
    return result;
}

const ConvertCase CONVERT_CASES[] = {
    {"Empty", "", "", nullptr},
    {"HeaderOnly", header(), "", nullptr},
    {"ShortHeader", "one\ttwo\nthree\n", "", nullptr},
    {"HeaderWithoutLastLineEnd", header().substr(0, header().size() - 1), "", nullptr},
    {"FieldsJoined", header() + "0.000\t1.5\t2.5\n", "1.5, 2.5\n", nullptr},
    {"EmptyFirstField", header() + "\t1.5\n", "1.5\n", nullptr},
    {"TrailingTab", header() + "0.1\t1.5\t\n", "1.5, \n", nullptr},
    {"TwoTabsInARow", header() + "a\t\tb\n", ", b\n", nullptr},
    {"LineWithoutTab", header() + "no fields\n\n0\t7\n", "7\n", nullptr},
    {"BlanksAreData", header() + "1 2\t3 4\n", "3 4\n", nullptr},
    {"LastLineWithoutLineEnd", header() + "0\t1\n0\t2", "1\n2", nullptr},
    {"LastLineTabOnly", header() + "0\t", "", nullptr},
    {"ManyLines", header() + "0\t1\t2\n1\t3\t4\n2\t5\t6\n", "1, 2\n3, 4\n5, 6\n", nullptr},
    {"CrLfLineEnds", crlf(header()) + "0\t1.5\t2.5\r\n1\t3\r\n", "1.5, 2.5\r\n3\r\n", "1.5, 2.5\r\n3\r\n"},
    {"LoneCrIsData", header() + "0\t1\r2\n0\t3\r", "1\r2\n3\r", "1\r2\r\n3\r"},
    {"CtrlZ", header() + "0\t1\x1a" "2\n0\t3\n", "1\x1a" "2\n3\n", "1"},
    {"EveryByteValue", header() + "0\t" + std::string("\x01\x7f\x80\xfe\xff", 5) + "\n",
     std::string("\x01\x7f\x80\xfe\xff", 5) + "\n", nullptr},
};

class Convert : public testing::TestWithParam<ConvertCase> {};

TEST_P(Convert, WritesDataLines)
{
    const ConvertCase& c = GetParam();
#ifdef _WIN32
    const std::string expected = c.windows_expected != nullptr ? c.windows_expected : crlf(c.expected);
#else
    const std::string& expected = c.expected;
#endif
    EXPECT_EQ(convert_text(c.input), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Convert, testing::ValuesIn(CONVERT_CASES),
                         [](const testing::TestParamInfo<ConvertCase>& info) {
                             return std::string(info.param.title);
                         });

} // namespace
