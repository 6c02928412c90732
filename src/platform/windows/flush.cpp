// Writing a file's contents through to the disk. Apart from the rest, so
// that a test build can show the program the failures that Wine's disks
// never give. Where the system has it (Windows 10 and later, on NTFS),
// only the data and what is needed to read them back are flushed, as
// fdatasync does; otherwise the whole file, as fsync does. ntdll is in
// every process: the newer call is looked up in it, and no library is
// linked for it.
//
// A flush that syncs the storage flushes the disk's own cache, some
// milliseconds on NTFS: a group of files is written back each without it
// (FLUSH_FLAGS_NO_SYNC), and the storage synced once for the group. A
// volume's handle would flush every file of the volume, but only an
// administrator may open one (FlushFileBuffers); a file's full flush
// syncs the same storage, with what the files written back before left
// in its cache. That holds where the storage is the local disk's: a
// share's server flushes only the file it is asked to flush.

#include "flush.h"

#include "data_file_steps.h"

#include <cwchar>

namespace {

// wdm.h
constexpr ULONG FILE_REMOTE_DEVICE = 0x00000010;
// ntifs.h
constexpr ULONG FLUSH_FLAGS_NO_SYNC = 0x00000002;
constexpr ULONG FLUSH_FLAGS_FILE_DATA_SYNC_ONLY = 0x00000004;
// ntstatus.h: what a file system or a system that has no such flush
// answers.
constexpr auto INVALID_PARAMETER_STATUS = static_cast<NTSTATUS>(0xC000000DL);
constexpr auto NOT_SUPPORTED_STATUS = static_cast<NTSTATUS>(0xC00000BBL);
constexpr auto INVALID_DEVICE_REQUEST_STATUS = static_cast<NTSTATUS>(0xC0000010L);
constexpr auto NOT_IMPLEMENTED_STATUS = static_cast<NTSTATUS>(0xC0000002L);

// A function's address, converted as GetProcAddress's callers must.
template <typename Function> Function find_in_ntdll(const char* name)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC found = ntdll != nullptr ? GetProcAddress(ntdll, name) : nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

FlushCalls& system_calls()
{
    static FlushCalls calls = {find_in_ntdll<decltype(FlushCalls::flush_ex)>("NtFlushBuffersFileEx"),
                               find_in_ntdll<decltype(FlushCalls::status_to_error)>("RtlNtStatusToDosError"),
                               FlushFileBuffers,
                               one_sync_for_all,
                               {false},
                               {false},
                               {false}};
    return calls;
}

bool has_flush_ex(const FlushCalls& calls)
{
    return calls.flush_ex != nullptr && calls.status_to_error != nullptr;
}

bool is_refusal(NTSTATUS status)
{
    return status == INVALID_PARAMETER_STATUS || status == NOT_SUPPORTED_STATUS ||
           status == INVALID_DEVICE_REQUEST_STATUS || status == NOT_IMPLEMENTED_STATUS;
}

// Only where the flush is refused (FAT, a network drive, a system without
// it) is the whole file flushed instead: a write that failed on the way is
// told by the first flush, which a second may no longer see. False where
// refused is, or becomes, true.
bool flushed_with_flags(FlushCalls& calls, std::atomic<bool>& refused, HANDLE file, ULONG flags, DWORD& error)
{
    if (!has_flush_ex(calls) || refused.load())
        return false;
    IO_STATUS_BLOCK status_block = {};
    const NTSTATUS status = calls.flush_ex(file, flags, nullptr, 0, &status_block);
    // NT_SUCCESS: informational statuses, too; a handle opened for
    // synchronous I/O is never left pending.
    if (status >= 0) {
        error = ERROR_SUCCESS;
        return true;
    }
    const bool refusal = is_refusal(status);
    refused.store(refusal);
    error = refusal ? ERROR_SUCCESS : calls.status_to_error(status);
    return !refusal;
}

DWORD flush_whole(const FlushCalls& calls, HANDLE file)
{
    return calls.flush_whole(file) != 0 ? ERROR_SUCCESS : GetLastError();
}

bool is_remote(HANDLE file)
{
    using QueryVolume = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FS_INFORMATION_CLASS);
    static const auto query_volume = find_in_ntdll<QueryVolume>("NtQueryVolumeInformationFile");
    IO_STATUS_BLOCK status_block = {};
    FILE_FS_DEVICE_INFORMATION device = {};
    // Unknown is taken as remote: the files are then flushed each.
    return query_volume == nullptr ||
           query_volume(file, &status_block, &device, sizeof device, FileFsDeviceInformation) < 0 ||
           (device.Characteristics & FILE_REMOTE_DEVICE) != 0;
}

// Each worker asks until one has the answer: none writes back without the
// sync before it is known.
bool refused_on_volume(FlushCalls& calls, HANDLE file)
{
    if (!calls.volume_known.load()) {
        if (!calls.shares_sync(file))
            calls.no_sync_refused.store(true);
        calls.volume_known.store(true);
    }
    return calls.no_sync_refused.load();
}

} // namespace

bool one_sync_for_all(HANDLE file)
{
    wchar_t name[MAX_PATH + 1];
    if (is_remote(file) ||
        GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1) == 0)
        return false;
    return std::wcscmp(name, L"NTFS") == 0 || std::wcscmp(name, L"FAT") == 0 ||
           std::wcscmp(name, L"FAT32") == 0 || std::wcscmp(name, L"exFAT") == 0;
}

DWORD flush_file_with(FlushCalls& calls, HANDLE file)
{
    DWORD error = ERROR_SUCCESS;
    if (flushed_with_flags(calls, calls.data_only_refused, file, FLUSH_FLAGS_FILE_DATA_SYNC_ONLY, error))
        return error;
    return flush_whole(calls, file);
}

WriteBack write_back_with(FlushCalls& calls, HANDLE file)
{
    DWORD error = ERROR_SUCCESS;
    if (has_flush_ex(calls) && !refused_on_volume(calls, file) &&
        flushed_with_flags(calls, calls.no_sync_refused, file, FLUSH_FLAGS_NO_SYNC, error))
        return {error, error == ERROR_SUCCESS};
    return {flush_file_with(calls, file), false};
}

// The normal flush, as FlushFileBuffers: NTFS, ReFS, FAT and exFAT sync
// the storage on it.
DWORD sync_storage_with(const FlushCalls& calls, HANDLE file)
{
    return flush_whole(calls, file);
}

// CloseHandle reports no I/O status, and a network drive may take a write
// behind and fail it only later (a share gone, a quota reached): the
// contents are flushed, and the error asked for, while they can still be
// told lost.
DWORD flush_to_disk(HANDLE file)
{
    return flush_file_with(system_calls(), file);
}

WriteBack write_back(HANDLE file)
{
    return write_back_with(system_calls(), file);
}

DWORD sync_storage(HANDLE file)
{
    return sync_storage_with(system_calls(), file);
}

// A folder has no data to flush alone: its names are what is flushed.
DWORD flush_folder(HANDLE folder)
{
    return FlushFileBuffers(folder) != 0 ? ERROR_SUCCESS : GetLastError();
}
