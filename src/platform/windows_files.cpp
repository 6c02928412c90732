// How files are opened and asked about on Windows, and the run's lock.

#include "platform.h"

#include <cerrno>
#include <cstring>

#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

constexpr const char* SYMBOLIC_LINK_PROBLEM = "Is a symbolic link, left alone";
constexpr DWORD LOCK_POLL_MILLISECONDS = 100;
constexpr std::size_t MUTEX_NAME_SIZE = 64;

char working_directory[MAX_PATH];
char mutex_name[MUTEX_NAME_SIZE];

const char* working_directory_name()
{
    const DWORD length = GetCurrentDirectoryA(sizeof working_directory, working_directory);
    return length > 0 && length < sizeof working_directory ? working_directory : ".";
}

bool file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info)
{
    return handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info) != 0;
}

// Opened without access, so that a file in use by anyone can still be asked
// about; directories need the backup flag to be opened at all.
bool named_file_identity(const char* name, BY_HANDLE_FILE_INFORMATION& info)
{
    HANDLE handle = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool known = file_identity(handle, info);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    return known;
}

const char* file_type_problem(const char* name)
{
    struct stat status;
    if (stat(name, &status) != 0)
        return std::strerror(errno);
    if (S_ISDIR(status.st_mode))
        return std::strerror(EISDIR);
    if (!S_ISREG(status.st_mode))
        return "Not a regular file";
    return nullptr;
}

bool is_reparse_point(const char* name)
{
    const DWORD attributes = GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// One name for every run in this folder, whatever path it was reached by.
bool make_mutex_name()
{
    BY_HANDLE_FILE_INFORMATION directory;
    if (!named_file_identity(".", directory))
        return false;
    const int length = std::snprintf(mutex_name, sizeof mutex_name, "Local\\measconv-%08lx-%08lx%08lx",
                                     static_cast<unsigned long>(directory.dwVolumeSerialNumber),
                                     static_cast<unsigned long>(directory.nFileIndexHigh),
                                     static_cast<unsigned long>(directory.nFileIndexLow));
    return length > 0 && static_cast<std::size_t>(length) < sizeof mutex_name;
}

} // namespace

bool has_path_separator(const char* name)
{
    return std::strpbrk(name, "/\\:") != nullptr;
}

std::FILE* open_measurement_file(const char* name, const char*& problem)
{
    problem = file_type_problem(name);
    if (problem != nullptr)
        return nullptr;
    std::FILE* stream = std::fopen(name, "r");
    if (stream == nullptr)
        problem = std::strerror(errno);
    return stream;
}

// A link in place of the data file would have the run write wherever it
// points: in a folder others can write to, into another user's files.
std::FILE* open_data_file(const char* name, const char*& problem)
{
    if (is_reparse_point(name)) {
        problem = SYMBOLIC_LINK_PROBLEM;
        return nullptr;
    }
    std::FILE* stream = std::fopen(name, "w");
    if (stream == nullptr)
        problem = std::strerror(errno);
    return stream;
}

// Two names reach one file when the volume and the file index agree; links
// are resolved by opening the name itself.
bool is_same_file(std::FILE* stream, const char* name)
{
    BY_HANDLE_FILE_INFORMATION opened;
    BY_HANDLE_FILE_INFORMATION named;
    const auto stream_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return file_identity(stream_handle, opened) && named_file_identity(name, named) &&
           opened.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
           opened.nFileIndexHigh == named.nFileIndexHigh && opened.nFileIndexLow == named.nFileIndexLow;
}

// Two runs in one folder would share one listing and write the same data
// files at once. The mutex stays held: the lock lasts as long as the run.
// One left by a run that was killed comes as WAIT_ABANDONED and is as good
// as free: that run is over. A wait that fails goes on without the lock.
bool lock_working_directory()
{
    if (!make_mutex_name())
        return true;
    HANDLE mutex = CreateMutexA(nullptr, FALSE, mutex_name);
    if (mutex == nullptr)
        return true;
    if (WaitForSingleObject(mutex, 0) != WAIT_TIMEOUT)
        return true;
    report(working_directory_name(), "Waiting for the other run in this directory");
    while (WaitForSingleObject(mutex, LOCK_POLL_MILLISECONDS) == WAIT_TIMEOUT)
        if (interrupted())
            return false;
    return true;
}
