// The conversion written the plainest way, one byte at a time, as the
// oracle that the block conversion is checked against.
#pragma once

#include <string>

// A fuzzer spends its time on the code under test, not on the oracle.
#if defined(__clang__)
#define REFERENCE_WITHOUT_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define REFERENCE_WITHOUT_COVERAGE
#endif

REFERENCE_WITHOUT_COVERAGE inline std::string reference_convert(const std::string& input)
{
    constexpr int header_lines = 21;
    int header_count = 0;
    bool in_fields = false;
    std::string output;
    for (const char c : input) {
        if (header_count < header_lines) {
            if (c == '\n')
                ++header_count;
        } else if (!in_fields) {
            in_fields = c == '\t';
        } else if (c == '\t') {
            output += ", ";
        } else {
            output += c;
            if (c == '\n')
                in_fields = false;
        }
    }
    return output;
}

// What Windows text streams make of it: the input ends at its first Ctrl-Z
// and reads each CR LF as a line end, the output has CR LF for every line
// end.
REFERENCE_WITHOUT_COVERAGE inline std::string reference_text_convert(const std::string& input)
{
    const std::string text = input.substr(0, input.find('\x1a'));
    std::string read;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            read += text[i];
    std::string written;
    for (const char c : reference_convert(read)) {
        if (c == '\n')
            written += '\r';
        written += c;
    }
    return written;
}
