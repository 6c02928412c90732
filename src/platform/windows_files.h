// What the Windows files share.
#pragma once

#include <cstdio>

#include <windows.h>

// The data file's name as UTF-16, in a buffer of its own; null where it
// does not fit.
const wchar_t* wide_data_name(const char* name);

// Why opening name failed with error, for a message.
const char* system_problem(const wchar_t* name, DWORD error);

// A stream of handle in binary mode; the handle is closed when none can be
// made.
std::FILE* open_stream(HANDLE handle, int flags, const char* mode, const char*& problem);

// The volume and file index of the file handle holds; false where they
// cannot be read.
bool file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info);

// The same for the file name reaches, links followed.
bool named_file_identity(const wchar_t* name, BY_HANDLE_FILE_INFORMATION& info);

// True when the two are one file.
bool same_identity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b);

// The handle a stream holds.
HANDLE handle_of(std::FILE* stream);

// The name itself, not what it may point to, opened to be asked about with
// access, which must include FILE_READ_ATTRIBUTES.
HANDLE look_at_name(const wchar_t* name, DWORD access);
