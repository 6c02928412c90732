// Writing a file's contents through to the disk. Apart from the rest, so
// that a test build can show the program the failures that Wine's disks
// never give. Where the system has it (Windows 10 and later, on NTFS),
// only the data and what is needed to read them back are flushed, as
// fdatasync does; otherwise the whole file, as fsync does. ntdll is in
// every process: the newer call is looked up in it, and no library is
// linked for it.

#include "data_file_steps.h"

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

// A file system or a system without the data-only flush refuses it (FAT,
// a network drive), and the whole file is flushed instead, which also
// tells a write that failed on the way.
bool flushed_data_only(HANDLE file)
{
    static const FlushBuffersFileEx flush_ex = find_flush_ex();
    if (flush_ex == nullptr)
        return false;
    IO_STATUS_BLOCK status = {};
    return flush_ex(file, FLUSH_FLAGS_FILE_DATA_SYNC_ONLY, nullptr, 0, &status) >= 0;
}

} // namespace

// CloseHandle reports no I/O status, and a network drive may take a write
// behind and fail it only later (a share gone, a quota reached): the
// contents are flushed, and the error asked for, while they can still be
// told lost.
DWORD flush_to_disk(HANDLE file)
{
    if (flushed_data_only(file))
        return ERROR_SUCCESS;
    return FlushFileBuffers(file) != 0 ? ERROR_SUCCESS : GetLastError();
}
