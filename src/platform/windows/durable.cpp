// The names of the data files made durable at the end of the run, and the
// close of a data file written in place checked.

#include "data_file_steps.h"

#include <cerrno>

#include <windows.h>

DWORD close_checked(HANDLE& handle)
{
    const DWORD error = CloseHandle(handle) != 0 ? ERROR_SUCCESS : GetLastError();
    handle = INVALID_HANDLE_VALUE;
    return error;
}

// A folder is flushed through a handle of its own, opened for writing; a
// file system that cannot open or flush one that way keeps its names as it
// does, and nothing is reported.
int make_folder_durable()
{
    HANDLE folder = CreateFileW(L".", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return 0;
    const bool flushed = FlushFileBuffers(folder) != 0;
    const DWORD error = flushed ? ERROR_SUCCESS : GetLastError();
    CloseHandle(folder);
    return flushed || error == ERROR_INVALID_FUNCTION || error == ERROR_ACCESS_DENIED ||
                   error == ERROR_NOT_SUPPORTED
               ? 0
               : EIO;
}
