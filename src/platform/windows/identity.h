// Which file a handle holds, on Windows: the volume's serial number and the
// file's ID. The 64-bit file index of BY_HANDLE_FILE_INFORMATION "is not
// guaranteed to be unique on ReFS" (Dev Drive among them), so the 128-bit
// FILE_ID_128 of FileIdInfo is asked first, and the index only where a file
// system does not answer. A file system without IDs gives zero for both:
// such a file is known by its final path instead, as GetFinalPathNameByHandle
// gives it, upper-cased as NTFS compares names, and hashed into the ID.
#pragma once

#include <windows.h>

struct FileIdentity {
    unsigned long long volume;
    unsigned char id[16];
    bool by_path; // the ID is the final path's hash
};

// False where the file system gave no ID: a FILE_ID_128 that is zero, which
// FileIdInfo's documentation says is to be ignored, or a zero file index.
bool has_file_id(const FileIdentity& identity);

// The identity of a file known by its final path, a \\?\ path of its
// volume.
FileIdentity identity_of_path(const wchar_t* final_path);

// From FileIdInfo's answer.
FileIdentity identity_of(const FILE_ID_INFO& info);

// From the older answer: the 64-bit index in the first eight bytes of the
// ID, the rest zero.
FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info);

// What the file system answered about a file, each null where it did not.
struct IdentityAnswers {
    const FILE_ID_INFO* id_info;
    const BY_HANDLE_FILE_INFORMATION* info;
    const wchar_t* final_path;
};

// The identity the answers give: FileIdInfo's ID, else the file index, else,
// where the file system answered with zeros, the final path. False where
// they give none.
bool identity_from(const IdentityAnswers& answers, FileIdentity& identity);

// True when the two are one file. Two identities of different forms never
// are: a handle's file system gives the same form every time.
bool same_identity(const FileIdentity& a, const FileIdentity& b);

// The identity of the file handle holds; false where it cannot be had.
bool file_identity(HANDLE handle, FileIdentity& identity);

// The same for the file name reaches, links followed.
bool named_file_identity(const wchar_t* name, FileIdentity& identity);
