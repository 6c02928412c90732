// The names of the data files made durable at the end of the run, and the
// close of a data file written in place checked.

#include "data_file_steps.h"

#include <windows.h>

namespace {

bool is_flush_refusal(DWORD error)
{
    return error == ERROR_INVALID_FUNCTION || error == ERROR_ACCESS_DENIED || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_HANDLE ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
}

} // namespace

DWORD close_checked(HANDLE& handle)
{
    const DWORD error = CloseHandle(handle) != 0 ? ERROR_SUCCESS : GetLastError();
    handle = INVALID_HANDLE_VALUE;
    return error;
}

// A flush asks for the right to write data, which for a folder is the
// right to add a file: the run's temporaries had it. A file system or a
// share that cannot open or flush a folder that way keeps its names as it
// does (FlushFileBuffers promises nothing of folders), and nothing is
// reported; only a flush that fails on the way is.
DWORD make_folder_durable()
{
    HANDLE folder =
        CreateFileW(L".", FILE_ADD_FILE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return ERROR_SUCCESS;
    const DWORD error = flush_folder(folder);
    CloseHandle(folder);
    return is_flush_refusal(error) ? ERROR_SUCCESS : error;
}
