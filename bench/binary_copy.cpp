// The yardstick of the Windows program: a plain copy of a file through
// binary streams, in blocks of the conversion's size.
//
//   binary_copy FROM TO

#include "measurement_convert.h"

#include <cstdio>

namespace {

char block[CONVERT_BLOCK_SIZE];

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: binary_copy FROM TO\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    std::FILE* out = std::fopen(argv[2], "wb");
    if (in == nullptr || out == nullptr) {
        std::perror("binary_copy");
        return 1;
    }
    std::size_t size;
    while ((size = std::fread(block, 1, sizeof block, in)) > 0)
        (void)std::fwrite(block, 1, size, out);
    const bool failed = std::ferror(in) != 0 || std::ferror(out) != 0;
    (void)std::fclose(in);
    return std::fclose(out) != 0 || failed ? 1 : 0;
}
