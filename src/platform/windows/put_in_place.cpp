// Putting a data file's complete new contents in place, in one step, by a
// rename of the temporary's own handle: a reader of the data file sees
// either the old contents or the new ones, never a part, and a link
// planted at the name is replaced, never written through.

#include "data_file_steps.h"

#include <cwchar>

namespace {

// An indexer or a virus scanner may hold the data file for a moment.
constexpr int MOST_RENAME_TRIES = 10;
constexpr DWORD RENAME_PAUSE_MILLISECONDS = 100;
constexpr std::size_t LONGEST_NAME_UNITS = MAX_PATH;

// FILE_RENAME_INFO as Windows 10 1607 and later take it for
// FileRenameInfoEx, flags in place of ReplaceIfExists (the same size and
// place); MinGW's headers give it only to programs for those versions.
struct RenameInfoEx {
    DWORD Flags;
    HANDLE RootDirectory;
    DWORD FileNameLength;
    WCHAR FileName[1];
};
constexpr auto FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD RENAME_FLAG_REPLACE_IF_EXISTS = 0x1;
constexpr DWORD RENAME_FLAG_POSIX_SEMANTICS = 0x2;

// A rename request with room for the longest name after it.
union {
    FILE_RENAME_INFO info;
    RenameInfoEx info_ex;
    // cppcheck-suppress unusedStructMember ; it gives the union its size
    unsigned char room[sizeof(FILE_RENAME_INFO) + LONGEST_NAME_UNITS * sizeof(wchar_t)];
} rename_request;

// Where the system or the file system has no POSIX semantics for a rename,
// it refuses the request itself; the run's folder is on one file system.
bool posix_rename_refused;

bool is_refusal(DWORD error)
{
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_LEVEL ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
}

void ask_for(const wchar_t* data_name, std::size_t length)
{
    rename_request.info.RootDirectory = nullptr;
    rename_request.info.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::wmemcpy(rename_request.info.FileName, data_name, length + 1);
}

// With POSIX semantics the name is free at once, even while other
// programs hold the old file open sharing its deletion: they keep reading
// the old contents.
bool rename_replacing(HANDLE temporary)
{
    if (!posix_rename_refused) {
        rename_request.info_ex.Flags = RENAME_FLAG_REPLACE_IF_EXISTS | RENAME_FLAG_POSIX_SEMANTICS;
        if (SetFileInformationByHandle(temporary, FILE_RENAME_INFO_EX, &rename_request,
                                       sizeof rename_request) != 0)
            return true;
        posix_rename_refused = is_refusal(GetLastError());
    }
    rename_request.info_ex.Flags = 0;
    rename_request.info.ReplaceIfExists = TRUE;
    return SetFileInformationByHandle(temporary, FileRenameInfo, &rename_request, sizeof rename_request) != 0;
}

bool rename_once(HANDLE temporary, bool replace)
{
    if (replace)
        return rename_replacing(temporary);
    rename_request.info_ex.Flags = 0;
    return SetFileInformationByHandle(temporary, FileRenameInfo, &rename_request, sizeof rename_request) != 0;
}

} // namespace

DWORD put_in_place(TemporaryHandle& temporary, const wchar_t* data_name, bool replace)
{
    const std::size_t length = std::wcslen(data_name);
    if (length >= LONGEST_NAME_UNITS)
        return ERROR_FILENAME_EXCED_RANGE;
    ask_for(data_name, length);
    DWORD error = ERROR_SUCCESS;
    for (int tries = 0; tries < (replace ? MOST_RENAME_TRIES : 1); ++tries) {
        if (tries > 0)
            Sleep(RENAME_PAUSE_MILLISECONDS);
        if (rename_once(temporary.handle, replace)) {
            temporary.renamed = true;
            return ERROR_SUCCESS;
        }
        error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
            break;
    }
    return error;
}

// Asked for no access but deletion, and sharing nothing: any other handle
// of the file stands in the way.
bool is_held_open(const wchar_t* name)
{
    HANDLE look = CreateFileW(name, DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (look != INVALID_HANDLE_VALUE) {
        CloseHandle(look);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}
