// 64 bytes at a time with AVX2, and no branch that depends on the data:
// irregular lines, with tabs and line ends anywhere, go as fast as regular
// ones. Chunks are converted in three steps: masks of the tabs and line
// ends, the mask of the bytes to drop (one addition), and the kept bytes
// packed together with each tab written as ", " (table-driven shuffles).
//
// The bytes to drop are, in each line, those from its start through its
// first tab, and every byte of a line without a tab. In a mask with one bit
// per byte, the lowest bit being the first byte, let P be the bytes that
// are not tabs and S the first byte of each line (the bit after each line
// end). Adding a bit at a line start to P turns the run of non-tabs that
// begins there into zeros and sets the first tab above it: the sum differs
// from P in exactly the bytes from the line start through its first tab.
// A line without a tab lets the carry run on through its line end into the
// next line, which is dropped up to its first tab in turn. Where such a
// carry meets another line start, the two ones add to one with a carry,
// and the line start itself no longer differs from P: S is or-ed back in.
// A run still open at the chunk's last byte carries out of the addition
// into the next chunk, and so does a line end in the last byte.
//
//   dropped = ((P + (S & P) + carry_in) ^ P) | S
//
// Sixteen bytes of a chunk, T a tab and N a line end, entered at a line
// start (carry_in 1):
//
//   byte          0 T 1 T 2 N n o n N 3 T T 4 N 5
//   P             1 . 1 . 1 1 1 1 1 1 1 . . 1 1 1
//   S & P         . . . . . . 1 . . . 1 . . . . 1
//   carry_in      1 . . . . . . . . . . . . . . .
//   sum           . 1 1 . 1 1 . . . . 1 1 . 1 1 .
//   sum ^ P       1 1 . . . . 1 1 1 1 . 1 . . . 1
//   S             . . . . . . 1 . . . 1 . . . . 1
//   dropped       1 1 . . . . 1 1 1 1 1 1 . . . 1
//
// Kept: "1T2N" and "T4N", written as "1, 2\n" and ", 4\n". "non" has no
// tab and goes, line end and all; its carry runs on into the line of "3",
// whose start (byte 10) is the case S restores. The last byte starts a
// line still open, so the carry goes on into the next chunk.

#include "convert_paths.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <array>
#include <cstdint>

#define AVX2_FUNCTION __attribute__((target("avx2,popcnt")))
// The helpers are inlined into the loop, where their vectors stay in
// registers.
#define AVX2_HELPER __attribute__((target("avx2,popcnt"), always_inline)) inline

namespace {

constexpr std::size_t CHUNK_SIZE = 64;
constexpr int GROUP_SIZE = 8;
constexpr int GROUP_COUNT = 256;
// A group spread out: at most a blank after each of its bytes.
constexpr std::size_t SPREAD_SIZE = 16;
// pshufb writes a zero for an index with the top bit set; the blend below
// takes that bit to mean "a blank goes here".
constexpr std::uint8_t BLANK_INDEX = 0x80;
// Moves the indices of a table entry to the upper half of a 16-byte lane;
// a BLANK_INDEX keeps its top bit.
constexpr std::uint64_t UPPER_HALF = 0x0808080808080808;

// For each mask of the kept bytes of a group of eight, their indices in
// order, then BLANK_INDEX: the shuffle that packs them together.
constexpr std::array<std::uint64_t, GROUP_COUNT> make_pack_table()
{
    std::array<std::uint64_t, GROUP_COUNT> table{};
    for (int kept = 0; kept < GROUP_COUNT; ++kept) {
        std::uint64_t order = 0;
        int count = 0;
        for (int byte = 0; byte < GROUP_SIZE; ++byte)
            if ((kept >> byte & 1) != 0)
                order |= std::uint64_t(byte) << (8 * count++);
        for (; count < GROUP_SIZE; ++count)
            order |= std::uint64_t{BLANK_INDEX} << (8 * count);
        table[kept] = order;
    }
    return table;
}

// For each mask of the tabs among eight packed bytes, the shuffle that
// spreads them out with a blank after each tab.
constexpr std::array<std::array<std::uint8_t, SPREAD_SIZE>, GROUP_COUNT> make_spread_table()
{
    std::array<std::array<std::uint8_t, SPREAD_SIZE>, GROUP_COUNT> table{};
    for (int tabs = 0; tabs < GROUP_COUNT; ++tabs) {
        int count = 0;
        for (int byte = 0; byte < GROUP_SIZE; ++byte) {
            table[tabs][count++] = static_cast<std::uint8_t>(byte);
            if ((tabs >> byte & 1) != 0)
                table[tabs][count++] = BLANK_INDEX;
        }
        while (count < static_cast<int>(SPREAD_SIZE))
            table[tabs][count++] = BLANK_INDEX;
    }
    return table;
}

constexpr std::array<std::uint64_t, GROUP_COUNT> PACK_TABLE = make_pack_table();
alignas(16) constexpr std::array<std::array<std::uint8_t, SPREAD_SIZE>, GROUP_COUNT> SPREAD_TABLE =
    make_spread_table();

AVX2_HELPER __m256i load_half_chunk(const char* from)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
}

AVX2_HELPER std::uint64_t byte_mask(__m256i low, __m256i high, char wanted)
{
    const __m256i wanted_bytes = _mm256_set1_epi8(wanted);
    const auto low_mask =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted_bytes)));
    const auto high_mask =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted_bytes)));
    return std::uint64_t{high_mask} << 32 | low_mask;
}

// The carry chain described at the top of this file.
AVX2_HELPER std::uint64_t dropped_bytes(std::uint64_t tabs, std::uint64_t line_ends, std::uint64_t& carry)
{
    const std::uint64_t not_tabs = ~tabs;
    const std::uint64_t line_starts = line_ends << 1;
    const std::uint64_t partial = not_tabs + (line_starts & not_tabs);
    const std::uint64_t sum = partial + carry;
    const bool carry_out = partial < not_tabs || sum < partial;
    carry = (carry_out ? 1 : 0) | line_ends >> 63;
    return (sum ^ not_tabs) | line_starts;
}

// Per byte of x, the number of its bits that are set.
AVX2_HELPER std::uint64_t bits_per_byte(std::uint64_t x)
{
    x -= x >> 1 & 0x5555555555555555;
    x = (x & 0x3333333333333333) + (x >> 2 & 0x3333333333333333);
    return (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
}

// Where each group's output starts, one byte a group: a group writes its
// kept bytes and a blank for each kept tab, at most 16, so the sums of a
// chunk fit in a byte and one multiplication adds them all up.
AVX2_HELPER std::uint64_t group_starts(std::uint64_t kept, std::uint64_t kept_tabs, std::size_t& chunk_length)
{
    const std::uint64_t ends = (bits_per_byte(kept) + bits_per_byte(kept_tabs)) * 0x0101010101010101;
    chunk_length = ends >> 56;
    return ends << 8;
}

AVX2_HELPER long long pack_order(std::uint32_t kept, std::uint64_t half)
{
    const std::uint64_t order = PACK_TABLE[kept] + half;
    return static_cast<long long>(order);
}

// Packs the kept bytes of each group of eight together, within its half of
// a 16-byte lane, since pshufb does not cross lanes, and turns the tabs
// into commas. packed_tabs tells where the tabs were.
AVX2_HELPER __m256i pack_kept(__m256i bytes, std::uint32_t kept, std::uint32_t& packed_tabs)
{
    const __m256i order =
        _mm256_set_epi64x(pack_order(kept >> 24, UPPER_HALF), pack_order(kept >> 16 & 0xFF, 0),
                          pack_order(kept >> 8 & 0xFF, UPPER_HALF), pack_order(kept & 0xFF, 0));
    const __m256i packed = _mm256_shuffle_epi8(bytes, order);
    const __m256i tabs = _mm256_cmpeq_epi8(packed, _mm256_set1_epi8('\t'));
    packed_tabs = static_cast<std::uint32_t>(_mm256_movemask_epi8(tabs));
    return _mm256_blendv_epi8(packed, _mm256_set1_epi8(','), tabs);
}

AVX2_HELPER __m256i spread_orders(std::uint32_t low_lane_tabs, std::uint32_t high_lane_tabs)
{
    const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(SPREAD_TABLE[low_lane_tabs].data()));
    const __m128i high =
        _mm_load_si128(reinterpret_cast<const __m128i*>(SPREAD_TABLE[high_lane_tabs].data()));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// The groups at the start of each lane, spread out with a blank after each
// comma.
AVX2_HELPER __m256i spread(__m256i packed, __m256i order)
{
    return _mm256_blendv_epi8(_mm256_shuffle_epi8(packed, order), _mm256_set1_epi8(' '), order);
}

AVX2_HELPER void store_group(char* to, __m128i bytes)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
}

// Writes four packed groups, each where its output starts. Each store goes
// up to 16 bytes past its group's output, so they go in order: the next
// group overwrites what the last one left past its end.
AVX2_HELPER void write_groups(__m256i packed, std::uint32_t packed_tabs, std::uint32_t starts, char* out)
{
    const __m256i even = spread(packed, spread_orders(packed_tabs & 0xFF, packed_tabs >> 16 & 0xFF));
    const __m256i odd = spread(_mm256_srli_si256(packed, GROUP_SIZE),
                               spread_orders(packed_tabs >> 8 & 0xFF, packed_tabs >> 24));
    store_group(out + (starts & 0xFF), _mm256_castsi256_si128(even));
    store_group(out + (starts >> 8 & 0xFF), _mm256_castsi256_si128(odd));
    store_group(out + (starts >> 16 & 0xFF), _mm256_extracti128_si256(even, 1));
    store_group(out + (starts >> 24), _mm256_extracti128_si256(odd, 1));
}

} // namespace

AVX2_FUNCTION const char* convert_avx2(const char* next, const char* end, char*& out, bool& in_fields)
{
    std::uint64_t carry = in_fields ? 0 : 1;
    char* written = out;
    for (; static_cast<std::size_t>(end - next) >= CHUNK_SIZE; next += CHUNK_SIZE) {
        const __m256i low = load_half_chunk(next);
        const __m256i high = load_half_chunk(next + CHUNK_SIZE / 2);
        const std::uint64_t tabs = byte_mask(low, high, '\t');
        const std::uint64_t kept = ~dropped_bytes(tabs, byte_mask(low, high, '\n'), carry);
        std::size_t length;
        const std::uint64_t starts = group_starts(kept, kept & tabs, length);
        std::uint32_t low_tabs;
        std::uint32_t high_tabs;
        const __m256i packed_low = pack_kept(low, static_cast<std::uint32_t>(kept), low_tabs);
        const __m256i packed_high = pack_kept(high, static_cast<std::uint32_t>(kept >> 32), high_tabs);
        write_groups(packed_low, low_tabs, static_cast<std::uint32_t>(starts), written);
        write_groups(packed_high, high_tabs, static_cast<std::uint32_t>(starts >> 32), written);
        written += length;
    }
    out = written;
    in_fields = carry == 0;
    return next;
}
#else
const char* convert_avx2(const char* next, const char*, char*&, bool&)
{
    return next;
}
#endif
