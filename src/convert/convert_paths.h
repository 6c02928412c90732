// The vector paths of the conversion, one file each. Each converts whole
// vectors or chunks of data bytes, after the header, and leaves the bytes
// after the last of them to the caller. in_fields tells whether the next
// byte is in the fields of its line (past the first tab); each path reads
// and updates it.
#pragma once

#include <cstddef>

// A path may load up to this many bytes past end, and store up to as many
// past the output it counts.
constexpr std::size_t VECTOR_LOAD_SLACK = 16;
constexpr std::size_t VECTOR_STORE_SLACK = 64;

const char* convert_sse2(const char* next, const char* end, char*& out, bool& in_fields);
const char* convert_avx2(const char* next, const char* end, char*& out, bool& in_fields);
const char* convert_avx512(const char* next, const char* end, char*& out, bool& in_fields);

// The same, writing every line end as CR LF as a Windows text stream does:
// a line end right after a CR as it is, a lone one with a CR added.
// wrote_cr tells whether the last byte written was a CR.
const char* convert_avx2_crlf(const char* next, const char* end, char*& out, bool& in_fields, bool& wrote_cr);
const char* convert_avx512_crlf(const char* next, const char* end, char*& out, bool& in_fields,
                                bool& wrote_cr);

// Writes every line end as CR LF, one that has its CR already as it is, as
// measurement_convert.cpp describes; wrote_cr tells whether the last byte
// written was a CR. SSE2 serves the AVX2 and AVX-512 paths too.
const char* crlf_line_ends_sse2(const char* next, const char* end, char*& out, bool& wrote_cr);

// The first wanted byte, or where the whole vectors end: the bytes after
// them are left to the caller.
const char* find_byte_sse2(const char* next, const char* end, char wanted);
