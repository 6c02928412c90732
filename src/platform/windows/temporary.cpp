// The temporary that a data file's new contents go to until they are
// whole: beside the data file, so that a rename of its own handle puts it
// in place, and named in a form that the next run recognises and removes
// where a run was killed.

#include "data_file_steps.h"
#include "platform.h"

#include <cerrno>
#include <cwchar>

namespace {

constexpr int MOST_NAME_TRIES = 100;

// The folder's part of the data file's name, where it has one.
std::size_t folder_length(const wchar_t* name)
{
    const wchar_t* separator = std::wcsrchr(name, L'\\');
    return separator != nullptr ? static_cast<std::size_t>(separator - name) + 1 : 0;
}

HANDLE create_temporary(wchar_t* temporary_name, const wchar_t* folder, std::size_t length, DWORD attributes)
{
    char name[TEMPORARY_NAME_SIZE];
    for (int tries = 0; tries < MOST_NAME_TRIES; ++tries) {
        make_temporary_name(name, GetCurrentProcessId() ^ GetTickCount());
        std::wmemcpy(temporary_name, folder, length);
        for (std::size_t i = 0; i < TEMPORARY_NAME_SIZE; ++i)
            temporary_name[length + i] = static_cast<wchar_t>(name[i]);
        HANDLE handle = CreateFileW(temporary_name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                    nullptr, CREATE_NEW, attributes, nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            return handle;
    }
    return INVALID_HANDLE_VALUE;
}

} // namespace

int errno_for(DWORD error)
{
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    default:
        return EACCES;
    }
}

bool open_temporary(TemporaryHandle& temporary, const wchar_t* data_name, bool& elsewhere)
{
    temporary.renamed = false;
    elsewhere = false;
    temporary.handle =
        create_temporary(temporary.name, data_name, folder_length(data_name), FILE_ATTRIBUTE_NORMAL);
    if (temporary.handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED ||
        GetFileAttributesW(data_name) == INVALID_FILE_ATTRIBUTES) {
        SetLastError(ERROR_ACCESS_DENIED);
        return temporary.handle != INVALID_HANDLE_VALUE;
    }
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH)
        return false;
    elsewhere = true;
    temporary.handle = create_temporary(temporary.name, folder, length, FILE_ATTRIBUTE_TEMPORARY);
    return temporary.handle != INVALID_HANDLE_VALUE;
}

void drop_temporary(TemporaryHandle& temporary)
{
    if (temporary.handle != INVALID_HANDLE_VALUE && !temporary.renamed) {
        FILE_DISPOSITION_INFO disposition = {TRUE};
        (void)SetFileInformationByHandle(temporary.handle, FileDispositionInfo, &disposition,
                                         sizeof disposition);
    }
}

// One that another run still writes is held without delete sharing, and
// stays.
void remove_left_temporaries()
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L".measconv-*.tmp", &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        char name[TEMPORARY_NAME_SIZE + 1];
        std::size_t length = 0;
        for (; length < TEMPORARY_NAME_SIZE && found.cFileName[length] != L'\0'; ++length)
            name[length] = found.cFileName[length] < 0x80 ? static_cast<char>(found.cFileName[length]) : '?';
        name[length] = '\0';
        if (is_temporary_name(name) && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            (void)DeleteFileW(found.cFileName);
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
}
