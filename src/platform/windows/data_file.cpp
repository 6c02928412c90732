// How a data file is written on Windows: its new contents go to a temporary
// beside it, made with the old data file's DACL and encryption, which takes
// its place in one step, by a rename of its own handle, only once they are
// whole, so that a run that fails or is killed never costs the data file
// that was there. Where a new file cannot be made the same (a file system
// that refuses the DACL or the encryption), or another program holds the
// old one open so that no rename can replace it, the complete contents are
// written into the old file instead, once they are sure to fit. Devices are
// written as they come. The steps are in files of their own
// (data_file_steps.h); this one chooses among them.

#include "data_file_steps.h"
#include "errors.h"
#include "files.h"
#include "identity.h"
#include "links.h"
#include "platform.h"

#include <cerrno>
#include <cstring>

#include <windows.h>

namespace {

enum DataFileWay { WRITTEN_DIRECTLY, REPLACED, REWRITTEN_IN_PLACE };

constexpr const char* SYMBOLIC_LINK_PROBLEM = "Is a symbolic link, left alone";
constexpr const char* SAME_FILE_PROBLEM = "Is the measurement file itself";
constexpr const char* REPLACED_PROBLEM = "Replaced while it was opened, left alone";
constexpr const char* HARD_LINK_PROBLEM = "Has other names (hard links) and cannot be replaced, left alone";
// Less room than this on the disk after a failed write: it is full.
constexpr unsigned long long FULL_DISK_ROOM = 64 * 1024;

DataFileWay data_way;
bool data_existed;
BY_HANDLE_FILE_INFORMATION data_information;
FileIdentity data_identity;
bool held_against_deletion;
bool temporary_flushed;
bool data_refused;
bool partly_rewritten;
std::FILE* data_measurement;
OldDataFile old_data;
OldDacl old_dacl;
const wchar_t* data_wide;
HANDLE data_handle = INVALID_HANDLE_VALUE;
TemporaryHandle temporary = {INVALID_HANDLE_VALUE, false, {}};
// A data file's name of the working directory changed this run.
bool placed_any;

void close_handle(HANDLE& handle)
{
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

// The stream holds the temporary's handle, and closes it.
std::FILE* stream_of_temporary(const char*& problem)
{
    std::FILE* stream = open_stream(temporary.handle, 0, "wb", problem);
    if (stream == nullptr)
        (void)DeleteFileW(temporary.name);
    temporary.handle = stream != nullptr ? temporary.handle : INVALID_HANDLE_VALUE;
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
        read_old_dacl(look, old_dacl);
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
// contents, as a backup made with hard links must. The new contents, whole
// now, are given the old file's DACL: where the file system refuses it, or
// the folder would give it other inherited entries, they differ.
const char* choose_way()
{
    if (data_way == REPLACED && data_existed && old_dacl.descriptor != nullptr)
        (void)give_dacl(temporary.handle, old_dacl);
    if (data_way == REPLACED && data_existed &&
        (!keeps_the_dacl(old_dacl, temporary.handle) ||
         !keeps_encryption(data_information.dwFileAttributes, temporary.handle)))
        data_way = REWRITTEN_IN_PLACE;
    forget_old_dacl(old_dacl);
    if (data_way == REWRITTEN_IN_PLACE && data_information.nNumberOfLinks > 1)
        return HARD_LINK_PROBLEM;
    return data_way == REWRITTEN_IN_PLACE ? open_for_writing(data_wide) : nullptr;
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

const char* refuse(const char* problem)
{
    data_refused = problem != nullptr;
    return problem;
}

// Where it fails part way, the old contents are lost, and the message says
// so.
const char* write_into_data_file()
{
    InPlaceOutcome written = write_in_place(temporary.handle, data_handle, true);
    if (written.error == ERROR_SUCCESS)
        written.error = close_checked(data_handle);
    partly_rewritten = written.error != ERROR_SUCCESS && written.changed;
    return written.error == ERROR_SUCCESS ? nullptr : reason_for_error(written.error);
}

// The contents written through to the disk before they take the data
// file's name: a write that a network drive took behind and failed is
// reported, and the data file is left as it was.
DWORD put_written_through(bool replace)
{
    if (!temporary_flushed) {
        const DWORD error = flush_to_disk(temporary.handle);
        if (error != ERROR_SUCCESS)
            return error;
        temporary_flushed = true;
    }
    return put_in_place(temporary, data_wide, replace);
}

// Without POSIX semantics a rename cannot replace a file that other
// programs hold open, even where they share its deletion, as viewers, sync
// clients and indexers do: its contents are written into it instead.
const char* rewrite_held_file()
{
    data_way = REWRITTEN_IN_PLACE;
    if (data_information.nNumberOfLinks > 1)
        return refuse(HARD_LINK_PROBLEM);
    const char* problem = refuse(open_for_writing(data_wide));
    return problem != nullptr ? problem : write_into_data_file();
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
        if (problem != nullptr)
            return problem;
        const DWORD error = write_in_place(temporary.handle, data_handle, false).error;
        return error == ERROR_SUCCESS ? nullptr : reason_for_error(error);
    }
    if (!take_attributes(temporary.handle, attributes))
        return reason_for_error(GetLastError());
    problem = refuse(choose_way());
    if (problem != nullptr)
        return problem;
    if (data_way == REWRITTEN_IN_PLACE)
        return write_into_data_file();
    const DWORD error = put_written_through(true);
    if (error == ERROR_SUCCESS) {
        placed_any = true;
        return nullptr;
    }
    if ((error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) && is_held_open(data_wide))
        return rewrite_held_file();
    return reason_for_error(error);
}

// Something at the name, a device among them, may also refuse the rename
// outright. Contents made in the user's temporary folder go into the old
// file: a rename there would give them another folder's name. A new data
// file has what a file made in the folder has: its DACL, and only the
// archive attribute; one that takes an old file's place gets the old
// file's, and the archive attribute too.
const char* place_contents()
{
    if (data_way == REWRITTEN_IN_PLACE)
        return replace_existing();
    if (!give_folder_dacl(temporary.handle) || !take_attributes(temporary.handle, 0))
        return reason_for_error(GetLastError());
    const DWORD error = put_written_through(false);
    if (error == ERROR_SUCCESS) {
        placed_any = true;
        return nullptr;
    }
    const bool taken =
        error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ||
        (error == ERROR_ACCESS_DENIED && GetFileAttributesW(data_wide) != INVALID_FILE_ATTRIBUTES);
    return taken ? replace_existing() : reason_for_error(error);
}

DataFileOutcome outcome_of(bool placed, const char* reason)
{
    if (data_way == WRITTEN_DIRECTLY)
        return {DataFileFate::WRITTEN_DIRECTLY, reason};
    if (data_refused)
        return {DataFileFate::REFUSED, reason};
    if (!placed && partly_rewritten)
        return {DataFileFate::PARTLY_REWRITTEN, reason};
    if (!placed)
        return {data_existed ? DataFileFate::DROPPED_KEPT : DataFileFate::DROPPED_NONE, reason};
    if (data_way == REWRITTEN_IN_PLACE)
        return {DataFileFate::REWRITTEN_IN_PLACE, nullptr};
    return {data_existed ? DataFileFate::REPLACED : DataFileFate::WRITTEN, nullptr};
}

// The old data file's contents, for the new ones to be compared with: only
// a file on a disk, never a link, a device or what another program keeps
// from being read, and only the very file looked at.
std::FILE* open_old_contents(HANDLE look)
{
    FileIdentity looked;
    FileIdentity opened;
    if (GetFileType(look) != FILE_TYPE_DISK || is_link_look(look, data_wide) || !file_identity(look, looked))
        return nullptr;
    HANDLE old =
        CreateFileW(data_wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (old == INVALID_HANDLE_VALUE)
        return nullptr;
    if (!file_identity(old, opened) || !same_identity(looked, opened)) {
        CloseHandle(old);
        return nullptr;
    }
    const char* problem = nullptr;
    return open_stream(old, 0, "rb", problem);
}

// One look at the name before any contents are written, asking for no more
// than the attributes and the DACL, where a file of that name may be
// there: a new data file, as most are, costs no lookup until its rename. Where a file is there, its DACL and
// its encryption go to the new contents' file; where its DACL cannot be asked for, they go to the user's own
// temporary folder. Where it can be read, its contents are compared with the new ones.
void look_before_writing(OldDataFile& old, std::FILE*& old_contents)
{
    old = OldDataFile{};
    if (!may_be_in_folder(data_wide))
        return;
    HANDLE look = look_at_name(data_wide, FILE_READ_ATTRIBUTES | READ_CONTROL);
    if (look == INVALID_HANDLE_VALUE) {
        old.exists = !is_not_found_error(GetLastError());
        old.unknown = old.exists;
        return;
    }
    old.exists = true;
    BY_HANDLE_FILE_INFORMATION information;
    const bool on_disk = GetFileType(look) == FILE_TYPE_DISK;
    if (on_disk && GetFileInformationByHandle(look, &information) != 0) {
        old.attributes = information.dwFileAttributes;
        read_old_dacl(look, old.dacl);
    }
    // A file beside it would have the folder's DACL, which may give more.
    old.unknown = on_disk && old.dacl.descriptor == nullptr;
    old_contents = open_old_contents(look);
    CloseHandle(look);
}

// The checks of a data file that is replaced, for one whose contents are
// the new ones already: a link, the measurement file itself and a file the
// user may not write are refused as they would be.
DataFileOutcome leave_unchanged()
{
    HANDLE look = look_at_data_name(data_wide);
    if (look == INVALID_HANDLE_VALUE)
        return {DataFileFate::REFUSED, system_problem(data_wide, GetLastError())};
    DWORD attributes = 0;
    const char* problem = look_at_existing(look, data_wide, data_measurement, attributes);
    CloseHandle(look);
    forget_old_dacl(old_dacl);
    if (problem != nullptr || data_way == WRITTEN_DIRECTLY)
        return {DataFileFate::REFUSED, problem};
    return {DataFileFate::UNCHANGED, nullptr};
}

// Nothing of the new contents was written: they were the old file's as far
// as they went.
DataFileOutcome finish_unwritten(std::FILE* old, bool input_whole)
{
    (void)std::fclose(old); // only read
    forget_old_dacl(old_data.dacl);
    return input_whole ? leave_unchanged() : DataFileOutcome{DataFileFate::DROPPED_KEPT, nullptr};
}

// A close that fails once the contents have taken the data file's place
// (a network drive may report a delayed write only then) leaves a file
// that may not hold them all. A new one is removed again; an old one is
// gone already.
DataFileOutcome placed_but_not_closed(const char* reason)
{
    if (data_way == WRITTEN_DIRECTLY)
        return {DataFileFate::WRITTEN_DIRECTLY, reason};
    if (data_way == REWRITTEN_IN_PLACE)
        return {DataFileFate::REWRITTEN_IN_PLACE, nullptr}; // the stream held only the copy's source
    if (!data_existed && DeleteFileW(data_wide) != 0)
        return {DataFileFate::DROPPED_NONE, reason};
    return {DataFileFate::PARTLY_REWRITTEN, reason};
}

} // namespace

// What the name holds is asked once before the contents are written, for
// what the new file is to be made with, and once they are whole, for
// whether it may be replaced: a link planted in between is replaced by the
// rename, never written through.
std::FILE* open_data_file(int, const char* name, std::FILE* measurement, std::FILE*& old,
                          const char*& problem)
{
    data_wide = wide_data_name(name);
    data_measurement = measurement;
    data_existed = false;
    data_refused = false;
    temporary_flushed = false;
    partly_rewritten = false;
    data_way = REPLACED;
    problem = nullptr;
    old = nullptr;
    if (data_wide == nullptr) {
        problem = std::strerror(ENAMETOOLONG);
        return nullptr;
    }
    look_before_writing(old_data, old);
    return old != nullptr ? nullptr : open_new_contents(0, problem);
}

std::FILE* open_new_contents(int, const char*& problem)
{
    bool elsewhere = false;
    const bool made = open_temporary(temporary, old_data, elsewhere);
    const DWORD error = GetLastError();
    forget_old_dacl(old_data.dacl);
    if (!made) {
        problem = system_problem(data_wide, error);
        return nullptr;
    }
    if (elsewhere)
        data_way = REWRITTEN_IN_PLACE;
    return stream_of_temporary(problem);
}

// The contents are put in place through the handle the stream holds, once
// all of them are written; the stream closes it after. The write error is
// asked first, while the C library's and the system's last errors still
// hold its cause.
DataFileOutcome finish_data_file(int, std::FILE* out, std::FILE* old, bool input_whole)
{
    if (out == nullptr)
        return old != nullptr ? finish_unwritten(old, input_whole)
                              : DataFileOutcome{DataFileFate::DROPPED_KEPT, nullptr};
    if (old != nullptr)
        (void)std::fclose(old);
    int error = std::ferror(out) != 0 ? stream_failure() : 0;
    const int flush_error = flush_stream(out);
    error = error != 0 ? error : flush_error;
    const char* problem = reason_of(error);
    const bool complete = input_whole && error == 0;
    if (complete)
        problem = place_contents();
    if (complete && problem == nullptr)
        note_in_folder(data_wide);
    else
        data_existed = GetFileAttributesW(data_wide) != INVALID_FILE_ATTRIBUTES;
    drop_temporary(temporary);
    temporary.handle = INVALID_HANDLE_VALUE;
    close_handle(data_handle);
    forget_old_dacl(old_dacl);
    const int closed = close_stream(out, 0);
    if (complete && problem == nullptr && closed != 0)
        return placed_but_not_closed(reason_of(closed));
    if (problem == nullptr && closed != 0)
        problem = reason_of(closed);
    return outcome_of(complete && problem == nullptr, problem);
}

// Each data file is made durable as it takes its place.
bool data_file_waiting(const char*)
{
    return false;
}

bool data_file_group_full()
{
    return false;
}

void commit_full_group(void (*)(const char*, DataFileOutcome)) {}

void place_waiting_data_files(void (*)(const char*, DataFileOutcome)) {}

// Every data file takes its place as it is finished.
DataFileOutcome hand_to_group(int)
{
    return {DataFileFate::WAITING, nullptr};
}

int make_names_durable()
{
    return placed_any ? make_folder_durable() : 0;
}
