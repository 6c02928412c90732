// How files are opened and asked about on Windows, and the run's lock.
// Listed names are bytes in the interpreter's code page; every file is
// reached by the wide name they decode to.

#include "platform.h"
#include "windows_names.h"

#include <cerrno>
#include <cstring>
#include <cwchar>

#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

constexpr const char* SYMBOLIC_LINK_PROBLEM = "Is a symbolic link, left alone";
constexpr const char* CODE_PAGE_PROBLEM = "Name not in the console's code page";
constexpr const char* PATH_TOO_LONG_PROBLEM = "Path too long for Windows";
constexpr DWORD RETRY_PAUSE_MILLISECONDS = 100;
constexpr std::size_t MUTEX_NAME_SIZE = 64;

char working_directory[MAX_PATH];
char mutex_name[MUTEX_NAME_SIZE];
HANDLE directory_mutex;
// The measurement file and the data file: two names are in use at once. A
// name has up to 255 units.
wchar_t measurement_name[MAX_PATH];
wchar_t data_name[MAX_PATH];

template <std::size_t size> const wchar_t* decoded(const char* name, wchar_t (&wide)[size])
{
    return decode_name(name, listing_code_page(), wide, size) ? wide : nullptr;
}

bool file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info)
{
    return handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info) != 0;
}

// Opened without access, so that a file in use by anyone can still be asked
// about; directories need the backup flag to be opened at all.
bool named_file_identity(const wchar_t* name, BY_HANDLE_FILE_INFORMATION& info)
{
    HANDLE handle = CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool known = file_identity(handle, info);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    return known;
}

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

const char* file_type_problem(const wchar_t* name)
{
    struct _stat64 status;
    if (_wstat64(name, &status) != 0)
        return open_problem(name, errno);
    if ((status.st_mode & _S_IFMT) == _S_IFDIR)
        return std::strerror(EISDIR);
    if ((status.st_mode & _S_IFMT) != _S_IFREG)
        return "Not a regular file";
    return nullptr;
}

bool is_reparse_point(const wchar_t* name)
{
    const DWORD attributes = GetFileAttributesW(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Binary mode: the conversion gives the bytes of the text mode the program
// always opened its files in (CONVERT_BINARY_AS_TEXT).
std::FILE* open_file(const wchar_t* name, const wchar_t* mode, const char*& problem)
{
    std::FILE* stream = _wfopen(name, mode);
    if (stream == nullptr)
        problem = open_problem(name, errno);
    return stream;
}

// One name for every run in this folder, whatever path it was reached by.
bool make_mutex_name()
{
    BY_HANDLE_FILE_INFORMATION directory;
    if (!named_file_identity(L".", directory))
        return false;
    const int length = std::snprintf(mutex_name, sizeof mutex_name, "Local\\measconv-%08lx-%08lx%08lx",
                                     static_cast<unsigned long>(directory.dwVolumeSerialNumber),
                                     static_cast<unsigned long>(directory.nFileIndexHigh),
                                     static_cast<unsigned long>(directory.nFileIndexLow));
    return length > 0 && static_cast<std::size_t>(length) < sizeof mutex_name;
}

} // namespace

// Asked of the decoded name: in a double-byte code page a backslash byte
// can be the second half of a letter.
bool has_path_separator(const char* name)
{
    const wchar_t* wide = decoded(name, measurement_name);
    if (wide == nullptr)
        return std::strpbrk(name, "/\\:") != nullptr;
    return std::wcspbrk(wide, L"/\\:") != nullptr;
}

std::FILE* open_measurement_file(const char* name, const char*& problem)
{
    const wchar_t* wide = decoded(name, measurement_name);
    problem = wide == nullptr ? CODE_PAGE_PROBLEM : file_type_problem(wide);
    if (problem != nullptr)
        return nullptr;
    return open_file(wide, L"rb", problem);
}

// A link in place of the data file would have the run write wherever it
// points: in a folder others can write to, into another user's files.
std::FILE* open_data_file(const char* name, const char*& problem)
{
    const wchar_t* wide = decoded(name, data_name);
    if (wide == nullptr) {
        problem = CODE_PAGE_PROBLEM;
        return nullptr;
    }
    if (is_reparse_point(wide)) {
        problem = SYMBOLIC_LINK_PROBLEM;
        return nullptr;
    }
    return open_file(wide, L"wb", problem);
}

bool remove_file(const char* name)
{
    const wchar_t* wide = decoded(name, data_name);
    return wide != nullptr && _wremove(wide) == 0;
}

// Two names reach one file when the volume and the file index agree; links
// are resolved by opening the name itself.
bool is_same_file(std::FILE* stream, const char* name)
{
    BY_HANDLE_FILE_INFORMATION opened;
    BY_HANDLE_FILE_INFORMATION named;
    const auto stream_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    const wchar_t* wide = decoded(name, data_name);
    return wide != nullptr && file_identity(stream_handle, opened) && named_file_identity(wide, named) &&
           opened.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
           opened.nFileIndexHigh == named.nFileIndexHigh && opened.nFileIndexLow == named.nFileIndexLow;
}

const char* working_directory_name()
{
    const DWORD length = GetCurrentDirectoryA(sizeof working_directory, working_directory);
    return length > 0 && length < sizeof working_directory ? working_directory : ".";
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
