// Stands in for writing through to the disk in a test build on Windows,
// where Wine's disks never fail it: MEASCONV_TEST_FLUSH_RESULTS lists the
// results the flushes get, one a flush ("0,64"), the folder's at the end of
// the run among them, and those after them flush as the system does.
// Wine has no write-back without a sync of the storage: where
// MEASCONV_TEST_FLUSH_WRITE_BACK is set, the system is taken to have one,
// which the listed results answer too, and the storage's syncs are
// scripted as the flushes are. MEASCONV_TEST_FLUSH_LOG names a file that
// each call is written to as a line: "write-back", "sync", "flush" or
// "folder", and the data files (*.dat) the working directory holds then.
// MEASCONV_TEST_FLUSH_CTRL_C=N has the Ctrl-C come as the Nth call is
// made, as the console's thread would bring it.

#include "windows/data_file_steps.h"
#include "windows/events.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

const char* next_result = nullptr;

// The next result listed, where one is left.
bool scripted_result(DWORD& result)
{
    if (next_result == nullptr)
        next_result = std::getenv("MEASCONV_TEST_FLUSH_RESULTS");
    if (next_result == nullptr || *next_result == '\0')
        return false;
    char* end = nullptr;
    result = std::strtoul(next_result, &end, 10);
    next_result = *end == ',' ? end + 1 : end;
    return true;
}

// The log is appended to, a line a call, by the workers too: each line in
// one write.
std::atomic<unsigned long> calls_made{0};

void interrupt_where_told()
{
    const char* at = std::getenv("MEASCONV_TEST_FLUSH_CTRL_C");
    if (at != nullptr && std::strtoul(at, nullptr, 10) == ++calls_made)
        (void)answer_console_event(CTRL_C_EVENT, 0);
}

void log_call(const char* call)
{
    interrupt_where_told();
    const char* log_name = std::getenv("MEASCONV_TEST_FLUSH_LOG");
    if (log_name == nullptr)
        return;
    char line[4096];
    int length = std::snprintf(line, sizeof line, "%s", call);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("*.dat", &found);
    for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileA(search, &found) != 0)
        if (length < static_cast<int>(sizeof line))
            length += std::snprintf(line + length, sizeof line - length, " %s", found.cFileName);
    if (search != INVALID_HANDLE_VALUE)
        FindClose(search);
    if (length < static_cast<int>(sizeof line) - 1)
        line[length++] = '\n';
    HANDLE log = CreateFileA(log_name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    (void)WriteFile(log, line, static_cast<DWORD>(length), &written, nullptr);
    CloseHandle(log);
}

DWORD scripted_flush(const char* call, HANDLE file)
{
    log_call(call);
    DWORD result = ERROR_SUCCESS;
    if (scripted_result(result))
        return result;
    return FlushFileBuffers(file) != 0 ? ERROR_SUCCESS : GetLastError();
}

bool writes_back()
{
    return std::getenv("MEASCONV_TEST_FLUSH_WRITE_BACK") != nullptr;
}

} // namespace

DWORD flush_to_disk(HANDLE file)
{
    return scripted_flush("flush", file);
}

WriteBack write_back(HANDLE file)
{
    if (!writes_back())
        return {flush_to_disk(file), false};
    log_call("write-back");
    DWORD result = ERROR_SUCCESS;
    (void)scripted_result(result);
    return {result, result == ERROR_SUCCESS};
}

DWORD sync_storage(HANDLE file)
{
    return scripted_flush("sync", file);
}

DWORD flush_folder(HANDLE folder)
{
    return scripted_flush("folder", folder);
}
