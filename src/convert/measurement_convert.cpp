#include "measurement_convert.h"

#include "convert_paths.h"
#include "platform.h"

#include <cstring>

namespace {

// A tab becomes two bytes, so a block's output is at most twice its input.
constexpr std::size_t INPUT_BLOCK_SIZE = CONVERT_BLOCK_SIZE + VECTOR_LOAD_SLACK;
constexpr std::size_t OUTPUT_BLOCK_SIZE = 2 * CONVERT_BLOCK_SIZE + VECTOR_STORE_SLACK;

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

void convert_block(ConvertPath path, std::size_t size, std::FILE* out)
{
    const char* next = input_block;
    const char* const end = input_block + size;
    char* written = output_block;
    next = skip_header(next, end);
    next = convert_vectors(path, next, end, written);
    for (; next != end; ++next)
        written = convert_byte(*next, written);
    const auto length = static_cast<std::size_t>(written - output_block);
    if (length > 0)
        (void)std::fwrite(output_block, 1, length, out); // ferror tells the caller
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
    convert_measurement_by(path, in, out);
}

void convert_measurement_by(ConvertPath path, std::FILE* in, std::FILE* out)
{
    header_count = 0;
    in_fields = false;
    std::size_t size;
    while ((size = std::fread(input_block, 1, CONVERT_BLOCK_SIZE, in)) > 0) {
        convert_block(path, size, out);
        if (std::ferror(out) != 0 || interrupted())
            return;
    }
}
