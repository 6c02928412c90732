/*
 * Turns a Windows error code into text for a message, mostly by mapping it to an errno value and
 * taking the C library's wording.
 */
#include "windows_errors.h"

#include <cerrno>
#include <cstring>

#include <windows.h>

namespace {

constexpr const char* IN_USE_PROBLEM = "In use by another program; close it there and run again";

} // namespace

// Text from strerror may be overwritten by a later strerror call, so use it before then.
const char* reason_for_error(unsigned long error)
{
    switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return IN_USE_PROBLEM;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return std::strerror(ENOENT);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return std::strerror(ENOSPC);
    case ERROR_WRITE_PROTECT:
        return std::strerror(EROFS);
    case ERROR_TOO_MANY_OPEN_FILES:
        return std::strerror(EMFILE);
    // Codes not listed, access denied among them, read as a permission problem.
    default:
        return std::strerror(EACCES);
    }
}

// The same four codes that give ENOENT above; keep both lists in step.
bool is_not_found_error(unsigned long error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
           error == ERROR_FILENAME_EXCED_RANGE;
}
