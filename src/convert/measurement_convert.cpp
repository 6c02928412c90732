#include "measurement_convert.h"

#include "convert_paths.h"
#include "platform.h"

#include <cstring>

namespace {

// A tab becomes two bytes, so a block's output is at most twice its input.
constexpr std::size_t INPUT_BLOCK_SIZE = CONVERT_BLOCK_SIZE + VECTOR_LOAD_SLACK;
constexpr std::size_t OUTPUT_BLOCK_SIZE = 2 * CONVERT_BLOCK_SIZE + VECTOR_STORE_SLACK;

// Every input byte gives at most two output bytes, a line end given as CR
// LF included.
constexpr std::size_t TEXT_BLOCK_SIZE = 2 * CONVERT_BLOCK_SIZE + VECTOR_STORE_SLACK;
// A text stream's input ends at its first Ctrl-Z.
constexpr char END_OF_TEXT = '\x1a';

char input_block[INPUT_BLOCK_SIZE];
char output_block[OUTPUT_BLOCK_SIZE];
char text_block[TEXT_BLOCK_SIZE];

// The whole state of a conversion, carried from block to block.
int header_count;
bool in_fields;
bool wrote_cr;

// One data byte: the first field is dropped up to its tab, a line without a
// tab is dropped whole, and in the fields a tab is written as ", ".
char* convert_byte(char c, char* out)
{
    if (!in_fields) {
        in_fields = c == '\t';
        return out;
    }
    if (c == '\t') {
        *out++ = ',';
        *out++ = ' ';
        return out;
    }
    *out++ = c;
    in_fields = c != '\n';
    return out;
}

const char* skip_header(const char* next, const char* end)
{
    while (header_count < HEADER_LINE_COUNT && next != end) {
        const void* line_end = std::memchr(next, '\n', static_cast<std::size_t>(end - next));
        if (line_end == nullptr)
            return end;
        ++header_count;
        next = static_cast<const char*>(line_end) + 1;
    }
    return next;
}

const char* convert_vectors(ConvertPath path, const char* next, const char* end, char*& out)
{
    switch (path) {
    case CONVERT_SSE2:
        return convert_sse2(next, end, out, in_fields);
    case CONVERT_AVX2:
        return convert_avx2(next, end, out, in_fields);
    case CONVERT_BYTES:
        break;
    }
    return next;
}

ConvertPath fastest_path()
{
    if (convert_path_available(CONVERT_AVX2))
        return CONVERT_AVX2;
    if (convert_path_available(CONVERT_SSE2))
        return CONVERT_SSE2;
    return CONVERT_BYTES;
}

// The length of the block's output in output_block.
std::size_t convert_block(ConvertPath path, std::size_t size)
{
    const char* next = input_block;
    const char* const end = input_block + size;
    char* written = output_block;
    next = skip_header(next, end);
    next = convert_vectors(path, next, end, written);
    for (; next != end; ++next)
        written = convert_byte(*next, written);
    return static_cast<std::size_t>(written - output_block);
}

// The input up to its first Ctrl-Z, as a text stream reads it.
std::size_t text_length(ConvertPath path, std::size_t size, bool& ended)
{
    const char* next = input_block;
    const char* const end = input_block + size;
    if (path != CONVERT_BYTES)
        next = find_byte_sse2(next, end, END_OF_TEXT);
    while (next != end && *next != END_OF_TEXT)
        ++next;
    ended = next != end;
    return static_cast<std::size_t>(next - input_block);
}

// A text stream reads a CR LF as a line end and writes every line end as CR
// LF: a CR LF of the input is written as it was, a lone LF gets a CR. The
// header's line ends are counted alike either way. The CR of a pair is just
// before its LF in the output too, since a line is written whole from its
// first tab on; a line end that follows its line's first tab at once comes
// after the line end of an earlier line, never after a CR.
char* crlf_line_end(char* out)
{
    if (!wrote_cr)
        *out++ = '\r';
    *out++ = '\n';
    wrote_cr = false;
    return out;
}

// One data byte as convert_byte converts it, with the line end as a text
// stream writes it.
char* convert_text_byte(char c, char* out)
{
    if (!in_fields || c != '\n') {
        out = convert_byte(c, out);
        wrote_cr = in_fields && c == '\r';
        return out;
    }
    in_fields = false;
    return crlf_line_end(out);
}

// The SSE2 path writes its block first and gives its line ends their CRs
// after; the others convert the line ends as they go.
std::size_t with_crlf_line_ends(std::size_t length)
{
    const char* next = output_block;
    const char* const end = output_block + length;
    char* written = text_block;
    next = crlf_line_ends_sse2(next, end, written, wrote_cr);
    for (; next != end; ++next) {
        if (*next == '\n') {
            written = crlf_line_end(written);
        } else {
            *written++ = *next;
            wrote_cr = *next == '\r';
        }
    }
    return static_cast<std::size_t>(written - text_block);
}

// Converts the first size bytes of the input block as text streams give
// them; returns the output, of length bytes.
const char* convert_text_block(ConvertPath path, std::size_t size, std::size_t& length)
{
    if (path == CONVERT_SSE2) {
        length = with_crlf_line_ends(convert_block(path, size));
        return text_block;
    }
    const char* const end = input_block + size;
    const char* next = skip_header(input_block, end);
    char* written = output_block;
    if (path == CONVERT_AVX2)
        next = convert_avx2_crlf(next, end, written, in_fields, wrote_cr);
    for (; next != end; ++next)
        written = convert_text_byte(*next, written);
    length = static_cast<std::size_t>(written - output_block);
    return output_block;
}

void write_block(const char* block, std::size_t length, std::FILE* out)
{
    if (length > 0)
        (void)std::fwrite(block, 1, length, out); // ferror tells the caller
}

} // namespace

bool convert_path_available(ConvertPath path)
{
    switch (path) {
    case CONVERT_BYTES:
        return true;
#if defined(__x86_64__) || defined(__i386__)
    case CONVERT_SSE2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse2") != 0;
    case CONVERT_AVX2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0;
#else
    case CONVERT_SSE2:
    case CONVERT_AVX2:
        break;
#endif
    }
    return false;
}

const char* convert_path_name(ConvertPath path)
{
    switch (path) {
    case CONVERT_BYTES:
        return "bytes";
    case CONVERT_SSE2:
        return "sse2";
    case CONVERT_AVX2:
        return "avx2";
    }
    return "unknown";
}

void convert_measurement(std::FILE* in, std::FILE* out)
{
    // The processor does not change during a run: asked once.
    static const ConvertPath path = fastest_path();
    convert_measurement_by(path, in, out,
                           CONVERT_BINARY_AS_TEXT ? STREAMS_BINARY_AS_TEXT : STREAMS_AS_OPENED);
}

void convert_measurement_by(ConvertPath path, std::FILE* in, std::FILE* out, StreamMode mode)
{
    header_count = 0;
    in_fields = false;
    wrote_cr = false;
    bool ended = false;
    std::size_t size;
    while (!ended && (size = std::fread(input_block, 1, CONVERT_BLOCK_SIZE, in)) > 0) {
        if (mode == STREAMS_BINARY_AS_TEXT) {
            std::size_t length;
            const char* const converted = convert_text_block(path, text_length(path, size, ended), length);
            write_block(converted, length, out);
        } else {
            write_block(output_block, convert_block(path, size), out);
        }
        // A short block was the last: no read is spent on finding the end.
        if (std::ferror(out) != 0 || interrupted() || std::feof(in) != 0)
            return;
    }
}
