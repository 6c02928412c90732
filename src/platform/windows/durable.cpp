// Making a data file durable before it takes its place, so that a power cut
// never leaves its name without its contents. Where the system has it
// (Windows 10 and later, on NTFS), only the data and what is needed to
// read them back are flushed, as fdatasync does; otherwise the whole file,
// as fsync does. ntdll is in every process: the newer call is looked up in
// it, and no library is linked for it.

#include "data_file_steps.h"

#include <cerrno>

#include <windows.h>
#include <winternl.h>

namespace {

// ntifs.h
constexpr ULONG FLUSH_FLAGS_FILE_DATA_SYNC_ONLY = 0x00000004;

using FlushBuffersFileEx = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PIO_STATUS_BLOCK);

FlushBuffersFileEx find_flush_ex()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC found = ntdll != nullptr ? GetProcAddress(ntdll, "NtFlushBuffersFileEx") : nullptr;
    // A function's address, converted as GetProcAddress's callers must.
    return reinterpret_cast<FlushBuffersFileEx>(reinterpret_cast<void (*)()>(found));
}

// A file system or a system without the data-only flush refuses it, and
// the whole file is flushed instead.
bool flushed_data_only(HANDLE file)
{
    static const FlushBuffersFileEx flush_ex = find_flush_ex();
    if (flush_ex == nullptr)
        return false;
    IO_STATUS_BLOCK status = {};
    return flush_ex(file, FLUSH_FLAGS_FILE_DATA_SYNC_ONLY, nullptr, 0, &status) >= 0;
}

} // namespace

DWORD make_durable(HANDLE file)
{
    if (flushed_data_only(file) || FlushFileBuffers(file) != 0)
        return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ? ERROR_SUCCESS : error;
}

DWORD flush_and_close(HANDLE& handle)
{
    DWORD error = make_durable(handle);
    if (CloseHandle(handle) == 0 && error == ERROR_SUCCESS)
        error = GetLastError();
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
