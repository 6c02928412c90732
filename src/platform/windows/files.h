// What the Windows files share.
#pragma once

#include <cstdio>

#include <windows.h>

// The worker's data file's name as UTF-16, in a buffer of the worker's own;
// null where it does not fit.
const wchar_t* wide_data_name(int worker, const char* name);

// Why opening name failed with error, for a message.
const char* system_problem(const wchar_t* name, DWORD error);

// A stream of handle in binary mode; the handle is closed when none can be
// made.
std::FILE* open_stream(HANDLE handle, int flags, const char* mode, const char*& problem);

// The handle a stream holds.
HANDLE handle_of(std::FILE* stream);

// Called as the new contents' file of the data file named is made, at the
// first byte that differs from its old contents where it has any: nothing
// in the program, and in a test build the moment another program writes
// into the old data file, or cuts it short, as it may.
void new_contents_begun(const wchar_t* data_name);

// The name itself, not what it may point to, opened to be asked about with
// access, which must include FILE_READ_ATTRIBUTES.
HANDLE look_at_name(const wchar_t* name, DWORD access);

// Why the command interpreter cannot be started in folder, or null: it
// enters only a folder on a drive letter, "X:\\...", whose path is shorter
// than MAX_PATH, as CreateProcess cannot start it in a longer one.
const char* folder_problem(const wchar_t* folder);
