// The flushes of a data file's contents on Windows, with the system's
// calls stood in for: Wine has no NtFlushBuffersFileEx, and its disks never
// fail a flush. Each call is recorded, NtFlushBuffersFileEx's by its flags.

#include "windows/flush.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr ULONG NO_SYNC = 0x2;
constexpr ULONG DATA_SYNC_ONLY = 0x4;
constexpr auto IO_DEVICE_ERROR_STATUS = static_cast<NTSTATUS>(0xC0000185L);
// What the stand-in of RtlNtStatusToDosError gives for any status.
constexpr DWORD STATUS_ERROR = ERROR_IO_DEVICE;

// What the stand-ins were asked, as "no-sync data-only full", and what
// they answer.
std::string calls;
NTSTATUS flush_ex_status;
BOOL flush_whole_result;

NTSTATUS NTAPI recorded_flush_ex(HANDLE, ULONG flags, PVOID, ULONG, PIO_STATUS_BLOCK)
{
    calls += flags == NO_SYNC ? "no-sync " : flags == DATA_SYNC_ONLY ? "data-only " : "other ";
    return flush_ex_status;
}

ULONG NTAPI recorded_status_to_error(NTSTATUS)
{
    return STATUS_ERROR;
}

BOOL WINAPI recorded_flush_whole(HANDLE)
{
    calls += "full ";
    SetLastError(ERROR_NETNAME_DELETED);
    return flush_whole_result;
}

bool volume_shares_sync;

bool recorded_shares_sync(HANDLE)
{
    calls += "volume ";
    return volume_shares_sync;
}

struct Calls {
    explicit Calls(NTSTATUS status, bool has_flush_ex = true, bool shares_sync = true)
    {
        calls.clear();
        flush_ex_status = status;
        flush_whole_result = TRUE;
        volume_shares_sync = shares_sync;
        if (!has_flush_ex)
            system.flush_ex = nullptr;
    }
    FlushCalls system = {recorded_flush_ex,
                         recorded_status_to_error,
                         recorded_flush_whole,
                         recorded_shares_sync,
                         {false},
                         {false},
                         {false}};
};

const HANDLE FILE_HANDLE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(0x44));

// What a file system or a system that has no such flush answers.
const NTSTATUS REFUSALS[] = {
    static_cast<NTSTATUS>(0xC000000DL), // STATUS_INVALID_PARAMETER
    static_cast<NTSTATUS>(0xC00000BBL), // STATUS_NOT_SUPPORTED
    static_cast<NTSTATUS>(0xC0000010L), // STATUS_INVALID_DEVICE_REQUEST
    static_cast<NTSTATUS>(0xC0000002L), // STATUS_NOT_IMPLEMENTED
};

} // namespace

TEST(WindowsFlush, ADataOnlyFlushThatGoesThroughIsAllThereIs)
{
    Calls c(0);
    EXPECT_EQ(flush_file_with(c.system, FILE_HANDLE), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(flush_file_with(c.system, FILE_HANDLE), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(calls, "data-only data-only ");
}

// The next file is flushed whole at once: the file system refuses again.
TEST(WindowsFlush, ARefusedDataOnlyFlushIsAFullOneFromThenOn)
{
    for (const NTSTATUS refusal : REFUSALS) {
        SCOPED_TRACE(refusal);
        Calls c(refusal);
        EXPECT_EQ(flush_file_with(c.system, FILE_HANDLE), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(flush_file_with(c.system, FILE_HANDLE), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(calls, "data-only full full ");
    }
}

// A second flush might no longer see the write that failed.
TEST(WindowsFlush, AFailedDataOnlyFlushIsItsErrorWithoutAFullOne)
{
    Calls c(IO_DEVICE_ERROR_STATUS);
    EXPECT_EQ(flush_file_with(c.system, FILE_HANDLE), STATUS_ERROR);
    EXPECT_EQ(flush_file_with(c.system, FILE_HANDLE), STATUS_ERROR);
    EXPECT_EQ(calls, "data-only data-only ");
}

TEST(WindowsFlush, WithoutTheNewerCallEachFileIsFlushedWhole)
{
    Calls c(0, false);
    EXPECT_EQ(flush_file_with(c.system, FILE_HANDLE), static_cast<DWORD>(ERROR_SUCCESS));
    flush_whole_result = FALSE;
    EXPECT_EQ(flush_file_with(c.system, FILE_HANDLE), static_cast<DWORD>(ERROR_NETNAME_DELETED));
    EXPECT_EQ(calls, "full full ");
}

TEST(WindowsFlush, AWriteBackThatGoesThroughLeavesTheStorageToBeSynced)
{
    Calls c(0);
    const WriteBack written = write_back_with(c.system, FILE_HANDLE);
    EXPECT_EQ(written.error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(written.storage_to_sync);
    EXPECT_EQ(write_back_with(c.system, FILE_HANDLE).error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(calls, "volume no-sync no-sync ");
}

// Each file then gets its full flush, as where the call is missing.
TEST(WindowsFlush, ARefusedWriteBackIsAFullFlushFromThenOn)
{
    for (const NTSTATUS refusal : REFUSALS) {
        SCOPED_TRACE(refusal);
        Calls c(refusal);
        for (int file = 0; file < 2; ++file) {
            const WriteBack written = write_back_with(c.system, FILE_HANDLE);
            EXPECT_EQ(written.error, static_cast<DWORD>(ERROR_SUCCESS));
            EXPECT_FALSE(written.storage_to_sync);
        }
        // The data-only flush is refused too, and its refusal kept.
        EXPECT_EQ(calls, "volume no-sync data-only full full ");
    }
}

TEST(WindowsFlush, AFailedWriteBackIsItsErrorWithoutAFullFlush)
{
    Calls c(IO_DEVICE_ERROR_STATUS);
    const WriteBack written = write_back_with(c.system, FILE_HANDLE);
    EXPECT_EQ(written.error, STATUS_ERROR);
    EXPECT_FALSE(written.storage_to_sync);
    EXPECT_EQ(write_back_with(c.system, FILE_HANDLE).error, STATUS_ERROR);
    EXPECT_EQ(calls, "volume no-sync no-sync ");
}

// A share's server, asked to flush one file, flushes that file alone: the
// others would take their names with their contents in its cache.
TEST(WindowsFlush, OnAVolumeWhoseSyncIsNotForAllEachFileIsFlushedAtOnce)
{
    Calls c(0, true, false);
    for (int file = 0; file < 2; ++file) {
        const WriteBack written = write_back_with(c.system, FILE_HANDLE);
        EXPECT_EQ(written.error, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_FALSE(written.storage_to_sync);
    }
    EXPECT_EQ(calls, "volume data-only data-only ");
}

// Wine's disks are local, and it names their file system NTFS.
TEST(WindowsFlush, ALocalDiskSharesItsSync)
{
    const HANDLE file = CreateFileW(L"one_sync_for_all.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(one_sync_for_all(file));
    CloseHandle(file);
}

TEST(WindowsFlush, WithoutTheNewerCallAWriteBackIsAFullFlush)
{
    Calls c(0, false);
    const WriteBack written = write_back_with(c.system, FILE_HANDLE);
    EXPECT_EQ(written.error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(written.storage_to_sync);
    EXPECT_EQ(calls, "full ");
}

// The normal flush syncs the storage; its failure is told.
TEST(WindowsFlush, TheStorageIsSyncedByAFullFlush)
{
    Calls c(0);
    EXPECT_EQ(sync_storage_with(c.system, FILE_HANDLE), static_cast<DWORD>(ERROR_SUCCESS));
    flush_whole_result = FALSE;
    EXPECT_EQ(sync_storage_with(c.system, FILE_HANDLE), static_cast<DWORD>(ERROR_NETNAME_DELETED));
    EXPECT_EQ(calls, "full full ");
}
