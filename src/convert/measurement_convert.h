// Turns one measurement file into one data file.
#pragma once

#include <cstddef>
#include <cstdio>

// Lines at the start of every measurement file that are header, whatever
// they hold.
constexpr int HEADER_LINE_COUNT = 21;

// The conversion reads its input in blocks of this many bytes: each block
// of a large file costs two hand-overs between the threads, and a hand-over
// that must wake a thread costs more processor time than a copy of many
// kilobytes; the buffers of two blocks are the most of the program's memory.
constexpr std::size_t CONVERT_BLOCK_SIZE = std::size_t{1024} * 1024;

// The ways a block can be converted. All give the same bytes; the program
// takes the fastest the processor has, tests and benchmarks name one.
enum ConvertPath {
    CONVERT_BYTES, // one byte at a time, on every processor
    CONVERT_SSE2,  // 16 bytes at a time, a step for each tab and line end
    CONVERT_AVX2,  // 64 bytes at a time, without a branch on the data
    // 64 bytes at a time (32 in 32-bit code), each chunk's kept bytes packed
    // at once
    CONVERT_AVX512,
};

constexpr ConvertPath CONVERT_PATHS[] = {CONVERT_BYTES, CONVERT_SSE2, CONVERT_AVX2, CONVERT_AVX512};

// Whether this build and this processor can take the path.
bool convert_path_available(ConvertPath path);

// "bytes", "sse2", "avx2" or "avx512", for tests and benchmarks.
const char* convert_path_name(ConvertPath path);

// What the two streams do to line ends.
enum StreamMode {
    // Nothing that the conversion must make up for: POSIX streams pass bytes
    // unchanged, and so do Windows text streams, as far as the conversion
    // sees them.
    STREAMS_AS_OPENED,
    // Binary streams, and the conversion gives the bytes that Windows text
    // streams give: the input ends at its first Ctrl-Z, a CR LF is read as
    // one line end, and every line end is written as CR LF.
    STREAMS_BINARY_AS_TEXT,
};

// Whether a block is converted while the next is read and the last is
// written.
enum Overlap {
    // On a second thread, for an input of more than one block: a smaller one
    // would gain less than the thread costs.
    OVERLAP_PAST_ONE_BLOCK,
    // One block after another on the caller's thread, to time a path alone.
    OVERLAP_NEVER,
};

// The path that convert_measurement takes on this processor: the fastest
// available.
ConvertPath fastest_convert_path();

// Reads in to its end and writes to out each data line without its first
// field, the remaining tab-separated fields joined by ", ". A line without
// a tab gives nothing. Neither stream is closed; a read or write error is
// left in the stream's error indicator, and its cause in errno, for the
// caller to test. A write error or an interruption ends the conversion
// early, before the end of in. Every read and write is made on the
// caller's thread, and the streams and errno are left as reading,
// converting and writing one block after another would leave them. Each
// worker (0 to MOST_WORKERS - 1) converts with blocks of its own, so that
// several files convert at once.
void convert_measurement(std::FILE* in, std::FILE* out, int worker = 0);

// Where the data file holds contents already, which old reads from their
// start: the conversion compares its output with them block by block and
// writes nothing while they are equal. At the first difference, or where
// old holds more, it asks open_out for the new contents' stream, converts
// the equal part into it again from the start of in, never from old, which
// another program may have changed since, and goes on as
// convert_measurement does: in must be a measurement file that
// open_measurement_file opened. A read error of old, or its end, is a
// difference. out stays null where the new contents are old's to the last
// byte, where the conversion ended before they differed, and where
// open_out gave none. failed says that the measurement file could not be
// read again for the equal part (error holds the cause).
struct ComparedOutput {
    std::FILE* old;
    std::FILE* (*open_out)(int worker); // given the worker converting
    std::FILE* out;
    bool asked; // open_out was asked
    bool failed;
    int error; // the errno, or CHANGED_MEANWHILE
};
// The measurement file, read again for the part equal to the old data file,
// was changed by another program since it was opened.
constexpr int CHANGED_MEANWHILE = -1;
void convert_measurement_over(std::FILE* in, ComparedOutput& output, int worker = 0);

// The same, by the path named, which must be available, on streams of the
// mode named, as worker 0.
void convert_measurement_over_by(ConvertPath path, std::FILE* in, ComparedOutput& output, StreamMode mode,
                                 Overlap overlap = OVERLAP_PAST_ONE_BLOCK);

// The same, by the path named, which must be available, on streams of the
// mode named.
void convert_measurement_by(ConvertPath path, std::FILE* in, std::FILE* out,
                            StreamMode mode = STREAMS_AS_OPENED, Overlap overlap = OVERLAP_PAST_ONE_BLOCK);

// Sets how far each worker's blocks are filled for a run that converts
// that many files at once, so that the run's memory stays bounded however
// many large files there are; one worker reads CONVERT_BLOCK_SIZE a block.
void share_blocks_among(int workers);

// What the last conversion of a worker gave and found, for a note on a data
// file that comes out empty; meaningful where it read its input whole.
struct ConversionSummary {
    bool wrote_data;     // the new contents hold a byte
    bool past_header;    // a byte came after the 21st line end
    bool ends_in_fields; // the input ended after its last line's first tab
};
ConversionSummary conversion_summary(int worker);

// How many blocks the last conversion of worker 0 converted on the second
// thread, for tests.
std::size_t blocks_converted_beside();
