// How a data file is written on Windows: its new contents go to a temporary
// beside it, which takes its place in one step, by a rename of its own
// handle, only once they are whole, so that a run that fails or is killed
// never costs the data file that was there. Where a new file would lose
// what the old one has (an explicit DACL), or another program holds the old
// one open without letting it be deleted, the complete contents are
// written into the old file instead. Devices are written as they come.

#include "platform.h"
#include "temporary_names.h"
#include "windows_errors.h"
#include "windows_files.h"

#include <aclapi.h>
#include <cerrno>
#include <cstring>
#include <cwchar>

#include <windows.h>

namespace {

enum DataFileWay { WRITTEN_DIRECTLY, REPLACED, REWRITTEN_IN_PLACE };

constexpr const char* SYMBOLIC_LINK_PROBLEM = "Is a symbolic link, left alone";
constexpr const char* REPLACED_PROBLEM = "Replaced while it was opened, left alone";
constexpr const char* HARD_LINK_PROBLEM = "Has other names (hard links) and cannot be replaced, left alone";
// What an unprivileged user may set and a new file would not have; never
// the owner, the SACL, pinning or recall.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// An indexer or a virus scanner may hold the data file for a moment.
constexpr int MOST_RENAME_TRIES = 10;
constexpr DWORD RENAME_PAUSE_MILLISECONDS = 100;
constexpr int MOST_NAME_TRIES = 100;
constexpr std::size_t COPY_BUFFER_SIZE = 64 * 1024;
constexpr std::size_t LONGEST_NAME_UNITS = MAX_PATH;
// Less room than this on the disk after a failed write: it is full.
constexpr unsigned long long FULL_DISK_ROOM = 64 * 1024;

DataFileWay data_way;
bool data_existed;
DWORD data_links;
const wchar_t* data_wide;
HANDLE data_handle = INVALID_HANDLE_VALUE;
HANDLE temporary_handle = INVALID_HANDLE_VALUE;
bool temporary_renamed;
wchar_t temporary_name[MAX_PATH + TEMPORARY_NAME_SIZE];
char copy_buffer[COPY_BUFFER_SIZE];
union {
    FILE_RENAME_INFO info;
    unsigned char bytes[sizeof(FILE_RENAME_INFO) + LONGEST_NAME_UNITS * sizeof(wchar_t)];
} rename_request;

void close_handle(HANDLE& handle)
{
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

int errno_for(DWORD error)
{
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    default:
        return EACCES;
    }
}

// The entries of a file's DACL that are its own, not inherited from its
// folder, and whether it is kept from inheriting. Null where it cannot be
// read.
PSECURITY_DESCRIPTOR own_dacl(HANDLE handle, PACL& dacl, bool& protected_dacl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    dacl = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    protected_dacl = GetSecurityDescriptorControl(descriptor, &control, &revision) != 0 &&
                     (control & SE_DACL_PROTECTED) != 0;
    return descriptor;
}

// The next entry of dacl from index on that is the file's own.
const ACE_HEADER* next_own_entry(PACL dacl, DWORD& index)
{
    for (; dacl != nullptr && index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (GetAce(dacl, index, &entry) != 0 &&
            (static_cast<const ACE_HEADER*>(entry)->AceFlags & INHERITED_ACE) == 0)
            return static_cast<const ACE_HEADER*>(entry);
    }
    return nullptr;
}

bool same_entries(PACL a, PACL b)
{
    DWORD in_a = 0;
    DWORD in_b = 0;
    for (;; ++in_a, ++in_b) {
        const ACE_HEADER* entry_a = next_own_entry(a, in_a);
        const ACE_HEADER* entry_b = next_own_entry(b, in_b);
        if (entry_a == nullptr || entry_b == nullptr)
            return entry_a == entry_b;
        if (entry_a->AceSize != entry_b->AceSize || std::memcmp(entry_a, entry_b, entry_a->AceSize) != 0)
            return false;
    }
}

// An explicit DACL, one a new file in the folder would not get: told by the
// new contents' own file, which has just what the folder gives.
bool keeps_the_dacl(HANDLE old, HANDLE made)
{
    PACL old_dacl = nullptr;
    PACL made_dacl = nullptr;
    bool old_protected = false;
    bool made_protected = false;
    PSECURITY_DESCRIPTOR old_descriptor = own_dacl(old, old_dacl, old_protected);
    PSECURITY_DESCRIPTOR made_descriptor = own_dacl(made, made_dacl, made_protected);
    const bool same = old_descriptor != nullptr && made_descriptor != nullptr &&
                      old_protected == made_protected && same_entries(old_dacl, made_dacl);
    LocalFree(old_descriptor);
    LocalFree(made_descriptor);
    return same;
}

// A viewer or a logger may share writing but not deletion: the file cannot
// be replaced then, and is written as it always was.
bool held_against_deletion(const wchar_t* name)
{
    HANDLE handle = CreateFileW(name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(handle);
    return false;
}

// The folder's part of the data file's name, where it has one.
std::size_t folder_length(const wchar_t* name)
{
    const wchar_t* separator = std::wcsrchr(name, L'\\');
    return separator != nullptr ? static_cast<std::size_t>(separator - name) + 1 : 0;
}

// Held without delete sharing while it is written, so that no other run
// removes it; the next run removes what a killed one left.
HANDLE create_temporary(const wchar_t* folder, std::size_t length, DWORD attributes)
{
    char name[TEMPORARY_NAME_SIZE];
    for (int tries = 0; tries < MOST_NAME_TRIES; ++tries) {
        make_temporary_name(name, GetCurrentProcessId() ^ GetTickCount());
        std::wmemcpy(temporary_name, folder, length);
        for (std::size_t i = 0; i < TEMPORARY_NAME_SIZE; ++i)
            temporary_name[length + i] = static_cast<wchar_t>(name[i]);
        HANDLE handle = CreateFileW(temporary_name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                    nullptr, CREATE_NEW, attributes, nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            return handle;
    }
    return INVALID_HANDLE_VALUE;
}

// Beside the data file; where the folder takes no new file and the data
// file is there to be written in place, in the user's temporary folder.
bool open_temporary(DWORD attributes)
{
    temporary_renamed = false;
    temporary_handle = create_temporary(data_wide, folder_length(data_wide), attributes);
    if (temporary_handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED || !data_existed)
        return temporary_handle != INVALID_HANDLE_VALUE;
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH)
        return false;
    data_way = REWRITTEN_IN_PLACE;
    temporary_handle = create_temporary(folder, length, FILE_ATTRIBUTE_TEMPORARY);
    return temporary_handle != INVALID_HANDLE_VALUE;
}

void drop_temporary()
{
    if (temporary_handle != INVALID_HANDLE_VALUE && !temporary_renamed) {
        FILE_DISPOSITION_INFO disposition = {TRUE};
        (void)SetFileInformationByHandle(temporary_handle, FileDispositionInfo, &disposition,
                                         sizeof disposition);
    }
    close_handle(temporary_handle);
}

std::FILE* stream_of_temporary(const char*& problem)
{
    HANDLE duplicate = INVALID_HANDLE_VALUE;
    if (DuplicateHandle(GetCurrentProcess(), temporary_handle, GetCurrentProcess(), &duplicate, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) == 0) {
        problem = reason_for_error(GetLastError());
        return nullptr;
    }
    return open_stream(duplicate, 0, "wb", problem);
}

// Opened without being emptied, and shared as the C library's fopen shares
// a file, and for deletion too, so that the rename is not kept from
// replacing it by this very handle.
const char* open_existing(const wchar_t* name, DWORD& attributes)
{
    data_handle = CreateFileW(name, GENERIC_WRITE | READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (data_handle == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? nullptr : system_problem(name, GetLastError());
    if (GetFileType(data_handle) != FILE_TYPE_DISK) {
        data_way = WRITTEN_DIRECTLY; // NUL and other devices have no contents to keep
        return nullptr;
    }
    if (!names_opened_file(name, data_handle))
        return REPLACED_PROBLEM;
    BY_HANDLE_FILE_INFORMATION old;
    if (GetFileInformationByHandle(data_handle, &old) == 0)
        return system_problem(name, GetLastError());
    // Refused as the user may not write it, even where the folder would
    // let it be replaced.
    if ((old.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
        return std::strerror(EACCES);
    data_existed = true;
    data_links = old.nNumberOfLinks;
    attributes = old.dwFileAttributes & KEPT_ATTRIBUTES;
    if (held_against_deletion(name))
        data_way = REWRITTEN_IN_PLACE;
    return nullptr;
}

// A file with other names is never written through: they keep the old
// contents, as a backup made with hard links must.
const char* choose_way()
{
    if (data_way == REPLACED && data_existed && !keeps_the_dacl(data_handle, temporary_handle))
        data_way = REWRITTEN_IN_PLACE;
    if (data_way == REWRITTEN_IN_PLACE && data_links > 1)
        return HARD_LINK_PROBLEM;
    if (data_way == REPLACED)
        close_handle(data_handle);
    return nullptr;
}

int put_in_place()
{
    const std::size_t length = std::wcslen(data_wide);
    if (length >= LONGEST_NAME_UNITS)
        return ENAMETOOLONG;
    rename_request.info.ReplaceIfExists = TRUE;
    rename_request.info.RootDirectory = nullptr;
    rename_request.info.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::wmemcpy(rename_request.info.FileName, data_wide, length + 1);
    DWORD error = ERROR_SUCCESS;
    for (int tries = 0; tries < MOST_RENAME_TRIES; ++tries) {
        if (tries > 0)
            Sleep(RENAME_PAUSE_MILLISECONDS);
        if (SetFileInformationByHandle(temporary_handle, FileRenameInfo, &rename_request,
                                       sizeof rename_request) != 0) {
            temporary_renamed = true;
            return 0;
        }
        error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
            break;
    }
    return errno_for(error);
}

int copy_contents()
{
    LARGE_INTEGER start = {};
    if (SetFilePointerEx(temporary_handle, start, nullptr, FILE_BEGIN) == 0 ||
        SetFilePointerEx(data_handle, start, nullptr, FILE_BEGIN) == 0 || SetEndOfFile(data_handle) == 0)
        return errno_for(GetLastError());
    DWORD size = 0;
    while (ReadFile(temporary_handle, copy_buffer, sizeof copy_buffer, &size, nullptr) != 0 && size > 0) {
        DWORD written = 0;
        if (WriteFile(data_handle, copy_buffer, size, &written, nullptr) == 0 || written != size)
            return errno_for(GetLastError());
    }
    return 0;
}

// A write that failed on the working directory's disk with no room left:
// the C library does not always name the cause, and Windows' reason may be
// gone by the time it is asked.
bool is_disk_full()
{
    ULARGE_INTEGER free_to_caller = {};
    return GetDiskFreeSpaceExW(L".", &free_to_caller, nullptr, nullptr) != 0 &&
           free_to_caller.QuadPart < FULL_DISK_ROOM;
}

// The C library's reason, but for a full disk, which it does not always
// name as such.
int stream_failure()
{
    const DWORD error = GetLastError();
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || is_disk_full())
        return ENOSPC;
    return errno != 0 ? errno : EIO;
}

int close_stream(std::FILE* out)
{
    errno = 0;
    SetLastError(ERROR_SUCCESS);
    const int error = std::fflush(out) != 0 || std::ferror(out) != 0 ? stream_failure() : 0;
    errno = 0;
    if (std::fclose(out) != 0 && error == 0)
        return stream_failure();
    return error;
}

} // namespace

// A link in place of the data file would have the run write wherever it
// points: in a folder others can write to, into another user's files. Only
// links are refused: a cloud placeholder, a deduplicated or a compressed
// file has a reparse point too, and is written like any other. A link
// planted later is replaced by the rename, never written through.
std::FILE* open_data_file(const char* name, const char*& problem)
{
    data_wide = wide_data_name(name);
    data_existed = false;
    data_way = REPLACED;
    if (data_wide == nullptr) {
        problem = std::strerror(ENAMETOOLONG);
        return nullptr;
    }
    if (is_link_name(data_wide)) {
        problem = SYMBOLIC_LINK_PROBLEM;
        return nullptr;
    }
    DWORD attributes = 0;
    problem = open_existing(data_wide, attributes);
    if (problem == nullptr && data_way == WRITTEN_DIRECTLY) {
        std::FILE* stream = open_stream(data_handle, 0, "wb", problem);
        data_handle = INVALID_HANDLE_VALUE;
        return stream;
    }
    if (problem == nullptr && !open_temporary(attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL))
        problem = system_problem(data_wide, GetLastError());
    if (problem == nullptr)
        problem = choose_way();
    std::FILE* stream = problem == nullptr ? stream_of_temporary(problem) : nullptr;
    if (stream == nullptr) {
        drop_temporary();
        close_handle(data_handle);
    }
    return stream;
}

int finish_data_file(std::FILE* out, bool complete)
{
    int error = close_stream(out);
    if (data_way != WRITTEN_DIRECTLY && complete && error == 0)
        error = data_way == REPLACED ? put_in_place() : copy_contents();
    drop_temporary();
    close_handle(data_handle);
    return error;
}

int write_error_of(std::FILE* out)
{
    return std::ferror(out) != 0 ? stream_failure() : 0;
}

bool data_file_existed()
{
    return data_existed;
}

bool data_file_written_directly()
{
    return data_way == WRITTEN_DIRECTLY;
}

// One that another run still writes is held without delete sharing, and
// stays.
void remove_left_temporaries()
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L".measconv-*.tmp", &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        char name[TEMPORARY_NAME_SIZE + 1];
        std::size_t length = 0;
        for (; found.cFileName[length] != L'\0' && length < TEMPORARY_NAME_SIZE; ++length)
            name[length] = found.cFileName[length] < 0x80 ? static_cast<char>(found.cFileName[length]) : '?';
        name[length] = '\0';
        if (is_temporary_name(name) && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            (void)DeleteFileW(found.cFileName);
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
}
