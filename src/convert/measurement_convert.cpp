#include "measurement_convert.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Vectors may be loaded up to one vector past the bytes read and stored up
// to one vector past the bytes written; a tab becomes two bytes, so a block's
// output is at most twice its input.
constexpr std::size_t VECTOR_SIZE = 16;
constexpr std::size_t INPUT_BLOCK_SIZE = CONVERT_BLOCK_SIZE + VECTOR_SIZE;
constexpr std::size_t OUTPUT_BLOCK_SIZE = 2 * CONVERT_BLOCK_SIZE + 2 * VECTOR_SIZE;

char input_block[INPUT_BLOCK_SIZE];
char output_block[OUTPUT_BLOCK_SIZE];

// The whole state of a conversion, carried from block to block.
int header_count;
bool in_fields;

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

#if defined(__SSE2__)
__m128i load_vector(const char* from)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
}

void store_vector(char* to, __m128i bytes)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
}

unsigned separator_mask(__m128i bytes)
{
    const __m128i tabs = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'));
    const __m128i line_ends = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(tabs, line_ends)));
}

// Converts 16 bytes at a time while a whole vector is left. In the fields
// the bytes after each separator are stored ahead, so that only the
// separators themselves take a step of their own.
const char* convert_vectors(const char* next, const char* end, char*& out)
{
    for (; static_cast<std::size_t>(end - next) >= VECTOR_SIZE; next += VECTOR_SIZE) {
        const __m128i bytes = load_vector(next);
        unsigned separators = separator_mask(bytes);
        if (in_fields)
            store_vector(out, bytes);
        unsigned position = 0;
        while (separators != 0) {
            const auto separator = static_cast<unsigned>(__builtin_ctz(separators));
            separators &= separators - 1;
            if (in_fields)
                out += separator - position;
            out = convert_byte(next[separator], out);
            position = separator + 1;
            if (in_fields)
                store_vector(out, load_vector(next + position));
        }
        if (in_fields)
            out += VECTOR_SIZE - position;
    }
    return next;
}
#else
const char* convert_vectors(const char* next, const char*, char*&)
{
    return next;
}
#endif

void convert_block(std::size_t size, std::FILE* out)
{
    const char* next = input_block;
    const char* const end = input_block + size;
    char* written = output_block;
    next = skip_header(next, end);
    next = convert_vectors(next, end, written);
    for (; next != end; ++next)
        written = convert_byte(*next, written);
    const auto length = static_cast<std::size_t>(written - output_block);
    if (length > 0)
        (void)std::fwrite(output_block, 1, length, out); // ferror tells the caller
}

} // namespace

void convert_measurement(std::FILE* in, std::FILE* out)
{
    header_count = 0;
    in_fields = false;
    std::size_t size;
    while ((size = std::fread(input_block, 1, CONVERT_BLOCK_SIZE, in)) > 0) {
        convert_block(size, out);
        if (std::ferror(out) != 0)
            return;
    }
}
