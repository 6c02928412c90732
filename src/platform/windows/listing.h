// The listing on Windows: the command interpreter, started with /u, writes
// it in UTF-16LE, a name a CR LF line, so that every name arrives whole,
// whatever the console's code page.
#pragma once

#include <cstdio>

// True when listing, of size bytes and open at its start, is in UTF-16: an
// even number of bytes, and where it holds anything, its first line end a
// UTF-16 CR LF. An interpreter that ignored /u writes bytes of a code page,
// which hold no such unit. The listing is left at its start.
bool is_utf16_listing(std::FILE* listing, long long size);

// Starts reading a listing afresh.
void start_reading_listing();
