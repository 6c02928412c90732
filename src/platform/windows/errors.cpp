#include "errors.h"

#include "threads.h"
#include "wtf8.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <windows.h>

namespace {

constexpr const char* IN_USE_PROBLEM = "In use by another program; close it there and run again";
constexpr unsigned long CLOUD_FILE_PROVIDER_NOT_RUNNING = 362;
constexpr unsigned long CLOUD_FILE_NETWORK_UNAVAILABLE = 388;
constexpr std::size_t SYSTEM_WORDS_SIZE = 512;

// The ERROR_CLOUD_FILE_ codes of winerror.h, from SYNC_ROOT_METADATA_CORRUPT
// to US_MESSAGE_TIMEOUT. The codes between them name other causes, such as
// SMB1_NOT_AVAILABLE (384), CHILD_PROCESS_BLOCKED (367), the file system's
// virtualization and the thread modes.
constexpr unsigned long CLOUD_FILE_ERRORS[] = {358, 362, 363, 364, 365, 366, 374, 375, 377, 378, 379,
                                               380, 381, 382, 383, 386, 387, 388, 389, 390, 391, 392,
                                               393, 394, 395, 396, 397, 398, 404, 426, 434, 475};

// Each thread's own words, as strerror's are: workers ask at once.
struct SystemWords {
    wchar_t wide[SYSTEM_WORDS_SIZE];
    // Four bytes of WTF-8 at most for each unit.
    char words[SYSTEM_WORDS_SIZE * 4];
};
SystemWords system_words_of[THREAD_SLOTS];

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
    // A FAT folder, its root above all, holds a fixed number of entries.
    {ERROR_CANNOT_MAKE, "The folder can take no more files"},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many open files"},
    // Only an interruption cancels a worker's wait (end_cancellable_waits).
    {ERROR_OPERATION_ABORTED, "Interrupted"},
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
    return std::find(std::begin(CLOUD_FILE_ERRORS), std::end(CLOUD_FILE_ERRORS), error) !=
           std::end(CLOUD_FILE_ERRORS);
}

bool ends_a_message(wchar_t unit)
{
    return unit == L'\r' || unit == L'\n' || unit == L' ' || unit == L'.';
}

// Windows' words for the error as a reason of a message: without the line
// end and the full stop; "Windows error N" where Windows has none.
const char* system_reason(unsigned long error)
{
    SystemWords& own = system_words_of[thread_slot()];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                  0, own.wide, SYSTEM_WORDS_SIZE, nullptr);
    while (length > 0 && ends_a_message(own.wide[length - 1]))
        --length;
    own.wide[length] = L'\0';
    if (length == 0 || !utf16_to_wtf8(own.wide, own.words, sizeof own.words))
        (void)std::snprintf(own.words, sizeof own.words, "Windows error %lu", error);
    return own.words;
}

// The codes the C library's words name truly. No code at all, as a failed
// call that set none leaves, tells only that the input or output failed.
const char* c_library_reason(unsigned long error)
{
    if (is_not_found_error(error))
        return std::strerror(ENOENT);
    if (error == ERROR_ACCESS_DENIED)
        return std::strerror(EACCES);
    if (error == ERROR_SUCCESS)
        return std::strerror(EIO);
    return nullptr;
}

} // namespace

const char* reason_for_error(unsigned long error)
{
    const ErrorReason* known = known_reason(error);
    if (known != nullptr)
        return known->reason;
    if (is_cloud_file_error(error))
        return CLOUD_FILE_PROBLEM;
    const char* words = c_library_reason(error);
    return words != nullptr ? words : system_reason(error);
}

bool is_not_found_error(unsigned long error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
           error == ERROR_FILENAME_EXCED_RANGE;
}

bool has_own_reason(unsigned long error)
{
    return known_reason(error) != nullptr || c_library_reason(error) == nullptr;
}
