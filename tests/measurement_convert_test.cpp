#include "fuzz_seeds.h"
#include "measurement_convert.h"
#include "platform.h"
#include "reference_convert.h"
#ifdef _WIN32
#include <windows.h>
#else
#include "memory_convert.h"

#include <sched.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Every path this processor can take; the byte-by-byte one is everywhere.
std::vector<ConvertPath> available_paths()
{
    std::vector<ConvertPath> paths;
    for (const ConvertPath path : CONVERT_PATHS)
        if (convert_path_available(path))
            paths.push_back(path);
    return paths;
}

// A test's name: the title of its case and the path it takes.
template <typename Param> std::string title_and_path(const testing::TestParamInfo<Param>& info)
{
    return std::string(std::get<0>(info.param).title) + "_" + convert_path_name(std::get<1>(info.param));
}

// Twenty-one header lines, tabs and all, that the conversion must drop.
std::string header()
{
    std::string text = "Header line one\tignored\n";
    for (int line = 2; line <= HEADER_LINE_COUNT; ++line)
        text += "header\t" + std::to_string(line) + "\t\tmore\n";
    return text;
}

#ifdef _WIN32
// Through files opened in the modes named, as the program opens them.
std::string convert_through_files(const std::string& input, ConvertPath path, const char* in_mode,
                                  const char* out_mode, StreamMode stream_mode)
{
    const std::string in_name = "convert_test_input.lvm";
    const std::string out_name = "convert_test_output.dat";
    std::FILE* raw = std::fopen(in_name.c_str(), "wb");
    std::fwrite(input.data(), 1, input.size(), raw);
    std::fclose(raw);
    std::FILE* in = std::fopen(in_name.c_str(), in_mode);
    std::FILE* out = std::fopen(out_name.c_str(), out_mode);
    convert_measurement_by(path, in, out, stream_mode);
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

// Through text streams, as the program always opened its files: the oracle
// of the binary files below.
std::string convert_text(const std::string& input, ConvertPath path)
{
    return convert_through_files(input, path, "r", "w", STREAMS_AS_OPENED);
}

// Through binary streams, as the program opens its files now.
std::string convert_binary_as_text(const std::string& input, ConvertPath path)
{
    return convert_through_files(input, path, "rb", "wb", STREAMS_BINARY_AS_TEXT);
}

std::string text_stream_oracle(const std::string& input, ConvertPath path)
{
    return convert_text(input, path);
}

// Through binary streams in either mode.
std::string convert_binary(const std::string& input, ConvertPath path, StreamMode mode)
{
    return convert_through_files(input, path, "rb", "wb", mode);
}
#else
std::string convert_in_memory(const std::string& input, ConvertPath path, StreamMode mode)
{
    std::string source = input;
    return convert_into_memory(fmemopen(source.empty() ? nullptr : &source[0], source.size(), "r"), path,
                               mode);
}

std::string convert_text(const std::string& input, ConvertPath path)
{
    return convert_in_memory(input, path, STREAMS_AS_OPENED);
}

std::string convert_binary_as_text(const std::string& input, ConvertPath path)
{
    return convert_in_memory(input, path, STREAMS_BINARY_AS_TEXT);
}

std::string convert_binary(const std::string& input, ConvertPath path, StreamMode mode)
{
    return convert_in_memory(input, path, mode);
}

// POSIX has no text streams that change line ends: what a Windows C
// library's do to the bytes read and written is done here around the
// program's own conversion, so that the reference is checked against
// something other than itself.
std::string text_stream_oracle(const std::string& input, ConvertPath path)
{
    std::string read;
    for (std::size_t i = 0; i < input.size() && input[i] != '\x1a'; ++i)
        if (input.compare(i, 2, "\r\n") != 0)
            read += input[i];
    std::string written;
    for (const char c : convert_text(read, path))
        written += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return written;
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

// Test names and messages show the case by its title.
void PrintTo(const ConvertCase& c, std::ostream* os)
{
    *os << c.title;
}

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
    // \032 is Ctrl-Z.
    {"CtrlZ", header() + "0\t1\0322\n0\t3\n", "1\0322\n3\n", "1"},
    {"EveryByteValue", header() + "0\t" + std::string("\x01\x7f\x80\xfe\xff", 5) + "\n",
     std::string("\x01\x7f\x80\xfe\xff", 5) + "\n", nullptr},
};

class Convert : public testing::TestWithParam<std::tuple<ConvertCase, ConvertPath>> {};

TEST_P(Convert, WritesDataLines)
{
    const ConvertCase& c = std::get<0>(GetParam());
#ifdef _WIN32
    const std::string expected = c.windows_expected != nullptr ? c.windows_expected : crlf(c.expected);
#else
    const std::string& expected = c.expected;
#endif
    EXPECT_EQ(convert_text(c.input, std::get<1>(GetParam())), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Convert,
                         testing::Combine(testing::ValuesIn(CONVERT_CASES),
                                          testing::ValuesIn(available_paths())),
                         title_and_path<Convert::ParamType>);

// Random bytes drawn mostly from the separators, so that every state meets
// every byte at every position of a vector and of a block. On Windows the
// input holds no CR and no Ctrl-Z, which its text streams would change.
std::string random_input(std::mt19937& random, std::size_t size)
{
    static const char alphabet[] = "\t\t\t\n\n\n\r 0123456789.-e,x\x80\xff";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string input;
    while (input.size() < size) {
        const char c = alphabet[pick(random)];
#ifdef _WIN32
        if (c == '\r')
            continue;
#endif
        input += c;
    }
    return input;
}

// Output as the platform's text streams write it.
std::string platform_text(const std::string& text)
{
#ifdef _WIN32
    return crlf(text);
#else
    return text;
#endif
}

// For outputs too long to print: where the two part.
testing::AssertionResult same_output(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return testing::AssertionFailure() << "output of " << actual.size() << " bytes, expected "
                                       << expected.size() << "; first difference at byte " << at;
}

testing::AssertionResult matches_reference(const std::string& input, ConvertPath path)
{
    return same_output(convert_text(input, path), platform_text(reference_convert(input)));
}

class ConvertAgainstReference : public testing::TestWithParam<ConvertPath> {};

TEST_P(ConvertAgainstReference, RandomInputs)
{
    std::mt19937 random(20261223);
    std::uniform_int_distribution<std::size_t> sizes(0, 3 * CONVERT_BLOCK_SIZE);
    for (int round = 0; round < 40; ++round) {
        const std::string input = random_input(random, round < 20 ? round * 7 : sizes(random));
        ASSERT_TRUE(matches_reference(input, GetParam())) << "round " << round;
    }
}

// Runs of one byte, up to a few vector chunks long: first fields, fields,
// lines without a tab and rows of tabs or of empty lines that begin in one
// chunk and end in a later one.
TEST_P(ConvertAgainstReference, LongRuns)
{
    std::mt19937 random(4711);
    std::uniform_int_distribution<std::size_t> lengths(1, 200);
    for (int round = 0; round < 20; ++round) {
        const std::string bytes = random_input(random, 64);
        std::string input;
        for (const char c : bytes)
            input.append(lengths(random), c);
        ASSERT_TRUE(matches_reference(input, GetParam())) << "round " << round;
    }
}

std::string path_name(const testing::TestParamInfo<ConvertPath>& info)
{
    return convert_path_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Paths, ConvertAgainstReference, testing::ValuesIn(available_paths()), path_name);

// Data lines of four fields, long enough to cross two blocks.
std::string data_lines(std::size_t size)
{
    std::string text;
    for (int row = 0; text.size() < size; ++row)
        text += std::to_string(row) + "\t1.25\t-3.5\t\t7e3\n";
    return text;
}

struct BoundaryCase {
    const char* title;
    char byte;
};

// Test names and messages show the case by its title.
void PrintTo(const BoundaryCase& c, std::ostream* os)
{
    *os << c.title;
}

class ConvertAtBoundary : public testing::TestWithParam<std::tuple<BoundaryCase, ConvertPath>> {};

// The byte lands on the last byte of the first block and on the first byte
// of the second, one vector to each side, and on either side of a chunk
// boundary within the second block.
TEST_P(ConvertAtBoundary, MatchesReference)
{
    const std::string base = header() + data_lines(2 * CONVERT_BLOCK_SIZE + 100);
    for (const std::size_t offset :
         {CONVERT_BLOCK_SIZE - 17, CONVERT_BLOCK_SIZE - 1, CONVERT_BLOCK_SIZE, CONVERT_BLOCK_SIZE + 16,
          CONVERT_BLOCK_SIZE + 63, CONVERT_BLOCK_SIZE + 64, 2 * CONVERT_BLOCK_SIZE - 1}) {
        for (const std::size_t length : {std::size_t{1}, std::size_t{2}}) {
            std::string input = base;
            input.replace(offset, length, length, std::get<0>(GetParam()).byte);
            ASSERT_TRUE(matches_reference(input, std::get<1>(GetParam())))
                << "at offset " << offset << ", " << length << " bytes";
        }
    }
}

const BoundaryCase BOUNDARY_CASES[] = {
    {"Tab", '\t'},
    {"LineEnd", '\n'},
#ifndef _WIN32
    {"CarriageReturn", '\r'},
#endif
    {"Blank", ' '},
};

INSTANTIATE_TEST_SUITE_P(Bytes, ConvertAtBoundary,
                         testing::Combine(testing::ValuesIn(BOUNDARY_CASES),
                                          testing::ValuesIn(available_paths())),
                         title_and_path<ConvertAtBoundary::ParamType>);

class ConvertHeaderEnd : public testing::TestWithParam<ConvertPath> {};

// The header's last line end on either side of a block boundary, and as the
// block's last byte with the data starting in the next.
TEST_P(ConvertHeaderEnd, AroundTheBlockBoundary)
{
    for (const std::size_t header_end :
         {CONVERT_BLOCK_SIZE - 2, CONVERT_BLOCK_SIZE - 1, CONVERT_BLOCK_SIZE}) {
        std::string text;
        for (int line = 1; line < HEADER_LINE_COUNT; ++line)
            text += "h\tx\n";
        text += std::string(header_end - text.size(), 'p') + "\n";
        const std::string input = text + "0\t1\t2\n" + data_lines(100);
        ASSERT_TRUE(matches_reference(input, GetParam())) << "header ends at " << header_end;
        const std::string first_line = platform_text("1, 2\n");
        ASSERT_EQ(convert_text(input, GetParam()).substr(0, first_line.size()), first_line);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ConvertHeaderEnd, testing::ValuesIn(available_paths()), path_name);

// Binary streams converted as text streams: the same bytes as the text
// streams of the platform give, which are the oracle, and which the
// reference of reference_convert.h must match too, as the fuzzer relies on
// it.
testing::AssertionResult converts_as_text_streams(const std::string& input, ConvertPath path)
{
    const std::string oracle = text_stream_oracle(input, path);
    const testing::AssertionResult reference = same_output(reference_text_convert(input), oracle);
    if (!reference)
        return testing::AssertionFailure()
               << "the reference differs from the text streams: " << reference.message();
    return same_output(convert_binary_as_text(input, path), oracle);
}

struct TextCase {
    const char* title;
    std::string input;
};

// Test names and messages show the case by its title.
void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.title;
}

std::string with_data(const std::string& data)
{
    return header() + data;
}

// A text of the given size whose last bytes are ending.
std::string ending_at(std::size_t size, const std::string& ending)
{
    std::string text = header() + data_lines(size);
    text.resize(size - ending.size());
    return text + ending;
}

const TextCase TEXT_CASES[] = {
    {"CrLf", crlf(with_data("0\t1\t2\n1\t3\n"))},
    {"LfAndCrLfMixed", with_data("0\t1\r\n1\t2\n2\t3\r\n\r\n3\t4\n")},
    {"CrCrLf", with_data("0\t1\r\r\n1\t\r\r\n")},
    {"LoneCrIsData", with_data("0\t1\r2\n0\t\r3\r\t4\n")},
    {"LoneCrAtTheEnd", with_data("0\t1\n0\t2\r")},
    {"CrLfInTheHeader", crlf(header()) + "0\t1\n"},
    {"LoneCrsInTheHeader", std::string(HEADER_LINE_COUNT - 1, '\n') + "a\rb\rc\n0\t1\n"},
    {"LineEndRightAfterTheFirstTab", with_data("0\t\n1\t\r\n2\t3\n\t\n")},
    {"CtrlZInTheHeader", "h\x1a\n" + with_data("0\t1\n")},
    {"CtrlZInAField", with_data("0\t1\x1a\t2\n0\t3\n")},
    {"CtrlZInTheFirstField", with_data("0\t1\n0\x1a\t2\n")},
    {"CtrlZRightAfterACr", with_data("0\t1\r\x1a\n0\t2\n")},
    {"CtrlZRightAfterTheFirstTab", with_data("0\t\x1a")},
    {"CtrlZPastTheFirstBlock", ending_at(CONVERT_BLOCK_SIZE + 100, "\t1\x1a\n0\t2\n")},
    {"CtrlZFirstInTheSecondBlock", ending_at(CONVERT_BLOCK_SIZE, "0\t1") + "\x1a"
                                                                           "0\t2\n"},
    {"OnlyCtrlZ", "\x1a"},
    {"CtrlZAtTheStartOfTheData", with_data("\x1a"
                                           "0\t1\n")},
};

class ConvertAsTextStreams : public testing::TestWithParam<std::tuple<TextCase, ConvertPath>> {};

TEST_P(ConvertAsTextStreams, GivesWhatTextStreamsGive)
{
    EXPECT_TRUE(converts_as_text_streams(std::get<0>(GetParam()).input, std::get<1>(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertAsTextStreams,
                         testing::Combine(testing::ValuesIn(TEXT_CASES),
                                          testing::ValuesIn(available_paths())),
                         title_and_path<ConvertAsTextStreams::ParamType>);

class ConvertAsTextStreamsByPath : public testing::TestWithParam<ConvertPath> {};

TEST_P(ConvertAsTextStreamsByPath, InputsOfTheOtherTests)
{
    for (const ConvertCase& c : CONVERT_CASES)
        EXPECT_TRUE(converts_as_text_streams(c.input, GetParam())) << c.title;
    for (const char* const* seed = FUZZ_SEEDS; *seed != nullptr; ++seed) {
        std::FILE* file = std::fopen(*seed, "rb");
        ASSERT_NE(file, nullptr) << *seed;
        std::string input;
        for (int c; (c = std::getc(file)) != EOF;)
            input += static_cast<char>(c);
        std::fclose(file);
        // The fuzzer takes its first two bytes for how to read the rest.
        EXPECT_TRUE(converts_as_text_streams(input.size() > 2 ? input.substr(2) : "", GetParam())) << *seed;
    }
}

// CR, CR LF and LF on either side of each block boundary, and the CR of a
// pair as the last byte of a block.
TEST_P(ConvertAsTextStreamsByPath, LineEndsAtBlockBoundaries)
{
    const std::string base = header() + data_lines(2 * CONVERT_BLOCK_SIZE + 100);
    for (const std::size_t boundary : {CONVERT_BLOCK_SIZE, 2 * CONVERT_BLOCK_SIZE}) {
        for (const std::size_t offset : {boundary - 3, boundary - 2, boundary - 1, boundary, boundary + 1}) {
            for (const std::string ending : {"\r", "\r\n", "\n", "\r\r\n"}) {
                std::string input = base;
                input.replace(offset, ending.size(), ending);
                ASSERT_TRUE(converts_as_text_streams(input, GetParam()))
                    << "at offset " << offset << ", " << ending.size() << " bytes";
            }
        }
    }
}

// Random bytes, CR among them, and a Ctrl-Z in every other input.
TEST_P(ConvertAsTextStreamsByPath, RandomInputs)
{
    std::mt19937 random(1223);
    static const char alphabet[] = "\t\t\n\n\r\r 0123456789.";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::uniform_int_distribution<std::size_t> sizes(0, 2 * CONVERT_BLOCK_SIZE + 1000);
    for (int round = 0; round < 12; ++round) {
        std::string input(round < 6 ? round * 40 : sizes(random), ' ');
        for (char& c : input)
            c = alphabet[pick(random)];
        if (round % 2 == 1 && !input.empty())
            input[std::uniform_int_distribution<std::size_t>(0, input.size() - 1)(random)] = '\x1a';
        ASSERT_TRUE(converts_as_text_streams(input, GetParam())) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ConvertAsTextStreamsByPath, testing::ValuesIn(available_paths()), path_name);

// The program takes the fastest path this processor has, and says which:
// the test of another processor looks for the line.
TEST(ConvertPaths, TheProgramTakesTheFastestAvailable)
{
    std::printf("the program takes %s\n", convert_path_name(fastest_convert_path()));
    EXPECT_EQ(fastest_convert_path(), available_paths().back());
}

// The AVX-512 path's tests are left out where the processor lacks it, and
// its output says so.
TEST(ConvertPaths, Avx512WhereTheProcessorHasIt)
{
    if (!convert_path_available(CONVERT_AVX512))
        GTEST_SKIP() << "this processor has no AVX-512 path (AVX512BW, VL, VBMI, VBMI2 and BMI2, and the "
                        "system saving their registers): its tests are left out, and the program takes "
                     << convert_path_name(fastest_convert_path());
    EXPECT_EQ(fastest_convert_path(), CONVERT_AVX512);
}

// Lines as measurement files have them and as they do not: 0 to 12 fields
// of 0 to 14 bytes, numbers mostly, a line without a tab now and then, LF
// or CR LF, and a lone CR in a field.
std::string random_line(std::mt19937& random)
{
    static const char field_bytes[] = "0123456789.-e ";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof field_bytes - 2);
    std::uniform_int_distribution<int> fields(0, 12);
    std::uniform_int_distribution<int> widths(0, 14);
    std::uniform_int_distribution<int> kinds(0, 15);
    std::string line;
    const int field_count = fields(random);
    for (int field = 0; field < field_count; ++field) {
        if (field > 0)
            line += '\t';
        for (int width = widths(random); width > 0; --width)
            line += field_bytes[pick(random)];
        if (kinds(random) == 0)
            line += '\r';
    }
    line += kinds(random) < 8 ? "\r\n" : "\n";
    return line;
}

// Random lines added until the text has at least size bytes.
std::string with_lines_to(std::mt19937& random, std::string text, std::size_t size)
{
    while (text.size() < size)
        text += random_line(random);
    return text;
}

// A header of random lines, so that the data start anywhere in a chunk.
std::string random_header(std::mt19937& random)
{
    std::string text;
    for (int line = 0; line < HEADER_LINE_COUNT; ++line)
        text += random_line(random);
    return text;
}

std::size_t random_below(std::mt19937& random, std::size_t bound)
{
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
}

// The first block ends between the digits of a field that comes after a
// tab, at any place in it.
std::string block_ends_in_a_field(std::mt19937& random)
{
    std::string input = with_lines_to(random, random_header(random), CONVERT_BLOCK_SIZE + 4096);
    const std::string field = "\t123456789\t";
    input.replace(CONVERT_BLOCK_SIZE - 1 - random_below(random, field.size() - 2), field.size(), field);
    return input;
}

std::string block_ends_in_a_crlf_pair(std::mt19937& random)
{
    std::string input = with_lines_to(random, random_header(random), CONVERT_BLOCK_SIZE + 4096);
    input.replace(CONVERT_BLOCK_SIZE - 1, 2, "\r\n");
    return input;
}

// One header line, any of them, across the end of the first block.
std::string block_ends_in_a_header_line(std::mt19937& random)
{
    const int long_line = static_cast<int>(random_below(random, HEADER_LINE_COUNT));
    std::string input;
    for (int line = 0; line < HEADER_LINE_COUNT; ++line) {
        if (line == long_line)
            input +=
                std::string(CONVERT_BLOCK_SIZE + random_below(random, 200) - input.size(), 'h') + "\t\r\n";
        else
            input += random_line(random);
    }
    return with_lines_to(random, input, input.size() + random_below(random, 3 * 4096));
}

// A Ctrl-Z anywhere in one or two blocks: where the text ends for text
// streams, a byte like any other as read.
std::string ctrl_z_anywhere(std::mt19937& random)
{
    std::string input =
        with_lines_to(random, random_header(random), random_below(random, 2 * CONVERT_BLOCK_SIZE) + 1);
    input[random_below(random, input.size())] = '\x1a';
    return input;
}

// Up to two and a half blocks of random lines, the blocks ending anywhere.
std::string random_lines_of_any_size(std::mt19937& random)
{
    return with_lines_to(random, random_header(random), random_below(random, 5 * CONVERT_BLOCK_SIZE / 2));
}

struct RandomCase {
    const char* title;
    std::string (*input)(std::mt19937& random);
};

void PrintTo(const RandomCase& c, std::ostream* os)
{
    *os << c.title;
}

const RandomCase RANDOM_CASES[] = {
    {"BlockEndsInAField", block_ends_in_a_field},
    {"BlockEndsInACrLfPair", block_ends_in_a_crlf_pair},
    {"BlockEndsInAHeaderLine", block_ends_in_a_header_line},
    {"CtrlZAnywhere", ctrl_z_anywhere},
    {"RandomLinesOfAnySize", random_lines_of_any_size},
};

// The paths that are not the byte-by-byte one.
std::vector<ConvertPath> vector_paths()
{
    std::vector<ConvertPath> paths = available_paths();
    paths.erase(paths.begin());
    return paths;
}

class ConvertLikeBytes : public testing::TestWithParam<std::tuple<RandomCase, ConvertPath>> {};
// A processor without vector paths (ARM) has nothing to compare.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConvertLikeBytes);

// Each vector path gives the bytes that the byte-by-byte path gives, in
// both modes of line ends.
TEST_P(ConvertLikeBytes, RandomInputs)
{
    std::mt19937 random(20260101);
    for (int round = 0; round < 8; ++round) {
        const std::string input = std::get<0>(GetParam()).input(random);
        for (const StreamMode mode : {STREAMS_AS_OPENED, STREAMS_BINARY_AS_TEXT})
            ASSERT_TRUE(same_output(convert_binary(input, std::get<1>(GetParam()), mode),
                                    convert_binary(input, CONVERT_BYTES, mode)))
                << "round " << round << (mode == STREAMS_AS_OPENED ? ", as read" : ", as text streams");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertLikeBytes,
                         testing::Combine(testing::ValuesIn(RANDOM_CASES), testing::ValuesIn(vector_paths())),
                         title_and_path<ConvertLikeBytes::ParamType>);

// Where the process may run on two processors, a conversion of more than
// one block reads and converts each block after the first on a second
// thread; elsewhere it goes one block after another.
bool has_second_processor()
{
#ifdef _WIN32
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    return GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 &&
           (process & (process - 1)) != 0;
#else
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
#endif
}

// The blocks the second thread reads: every one after the first, and the
// empty read that finds the end after a whole last block.
std::size_t blocks_read_beside(std::size_t input_size)
{
    return has_second_processor() ? input_size / CONVERT_BLOCK_SIZE : 0;
}

int process_number()
{
#ifdef _WIN32
    return static_cast<int>(GetCurrentProcessId());
#else
    return static_cast<int>(getpid());
#endif
}

std::string read_whole(const std::string& name)
{
    std::string data;
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr)
        return data;
    for (int c; (c = std::getc(file)) != EOF;)
        data += static_cast<char>(c);
    std::fclose(file);
    return data;
}

// Through files on disk opened in binary mode and unbuffered, as the
// program reads and writes them.
std::string convert_on_disk(const std::string& input, ConvertPath path, StreamMode mode)
{
    // Each test may run in a process of its own beside the others.
    const std::string stem = "beside_test_" + std::to_string(process_number());
    const std::string in_name = stem + ".lvm";
    const std::string out_name = stem + ".dat";
    std::FILE* raw = std::fopen(in_name.c_str(), "wb");
    std::fwrite(input.data(), 1, input.size(), raw);
    std::fclose(raw);
    std::FILE* in = std::fopen(in_name.c_str(), "rb");
    std::FILE* out = std::fopen(out_name.c_str(), "wb");
    std::setvbuf(in, nullptr, _IONBF, 0);
    std::setvbuf(out, nullptr, _IONBF, 0);
    convert_measurement_by(path, in, out, mode);
    std::fclose(in);
    std::fclose(out);
    const std::string output = read_whole(out_name);
    std::remove(in_name.c_str());
    std::remove(out_name.c_str());
    return output;
}

// Both ways of treating line ends, each against its reference, with the
// second thread at work wherever there is a second processor.
testing::AssertionResult converts_beside(const std::string& input, ConvertPath path)
{
    const testing::AssertionResult as_opened =
        same_output(convert_on_disk(input, path, STREAMS_AS_OPENED), reference_convert(input));
    if (!as_opened)
        return as_opened;
    if (blocks_converted_beside() != blocks_read_beside(input.size()))
        return testing::AssertionFailure() << blocks_converted_beside() << " blocks read beside, expected "
                                           << blocks_read_beside(input.size());
    return same_output(convert_on_disk(input, path, STREAMS_BINARY_AS_TEXT), reference_text_convert(input));
}

struct BesideCase {
    const char* title;
    // Put at each boundary between the blocks, starting this many bytes
    // before it.
    std::string bytes;
    std::size_t before;
};

void PrintTo(const BesideCase& c, std::ostream* os)
{
    *os << c.title;
}

const BesideCase BESIDE_CASES[] = {
    {"CrLfPairSplit", "\r\n", 1},
    {"CrLfPairBefore", "\r\n", 2},
    {"CrLfPairAfter", "\r\n", 0},
    {"CrCrLfSplit", "\r\r\n", 2},
    {"TabSplitFromItsField", "\t7", 1},
    {"TabFirstInBlock", "\t", 0},
    {"TabLastInBlock", "\t", 1},
    {"TwoTabsSplit", "\t\t", 1},
    {"FirstTabOfLineAfter", "\n5\t6", 2},
    {"LineWithoutTabAcross", "\nno tab at all in this line\n", 10},
    {"FirstFieldAcross", "\n123456789012345678901234567890\t1\n", 12},
    {"EmptyLinesAcross", "\n\n\n\n", 2},
};

class ConvertBeside : public testing::TestWithParam<std::tuple<BesideCase, ConvertPath>> {};

// Five blocks and a bit, so that each of the two sets of buffers is read
// into, converted and written more than once.
TEST_P(ConvertBeside, AtEachBoundaryBetweenBlocks)
{
    const BesideCase& c = std::get<0>(GetParam());
    std::string input = header() + data_lines(5 * CONVERT_BLOCK_SIZE + 300);
    for (std::size_t boundary = CONVERT_BLOCK_SIZE; boundary < input.size(); boundary += CONVERT_BLOCK_SIZE)
        input.replace(boundary - c.before, c.bytes.size(), c.bytes);
    EXPECT_TRUE(converts_beside(input, std::get<1>(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertBeside,
                         testing::Combine(testing::ValuesIn(BESIDE_CASES),
                                          testing::ValuesIn(available_paths())),
                         title_and_path<ConvertBeside::ParamType>);

class ConvertBesideByPath : public testing::TestWithParam<ConvertPath> {};

// A header line longer than a block: the header's count carries over two
// boundaries, and the data starts in the third block.
TEST_P(ConvertBesideByPath, HeaderLineLongerThanABlock)
{
    std::string input;
    for (int line = 1; line < HEADER_LINE_COUNT; ++line)
        input += "h\tx\n";
    input += std::string(CONVERT_BLOCK_SIZE + CONVERT_BLOCK_SIZE / 2, 'p') + "\t\n";
    input += data_lines(2 * CONVERT_BLOCK_SIZE);
    EXPECT_TRUE(converts_beside(input, GetParam()));
}

// Inputs of whole blocks end with an empty read on the second thread; one
// byte more or less makes a short last block.
TEST_P(ConvertBesideByPath, InputsOfAboutWholeBlocks)
{
    for (const std::size_t size : {CONVERT_BLOCK_SIZE - 1, CONVERT_BLOCK_SIZE, CONVERT_BLOCK_SIZE + 1,
                                   2 * CONVERT_BLOCK_SIZE, 3 * CONVERT_BLOCK_SIZE + 1}) {
        std::string input = header() + data_lines(size);
        input.resize(size);
        EXPECT_TRUE(converts_beside(input, GetParam())) << size << " bytes";
    }
}

// The text ends at a Ctrl-Z in the third block: nothing after it is read,
// by either thread.
TEST_P(ConvertBesideByPath, CtrlZInALaterBlock)
{
    std::string input = header() + data_lines(5 * CONVERT_BLOCK_SIZE);
    input[2 * CONVERT_BLOCK_SIZE + 77] = '\x1a';
    EXPECT_TRUE(same_output(convert_on_disk(input, GetParam(), STREAMS_BINARY_AS_TEXT),
                            reference_text_convert(input)));
    EXPECT_EQ(blocks_converted_beside(), has_second_processor() ? 2U : 0U);
}

INSTANTIATE_TEST_SUITE_P(Paths, ConvertBesideByPath, testing::ValuesIn(available_paths()), path_name);

// A data file whose contents are there already, compared with the new ones;
// another program changes it once the first difference is found, before
// the new contents are written.
struct OverCase {
    const char* title;
    // The data file before the run, given the new contents.
    std::string (*old)(const std::string& expected);
};

void PrintTo(const OverCase& c, std::ostream* os)
{
    *os << c.title;
}

const OverCase OVER_CASES[] = {
    {"LastByteDiffers", [](const std::string& e) { return e.substr(0, e.size() - 1) + "#"; }},
    {"DiffersInTheSecondBlock",
     [](const std::string& e) {
         return e.substr(0, CONVERT_BLOCK_SIZE + 99) + "#" + e.substr(CONVERT_BLOCK_SIZE + 100);
     }},
    {"OldIsLonger", [](const std::string& e) { return e + "more"; }},
    {"OldIsShorter", [](const std::string& e) { return e.substr(0, e.size() - 3); }},
};

// The old data file's name, and what is done to it once the conversion asks
// for the new contents' stream.
struct OverFiles {
    std::string old_name;
    std::string out_name;
    bool truncate_old;
};

OverFiles over_files;

std::FILE* change_old_and_open_out(int)
{
    std::FILE* other = std::fopen(over_files.old_name.c_str(), over_files.truncate_old ? "wb" : "r+b");
    if (other != nullptr) {
        if (!over_files.truncate_old)
            std::fputs("XXXXXXXX", other);
        std::fclose(other);
    }
    std::FILE* out = std::fopen(over_files.out_name.c_str(), "wb");
    std::setvbuf(out, nullptr, _IONBF, 0);
    return out;
}

void write_whole(const std::string& name, const std::string& data)
{
    std::FILE* raw = std::fopen(name.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), raw);
    std::fclose(raw);
}

// The new contents as the conversion over the old data file leaves them.
std::string convert_over_changed_old(const std::string& input, const std::string& old, ConvertPath path,
                                     StreamMode mode, bool truncate_old, ComparedOutput& compared)
{
    const std::string stem = "over_test_" + std::to_string(process_number());
    const std::string in_name = stem + ".lvm";
    over_files = {stem + ".dat", stem + ".new", truncate_old};
    write_whole(in_name, input);
    write_whole(over_files.old_name, old);
    // Opened as the program opens it: the part read again is checked against
    // the state it was opened in.
    const char* problem = nullptr;
    std::FILE* in = open_measurement_file(0, in_name.c_str(), problem);
    std::FILE* old_stream = std::fopen(over_files.old_name.c_str(), "rb");
    std::setvbuf(in, nullptr, _IONBF, 0);
    std::setvbuf(old_stream, nullptr, _IONBF, 0);
    compared = {old_stream, change_old_and_open_out, nullptr, false, false, 0};
    convert_measurement_over_by(path, in, compared, mode);
    std::fclose(in);
    std::fclose(old_stream);
    if (compared.out != nullptr)
        std::fclose(compared.out);
    const std::string output = read_whole(over_files.out_name);
    std::remove(in_name.c_str());
    std::remove(over_files.old_name.c_str());
    std::remove(over_files.out_name.c_str());
    return output;
}

class ConvertOver : public testing::TestWithParam<std::tuple<OverCase, ConvertPath>> {};

// The part equal to the old data file is converted again from the
// measurement file, with the block after read beside: what the other
// program did to the old file is no part of the new contents, and no
// failure, in either mode, CR LF pairs and a Ctrl-Z included.
TEST_P(ConvertOver, TheNewContentsAreTheConversionAlone)
{
    const OverCase& c = std::get<0>(GetParam());
    std::string input = header() + data_lines(3 * CONVERT_BLOCK_SIZE + 500);
    for (std::size_t at = 5000; at < input.size(); at += 12289)
        input.replace(at, 2, "\r\n");
    for (const StreamMode mode : {STREAMS_AS_OPENED, STREAMS_BINARY_AS_TEXT}) {
        for (const bool truncate_old : {false, true}) {
            std::string text_input = input;
            if (mode == STREAMS_BINARY_AS_TEXT)
                text_input[3 * CONVERT_BLOCK_SIZE + 7] = '\x1a';
            const std::string expected = mode == STREAMS_AS_OPENED ? reference_convert(text_input)
                                                                   : reference_text_convert(text_input);
            ComparedOutput compared = {};
            const std::string output = convert_over_changed_old(
                text_input, c.old(expected), std::get<1>(GetParam()), mode, truncate_old, compared);
            const char* how = truncate_old ? "old cut short" : "old written into";
            EXPECT_TRUE(compared.asked) << how;
            EXPECT_FALSE(compared.failed) << how << ": " << compared.error;
            EXPECT_TRUE(same_output(output, expected)) << how << ", mode " << mode;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertOver,
                         testing::Combine(testing::ValuesIn(OVER_CASES),
                                          testing::ValuesIn(available_paths())),
                         title_and_path<ConvertOver::ParamType>);

// What the summary of a conversion says, as a reader of the input sees it:
// a byte after the 21st line end, and a last line that has a tab and no
// line end.
std::string summary_expected(const std::string& input, const std::string& output)
{
    std::size_t header_end = 0;
    for (int line = 0; line < HEADER_LINE_COUNT && header_end != std::string::npos; ++line) {
        header_end = input.find('\n', header_end);
        if (header_end != std::string::npos)
            ++header_end;
    }
    const bool past_header = header_end != std::string::npos && header_end < input.size();
    const std::size_t last_line = input.rfind('\n') == std::string::npos ? 0 : input.rfind('\n') + 1;
    const bool ends_in_fields =
        past_header && input.find('\t', std::max(last_line, header_end)) != std::string::npos;
    return std::string(output.empty() ? "" : "data ") + (past_header ? "past-header " : "") +
           (ends_in_fields ? "in-fields" : "");
}

std::string summary_given()
{
    const ConversionSummary summary = conversion_summary(0);
    return std::string(summary.wrote_data ? "data " : "") + (summary.past_header ? "past-header " : "") +
           (summary.ends_in_fields ? "in-fields" : "");
}

class ConversionSummaryByPath : public testing::TestWithParam<ConvertPath> {};

// Inputs that give an empty data file, and some that nearly do, in one
// block and in several, each way of treating line ends.
TEST_P(ConversionSummaryByPath, SaysWhatTheInputHeld)
{
    const std::string blanks(3 * CONVERT_BLOCK_SIZE + 5, ' ');
    std::string ten_lines;
    for (int line = 0; line < 10; ++line)
        ten_lines += "h\tx\n";
    const std::string inputs[] = {
        "",
        ten_lines,
        ten_lines + "a partial line\twith a tab",
        header(),
        header() + "0 1.5 2.5\n0,1.5,2.5\n\n",
        header() + blanks + "\n" + blanks,
        header() + blanks + "\n0\t",
        header() + "no tab\n0\t",
        header() + "0\t\n",
        header() + "0\t1",
        header() + blanks + "\n0\t1\n" + blanks + "\n",
    };
    for (const StreamMode mode : {STREAMS_AS_OPENED, STREAMS_BINARY_AS_TEXT}) {
        for (const std::string& input : inputs) {
            const std::string output = convert_on_disk(input, GetParam(), mode);
            EXPECT_EQ(summary_given(), summary_expected(input, output))
                << input.size() << " bytes, mode " << static_cast<int>(mode);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ConversionSummaryByPath, testing::ValuesIn(available_paths()), path_name);

#ifndef _WIN32
// A stream whose reads fail from a given offset on, or whose writes fail
// once a given number of bytes is written, with the errno given.
struct ScriptedFile {
    const std::string* input;
    std::size_t at;
    std::size_t fails_at;
    int error;
    std::string written;
};

constexpr std::size_t NEVER = static_cast<std::size_t>(-1);

ssize_t scripted_read(void* cookie, char* buffer, std::size_t size)
{
    auto& file = *static_cast<ScriptedFile*>(cookie);
    if (file.at >= file.fails_at) {
        errno = file.error;
        return -1;
    }
    const std::size_t count = std::min({size, file.input->size() - file.at, file.fails_at - file.at});
    std::copy_n(file.input->data() + file.at, count, buffer);
    file.at += count;
    return static_cast<ssize_t>(count);
}

ssize_t scripted_write(void* cookie, const char* buffer, std::size_t size)
{
    auto& file = *static_cast<ScriptedFile*>(cookie);
    if (file.written.size() >= file.fails_at) {
        errno = file.error;
        return -1;
    }
    const std::size_t count = std::min(size, file.fails_at - file.written.size());
    file.written.append(buffer, count);
    return static_cast<ssize_t>(count);
}

// What a conversion leaves for its caller.
struct Outcome {
    std::string output;
    bool read_error;
    bool at_end;
    bool write_error;
    int error;
};

bool operator==(const Outcome& a, const Outcome& b)
{
    return std::tie(a.output, a.read_error, a.at_end, a.write_error, a.error) ==
           std::tie(b.output, b.read_error, b.at_end, b.write_error, b.error);
}

void PrintTo(const Outcome& o, std::ostream* os)
{
    *os << o.output.size() << " bytes written, read error " << o.read_error << ", at end " << o.at_end
        << ", write error " << o.write_error << ", errno " << o.error;
}

struct FailureCase {
    const char* title;
    std::size_t input_size;
    std::size_t read_fails_at;
    // The write fails this many bytes into the output of the block
    // numbered, the first being 0.
    std::size_t write_fails_in_block;
    std::size_t write_fails_after;
    // What converting in turn tells.
    bool read_error;
    bool write_error;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.title;
}

Outcome convert_failing(const FailureCase& c, ConvertPath path, Overlap overlap)
{
    std::string input = header() + data_lines(c.input_size);
    input.resize(c.input_size);
    const std::size_t write_fails_at =
        c.write_fails_in_block == NEVER
            ? NEVER
            : reference_convert(input.substr(0, c.write_fails_in_block * CONVERT_BLOCK_SIZE)).size() +
                  c.write_fails_after;
    ScriptedFile source = {&input, 0, c.read_fails_at, EIO, {}};
    ScriptedFile sink = {nullptr, 0, write_fails_at, ENOSPC, {}};
    std::FILE* in = fopencookie(&source, "r", {scripted_read, nullptr, nullptr, nullptr});
    std::FILE* out = fopencookie(&sink, "w", {nullptr, scripted_write, nullptr, nullptr});
    std::setvbuf(in, nullptr, _IONBF, 0);
    std::setvbuf(out, nullptr, _IONBF, 0);
    errno = 0;
    convert_measurement_by(path, in, out, STREAMS_AS_OPENED, overlap);
    const Outcome outcome = {sink.written, std::ferror(in) != 0, std::feof(in) != 0, std::ferror(out) != 0,
                             errno};
    std::fclose(in);
    std::fclose(out);
    return outcome;
}

constexpr std::size_t B = CONVERT_BLOCK_SIZE;

const FailureCase FAILURE_CASES[] = {
    {"ReadFailsInTheSecondBlock", 4 * B, B + 1000, NEVER, 0, true, false},
    {"ReadFailsAtTheSecondBlock", 4 * B, B, NEVER, 0, true, false},
    {"ReadFailsInALaterBlock", 4 * B, 3 * B + 5, NEVER, 0, true, false},
    {"WriteFailsInTheFirstBlock", 4 * B, NEVER, 0, 100, false, true},
    {"WriteFailsInTheThirdBlock", 4 * B, NEVER, 2, 100, false, true},
    // The second thread has read the block after, or failed to, when the
    // write fails: one block after another, that read was never made.
    {"WriteFailsWhileTheNextReadFails", 4 * B, 2 * B + 10, 1, 100, false, true},
    {"WriteFailsWhileTheNextReadFindsTheEnd", 2 * B, NEVER, 1, 100, false, true},
    {"WriteFailsInTheLastBlock", 2 * B + 99, NEVER, 2, 0, false, true},
    {"ReadFailsAfterTheLastWrite", 2 * B + 99, 2 * B + 99, NEVER, 0, true, false},
    {"NoFailure", 3 * B + 7, NEVER, NEVER, 0, false, false},
};

class ConvertBesideFailing : public testing::TestWithParam<std::tuple<FailureCase, ConvertPath>> {};

// The streams' indicators, errno and the bytes written are what the
// conversion one block after another leaves.
TEST_P(ConvertBesideFailing, LeavesWhatConvertingInTurnLeaves)
{
    const FailureCase& c = std::get<0>(GetParam());
    const ConvertPath path = std::get<1>(GetParam());
    const Outcome in_turn = convert_failing(c, path, OVERLAP_NEVER);
    ASSERT_EQ(blocks_converted_beside(), 0U);
    const Outcome beside = convert_failing(c, path, OVERLAP_PAST_ONE_BLOCK);
    EXPECT_EQ(blocks_converted_beside() > 0, has_second_processor());
    EXPECT_EQ(beside, in_turn);
    EXPECT_EQ(in_turn.read_error, c.read_error);
    EXPECT_EQ(in_turn.write_error, c.write_error);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertBesideFailing,
                         testing::Combine(testing::ValuesIn(FAILURE_CASES),
                                          testing::ValuesIn(available_paths())),
                         title_and_path<ConvertBesideFailing::ParamType>);
#endif

} // namespace
