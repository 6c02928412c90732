// Which file a handle holds, on Windows: the volume's serial number and the
// file's ID. The 64-bit file index of BY_HANDLE_FILE_INFORMATION "is not
// guaranteed to be unique on ReFS" (Dev Drive among them), so the 128-bit
// FILE_ID_128 of FileIdInfo is asked first, and the index only where a file
// system does not answer.
#pragma once

#include <windows.h>

struct FileIdentity {
    unsigned long long volume;
    unsigned char id[16];
};

// From FileIdInfo's answer.
FileIdentity identity_of(const FILE_ID_INFO& info);

// From the older answer: the 64-bit index in the first eight bytes of the
// ID, the rest zero.
FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info);

// True when the two are one file. Two identities of different forms never
// are: a handle's file system gives the same form every time.
bool same_identity(const FileIdentity& a, const FileIdentity& b);

// The identity of the file handle holds; false where it cannot be had.
bool file_identity(HANDLE handle, FileIdentity& identity);

// The same for the file name reaches, links followed.
bool named_file_identity(const wchar_t* name, FileIdentity& identity);
