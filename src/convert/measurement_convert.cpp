#include "measurement_convert.h"

#include "convert_paths.h"
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// A tab becomes two bytes, so a block's output is at most twice its input.
constexpr std::size_t INPUT_BLOCK_SIZE = CONVERT_BLOCK_SIZE + VECTOR_LOAD_SLACK;
constexpr std::size_t OUTPUT_BLOCK_SIZE = 2 * CONVERT_BLOCK_SIZE + VECTOR_STORE_SLACK;

// Every input byte gives at most two output bytes, a line end given as CR
// LF included.
constexpr std::size_t TEXT_BLOCK_SIZE = 2 * CONVERT_BLOCK_SIZE + VECTOR_STORE_SLACK;
// A text stream's input ends at its first Ctrl-Z.
constexpr char END_OF_TEXT = '\x1a';

// One block of the input and its output. Two of them take turns in a large
// file: one is read and converted on the second thread while the other's
// output is written.
struct BlockBuffers {
    char input[INPUT_BLOCK_SIZE];
    char output[OUTPUT_BLOCK_SIZE];
    char text[TEXT_BLOCK_SIZE];
};

// A block in buffers of its own: a block's, or the smaller ones that the
// equal part is converted again in.
struct Block {
    char* input;
    char* output;
    char* text;
    std::size_t size;      // input bytes read
    std::size_t data_size; // the input that counts: up to a Ctrl-Z in text
    bool last;             // the input ended in this block
    const char* converted; // the output, of length bytes
    std::size_t length;
};

// The old data file's bytes that a block's output is compared with, a part
// at a time: small, so that comparing adds little to the memory of a run.
constexpr std::size_t OLD_BYTES_SIZE = std::size_t{64} * 1024;

// The equal part is converted again in pieces of this much input, in the
// room of the old bytes, which are not compared with any more by then.
constexpr std::size_t AGAIN_PIECE_SIZE = std::size_t{12} * 1024;
struct PieceBuffers {
    char input[AGAIN_PIECE_SIZE + VECTOR_LOAD_SLACK];
    char output[2 * AGAIN_PIECE_SIZE + VECTOR_STORE_SLACK];
    char text[2 * AGAIN_PIECE_SIZE + VECTOR_STORE_SLACK];
};
static_assert(sizeof(PieceBuffers) <= OLD_BYTES_SIZE, "the pieces fit in the old bytes' room");

// Where a line of the input stands, carried from block to block, and how
// the blocks are converted.
struct LineState {
    int header_count;
    bool in_fields;
    bool wrote_cr;
    bool past_header; // a byte after the header was read
    ConvertPath path;
    StreamMode mode;
};

// The whole state of one worker's conversion, carried from block to block;
// only the thread that converts the block in hand touches what the block
// changes.
struct Conversion {
    BlockBuffers buffers[2];
    Block blocks[2];
    union {
        char old_bytes[OLD_BYTES_SIZE];
        PieceBuffers pieces;
    };
    // Set before the second thread is handed its job, as is what it reads
    // next.
    LineState line;
    std::FILE* input;
    std::FILE* handed_input;
    Block* handed_block;
    std::size_t blocks_beside;
    // Where the output goes: the stream, or, while it is null, the
    // comparison with the old data file's contents.
    std::FILE* output_stream;
    ComparedOutput* compared;
    // The input that gave the equal part.
    unsigned long long equal_input;
    // The last block of the input was reached, and not cut short.
    bool reached_end;
    // For the summary: a byte of output.
    bool wrote_data;
    int lane; // of the helper that reads beside
    // The input read into a block at most, 0 for CONVERT_BLOCK_SIZE.
    std::size_t block_fill;
};

Conversion conversions[MOST_WORKERS];

// One data byte: the first field is dropped up to its tab, a line without a
// tab is dropped whole, and in the fields a tab is written as ", ".
char* convert_byte(LineState& line, char c, char* out)
{
    if (!line.in_fields) {
        line.in_fields = c == '\t';
        return out;
    }
    if (c == '\t') {
        *out++ = ',';
        *out++ = ' ';
        return out;
    }
    *out++ = c;
    line.in_fields = c != '\n';
    return out;
}

const char* skip_header(LineState& line, const char* next, const char* end)
{
    while (line.header_count < HEADER_LINE_COUNT && next != end) {
        const void* line_end = std::memchr(next, '\n', static_cast<std::size_t>(end - next));
        if (line_end == nullptr)
            return end;
        ++line.header_count;
        next = static_cast<const char*>(line_end) + 1;
    }
    line.past_header = line.past_header || next != end;
    return next;
}

const char* convert_vectors(LineState& line, ConvertPath path, const char* next, const char* end, char*& out)
{
    switch (path) {
    case CONVERT_SSE2:
        return convert_sse2(next, end, out, line.in_fields);
    case CONVERT_AVX2:
        return convert_avx2(next, end, out, line.in_fields);
    case CONVERT_AVX512:
        return convert_avx512(next, end, out, line.in_fields);
    case CONVERT_BYTES:
        break;
    }
    return next;
}

ConvertPath fastest_path()
{
    if (convert_path_available(CONVERT_AVX512))
        return CONVERT_AVX512;
    if (convert_path_available(CONVERT_AVX2))
        return CONVERT_AVX2;
    if (convert_path_available(CONVERT_SSE2))
        return CONVERT_SSE2;
    return CONVERT_BYTES;
}

// The length of the block's output in its output buffer.
std::size_t convert_block(LineState& line, ConvertPath path, Block& block)
{
    const char* next = block.input;
    const char* const end = block.input + block.data_size;
    char* written = block.output;
    next = skip_header(line, next, end);
    next = convert_vectors(line, path, next, end, written);
    for (; next != end; ++next)
        written = convert_byte(line, *next, written);
    return static_cast<std::size_t>(written - block.output);
}

// The input up to its first Ctrl-Z, as a text stream reads it.
std::size_t text_length(LineState& line, const Block& block, bool& ended)
{
    const char* next = block.input;
    const char* const end = block.input + block.size;
    if (line.path != CONVERT_BYTES)
        next = find_byte_sse2(next, end, END_OF_TEXT);
    while (next != end && *next != END_OF_TEXT)
        ++next;
    ended = next != end;
    return static_cast<std::size_t>(next - block.input);
}

// A text stream reads a CR LF as a line end and writes every line end as CR
// LF: a CR LF of the input is written as it was, a lone LF gets a CR. The
// header's line ends are counted alike either way. The CR of a pair is just
// before its LF in the output too, since a line is written whole from its
// first tab on; a line end that follows its line's first tab at once comes
// after the line end of an earlier line, never after a CR.
char* crlf_line_end(LineState& line, char* out)
{
    if (!line.wrote_cr)
        *out++ = '\r';
    *out++ = '\n';
    line.wrote_cr = false;
    return out;
}

// One data byte as convert_byte converts it, with the line end as a text
// stream writes it.
char* convert_text_byte(LineState& line, char c, char* out)
{
    if (!line.in_fields || c != '\n') {
        out = convert_byte(line, c, out);
        line.wrote_cr = line.in_fields && c == '\r';
        return out;
    }
    line.in_fields = false;
    return crlf_line_end(line, out);
}

// The SSE2 path writes its block first and gives its line ends their CRs
// after; the others convert the line ends as they go.
std::size_t with_crlf_line_ends(LineState& line, Block& block, std::size_t length)
{
    const char* next = block.output;
    const char* const end = block.output + length;
    char* written = block.text;
    next = crlf_line_ends_sse2(next, end, written, line.wrote_cr);
    for (; next != end; ++next) {
        if (*next == '\n') {
            written = crlf_line_end(line, written);
        } else {
            *written++ = *next;
            line.wrote_cr = *next == '\r';
        }
    }
    return static_cast<std::size_t>(written - block.text);
}

// Converts the block's data as text streams give them.
void convert_text_block(LineState& line, ConvertPath path, Block& block)
{
    if (path == CONVERT_SSE2) {
        block.length = with_crlf_line_ends(line, block, convert_block(line, path, block));
        block.converted = block.text;
        return;
    }
    const char* const end = block.input + block.data_size;
    const char* next = skip_header(line, block.input, end);
    char* written = block.output;
    if (path == CONVERT_AVX2)
        next = convert_avx2_crlf(next, end, written, line.in_fields, line.wrote_cr);
    if (path == CONVERT_AVX512)
        next = convert_avx512_crlf(next, end, written, line.in_fields, line.wrote_cr);
    for (; next != end; ++next)
        written = convert_text_byte(line, *next, written);
    block.length = static_cast<std::size_t>(written - block.output);
    block.converted = block.output;
}

void convert_data(LineState& line, Block& block)
{
    if (line.mode == STREAMS_BINARY_AS_TEXT) {
        convert_text_block(line, line.path, block);
        return;
    }
    block.length = convert_block(line, line.path, block);
    block.converted = block.output;
}

// False where the input had ended before. A short block is the last: no
// read is spent on finding the end; so is one that holds a Ctrl-Z in text.
bool read_block(Conversion& conv, Block& block, std::FILE* in)
{
    block.size = std::fread(block.input, 1, conv.block_fill != 0 ? conv.block_fill : CONVERT_BLOCK_SIZE, in);
    if (block.size == 0)
        return false;
    bool ended = false;
    block.data_size = block.size;
    if (conv.line.mode == STREAMS_BINARY_AS_TEXT)
        block.data_size = text_length(conv.line, block, ended);
    block.last = ended || std::feof(in) != 0;
    return true;
}

// The second thread's job: the next block read and converted, as the
// conversion in turn would have done once the block before was written.
void read_and_convert_handed(int lane)
{
    Conversion& conv = conversions[lane];
    if (read_block(conv, *conv.handed_block, conv.handed_input))
        convert_data(conv.line, *conv.handed_block);
}

void fail_comparison(const Conversion& conv, int error)
{
    conv.compared->failed = true;
    conv.compared->error = error != 0 ? error : EIO;
}

// The input of the equal part, read again from the start of the measurement
// file beside its stream, on which the next block may be read meanwhile,
// and converted again piece by piece: the old data file may have been
// changed since it was compared, and the output holds nothing but the
// conversion. A piece that ends at a Ctrl-Z ends the input, as its block
// did; a measurement file that ends sooner fails.
bool convert_equal_part_again(Conversion& conv, LineState& line, Block& piece)
{
    unsigned long long offset = 0;
    bool ended = false;
    while (offset < conv.equal_input && !ended) {
        const unsigned long long left = conv.equal_input - offset;
        const std::size_t count = left < AGAIN_PIECE_SIZE ? static_cast<std::size_t>(left) : AGAIN_PIECE_SIZE;
        const long size = read_measurement_again(conv.lane, offset, piece.input, count);
        if (size == MEASUREMENT_CHANGED || size == 0) {
            // Cut shorter or changed meanwhile: what is read again would
            // not go with the blocks read after it.
            fail_comparison(conv, CHANGED_MEANWHILE);
            return false;
        }
        if (size < 0) {
            fail_comparison(conv, errno);
            return false;
        }
        piece.size = static_cast<std::size_t>(size);
        piece.data_size = piece.size;
        if (line.mode == STREAMS_BINARY_AS_TEXT)
            piece.data_size = text_length(line, piece, ended);
        convert_data(line, piece);
        (void)std::fwrite(piece.converted, 1, piece.length, conv.output_stream); // ferror tells the caller
        if (std::ferror(conv.output_stream) != 0)
            return false;
        offset += piece.size;
    }
    return true;
}

// What the old data file and the output had in common, made again.
void copy_equal_part(Conversion& conv)
{
    if (conv.equal_input == 0)
        return;
    if (!open_measurement_again(conv.lane, conv.input)) {
        fail_comparison(conv, errno);
        return;
    }
    LineState line = {0, false, false, false, conv.line.path, conv.line.mode};
    PieceBuffers& buffers = conv.pieces;
    Block piece = {buffers.input, buffers.output, buffers.text, 0, 0, false, nullptr, 0};
    (void)convert_equal_part_again(conv, line, piece);
    close_measurement_again(conv.lane);
}

// The output differs from the old data file from here on.
bool begin_output(Conversion& conv)
{
    conv.compared->asked = true;
    conv.compared->out = conv.compared->open_out(conv.lane);
    conv.output_stream = conv.compared->out;
    if (conv.output_stream == nullptr)
        return false;
    copy_equal_part(conv);
    return !conv.compared->failed && std::ferror(conv.output_stream) == 0;
}

// The block's output is the old file's next bytes. A read error of the old
// file, or an end where another program cut it short, counts as a
// difference: the old file is not read again.
bool equals_old(Conversion& conv, const Block& block)
{
    for (std::size_t at = 0; at < block.length;) {
        const std::size_t count = std::min(block.length - at, OLD_BYTES_SIZE);
        if (std::fread(conv.old_bytes, 1, count, conv.compared->old) != count ||
            std::memcmp(conv.old_bytes, block.converted + at, count) != 0)
            return false;
        at += count;
    }
    return true;
}

void compare_block(Conversion& conv, const Block& block)
{
    if (equals_old(conv, block)) {
        conv.equal_input += block.size;
        return;
    }
    if (begin_output(conv) && block.length > 0)
        (void)std::fwrite(block.converted, 1, block.length, conv.output_stream); // ferror tells the caller
}

void write_block(Conversion& conv, const Block& block)
{
    conv.wrote_data = conv.wrote_data || block.length > 0;
    if (conv.output_stream == nullptr) {
        compare_block(conv, block);
    } else if (block.length > 0) {
        (void)std::fwrite(block.converted, 1, block.length, conv.output_stream); // ferror tells the caller
        data_written(conv.lane, conv.output_stream, block.length);
    }
}

bool output_failed(const Conversion& conv)
{
    if (conv.output_stream != nullptr)
        return std::ferror(conv.output_stream) != 0 || (conv.compared != nullptr && conv.compared->failed);
    return conv.compared->asked || conv.compared->failed;
}

bool stops_after(const Conversion& conv)
{
    return output_failed(conv) || interrupted();
}

Block& other_than(Conversion& conv, const Block& block)
{
    return &block == &conv.blocks[0] ? conv.blocks[1] : conv.blocks[0];
}

// One block after another, from one converted already.
void convert_in_turn(Conversion& conv, Block* block, std::FILE* in)
{
    for (;;) {
        write_block(conv, *block);
        // An interruption after the last block leaves the input whole: the
        // old data file's end is still to be compared.
        conv.reached_end = block->last;
        if (stops_after(conv) || block->last)
            return;
        block = &other_than(conv, *block);
        if (!read_block(conv, *block, in)) {
            conv.reached_end = true;
            return;
        }
        convert_data(conv.line, *block);
    }
}

// Whether the block after this one is read, beside the writing of this one.
// A read error gives up the overlap: the blocks after it go in turn, as
// they always did.
bool reads_on(const Block& block, std::FILE* in)
{
    return !block.last && std::ferror(in) == 0;
}

// The block after is read and converted on the second thread while this
// one is written: a block is read while the one before is written, as
// before, only the read begins sooner. Where the write fails or an
// interruption comes, the conversion in turn would not have read the next
// block at all: its end or its error is forgotten, and what it did to errno
// was on the other thread. Returns the converted block read last where the
// rest goes in turn, or null where the conversion is over.
Block* convert_beside(Conversion& conv, Block* block, std::FILE* in)
{
    conv.handed_input = in;
    for (;;) {
        Block& next = other_than(conv, *block);
        conv.handed_block = &next;
        hand_to_helper(conv.lane);
        ++conv.blocks_beside;
        write_block(conv, *block);
        const bool stopped = stops_after(conv);
        wait_for_helper(conv.lane);
        if (stopped) {
            std::clearerr(in); // no error was there before: reads_on asks
            return nullptr;
        }
        take_helper_errors(conv.lane);
        if (next.size == 0) {
            conv.reached_end = true;
            return nullptr;
        }
        if (!reads_on(next, in))
            return &next;
        block = &next;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The system saves the opmask registers and all of the vector registers
// (XCR0's bits for SSE, AVX, opmask, the upper halves of ZMM0-15 and
// ZMM16-31) on a switch of threads: without that the processor's AVX-512
// cannot be used, whatever CPUID says.
constexpr unsigned AVX512_STATE = 0xE6;

unsigned enabled_state()
{
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0)
        return 0;
    unsigned low = 0;
    unsigned high = 0;
    // Asked of the processor itself: the intrinsic would need this file built
    // for processors with XSAVE.
    __asm__ __volatile__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return low;
}

// AVX512BW, VL, VBMI and VBMI2 for the vectors, BMI2 and POPCNT for their
// masks, and the state enabled. Every processor with VBMI2 has VL.
bool has_avx512_path()
{
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_POPCNT) == 0)
        return false;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    constexpr unsigned wanted_ebx = bit_AVX512F | bit_AVX512BW | bit_AVX512VL | bit_BMI2;
    constexpr unsigned wanted_ecx = bit_AVX512VBMI | bit_AVX512VBMI2;
    return (ebx & wanted_ebx) == wanted_ebx && (ecx & wanted_ecx) == wanted_ecx &&
           (enabled_state() & AVX512_STATE) == AVX512_STATE;
}
#endif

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
    case CONVERT_AVX512: {
        // The processor does not change during a run: asked once.
        static const bool available = has_avx512_path();
        return available;
    }
#else
    case CONVERT_SSE2:
    case CONVERT_AVX2:
    case CONVERT_AVX512:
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
    case CONVERT_AVX512:
        return "avx512";
    }
    return "unknown";
}

ConvertPath fastest_convert_path()
{
    // The processor does not change during a run: asked once.
    static const ConvertPath path = fastest_path();
    return path;
}

namespace {

Conversion& conversion_of(int worker)
{
    Conversion& conv = conversions[worker];
    conv.lane = worker;
    for (int i = 0; i < 2; ++i) {
        BlockBuffers& buffers = conv.buffers[i];
        conv.blocks[i] = {buffers.input, buffers.output, buffers.text, 0, 0, false, nullptr, 0};
    }
    return conv;
}

void convert_to_stream(Conversion& conv, ConvertPath path, std::FILE* in, std::FILE* out, StreamMode mode,
                       Overlap overlap);

void convert_to_output(Conversion& conv, ConvertPath path, std::FILE* in, StreamMode mode, Overlap overlap)
{
    conv.line = {0, false, false, false, path, mode};
    conv.input = in;
    conv.blocks_beside = 0;
    conv.equal_input = 0;
    conv.reached_end = false;
    conv.wrote_data = false;
    Block* block = &conv.blocks[0];
    if (!read_block(conv, *block, in)) {
        conv.reached_end = true;
        return;
    }
    convert_data(conv.line, *block);
    const bool beside = overlap == OVERLAP_PAST_ONE_BLOCK && reads_on(*block, in) &&
                        start_helper(conv.lane, read_and_convert_handed);
    if (beside) {
        block = convert_beside(conv, block, in);
        stop_helper(conv.lane);
    }
    if (block != nullptr)
        convert_in_turn(conv, block, in);
}

void convert_to_stream(Conversion& conv, ConvertPath path, std::FILE* in, std::FILE* out, StreamMode mode,
                       Overlap overlap)
{
    conv.output_stream = out;
    conv.compared = nullptr;
    convert_to_output(conv, path, in, mode, overlap);
}

// Old holding more than the new contents is a difference at their end.
void convert_over(Conversion& conv, ConvertPath path, std::FILE* in, ComparedOutput& output, StreamMode mode,
                  Overlap overlap)
{
    output.out = nullptr;
    output.asked = false;
    output.failed = false;
    output.error = 0;
    conv.output_stream = nullptr;
    conv.compared = &output;
    convert_to_output(conv, path, in, mode, overlap);
    const bool whole = conv.reached_end && std::ferror(in) == 0;
    if (whole && conv.output_stream == nullptr && !output_failed(conv) &&
        (std::fgetc(output.old) != EOF || std::ferror(output.old) != 0))
        (void)begin_output(conv);
    conv.compared = nullptr;
}

} // namespace

void convert_measurement(std::FILE* in, std::FILE* out, int worker)
{
    convert_to_stream(conversion_of(worker), fastest_convert_path(), in, out,
                      CONVERT_BINARY_AS_TEXT ? STREAMS_BINARY_AS_TEXT : STREAMS_AS_OPENED,
                      OVERLAP_PAST_ONE_BLOCK);
}

void convert_measurement_by(ConvertPath path, std::FILE* in, std::FILE* out, StreamMode mode, Overlap overlap)
{
    convert_to_stream(conversion_of(0), path, in, out, mode, overlap);
}

void convert_measurement_over(std::FILE* in, ComparedOutput& output, int worker)
{
    convert_over(conversion_of(worker), fastest_convert_path(), in, output,
                 CONVERT_BINARY_AS_TEXT ? STREAMS_BINARY_AS_TEXT : STREAMS_AS_OPENED, OVERLAP_PAST_ONE_BLOCK);
}

void convert_measurement_over_by(ConvertPath path, std::FILE* in, ComparedOutput& output, StreamMode mode,
                                 Overlap overlap)
{
    convert_over(conversion_of(0), path, in, output, mode, overlap);
}

// Each worker's blocks (up to 3 MiB of output each) fill as far as they
// are used: past two workers they are filled halfway, so that four large
// files at once hold at most 12 MiB of blocks, and one at a time stays as
// it was.
void share_blocks_among(int workers)
{
    const std::size_t fill = workers > 2 ? CONVERT_BLOCK_SIZE / 2 : CONVERT_BLOCK_SIZE;
    for (Conversion& conv : conversions)
        conv.block_fill = fill;
}

ConversionSummary conversion_summary(int worker)
{
    const Conversion& conv = conversions[worker];
    return {conv.wrote_data, conv.line.past_header, conv.line.in_fields};
}

std::size_t blocks_converted_beside()
{
    return conversions[0].blocks_beside;
}
