// Runs the conversion from an open input stream into memory (POSIX, where
// open_memstream is).
#pragma once

#include "measurement_convert.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// Converts everything in by the path named and closes it; returns the
// bytes written.
inline std::string convert_into_memory(std::FILE* in, ConvertPath path, StreamMode mode = STREAMS_AS_OPENED)
{
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&data, &size);
    convert_measurement_by(path, in, out, mode);
    std::fclose(in);
    std::fclose(out);
    std::string output(data, size);
    std::free(data);
    return output;
}
