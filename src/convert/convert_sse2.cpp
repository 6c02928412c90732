// 16 bytes at a time with SSE2, which every x86-64 processor has: the
// fields are copied a vector at a time and each tab and line end takes a
// step of its own.

#include "convert_paths.h"

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>

#define SSE2_FUNCTION __attribute__((target("sse2")))

namespace {

constexpr std::size_t VECTOR_SIZE = 16;

SSE2_FUNCTION __m128i load_vector(const char* from)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
}

SSE2_FUNCTION void store_vector(char* to, __m128i bytes)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
}

SSE2_FUNCTION unsigned byte_mask(__m128i bytes, char wanted)
{
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(wanted))));
}

unsigned first_bit(unsigned mask)
{
    return static_cast<unsigned>(__builtin_ctz(mask));
}

// Before the first tab of a line nothing is written, and a line end there
// changes nothing: the next line is skipped up to its first tab as well.
SSE2_FUNCTION const char* skip_to_fields(const char* next, const char* end, bool& in_fields)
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
SSE2_FUNCTION const char* copy_fields(const char* next, const char* end, char*& out, bool& in_fields)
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

} // namespace

// Four vectors are asked at once: the wanted byte is rare, and one branch
// for 64 bytes keeps the search at the speed of memory.
SSE2_FUNCTION const char* find_byte_sse2(const char* next, const char* end, char wanted)
{
    const __m128i wanted_bytes = _mm_set1_epi8(wanted);
    for (; static_cast<std::size_t>(end - next) >= 4 * VECTOR_SIZE; next += 4 * VECTOR_SIZE) {
        const __m128i any =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(load_vector(next), wanted_bytes),
                                      _mm_cmpeq_epi8(load_vector(next + VECTOR_SIZE), wanted_bytes)),
                         _mm_or_si128(_mm_cmpeq_epi8(load_vector(next + 2 * VECTOR_SIZE), wanted_bytes),
                                      _mm_cmpeq_epi8(load_vector(next + 3 * VECTOR_SIZE), wanted_bytes)));
        if (_mm_movemask_epi8(any) != 0)
            break;
    }
    for (; static_cast<std::size_t>(end - next) >= VECTOR_SIZE; next += VECTOR_SIZE) {
        const unsigned found = byte_mask(load_vector(next), wanted);
        if (found != 0)
            return next + first_bit(found);
    }
    return next;
}

// As copy_fields does with tabs: the bytes after each line end are stored
// ahead, so that only the line ends take a step of their own.
SSE2_FUNCTION const char* crlf_line_ends_sse2(const char* next, const char* end, char*& out, bool& wrote_cr)
{
    for (; static_cast<std::size_t>(end - next) >= VECTOR_SIZE; next += VECTOR_SIZE) {
        const __m128i bytes = load_vector(next);
        store_vector(out, bytes);
        unsigned line_ends = byte_mask(bytes, '\n');
        if (line_ends == 0) {
            out += VECTOR_SIZE;
            wrote_cr = next[VECTOR_SIZE - 1] == '\r';
            continue;
        }
        unsigned copied = 0;
        while (line_ends != 0) {
            const unsigned line_end = first_bit(line_ends);
            line_ends &= line_ends - 1;
            out += line_end - copied;
            if (line_end > copied)
                wrote_cr = next[line_end - 1] == '\r';
            if (!wrote_cr)
                *out++ = '\r';
            *out++ = '\n';
            wrote_cr = false;
            copied = line_end + 1;
            store_vector(out, load_vector(next + copied));
        }
        out += VECTOR_SIZE - copied;
        if (copied < VECTOR_SIZE)
            wrote_cr = next[VECTOR_SIZE - 1] == '\r';
    }
    return next;
}

SSE2_FUNCTION const char* convert_sse2(const char* next, const char* end, char*& out, bool& in_fields)
{
    while (static_cast<std::size_t>(end - next) >= VECTOR_SIZE)
        next = in_fields ? copy_fields(next, end, out, in_fields) : skip_to_fields(next, end, in_fields);
    return next;
}
#else
const char* convert_sse2(const char* next, const char*, char*&, bool&)
{
    return next;
}

const char* find_byte_sse2(const char* next, const char*, char)
{
    return next;
}

const char* crlf_line_ends_sse2(const char* next, const char*, char*&, bool&)
{
    return next;
}
#endif
