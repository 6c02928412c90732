// Turns one measurement file into one data file.
#pragma once

#include <cstddef>
#include <cstdio>

// Lines at the start of every measurement file that are header, whatever
// they hold.
constexpr int HEADER_LINE_COUNT = 21;

// The conversion reads its input in blocks of this many bytes.
constexpr std::size_t CONVERT_BLOCK_SIZE = std::size_t{512} * 1024;

// Reads in to its end and writes to out each data line without its first
// field, the remaining tab-separated fields joined by ", ". A line without
// a tab gives nothing. Neither stream is closed; a read or write error is
// left in the stream's error indicator for the caller to test. A write
// error or an interruption ends the conversion early, before the end of in.
void convert_measurement(std::FILE* in, std::FILE* out);
