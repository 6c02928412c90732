// Sends random bytes through the conversion and compares the result with
// the byte-by-byte reference. The first byte chooses how the input reaches
// the conversion: the size of each read of the underlying stream, and
// whether filler puts the bytes across the boundary between two blocks,
// in the header or in the data. Every path the processor has converts the
// input; one with filler, which is slow to convert, goes by one path, the
// second byte's top bits choosing which. Each conversion is run on the
// streams as they are, and as Windows text streams would read and write
// them; one with filler in one way, the lowest bit of the read size
// choosing which.

#include "measurement_convert.h"
#include "memory_convert.h"
#include "reference_convert.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace {

struct Source {
    const std::string* bytes;
    std::size_t offset;
    std::size_t read_size;
};

ssize_t read_some(void* cookie, char* buffer, std::size_t size)
{
    auto* source = static_cast<Source*>(cookie);
    std::size_t count = source->bytes->size() - source->offset;
    if (count > size)
        count = size;
    if (count > source->read_size)
        count = source->read_size;
    std::memcpy(buffer, source->bytes->data() + source->offset, count);
    source->offset += count;
    return static_cast<ssize_t>(count);
}

// Filler that ends just before a block boundary, leaving the conversion in
// the header, before the first field or in the fields.
std::string make_filler(unsigned mode, std::size_t boundary_distance)
{
    std::string text;
    const std::size_t size = CONVERT_BLOCK_SIZE - boundary_distance;
    const int header_lines = mode == 1 ? HEADER_LINE_COUNT - 1 : HEADER_LINE_COUNT;
    for (int line = 0; line < header_lines; ++line)
        text += "h\n";
    const std::string pattern = mode == 1 ? "header text " : "0.5\t1.5\t2.5\n";
    while (text.size() < size)
        text += pattern;
    text.resize(size);
    if (mode == 3)
        text.back() = '\t';
    return text;
}

constexpr std::size_t BOUNDARY_DISTANCES = 64;

const std::string& filler(unsigned mode, std::size_t boundary_distance)
{
    static std::string made[4][BOUNDARY_DISTANCES + 1];
    std::string& text = made[mode][boundary_distance];
    if (text.empty())
        text = make_filler(mode, boundary_distance);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    // Filler makes a run slow, so most runs go without.
    const unsigned choice = data[0] & 15U;
    const unsigned mode = choice < 13 ? 0 : choice - 12;
    // Reads of one byte on up; filler of a whole block is read in larger
    // pieces, or the fuzzer would spend its time in the reads.
    std::size_t read_size = std::size_t{1} << ((data[0] >> 4U) & 15U);
    std::string input;
    if (mode != 0) {
        input = filler(mode, data[1] % BOUNDARY_DISTANCES + 1U);
        read_size += 4096;
    }
    input.append(reinterpret_cast<const char*>(data + 2), size - 2);

    const std::string expected[] = {reference_convert(input), reference_text_convert(input)};
    const ConvertPath filler_path = CONVERT_PATHS[(data[1] >> 6U) % std::size(CONVERT_PATHS)];
    const StreamMode filler_stream_mode =
        (data[0] >> 4U & 1U) != 0 ? STREAMS_BINARY_AS_TEXT : STREAMS_AS_OPENED;
    for (const ConvertPath path : CONVERT_PATHS) {
        if (!convert_path_available(path) || (mode != 0 && path != filler_path))
            continue;
        for (const StreamMode stream_mode : {STREAMS_AS_OPENED, STREAMS_BINARY_AS_TEXT}) {
            if (mode != 0 && stream_mode != filler_stream_mode)
                continue;
            Source source{&input, 0, read_size};
            cookie_io_functions_t functions{};
            functions.read = read_some;
            const std::string output =
                convert_into_memory(fopencookie(&source, "r", functions), path, stream_mode);
            if (output != expected[stream_mode]) {
                std::fprintf(stderr,
                             "conversion by path %s%s differs from the reference: %zu bytes, expected %zu\n",
                             convert_path_name(path), stream_mode == STREAMS_BINARY_AS_TEXT ? " as text" : "",
                             output.size(), expected[stream_mode].size());
                std::abort();
            }
        }
    }
    return 0;
}
