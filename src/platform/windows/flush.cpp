// Writing a file's contents through to the disk. Apart from the rest, so
// that a test build can show the program the failures that Wine's disks
// never give. Where the system has it (Windows 10 and later, on NTFS),
// only the data and what is needed to read them back are flushed, as
// fdatasync does; otherwise the whole file, as fsync does. ntdll is in
// every process: the newer call is looked up in it, and no library is
// linked for it.

#include "data_file_steps.h"

#include <atomic>

#include <windows.h>
#include <winternl.h>

namespace {

// ntifs.h
constexpr ULONG FLUSH_FLAGS_FILE_DATA_SYNC_ONLY = 0x00000004;
// ntstatus.h: what a file system or a system that has no data-only flush
// answers.
constexpr auto INVALID_PARAMETER_STATUS = static_cast<NTSTATUS>(0xC000000DL);
constexpr auto NOT_SUPPORTED_STATUS = static_cast<NTSTATUS>(0xC00000BBL);
constexpr auto INVALID_DEVICE_REQUEST_STATUS = static_cast<NTSTATUS>(0xC0000010L);
constexpr auto NOT_IMPLEMENTED_STATUS = static_cast<NTSTATUS>(0xC0000002L);

using FlushBuffersFileEx = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PIO_STATUS_BLOCK);
using StatusToError = ULONG(NTAPI*)(NTSTATUS);

// A function's address, converted as GetProcAddress's callers must.
template <typename Function> Function find_in_ntdll(const char* name)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC found = ntdll != nullptr ? GetProcAddress(ntdll, name) : nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

const FlushBuffersFileEx flush_ex = find_in_ntdll<FlushBuffersFileEx>("NtFlushBuffersFileEx");
const StatusToError status_to_error = find_in_ntdll<StatusToError>("RtlNtStatusToDosError");
// The run's folder is on one file system: one that refused the data-only
// flush refuses it again. Workers flush at once.
std::atomic<bool> data_only_refused{flush_ex == nullptr || status_to_error == nullptr};

bool is_refusal(NTSTATUS status)
{
    return status == INVALID_PARAMETER_STATUS || status == NOT_SUPPORTED_STATUS ||
           status == INVALID_DEVICE_REQUEST_STATUS || status == NOT_IMPLEMENTED_STATUS;
}

// Only where the data-only flush is refused (FAT, a network drive, a
// system without it) is the whole file flushed instead: a write that
// failed on the way is told by the first flush, which a second may no
// longer see.
bool flushed_data_only(HANDLE file, DWORD& error)
{
    if (data_only_refused.load())
        return false;
    IO_STATUS_BLOCK status_block = {};
    const NTSTATUS status = flush_ex(file, FLUSH_FLAGS_FILE_DATA_SYNC_ONLY, nullptr, 0, &status_block);
    // NT_SUCCESS: informational statuses, too; a handle opened for
    // synchronous I/O is never left pending.
    if (status >= 0) {
        error = ERROR_SUCCESS;
        return true;
    }
    const bool refused = is_refusal(status);
    data_only_refused.store(refused);
    error = refused ? ERROR_SUCCESS : status_to_error(status);
    return !refused;
}

} // namespace

// CloseHandle reports no I/O status, and a network drive may take a write
// behind and fail it only later (a share gone, a quota reached): the
// contents are flushed, and the error asked for, while they can still be
// told lost.
DWORD flush_to_disk(HANDLE file)
{
    DWORD error = ERROR_SUCCESS;
    if (flushed_data_only(file, error))
        return error;
    return FlushFileBuffers(file) != 0 ? ERROR_SUCCESS : GetLastError();
}

// A folder has no data to flush alone: its names are what is flushed.
DWORD flush_folder(HANDLE folder)
{
    return FlushFileBuffers(folder) != 0 ? ERROR_SUCCESS : GetLastError();
}
