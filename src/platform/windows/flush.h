// The calls that write a file's contents through to the disk, held apart
// so that a unit test can stand in for the system's and see what the
// flushes ask of it.
#pragma once

#include <atomic>

#include <windows.h>
#include <winternl.h>

// What the flushes call: ntdll's NtFlushBuffersFileEx (null where the
// system has none, as Windows before 8 and Wine) and
// RtlNtStatusToDosError, FlushFileBuffers, and whether the file's volume
// is one whose sync a group may share (one_sync_for_all). What the file
// system refused once it refuses again: the run's folder is on one file
// system, and workers flush at once.
struct FlushCalls {
    NTSTATUS(NTAPI* flush_ex)(HANDLE, ULONG, PVOID, ULONG, PIO_STATUS_BLOCK);
    ULONG(NTAPI* status_to_error)(NTSTATUS);
    BOOL(WINAPI* flush_whole)(HANDLE);
    bool (*shares_sync)(HANDLE);
    std::atomic<bool> data_only_refused;
    std::atomic<bool> no_sync_refused;
    std::atomic<bool> volume_known;
};

// A local volume of NTFS, FAT or exFAT, the file systems that document the
// write-back without a sync: there one file's full flush syncs the disk's
// cache for all. A share's server flushes only the file it is asked to,
// and other file systems promise nothing of the write-back.
bool one_sync_for_all(HANDLE file);

// What a write-back without a sync of the storage did: error, and whether
// the storage is still to be synced for the file's contents to be
// durable; false where the file had its full flush instead.
struct WriteBack {
    DWORD error;
    bool storage_to_sync;
};

// The file's data and what is needed to read them back, flushed through
// the disk's own cache where the file system can do that alone
// (FLUSH_FLAGS_FILE_DATA_SYNC_ONLY); otherwise the whole file, as
// FlushFileBuffers does. ERROR_SUCCESS, or the error.
DWORD flush_file_with(FlushCalls& calls, HANDLE file);

// The file's data and metadata written from the system's cache to the
// storage, which is not asked to flush its own (FLUSH_FLAGS_NO_SYNC);
// where the system or the file system has no such flush, or the volume is
// not one_sync_for_all, the file's full flush, as flush_file_with.
WriteBack write_back_with(FlushCalls& calls, HANDLE file);

// The storage's own cache flushed, with what the file holds: the storage
// is flushed whole, for every file written back to it before.
DWORD sync_storage_with(const FlushCalls& calls, HANDLE file);
