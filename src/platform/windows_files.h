// What the Windows files share.
#pragma once

#include <cstdio>

#include <windows.h>

// The data file's name as UTF-16, in a buffer of its own; null where it
// does not fit.
const wchar_t* wide_data_name(const char* name);

// True when name is a link: a symbolic link, a junction, another name
// surrogate.
bool is_link_name(const wchar_t* name);

// True when name, looked at again, holds the very file opened holds.
bool names_opened_file(const wchar_t* name, HANDLE opened);

// Why opening name failed with error, for a message.
const char* system_problem(const wchar_t* name, DWORD error);

// A stream of handle in binary mode; the handle is closed when none can be
// made.
std::FILE* open_stream(HANDLE handle, int flags, const char* mode, const char*& problem);
