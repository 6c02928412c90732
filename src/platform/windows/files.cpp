// How files are opened and asked about on Windows, and the run's lock.
// Listed names are held in WTF-8; every file is reached by exactly the
// UTF-16 units the listing gave.

#include "files.h"
#include "errors.h"
#include "identity.h"
#include "names.h"
#include "platform.h"
#include "wtf8.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

constexpr const char* PATH_TOO_LONG_PROBLEM = "Path too long for Windows";
constexpr const char* NETWORK_FOLDER_PROBLEM =
    "The command interpreter cannot work in a network folder; map it to a drive letter (for instance with "
    "pushd) and run there";
constexpr const char* LONG_FORM_PROBLEM =
    "The command interpreter cannot work in a folder given by its \\\\?\\ "
    "name; enter it by its drive letter and run there";
constexpr const char* FOLDER_TOO_LONG_PROBLEM =
    "The folder's path is too long for the command interpreter (260 characters at most); run in a folder "
    "with a shorter path";
constexpr DWORD RETRY_PAUSE_MILLISECONDS = 100;
constexpr std::size_t MUTEX_NAME_SIZE = 96;

// The longest path Windows has, long paths enabled.
constexpr DWORD LONGEST_PATH = 32768;

// The folder's name in WTF-8, for a message.
char working_directory[4 * LONGEST_PATH];
wchar_t current_directory[LONGEST_PATH];
char mutex_name[MUTEX_NAME_SIZE];
HANDLE directory_mutex;
// Each worker's measurement file and data file: two names are in use at
// once; a data file's slot keeps a copy of its own while it waits. A name
// has up to 255 units.
wchar_t measurement_names[MOST_WORKERS][MAX_PATH];
wchar_t data_names[MOST_WORKERS][MAX_PATH];

template <std::size_t size> const wchar_t* decoded(const char* name, wchar_t (&wide)[size])
{
    return name_to_wide(name, wide, size) ? wide : nullptr;
}

} // namespace

namespace {

// Where long paths are not enabled, Windows opens no path of MAX_PATH
// characters or more, however short the name: the folder is too deep for
// it, and the system's own reason would send the user looking for a file
// that is there.
bool is_path_too_long(const wchar_t* name)
{
    const DWORD directory_size = GetCurrentDirectoryW(0, nullptr); // the terminator included
    return directory_size + 1 + std::wcslen(name) > MAX_PATH;
}

const char* open_problem(const wchar_t* name, int error)
{
    return is_path_too_long(name) ? PATH_TOO_LONG_PROBLEM : std::strerror(error);
}

} // namespace

// Why CreateFileW failed; a file not found may be one whose path is too
// long.
const char* system_problem(const wchar_t* name, DWORD error)
{
    return is_not_found_error(error) ? open_problem(name, ENOENT) : reason_for_error(error);
}

// Opened to ask, never to read or write, as a cloud placeholder is to be
// written through its client only.
HANDLE look_at_name(const wchar_t* name, DWORD access)
{
    return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A stream of the handle, in binary mode: the conversion gives the bytes of
// the text mode the program always opened its files in
// (CONVERT_BINARY_AS_TEXT). The handle is closed when no stream is made.
std::FILE* open_stream(HANDLE handle, int flags, const char* mode, const char*& problem)
{
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (fd == -1) {
        problem = std::strerror(errno);
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, mode);
    if (stream == nullptr) {
        problem = std::strerror(errno);
        (void)_close(fd);
    }
    return stream;
}

namespace {

// Asked of the open file, so that a name swapped for another file in
// between is seen for what it now is.
// The attributes alone: the file's identity would ask for its volume too.
const char* file_type_problem(HANDLE handle)
{
    FILE_BASIC_INFO info;
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return "Not a regular file";
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info) == 0)
        return reason_for_error(GetLastError());
    return (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? std::strerror(EISDIR) : nullptr;
}

// One name for every run in this folder, whatever path it was reached by.
bool make_mutex_name()
{
    FileIdentity directory;
    if (!named_file_identity(L".", directory))
        return false;
    int length = std::snprintf(mutex_name, sizeof mutex_name, "Local\\measconv-%016llx-", directory.volume);
    for (const unsigned char byte : directory.id)
        length += std::snprintf(mutex_name + length, sizeof mutex_name - length, "%02x", byte);
    return length > 0 && static_cast<std::size_t>(length) < sizeof mutex_name;
}

} // namespace

const wchar_t* wide_data_name(int worker, const char* name)
{
    return decoded(name, data_names[worker]);
}

// In WTF-8 no byte of a letter beyond ASCII is a separator.
bool has_path_separator(const char* name)
{
    return std::strpbrk(name, "/\\:") != nullptr;
}

namespace {

// Each worker's measurement file as it was opened: its size and time of
// modification, which another program's change of it moves.
BY_HANDLE_FILE_INFORMATION measurement_opened[MOST_WORKERS];

bool same_state(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.nFileSizeHigh == b.nFileSizeHigh && a.nFileSizeLow == b.nFileSizeLow &&
           a.ftLastWriteTime.dwHighDateTime == b.ftLastWriteTime.dwHighDateTime &&
           a.ftLastWriteTime.dwLowDateTime == b.ftLastWriteTime.dwLowDateTime;
}

} // namespace

// Shared as the C library's fopen shares a file: others may read and write
// it meanwhile, not delete it. A directory opens too, to be told for what it
// is.
std::FILE* open_measurement_file(int worker, const char* name, const char*& problem)
{
    const wchar_t* wide = decoded(name, measurement_names[worker]);
    if (wide == nullptr) {
        problem = std::strerror(ENAMETOOLONG);
        return nullptr;
    }
    HANDLE handle = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        problem = system_problem(wide, GetLastError());
        return nullptr;
    }
    problem = file_type_problem(handle);
    if (problem == nullptr && GetFileInformationByHandle(handle, &measurement_opened[worker]) == 0)
        problem = reason_for_error(GetLastError());
    if (problem != nullptr) {
        CloseHandle(handle);
        return nullptr;
    }
    return open_stream(handle, _O_RDONLY, "rb", problem);
}

HANDLE handle_of(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

namespace {

// Each worker's measurement file read again, through a handle of its own:
// a read at an offset through the stream's handle would move the position
// the stream reads from.
HANDLE measurement_again[MOST_WORKERS] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE,
                                          INVALID_HANDLE_VALUE};

// A range another program locked is its own cause, which read_failure
// gives from the last error.
int read_errno(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION ? EACCES : EIO;
}

} // namespace

// Shared as the stream's handle shares it.
bool open_measurement_again(int worker, std::FILE* measurement)
{
    measurement_again[worker] =
        ReOpenFile(handle_of(measurement), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (measurement_again[worker] != INVALID_HANDLE_VALUE)
        return true;
    errno = read_errno(GetLastError());
    return false;
}

long read_measurement_again(int worker, unsigned long long offset, char* buffer, std::size_t size)
{
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD count = 0;
    BY_HANDLE_FILE_INFORMATION now;
    if (ReadFile(measurement_again[worker], buffer, static_cast<DWORD>(size), &count, &at) != 0) {
        // Another program that wrote into the file, or saved it anew, since
        // it was opened: what is read again is another state of it than
        // the blocks read after it.
        const bool same = GetFileInformationByHandle(measurement_again[worker], &now) != 0 &&
                          same_state(now, measurement_opened[worker]);
        SetLastError(ERROR_SUCCESS);
        return same ? static_cast<long>(count) : MEASUREMENT_CHANGED;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) {
        // An end before the part the caller reads again is its failure,
        // told from errno alone.
        SetLastError(ERROR_SUCCESS);
        return 0;
    }
    errno = read_errno(error);
    SetLastError(error);
    return -1;
}

void close_measurement_again(int worker)
{
    if (measurement_again[worker] != INVALID_HANDLE_VALUE)
        CloseHandle(measurement_again[worker]);
    measurement_again[worker] = INVALID_HANDLE_VALUE;
}

namespace {

bool is_on_drive_letter(const wchar_t* path)
{
    return std::iswalpha(path[0]) != 0 && path[1] == L':' && path[2] == L'\\';
}

} // namespace

const char* folder_problem(const wchar_t* folder)
{
    if (std::wcsncmp(folder, L"\\\\?\\", 4) == 0 && is_on_drive_letter(folder + 4))
        return LONG_FORM_PROBLEM;
    if (!is_on_drive_letter(folder))
        return NETWORK_FOLDER_PROBLEM;
    return std::wcslen(folder) >= MAX_PATH ? FOLDER_TOO_LONG_PROBLEM : nullptr;
}

// The interpreter enters only a folder on a drive letter, "X:\...", whose
// path is shorter than MAX_PATH: CreateProcess cannot start it in a longer
// one. Started anywhere else, a UNC path "\\server\share\..." or
// "\\?\..." among them, it says "UNC paths are not supported", lists and
// deletes in the Windows directory, and the run would read another folder's
// listing.
const char* working_directory_problem()
{
    const DWORD length = GetCurrentDirectoryW(LONGEST_PATH, current_directory);
    return length < LONGEST_PATH ? folder_problem(current_directory) : NETWORK_FOLDER_PROBLEM;
}

// A failed read leaves its cause as the last error, where the C library's
// errno would say only "Permission denied".
const char* read_failure(int error)
{
    const DWORD cause = GetLastError();
    return has_own_reason(cause) ? reason_for_error(cause) : std::strerror(error);
}

const char* working_directory_name()
{
    const DWORD length = GetCurrentDirectoryW(LONGEST_PATH, current_directory);
    const bool named = length > 0 && length < LONGEST_PATH &&
                       utf16_to_wtf8(current_directory, working_directory, sizeof working_directory);
    return named ? working_directory : ".";
}

// Two runs in one folder would share one listing and write the same data
// files at once. The mutex stays held: the lock lasts as long as the run.
// One left by a run that was killed comes as WAIT_ABANDONED and is as good
// as free: that run is over. Without a mutex, or where waiting fails, the
// run goes on without the lock.
bool try_lock_working_directory()
{
    if (directory_mutex == nullptr && make_mutex_name())
        directory_mutex = CreateMutexA(nullptr, FALSE, mutex_name);
    return directory_mutex == nullptr || WaitForSingleObject(directory_mutex, 0) != WAIT_TIMEOUT;
}

void pause_before_retry()
{
    Sleep(RETRY_PAUSE_MILLISECONDS);
}
