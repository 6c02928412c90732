// Stands in for writing through to the disk in a test build on Windows,
// where Wine's disks never fail it: MEASCONV_TEST_FLUSH_RESULTS lists the
// results the flushes get, one a flush ("0,64"), the folder's at the end of
// the run among them, and those after them flush as the system does.

#include "windows/data_file_steps.h"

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

} // namespace

DWORD flush_to_disk(HANDLE file)
{
    DWORD result = ERROR_SUCCESS;
    if (scripted_result(result))
        return result;
    return FlushFileBuffers(file) != 0 ? ERROR_SUCCESS : GetLastError();
}

DWORD flush_folder(HANDLE folder)
{
    DWORD result = ERROR_SUCCESS;
    if (scripted_result(result))
        return result;
    return FlushFileBuffers(folder) != 0 ? ERROR_SUCCESS : GetLastError();
}
