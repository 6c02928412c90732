#include "errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <windows.h>

namespace {

constexpr const char* IN_USE_PROBLEM = "In use by another program; close it there and run again";
constexpr unsigned long FIRST_CLOUD_FILE_ERROR = 362; // ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING
constexpr unsigned long LAST_CLOUD_FILE_ERROR = 404;  // ERROR_CLOUD_FILE_PROVIDER_TERMINATED
constexpr unsigned long CLOUD_FILE_PROVIDER_NOT_RUNNING = 362;
constexpr unsigned long CLOUD_FILE_NETWORK_UNAVAILABLE = 388;

struct ErrorReason {
    unsigned long error;
    const char* reason;
};

// The system's errors in the words of a message: the C library's where it
// has them, and the cause itself where the C library would hide it, as
// "Permission denied" hides a file held by another program.
const ErrorReason REASONS[] = {
    {ERROR_SHARING_VIOLATION, IN_USE_PROBLEM},
    {ERROR_LOCK_VIOLATION, IN_USE_PROBLEM},
    {ERROR_USER_MAPPED_FILE, IN_USE_PROBLEM},
    {CLOUD_FILE_PROVIDER_NOT_RUNNING,
     "The cloud sync client that keeps this file is not running; start it and run again"},
    {CLOUD_FILE_NETWORK_UNAVAILABLE,
     "The cloud sync client that keeps this file is offline; connect and run again"},
    {ERROR_DISK_FULL, "No space left on device"},
    {ERROR_HANDLE_DISK_FULL, "No space left on device"},
    {ERROR_WRITE_PROTECT, "Read-only file system"},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many open files"},
};

constexpr const char* CLOUD_FILE_PROBLEM = "The cloud sync client that keeps this file could not give it";

const ErrorReason* known_reason(unsigned long error)
{
    const ErrorReason* found =
        std::find_if(std::begin(REASONS), std::end(REASONS),
                     [error](const ErrorReason& known) { return known.error == error; });
    return found != std::end(REASONS) ? found : nullptr;
}

bool is_cloud_file_error(unsigned long error)
{
    return error >= FIRST_CLOUD_FILE_ERROR && error <= LAST_CLOUD_FILE_ERROR;
}

} // namespace

const char* reason_for_error(unsigned long error)
{
    const ErrorReason* known = known_reason(error);
    if (known != nullptr)
        return known->reason;
    if (is_cloud_file_error(error))
        return CLOUD_FILE_PROBLEM;
    if (is_not_found_error(error))
        return std::strerror(ENOENT);
    return std::strerror(EACCES);
}

bool is_not_found_error(unsigned long error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
           error == ERROR_FILENAME_EXCED_RANGE;
}

bool has_own_reason(unsigned long error)
{
    return known_reason(error) != nullptr || is_cloud_file_error(error);
}
