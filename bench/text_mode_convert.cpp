// The conversion as the Windows program did it before it opened its files
// in binary mode: through the C library's text streams, by the fastest
// path the processor has. For the benchmark to compare with.
//
//   text_mode_convert FROM TO

#include "measurement_convert.h"

#include <cstdio>

namespace {

ConvertPath fastest_path()
{
    ConvertPath fastest = CONVERT_BYTES;
    for (const ConvertPath path : CONVERT_PATHS)
        if (convert_path_available(path))
            fastest = path;
    return fastest;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: text_mode_convert FROM TO\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "r");
    std::FILE* out = std::fopen(argv[2], "w");
    if (in == nullptr || out == nullptr) {
        std::perror("text_mode_convert");
        return 1;
    }
    convert_measurement_by(fastest_path(), in, out);
    const bool failed = std::ferror(in) != 0 || std::ferror(out) != 0;
    (void)std::fclose(in);
    return std::fclose(out) != 0 || failed ? 1 : 0;
}
