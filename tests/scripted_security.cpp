// Stands in for setting a file's DACL in a test build on Windows, where
// Wine's disks never refuse it: MEASCONV_TEST_SECURITY_RESULTS lists the
// results the settings get, one a setting ("50,0"), and those after them
// set the DACL as the system does.

#include "windows/data_file_steps.h"

#include <aclapi.h>

#include <cstdlib>

namespace {

const char* next_result = nullptr;

} // namespace

DWORD set_dacl(HANDLE file, SECURITY_INFORMATION information, PACL dacl)
{
    if (next_result == nullptr)
        next_result = std::getenv("MEASCONV_TEST_SECURITY_RESULTS");
    if (next_result == nullptr || *next_result == '\0')
        return SetSecurityInfo(file, SE_FILE_OBJECT, information, nullptr, nullptr, dacl, nullptr);
    char* end = nullptr;
    const unsigned long result = std::strtoul(next_result, &end, 10);
    next_result = *end == ',' ? end + 1 : end;
    return result;
}
