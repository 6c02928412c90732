// Path separators and file identity on Windows.

#include "platform.h"

#include <cstring>

#include <io.h>
#include <windows.h>

namespace {

bool file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info)
{
    return handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info) != 0;
}

} // namespace

bool has_path_separator(const char* name)
{
    return std::strpbrk(name, "/\\:") != nullptr;
}

// Two names reach one file when the volume and the file index agree; links
// are resolved by opening the name itself.
bool is_same_file(std::FILE* stream, const char* name)
{
    BY_HANDLE_FILE_INFORMATION opened;
    BY_HANDLE_FILE_INFORMATION named;
    const auto stream_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (!file_identity(stream_handle, opened))
        return false;
    HANDLE name_handle = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool known = file_identity(name_handle, named);
    if (name_handle != INVALID_HANDLE_VALUE)
        CloseHandle(name_handle);
    return known && opened.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
           opened.nFileIndexHigh == named.nFileIndexHigh && opened.nFileIndexLow == named.nFileIndexLow;
}

// Left to the user on Windows: one run per folder at a time.
void lock_working_directory() {}

// Windows ends no process for writing to a closed pipe.
void keep_running_without_reader() {}
