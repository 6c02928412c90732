// What bench/benchmark.py measures the Windows program against, built with
// the same toolchain: a plain copy of a file through binary streams, in
// blocks of the conversion's size, and the conversion as the program did it
// before it opened its files in binary mode, through the C library's text
// streams, by the fastest path the processor has.
//
//   windows_baseline copy|text-mode FROM TO

#include "measurement_convert.h"

#include <cstdio>
#include <cstring>

namespace {

char block[CONVERT_BLOCK_SIZE];

ConvertPath fastest_path()
{
    ConvertPath fastest = CONVERT_BYTES;
    for (const ConvertPath path : CONVERT_PATHS)
        if (convert_path_available(path))
            fastest = path;
    return fastest;
}

void copy(std::FILE* in, std::FILE* out)
{
    std::size_t size;
    while ((size = std::fread(block, 1, sizeof block, in)) > 0)
        (void)std::fwrite(block, 1, size, out);
}

} // namespace

int main(int argc, char** argv)
{
    const bool text_mode = argc == 4 && std::strcmp(argv[1], "text-mode") == 0;
    if (argc != 4 || (!text_mode && std::strcmp(argv[1], "copy") != 0)) {
        std::fprintf(stderr, "usage: windows_baseline copy|text-mode FROM TO\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[2], text_mode ? "r" : "rb");
    std::FILE* out = std::fopen(argv[3], text_mode ? "w" : "wb");
    if (in == nullptr || out == nullptr) {
        std::perror("windows_baseline");
        return 1;
    }
    if (text_mode)
        convert_measurement_by(fastest_path(), in, out, STREAMS_AS_OPENED, OVERLAP_NEVER);
    else
        copy(in, out);
    const bool failed = std::ferror(in) != 0 || std::ferror(out) != 0;
    (void)std::fclose(in);
    return std::fclose(out) != 0 || failed ? 1 : 0;
}
