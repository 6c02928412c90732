// Stands in for writing through to the disk in a test build on Windows,
// where Wine's disks never fail it: MEASCONV_TEST_FLUSH_RESULTS lists the
// results the flushes get, one a flush ("0,64"), and those after them
// flush as the system does.

#include "windows/data_file_steps.h"

#include <cstdlib>

namespace {

const char* next_result = nullptr;

} // namespace

DWORD flush_to_disk(HANDLE file)
{
    if (next_result == nullptr)
        next_result = std::getenv("MEASCONV_TEST_FLUSH_RESULTS");
    if (next_result == nullptr || *next_result == '\0')
        return FlushFileBuffers(file) != 0 ? ERROR_SUCCESS : GetLastError();
    char* end = nullptr;
    const unsigned long result = std::strtoul(next_result, &end, 10);
    next_result = *end == ',' ? end + 1 : end;
    return result;
}
