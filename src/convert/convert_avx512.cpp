// With AVX-512 (BW, VL, VBMI, VBMI2) and BMI2, and no branch that depends
// on the data: each chunk's kept bytes are packed by one compress, where the
// AVX2 path needs table-driven shuffles for every group of eight. A chunk
// goes in three steps:
//
// 1. The masks of its tabs and line ends, and from them the mask of the
//    bytes to drop: the carry chain of the AVX2 path (convert_avx2.cpp
//    explains it),
//
//      dropped = ((P + (S & P) + carry_in) ^ P) | S
//
//    P the bytes that are not tabs, S the first byte of each line.
//
// 2. Every byte is doubled: a byte permute (vpermt2b) interleaves two
//    copies of the chunk, the first with each tab as ',' (and in CR LF
//    mode each lone line end as CR), the second with each tab as ' ' (a
//    line end stays LF). A chunk of N bytes thus gives 2N slots, byte i in
//    slots 2i and 2i + 1.
//
// 3. A mask over the slots keeps slot 2i where byte i is kept and slot
//    2i + 1 where it is kept and widened: pdep spreads the bits of the mask
//    of kept bytes into the even bits, and those of the widened bytes into
//    the odd ones. vpcompressb packs the slots kept, in order, and the
//    store writes them all at once; popcnt tells how far the output went.
//
// The sixteen bytes of the example in convert_avx2.cpp, T a tab, N a line
// end and _ a blank, the first byte the start of a line, line ends as read:
//
//   byte          0  T  1  T  2  N  n  o  n  N  3  T  T  4  N  5
//   kept          .  .  1  1  1  1  .  .  .  .  .  .  1  1  1  .
//   widened       .  .  .  1  .  .  .  .  .  .  .  .  1  .  .  .
//   slots         00 ,_ 11 ,_ 22 NN nn oo nn NN 33 ,_ ,_ 44 NN 55
//   slots kept    .. .. 1. ,_ 2. N. .. .. .. .. .. .. ,_ 4. N. ..
//
// The slots kept, packed, give "1, 2\n" and ", 4\n".
//
// The form for 64-bit code works on 64 bytes at a time, with 64-bit masks.
// 32-bit code has no 64-bit masks in its registers and only eight vector
// registers: its form works on 32-byte halves with 32-bit masks.

#include "convert_paths.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <array>
#include <cstdint>

#define AVX512_TARGET "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi2,popcnt"
#define AVX512_FUNCTION __attribute__((target(AVX512_TARGET)))
// The helpers are inlined into the loop, where their vectors stay in
// registers.
#define AVX512_HELPER __attribute__((target(AVX512_TARGET), always_inline)) inline

namespace {

// How a chunk's line ends are written. AS_READ: as they are. AS_CRLF: as
// Windows text streams write them, each as CR LF; a CR LF of the input
// keeps its CR, and a lone LF is widened to CR LF the way a tab is widened
// to ", ", its second slot being the LF.
enum LineEnds { AS_READ, AS_CRLF };

// The even and the odd bits of a mask of slots: where pdep puts the bits of
// the bytes themselves, and those of the bytes that widen.
constexpr std::uint64_t EVEN_BITS = 0x5555555555555555;
constexpr std::uint64_t ODD_BITS = 0xAAAAAAAAAAAAAAAA;

// What leads from one chunk to the next, carried in one variable: the
// carry of the addition that finds the bytes to drop (1 where the chunk
// starts before the first tab of its line), and whether the byte before
// the chunk was a CR.
struct Carry {
    unsigned dropped;
    unsigned cr;
};

#if defined(__x86_64__)
using Vector = __m512i;
using Mask = std::uint64_t;
#else
using Vector = __m256i;
using Mask = std::uint32_t;
#endif
// 64 bytes at a time in 64-bit code, 32 in 32-bit code: a bit of a mask
// for each.
constexpr std::size_t CHUNK_SIZE = sizeof(Mask) * 8;
constexpr unsigned CHUNK_BITS = CHUNK_SIZE;
constexpr unsigned HALF_BITS = CHUNK_BITS / 2;

// For each half of a chunk, the permute that gives its slots: byte i of the
// first vector, then byte i of the second, for each byte of the half in
// order. Index CHUNK_SIZE + i stands for byte i of the second.
constexpr std::array<std::array<std::uint8_t, CHUNK_SIZE>, 2> make_interleave_orders()
{
    std::array<std::array<std::uint8_t, CHUNK_SIZE>, 2> orders{};
    for (unsigned half = 0; half < 2; ++half)
        for (unsigned slot = 0; slot < CHUNK_SIZE; ++slot)
            orders[half][slot] =
                static_cast<std::uint8_t>(half * HALF_BITS + slot / 2 + slot % 2 * CHUNK_SIZE);
    return orders;
}

alignas(CHUNK_SIZE) constexpr std::array<std::array<std::uint8_t, CHUNK_SIZE>, 2> INTERLEAVE_ORDERS =
    make_interleave_orders();

#if defined(__x86_64__)

AVX512_HELPER Vector load_chunk(const char* from)
{
    return _mm512_loadu_si512(from);
}

AVX512_HELPER void store_chunk(char* to, Vector bytes)
{
    _mm512_storeu_si512(to, bytes);
}

AVX512_HELPER Mask byte_mask(Vector bytes, char wanted)
{
    return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(wanted));
}

// The bytes whose bits are set in mask become wanted.
AVX512_HELPER Vector with_bytes(Vector bytes, Mask mask, char wanted)
{
    return _mm512_mask_mov_epi8(bytes, mask, _mm512_set1_epi8(wanted));
}

// The slots of one half of the chunk (see INTERLEAVE_ORDERS).
AVX512_HELPER Vector interleaved(Vector first, Vector second, int half)
{
    return _mm512_permutex2var_epi8(first, _mm512_load_si512(INTERLEAVE_ORDERS[half].data()), second);
}

AVX512_HELPER Vector compressed(Mask slots, Vector bytes)
{
    return _mm512_maskz_compress_epi8(slots, bytes);
}

AVX512_HELPER Mask spread(Mask bits, std::uint64_t slots)
{
    return _pdep_u64(bits, slots);
}

AVX512_HELPER std::size_t count(Mask mask)
{
    return static_cast<std::size_t>(_mm_popcnt_u64(mask));
}

// P + Q + carry, and the carry out into carry.
AVX512_HELPER Mask add_with_carry(Mask p, Mask q, unsigned& carry)
{
    unsigned long long sum;
    carry = _addcarry_u64(static_cast<unsigned char>(carry), p, q, &sum);
    return sum;
}
#else

AVX512_HELPER Vector load_chunk(const char* from)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
}

AVX512_HELPER void store_chunk(char* to, Vector bytes)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), bytes);
}

AVX512_HELPER Mask byte_mask(Vector bytes, char wanted)
{
    return _mm256_cmpeq_epi8_mask(bytes, _mm256_set1_epi8(wanted));
}

AVX512_HELPER Vector with_bytes(Vector bytes, Mask mask, char wanted)
{
    return _mm256_mask_mov_epi8(bytes, mask, _mm256_set1_epi8(wanted));
}

// The slots of one half of the chunk (see INTERLEAVE_ORDERS).
AVX512_HELPER Vector interleaved(Vector first, Vector second, int half)
{
    return _mm256_permutex2var_epi8(
        first, _mm256_load_si256(reinterpret_cast<const __m256i*>(INTERLEAVE_ORDERS[half].data())), second);
}

AVX512_HELPER Vector compressed(Mask slots, Vector bytes)
{
    return _mm256_maskz_compress_epi8(slots, bytes);
}

AVX512_HELPER Mask spread(Mask bits, std::uint64_t slots)
{
    return _pdep_u32(bits, static_cast<std::uint32_t>(slots));
}

AVX512_HELPER std::size_t count(Mask mask)
{
    return static_cast<std::size_t>(_mm_popcnt_u32(mask));
}

AVX512_HELPER Mask add_with_carry(Mask p, Mask q, unsigned& carry)
{
    unsigned sum;
    carry = _addcarry_u32(static_cast<unsigned char>(carry), p, q, &sum);
    return sum;
}
#endif

// The carry chain described at the top of this file, as in the AVX2 path.
AVX512_HELPER Mask dropped_bytes(Mask tabs, Mask line_ends, Carry& carry)
{
    const Mask not_tabs = ~tabs;
    // A line starts after each line end; the start after the last byte is
    // the next chunk's first byte, which the carry stands for.
    const Mask line_starts = line_ends << 1;
    // P + (S & P) + carry_in, and the carry out of the last byte: a run of
    // bytes to drop still open at the end of the chunk.
    const Mask sum = add_with_carry(not_tabs, line_starts & not_tabs, carry.dropped);
    // A line end as the last byte: the next chunk starts a line.
    carry.dropped |= line_ends >> (CHUNK_BITS - 1);
    return (sum ^ not_tabs) | line_starts;
}

// The slots kept of one half of a chunk. pdep takes as many bits of its
// source, from the lowest, as its mask has, so each spread takes the half's
// bytes alone: bit i of the half goes to slot bit 2i, or 2i + 1.
AVX512_HELPER Mask kept_slots(Mask kept, Mask widened, int half)
{
    const unsigned shift = half * HALF_BITS;
    return spread(kept >> shift, EVEN_BITS) | spread(widened >> shift, ODD_BITS);
}

// Writes the slots kept of one half where the output goes on: each slot
// kept is a byte of the output.
AVX512_HELPER char* write_half(Vector first, Vector second, Mask slots, int half, char* out)
{
    store_chunk(out, compressed(slots, interleaved(first, second, half)));
    return out + count(slots);
}

// Converts one chunk and writes its output at out, up to a chunk past it;
// returns where the output goes on. A line end right after a CR is not
// widened: the CR is kept with it, since a line is written whole from its
// first tab on.
template <LineEnds line_ends> AVX512_HELPER char* convert_chunk(const char* chunk, Carry& carry, char* out)
{
    const Vector bytes = load_chunk(chunk);
    const Mask tabs = byte_mask(bytes, '\t');
    const Mask all_line_ends = byte_mask(bytes, '\n');
    const Mask kept = ~dropped_bytes(tabs, all_line_ends, carry);
    Mask widened = kept & tabs;
    Vector first = with_bytes(bytes, tabs, ',');
    if (line_ends == AS_CRLF) {
        const Mask crs = byte_mask(bytes, '\r');
        // The bytes right after a CR: the first one after a CR that ended
        // the chunk before.
        const Mask after_crs = crs << 1 | carry.cr;
        const Mask lone_line_ends = kept & all_line_ends & ~after_crs;
        carry.cr = crs >> (CHUNK_BITS - 1);
        widened |= lone_line_ends;
        first = with_bytes(first, lone_line_ends, '\r');
    }
    const Vector second = with_bytes(bytes, tabs, ' ');
    out = write_half(first, second, kept_slots(kept, widened, 0), 0, out);
    return write_half(first, second, kept_slots(kept, widened, 1), 1, out);
}

template <LineEnds line_ends>
AVX512_HELPER const char* convert_chunks(const char* next, const char* end, char*& out, bool& in_fields,
                                         bool& wrote_cr)
{
    // Before the first tab of a line the bytes go, as from a line start: a
    // carry of 1 drops the run that begins at the chunk's first byte.
    Carry carry{in_fields ? 0U : 1U, wrote_cr ? 1U : 0U};
    char* written = out;
    for (; static_cast<std::size_t>(end - next) >= CHUNK_SIZE; next += CHUNK_SIZE)
        written = convert_chunk<line_ends>(next, carry, written);
    if (line_ends == AS_CRLF && written != out)
        wrote_cr = written[-1] == '\r';
    out = written;
    in_fields = carry.dropped == 0; // no run of bytes to drop goes on
    return next;
}

} // namespace

AVX512_FUNCTION const char* convert_avx512(const char* next, const char* end, char*& out, bool& in_fields)
{
    bool wrote_cr = false; // line ends as read: nothing to keep track of
    return convert_chunks<AS_READ>(next, end, out, in_fields, wrote_cr);
}

AVX512_FUNCTION const char* convert_avx512_crlf(const char* next, const char* end, char*& out,
                                                bool& in_fields, bool& wrote_cr)
{
    return convert_chunks<AS_CRLF>(next, end, out, in_fields, wrote_cr);
}
#else
const char* convert_avx512(const char* next, const char*, char*&, bool&)
{
    return next;
}

const char* convert_avx512_crlf(const char* next, const char*, char*&, bool&, bool&)
{
    return next;
}
#endif
