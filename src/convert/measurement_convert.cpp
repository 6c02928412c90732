#include "measurement_convert.h"

#include "platform.h"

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

unsigned byte_mask(__m128i bytes, char wanted)
{
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(wanted))));
}

unsigned first_bit(unsigned mask)
{
    return static_cast<unsigned>(__builtin_ctz(mask));
}

// Before the first tab of a line nothing is written, and a line end there
// changes nothing: the next line is skipped up to its first tab as well.
const char* skip_to_fields(const char* next, const char* end)
{
    for (; static_cast<std::size_t>(end - next) >= VECTOR_SIZE; next += VECTOR_SIZE) {
        const unsigned tabs = byte_mask(load_vector(next), '\t');
        if (tabs != 0) {
            in_fields = true;
            return next + first_bit(tabs) + 1;
        }
    }
    return next;
}

// Copies the fields up to and including the line end. The bytes after each
// tab are stored ahead, so that only the tabs take a step of their own.
const char* copy_fields(const char* next, const char* end, char*& out)
{
    for (; static_cast<std::size_t>(end - next) >= VECTOR_SIZE; next += VECTOR_SIZE) {
        const __m128i bytes = load_vector(next);
        store_vector(out, bytes);
        unsigned separators = byte_mask(bytes, '\t') | byte_mask(bytes, '\n');
        unsigned copied = 0;
        while (separators != 0) {
            const unsigned separator = first_bit(separators);
            separators &= separators - 1;
            out += separator - copied;
            if (next[separator] == '\n') {
                ++out;
                in_fields = false;
                return next + separator + 1;
            }
            *out++ = ',';
            *out++ = ' ';
            copied = separator + 1;
            store_vector(out, load_vector(next + copied));
        }
        out += VECTOR_SIZE - copied;
    }
    return next;
}

// Converts 16 bytes at a time while a whole vector is left.
const char* convert_vectors(const char* next, const char* end, char*& out)
{
    while (static_cast<std::size_t>(end - next) >= VECTOR_SIZE)
        next = in_fields ? copy_fields(next, end, out) : skip_to_fields(next, end);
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
        if (std::ferror(out) != 0 || interrupted())
            return;
    }
}
