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
#include "windows_identity.h"
#include "windows_links.h"

#include <aclapi.h>
#include <cerrno>
#include <cstring>
#include <cwchar>

#include <windows.h>

namespace {

enum DataFileWay { WRITTEN_DIRECTLY, REPLACED, REWRITTEN_IN_PLACE };

constexpr const char* SYMBOLIC_LINK_PROBLEM = "Is a symbolic link, left alone";
constexpr const char* SAME_FILE_PROBLEM = "Is the measurement file itself";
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
constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{64} * 1024;
constexpr std::size_t LONGEST_NAME_UNITS = MAX_PATH;
// Less room than this on the disk after a failed write: it is full.
constexpr unsigned long long FULL_DISK_ROOM = 64 * 1024;

DataFileWay data_way;
bool data_existed;
BY_HANDLE_FILE_INFORMATION data_information;
FileIdentity data_identity;
bool held_against_deletion;
bool data_refused;
std::FILE* data_measurement;
// The old data file's DACL, to be compared with the new file's.
PSECURITY_DESCRIPTOR old_descriptor;
PACL old_dacl;
bool old_protected;
const wchar_t* data_wide;
HANDLE data_handle = INVALID_HANDLE_VALUE;
HANDLE temporary_handle = INVALID_HANDLE_VALUE;
bool temporary_renamed;
wchar_t temporary_name[MAX_PATH + TEMPORARY_NAME_SIZE];
char copy_buffer[COPY_BUFFER_SIZE];
// A FILE_RENAME_INFO with room for the longest name after it.
union {
    FILE_RENAME_INFO info;
    // cppcheck-suppress unusedStructMember ; it gives the union its size
    unsigned char room[sizeof(FILE_RENAME_INFO) + LONGEST_NAME_UNITS * sizeof(wchar_t)];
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
bool keeps_the_dacl(HANDLE made)
{
    PACL made_dacl = nullptr;
    bool made_protected = false;
    PSECURITY_DESCRIPTOR made_descriptor = own_dacl(made, made_dacl, made_protected);
    const bool same = old_descriptor != nullptr && made_descriptor != nullptr &&
                      old_protected == made_protected && same_entries(old_dacl, made_dacl);
    LocalFree(made_descriptor);
    return same;
}

void forget_old_dacl()
{
    LocalFree(old_descriptor);
    old_descriptor = nullptr;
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
    if (temporary_handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED ||
        GetFileAttributesW(data_wide) == INVALID_FILE_ATTRIBUTES) {
        SetLastError(ERROR_ACCESS_DENIED);
        return temporary_handle != INVALID_HANDLE_VALUE;
    }
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH)
        return false;
    data_way = REWRITTEN_IN_PLACE;
    temporary_handle = create_temporary(folder, length, FILE_ATTRIBUTE_TEMPORARY);
    return temporary_handle != INVALID_HANDLE_VALUE;
}

// Marked for deletion, to go when its handle is closed.
void drop_temporary()
{
    if (temporary_handle != INVALID_HANDLE_VALUE && !temporary_renamed) {
        FILE_DISPOSITION_INFO disposition = {TRUE};
        (void)SetFileInformationByHandle(temporary_handle, FileDispositionInfo, &disposition,
                                         sizeof disposition);
    }
}

// The stream holds the temporary's handle, and closes it.
std::FILE* stream_of_temporary(const char*& problem)
{
    std::FILE* stream = open_stream(temporary_handle, 0, "wb", problem);
    if (stream == nullptr)
        (void)DeleteFileW(temporary_name);
    temporary_handle = stream != nullptr ? temporary_handle : INVALID_HANDLE_VALUE;
    return stream;
}

// The data file's name looked at, with the right to delete it where it is
// not held against that: a viewer or a logger may share writing but not
// deletion, and the file cannot be replaced then.
HANDLE look_at_data_name(const wchar_t* name)
{
    held_against_deletion = false;
    HANDLE look = look_at_name(name, FILE_READ_ATTRIBUTES | READ_CONTROL | DELETE);
    const DWORD error = GetLastError();
    if (look != INVALID_HANDLE_VALUE || (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED))
        return look;
    held_against_deletion = true;
    return look_at_name(name, FILE_READ_ATTRIBUTES | READ_CONTROL);
}

bool is_link_look(HANDLE look, const wchar_t* name)
{
    unsigned long attributes = 0;
    unsigned long reparse_tag = 0;
    return read_attribute_tag(look, name, attributes, reparse_tag) && is_link(attributes, reparse_tag);
}

bool is_measurement(const FileIdentity& named, std::FILE* measurement)
{
    FileIdentity measured;
    return file_identity(handle_of(measurement), measured) && same_identity(named, measured);
}

// What the name holds, asked once: a link is refused, and so is the
// measurement file under another name; a device is written as it comes.
const char* look_at_existing(HANDLE look, const wchar_t* name, std::FILE* measurement, DWORD& attributes)
{
    FileIdentity named;
    if (is_link_look(look, name))
        return named_file_identity(name, named) && is_measurement(named, measurement) ? SAME_FILE_PROBLEM
                                                                                      : SYMBOLIC_LINK_PROBLEM;
    if (GetFileType(look) != FILE_TYPE_DISK) {
        data_way = WRITTEN_DIRECTLY; // NUL and other devices have no contents to keep
        return nullptr;
    }
    if (!file_identity(look, named) || GetFileInformationByHandle(look, &data_information) == 0)
        return system_problem(name, GetLastError());
    if (is_measurement(named, measurement))
        return SAME_FILE_PROBLEM;
    // Refused as the user may not write them, even where the folder would
    // let them be replaced.
    if ((data_information.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return std::strerror(EACCES);
    data_existed = true;
    data_identity = named;
    attributes = data_information.dwFileAttributes & KEPT_ATTRIBUTES;
    if (held_against_deletion)
        data_way = REWRITTEN_IN_PLACE;
    else
        old_descriptor = own_dacl(look, old_dacl, old_protected);
    return nullptr;
}

// Opened for writing without being emptied, shared as the C library's fopen
// shares a file: to be written through, for a device or in place.
const char* open_for_writing(const wchar_t* name)
{
    data_handle = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (data_handle == INVALID_HANDLE_VALUE)
        return system_problem(name, GetLastError());
    FileIdentity opened;
    // The name, looked at before, still holds the very file opened: no link
    // was put in its place in between, which the open would have followed.
    if (data_way == REWRITTEN_IN_PLACE &&
        (!file_identity(data_handle, opened) || !same_identity(opened, data_identity)))
        return REPLACED_PROBLEM;
    return nullptr;
}

// A file with other names is never written through: they keep the old
// contents, as a backup made with hard links must.
const char* choose_way()
{
    if (data_way == REPLACED && data_existed && !keeps_the_dacl(temporary_handle))
        data_way = REWRITTEN_IN_PLACE;
    forget_old_dacl();
    if (data_way == REWRITTEN_IN_PLACE && data_information.nNumberOfLinks > 1)
        return HARD_LINK_PROBLEM;
    return data_way == REWRITTEN_IN_PLACE ? open_for_writing(data_wide) : nullptr;
}

// Where replace is false, only where the name is free: ERROR_ALREADY_EXISTS
// says it is not.
DWORD rename_temporary(bool replace)
{
    const std::size_t length = std::wcslen(data_wide);
    if (length >= LONGEST_NAME_UNITS)
        return ERROR_FILENAME_EXCED_RANGE;
    rename_request.info.ReplaceIfExists = replace ? TRUE : FALSE;
    rename_request.info.RootDirectory = nullptr;
    rename_request.info.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::wmemcpy(rename_request.info.FileName, data_wide, length + 1);
    DWORD error = ERROR_SUCCESS;
    for (int tries = 0; tries < (replace ? MOST_RENAME_TRIES : 1); ++tries) {
        if (tries > 0)
            Sleep(RENAME_PAUSE_MILLISECONDS);
        if (SetFileInformationByHandle(temporary_handle, FileRenameInfo, &rename_request,
                                       sizeof rename_request) != 0) {
            temporary_renamed = true;
            return ERROR_SUCCESS;
        }
        error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
            break;
    }
    return error;
}

int copy_contents()
{
    LARGE_INTEGER start = {};
    if (SetFilePointerEx(temporary_handle, start, nullptr, FILE_BEGIN) == 0)
        return errno_for(GetLastError());
    // A device has nothing to empty.
    if (data_way != WRITTEN_DIRECTLY &&
        (SetFilePointerEx(data_handle, start, nullptr, FILE_BEGIN) == 0 || SetEndOfFile(data_handle) == 0))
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

const char* reason_of(int error)
{
    return error != 0 ? std::strerror(error) : nullptr;
}

int flush_stream(std::FILE* out)
{
    errno = 0;
    SetLastError(ERROR_SUCCESS);
    return std::fflush(out) != 0 || std::ferror(out) != 0 ? stream_failure() : 0;
}

int close_stream(std::FILE* out, int error)
{
    errno = 0;
    if (std::fclose(out) != 0 && error == 0)
        return stream_failure();
    return error;
}

} // namespace

// The contents are written first, and what the name holds is asked only
// once they are whole: most data files are new, and a new one takes its
// name in one step, the name looked up once.
std::FILE* open_data_file(const char* name, std::FILE* measurement, const char*& problem)
{
    data_wide = wide_data_name(name);
    data_measurement = measurement;
    data_existed = false;
    data_refused = false;
    data_way = REPLACED;
    problem = nullptr;
    if (data_wide == nullptr) {
        problem = std::strerror(ENAMETOOLONG);
        data_refused = true;
        return nullptr;
    }
    if (!open_temporary(FILE_ATTRIBUTE_NORMAL)) {
        problem = system_problem(data_wide, GetLastError());
        return nullptr;
    }
    return stream_of_temporary(problem);
}

namespace {

const char* refuse(const char* problem)
{
    data_refused = problem != nullptr;
    return problem;
}

// The new file gets what an unprivileged user may set of the old one's
// attributes.
bool take_attributes(DWORD attributes)
{
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(temporary_handle, FileBasicInfo, &basic, sizeof basic) != 0;
}

// A link in place of the data file would have the run write wherever it
// points: in a folder others can write to, into another user's files. Only
// links are refused: a cloud placeholder, a deduplicated or a compressed
// file has a reparse point too, and is written like any other. A link
// planted later is replaced by the rename, never written through.
const char* replace_existing()
{
    data_existed = true;
    HANDLE look = look_at_data_name(data_wide);
    if (look == INVALID_HANDLE_VALUE)
        return system_problem(data_wide, GetLastError());
    DWORD attributes = 0;
    const char* problem = refuse(look_at_existing(look, data_wide, data_measurement, attributes));
    CloseHandle(look);
    if (problem != nullptr)
        return problem;
    if (data_way == WRITTEN_DIRECTLY) {
        problem = refuse(open_for_writing(data_wide));
        return problem != nullptr ? problem : reason_of(copy_contents());
    }
    if (!take_attributes(attributes))
        return reason_for_error(GetLastError());
    problem = refuse(choose_way());
    if (problem != nullptr)
        return problem;
    if (data_way == REWRITTEN_IN_PLACE)
        return reason_of(copy_contents());
    const DWORD error = rename_temporary(true);
    return error == ERROR_SUCCESS ? nullptr : reason_of(errno_for(error));
}

// Something at the name, a device among them, may also refuse the rename
// outright.
const char* put_in_place()
{
    const DWORD error = rename_temporary(false);
    if (error == ERROR_SUCCESS)
        return nullptr;
    const bool taken =
        error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ||
        (error == ERROR_ACCESS_DENIED && GetFileAttributesW(data_wide) != INVALID_FILE_ATTRIBUTES);
    return taken ? replace_existing() : reason_of(errno_for(error));
}

} // namespace

// The contents are put in place through the handle the stream holds, once
// all of them are written; the stream closes it after.
const char* finish_data_file(std::FILE* out, bool complete)
{
    const int error = flush_stream(out);
    const char* problem = reason_of(error);
    if (complete && error == 0)
        problem = put_in_place();
    else
        data_existed = GetFileAttributesW(data_wide) != INVALID_FILE_ATTRIBUTES;
    drop_temporary();
    temporary_handle = INVALID_HANDLE_VALUE;
    close_handle(data_handle);
    forget_old_dacl();
    const int closed = close_stream(out, 0);
    return problem != nullptr || closed == 0 ? problem : reason_of(closed);
}

bool data_file_refused()
{
    return data_refused;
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
        for (; length < TEMPORARY_NAME_SIZE && found.cFileName[length] != L'\0'; ++length)
            name[length] = found.cFileName[length] < 0x80 ? static_cast<char>(found.cFileName[length]) : '?';
        name[length] = '\0';
        if (is_temporary_name(name) && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            (void)DeleteFileW(found.cFileName);
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
}
