// 64 bytes at a time with AVX2, and no branch that depends on the data:
// irregular lines, with tabs and line ends anywhere, go as fast as regular
// ones. Chunks are converted in three steps: masks of the tabs and line
// ends, the mask of the bytes to drop (one addition), and the kept bytes
// packed together with each tab written as ", " (table-driven shuffles).
// The first two run over a batch of chunks before the third (see
// convert_batch).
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
// Chunks are converted in batches of this many, in two passes.
constexpr std::size_t BATCH_CHUNKS = 16;
constexpr int GROUP_SIZE = 8;
constexpr int GROUP_COUNT = 256;
// A group spread out: at most a blank after each of its bytes.
constexpr std::size_t SPREAD_SIZE = 16;
// pshufb writes a zero for an index with the top bit set; the blend below
// takes that bit to mean "a blank goes here".
constexpr std::uint8_t BLANK_INDEX = 0x80;

// The shuffle that packs the kept bytes of a group of eight together: their
// indices in order, then BLANK_INDEX. first is the index of the group's
// first byte in its 16-byte lane.
constexpr std::uint64_t pack_order(int kept, int first)
{
    std::uint64_t order = 0;
    int count = 0;
    for (int byte = 0; byte < GROUP_SIZE; ++byte)
        if ((kept >> byte & 1) != 0)
            order |= std::uint64_t(first + byte) << (8 * count++);
    for (; count < GROUP_SIZE; ++count)
        order |= std::uint64_t{BLANK_INDEX} << (8 * count);
    return order;
}

// For each mask of the kept bytes of a group of eight, its pack_order: one
// table for a group in the lower half of a lane, one for the upper half.
constexpr std::array<std::array<std::uint64_t, GROUP_COUNT>, 2> make_pack_tables()
{
    std::array<std::array<std::uint64_t, GROUP_COUNT>, 2> tables{};
    for (int half = 0; half < 2; ++half)
        for (int kept = 0; kept < GROUP_COUNT; ++kept)
            tables[half][kept] = pack_order(kept, half * GROUP_SIZE);
    return tables;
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

constexpr std::array<std::array<std::uint64_t, GROUP_COUNT>, 2> PACK_TABLES = make_pack_tables();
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

// Where each group's output starts, one byte a group: a group writes its
// kept bytes and a blank for each kept tab, at most 16, so the sums of a
// chunk fit in a byte and one multiplication adds them all up. The bits of
// each byte are counted by a table of the counts of a nibble.
AVX2_HELPER std::uint64_t group_starts(std::uint64_t kept, std::uint64_t kept_tabs, std::size_t& chunk_length)
{
    const __m128i nibble_bits = _mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m128i low_nibbles = _mm_set1_epi8(0x0F);
    const __m128i masks = _mm_set_epi64x(static_cast<long long>(kept_tabs), static_cast<long long>(kept));
    const __m128i bits =
        _mm_add_epi8(_mm_shuffle_epi8(nibble_bits, _mm_and_si128(masks, low_nibbles)),
                     _mm_shuffle_epi8(nibble_bits, _mm_and_si128(_mm_srli_epi16(masks, 4), low_nibbles)));
    const __m128i lengths = _mm_add_epi8(bits, _mm_unpackhi_epi64(bits, bits));
    std::uint64_t group_lengths; // stored, as 32-bit code has no 64-bit move to a register
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&group_lengths), lengths);
    const std::uint64_t ends = group_lengths * 0x0101010101010101;
    chunk_length = ends >> 56;
    return ends << 8;
}

AVX2_HELPER long long packing(std::uint32_t kept, int half)
{
    return static_cast<long long>(PACK_TABLES[half][kept]);
}

// How a chunk's line ends are written. AS_READ: as they are. AS_CRLF: as
// Windows text streams write them, each as CR LF; a CR LF of the input
// keeps its CR, and a lone LF is widened to CR LF the way a tab is widened
// to ", ", its LF standing in for the blank.
enum LineEnds { AS_READ, AS_CRLF };

// A mask of 32 bytes as a vector: 0xFF in the bytes whose bits are set.
AVX2_HELPER __m256i mask_bytes(std::uint32_t mask)
{
    const __m256i spread_bytes = _mm256_shuffle_epi8(
        _mm256_set1_epi32(static_cast<int>(mask)),
        _mm256_setr_epi64x(0, 0x0101010101010101, 0x0202020202020202, 0x0303030303030303));
    const __m256i bits = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201));
    return _mm256_cmpeq_epi8(_mm256_and_si256(spread_bytes, bits), bits);
}

// Packs the kept bytes of each group of eight together, within its half of
// a 16-byte lane, since pshufb does not cross lanes, and turns the tabs
// into commas and the line ends to widen into CRs. packed_widened tells
// where the bytes to widen were.
template <LineEnds line_ends>
AVX2_HELPER __m256i pack_kept(__m256i bytes, std::uint32_t kept, std::uint32_t widened_line_ends,
                              std::uint32_t& packed_widened)
{
    const __m256i order = _mm256_set_epi64x(packing(kept >> 24, 1), packing(kept >> 16 & 0xFF, 0),
                                            packing(kept >> 8 & 0xFF, 1), packing(kept & 0xFF, 0));
    const __m256i packed = _mm256_shuffle_epi8(bytes, order);
    const __m256i tabs = _mm256_cmpeq_epi8(packed, _mm256_set1_epi8('\t'));
    const __m256i with_commas = _mm256_blendv_epi8(packed, _mm256_set1_epi8(','), tabs);
    if (line_ends == AS_READ) {
        packed_widened = static_cast<std::uint32_t>(_mm256_movemask_epi8(tabs));
        return with_commas;
    }
    const __m256i lone_line_ends = _mm256_shuffle_epi8(mask_bytes(widened_line_ends), order);
    packed_widened = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(tabs, lone_line_ends)));
    return _mm256_blendv_epi8(with_commas, _mm256_set1_epi8('\r'), lone_line_ends);
}

AVX2_HELPER __m256i spread_orders(std::uint32_t low_lane_tabs, std::uint32_t high_lane_tabs)
{
    const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(SPREAD_TABLE[low_lane_tabs].data()));
    const __m128i high =
        _mm_load_si128(reinterpret_cast<const __m128i*>(SPREAD_TABLE[high_lane_tabs].data()));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// The groups at the start of each lane, spread out with a blank after each
// comma and an LF after each CR that a line end became: each added byte
// comes right after the byte it widens.
template <LineEnds line_ends> AVX2_HELPER __m256i spread(__m256i packed, __m256i order)
{
    const __m256i spread_out = _mm256_shuffle_epi8(packed, order);
    __m256i added = _mm256_set1_epi8(' ');
    if (line_ends == AS_CRLF) {
        const __m256i after_cr = _mm256_cmpeq_epi8(_mm256_slli_si256(spread_out, 1), _mm256_set1_epi8('\r'));
        added = _mm256_blendv_epi8(added, _mm256_set1_epi8('\n'), after_cr);
    }
    return _mm256_blendv_epi8(spread_out, added, order);
}

AVX2_HELPER void store_group(char* to, __m128i bytes)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
}

// Writes four packed groups, each where its output starts. Each store goes
// up to 16 bytes past its group's output, so they go in order: the next
// group overwrites what the last one left past its end.
template <LineEnds line_ends>
AVX2_HELPER void write_groups(__m256i packed, std::uint32_t packed_widened, std::uint32_t starts, char* out)
{
    const __m256i even =
        spread<line_ends>(packed, spread_orders(packed_widened & 0xFF, packed_widened >> 16 & 0xFF));
    const __m256i odd = spread<line_ends>(_mm256_srli_si256(packed, GROUP_SIZE),
                                          spread_orders(packed_widened >> 8 & 0xFF, packed_widened >> 24));
    store_group(out + (starts & 0xFF), _mm256_castsi256_si128(even));
    store_group(out + (starts >> 8 & 0xFF), _mm256_castsi256_si128(odd));
    store_group(out + (starts >> 16 & 0xFF), _mm256_extracti128_si256(even, 1));
    store_group(out + (starts >> 24), _mm256_extracti128_si256(odd, 1));
}

// What plan_chunk finds out about a chunk for write_chunk.
struct ChunkPlan {
    std::uint64_t kept;
    std::uint64_t widened_line_ends;
    std::uint64_t starts;
    char* out;
};

// Packs and writes the kept bytes of a chunk where its output starts.
template <LineEnds line_ends> AVX2_HELPER void write_chunk(const char* chunk, const ChunkPlan& plan)
{
    std::uint32_t low_widened;
    std::uint32_t high_widened;
    const __m256i low = pack_kept<line_ends>(load_half_chunk(chunk), static_cast<std::uint32_t>(plan.kept),
                                             static_cast<std::uint32_t>(plan.widened_line_ends), low_widened);
    const __m256i high = pack_kept<line_ends>(
        load_half_chunk(chunk + CHUNK_SIZE / 2), static_cast<std::uint32_t>(plan.kept >> 32),
        static_cast<std::uint32_t>(plan.widened_line_ends >> 32), high_widened);
    write_groups<line_ends>(low, low_widened, static_cast<std::uint32_t>(plan.starts), plan.out);
    write_groups<line_ends>(high, high_widened, static_cast<std::uint32_t>(plan.starts >> 32), plan.out);
}

// What leads from one chunk to the next: the carry of the bytes to drop,
// and whether the byte before the chunk was a CR.
struct ChunkCarry {
    std::uint64_t dropped;
    std::uint64_t cr;
};

// The bytes of a chunk to keep, the line ends to widen, where the output of
// each of its groups starts, and the length of its output. A line end
// right after a CR is not widened: the CR is kept with it, since a line is
// written whole from its first tab on.
template <LineEnds line_ends>
AVX2_HELPER std::size_t plan_chunk(const char* chunk, ChunkCarry& carry, ChunkPlan& plan)
{
    const __m256i low = load_half_chunk(chunk);
    const __m256i high = load_half_chunk(chunk + CHUNK_SIZE / 2);
    const std::uint64_t tabs = byte_mask(low, high, '\t');
    const std::uint64_t all_line_ends = byte_mask(low, high, '\n');
    plan.kept = ~dropped_bytes(tabs, all_line_ends, carry.dropped);
    std::uint64_t widened = plan.kept & tabs;
    plan.widened_line_ends = 0;
    if (line_ends == AS_CRLF) {
        const std::uint64_t crs = byte_mask(low, high, '\r');
        plan.widened_line_ends = plan.kept & all_line_ends & ~(crs << 1 | carry.cr);
        carry.cr = crs >> 63;
        widened |= plan.widened_line_ends;
    }
    std::size_t length;
    plan.starts = group_starts(plan.kept, widened, length);
    return length;
}

// A batch of chunks goes in two passes. The first plans each chunk: only
// the carry and the output position lead from one chunk to the next, a
// short chain. The second writes the chunks, each on its own, so that the
// processor works on several at once instead of waiting on the long chain
// of table loads and shuffles of one.
template <LineEnds line_ends>
AVX2_HELPER char* convert_batch(const char* next, std::size_t chunks, ChunkCarry& carry, char* out)
{
    ChunkPlan plans[BATCH_CHUNKS];
    for (std::size_t i = 0; i < chunks; ++i) {
        plans[i].out = out;
        out += plan_chunk<line_ends>(next + i * CHUNK_SIZE, carry, plans[i]);
    }
    for (std::size_t i = 0; i < chunks; ++i)
        write_chunk<line_ends>(next + i * CHUNK_SIZE, plans[i]);
    return out;
}

template <LineEnds line_ends>
AVX2_HELPER const char* convert_chunks(const char* next, const char* end, char*& out, bool& in_fields,
                                       bool& wrote_cr)
{
    ChunkCarry carry{in_fields ? 0U : 1U, wrote_cr ? 1U : 0U};
    char* written = out;
    std::size_t chunks = static_cast<std::size_t>(end - next) / CHUNK_SIZE;
    for (; chunks >= BATCH_CHUNKS; chunks -= BATCH_CHUNKS, next += BATCH_CHUNKS * CHUNK_SIZE)
        written = convert_batch<line_ends>(next, BATCH_CHUNKS, carry, written);
    written = convert_batch<line_ends>(next, chunks, carry, written);
    if (line_ends == AS_CRLF && written != out)
        wrote_cr = written[-1] == '\r';
    out = written;
    in_fields = carry.dropped == 0;
    return next + chunks * CHUNK_SIZE;
}

} // namespace

AVX2_FUNCTION const char* convert_avx2(const char* next, const char* end, char*& out, bool& in_fields)
{
    bool wrote_cr = false; // line ends as read: nothing to keep track of
    return convert_chunks<AS_READ>(next, end, out, in_fields, wrote_cr);
}

AVX2_FUNCTION const char* convert_avx2_crlf(const char* next, const char* end, char*& out, bool& in_fields,
                                            bool& wrote_cr)
{
    return convert_chunks<AS_CRLF>(next, end, out, in_fields, wrote_cr);
}
#else
const char* convert_avx2(const char* next, const char*, char*&, bool&)
{
    return next;
}

const char* convert_avx2_crlf(const char* next, const char*, char*&, bool&, bool&)
{
    return next;
}
#endif
