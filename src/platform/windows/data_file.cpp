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
#include "threads.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>

#include <windows.h>

namespace {

enum DataFileWay { WRITTEN_DIRECTLY, REPLACED, REWRITTEN_IN_PLACE };

constexpr const char* SYMBOLIC_LINK_PROBLEM = "Is a symbolic link, left alone";
constexpr const char* SAME_FILE_PROBLEM = "Is the measurement file itself";
constexpr const char* REPLACED_PROBLEM = "Replaced while it was opened, left alone";
constexpr const char* HARD_LINK_PROBLEM = "Has other names (hard links) and cannot be replaced, left alone";
// Less room than this on the disk after a failed write: it is full.
constexpr unsigned long long FULL_DISK_ROOM = 64 * 1024;

// One worker's data file, from its opening until its new contents are in
// place: the worker writes them and makes them durable, the run's own
// thread puts them in place, in the listing's order.
struct DataFile {
    DataFileWay way;
    bool existed;
    bool held_against_deletion;
    bool temporary_flushed;
    // Written back without a sync of the storage: durable once its group's
    // sync has gone through.
    bool storage_to_sync;
    bool refused;
    // Read-only (attrib +r): left as it is where it is not to change.
    bool read_only;
    bool partly_rewritten;
    // The new file's DACL and attributes are given: the name was free.
    bool made_as_new;
    bool measurement_known;
    BY_HANDLE_FILE_INFORMATION information;
    FileIdentity identity;
    // The measurement file's, asked while it is open: it is closed before
    // its data file is put in place.
    FileIdentity measurement;
    OldDataFile old_data;
    OldDacl old_dacl;
    const wchar_t* wide;
    // The worker's buffers hold the names only until its next file.
    wchar_t wide_name[MAX_PATH];
    char name[LONGEST_NAME_LENGTH + 1];
    HANDLE handle;
    // The stream of the complete contents that wait to be put in place.
    std::FILE* out;
    TemporaryHandle temporary;
};

// Contents written back without a sync of the storage wait for it in a
// group, so that the disk's own cache is flushed once a group rather than
// once a file; each holds a stream, and the C library's streams are few.
constexpr int GROUP_MOST_FILES = 64;
constexpr int DATA_FILE_SLOTS = GROUP_MOST_FILES + MOST_WORKERS * JOBS_A_WORKER;

// Each worker's data files, in slots: the one it writes, and the complete
// ones of its files before, which wait for the run's own thread to hand
// them to the group, oldest first. The worker counts those it finished,
// the run's own thread those it handed on; a slot left to the group is
// replaced by a free one before the worker is handed the file that takes
// it.
struct WorkerFiles {
    int slots[JOBS_A_WORKER];
    int writing;
    int placing;
};

struct AllWorkerFiles {
    WorkerFiles of[MOST_WORKERS];
};

constexpr AllWorkerFiles first_slots()
{
    AllWorkerFiles files = {};
    for (int worker = 0; worker < MOST_WORKERS; ++worker)
        for (int file = 0; file < JOBS_A_WORKER; ++file)
            files.of[worker].slots[file] = worker * JOBS_A_WORKER + file;
    return files;
}

DataFile data_files[DATA_FILE_SLOTS];
AllWorkerFiles worker_files = first_slots();
// The slots that wait for the group's sync, in the listing's order: the run's own thread's alone.
int group[GROUP_MOST_FILES];
int group_count;
bool in_group[DATA_FILE_SLOTS];

DataFile& written_by(int worker)
{
    const WorkerFiles& own = worker_files.of[worker];
    return data_files[own.slots[own.writing]];
}
// A data file's name of the working directory changed this run; only the
// run's own thread puts data files in place.
bool placed_any;

void close_handle(HANDLE& handle)
{
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

// The stream holds the temporary's handle, and closes it.
std::FILE* stream_of_temporary(DataFile& d, const char*& problem)
{
    std::FILE* stream = open_stream(d.temporary.handle, 0, "wb", problem);
    if (stream == nullptr)
        (void)DeleteFileW(d.temporary.name);
    d.temporary.handle = stream != nullptr ? d.temporary.handle : INVALID_HANDLE_VALUE;
    return stream;
}

// The data file's name looked at, with the right to delete it where it is
// not held against that: a viewer or a logger may share writing but not
// deletion, and the file cannot be replaced then.
HANDLE look_at_data_name(DataFile& d)
{
    d.held_against_deletion = false;
    HANDLE look = look_at_name(d.wide, FILE_READ_ATTRIBUTES | READ_CONTROL | DELETE);
    const DWORD error = GetLastError();
    if (look != INVALID_HANDLE_VALUE || (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED))
        return look;
    d.held_against_deletion = true;
    return look_at_name(d.wide, FILE_READ_ATTRIBUTES | READ_CONTROL);
}

bool is_link_look(HANDLE look, const wchar_t* name)
{
    unsigned long attributes = 0;
    unsigned long reparse_tag = 0;
    return read_attribute_tag(look, name, attributes, reparse_tag) && is_link(attributes, reparse_tag);
}

bool is_measurement(const DataFile& d, const FileIdentity& named)
{
    return d.measurement_known && same_identity(named, d.measurement);
}

// What the name holds, asked once: a link is refused, and so is the
// measurement file under another name; a device is written as it comes.
const char* look_at_existing(DataFile& d, HANDLE look, DWORD& attributes)
{
    FileIdentity named;
    if (is_link_look(look, d.wide))
        return named_file_identity(d.wide, named) && is_measurement(d, named) ? SAME_FILE_PROBLEM
                                                                              : SYMBOLIC_LINK_PROBLEM;
    if (GetFileType(look) != FILE_TYPE_DISK) {
        d.way = WRITTEN_DIRECTLY; // NUL and other devices have no contents to keep
        return nullptr;
    }
    if (!file_identity(look, named) || GetFileInformationByHandle(look, &d.information) == 0)
        return system_problem(d.wide, GetLastError());
    if (is_measurement(d, named))
        return SAME_FILE_PROBLEM;
    if ((d.information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::strerror(EACCES);
    d.read_only = (d.information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    d.existed = true;
    d.identity = named;
    attributes = d.information.dwFileAttributes & KEPT_ATTRIBUTES;
    if (d.held_against_deletion) {
        d.way = REWRITTEN_IN_PLACE;
        return nullptr;
    }
    read_old_dacl(look, d.old_dacl);
    read_old_owner_and_label(look, d.old_dacl);
    return nullptr;
}

// Opened for writing without being emptied, shared as the C library's fopen
// shares a file: to be written through, for a device or in place.
const char* open_for_writing(DataFile& d)
{
    d.handle = CreateFileW(d.wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (d.handle == INVALID_HANDLE_VALUE)
        return system_problem(d.wide, GetLastError());
    FileIdentity opened;
    // The name, looked at before, still holds the very file opened: no link
    // was put in its place in between, which the open would have followed.
    if (d.way == REWRITTEN_IN_PLACE &&
        (!file_identity(d.handle, opened) || !same_identity(opened, d.identity)))
        return REPLACED_PROBLEM;
    return nullptr;
}

// A file with other names is never written through: they keep the old
// contents, as a backup made with hard links must. The new contents, whole
// now, are given the old file's DACL: where the file system refuses it, or
// the folder would give it other inherited entries, they differ. Their
// owner and label are the ones they were made with: another user's data
// file, or one with a mandatory label, is written in place, as no user may
// give a file those.
const char* choose_way(DataFile& d)
{
    if (d.way == REPLACED && d.existed && d.old_dacl.descriptor != nullptr)
        (void)give_dacl(d.temporary.handle, d.old_dacl);
    if (d.way == REPLACED && d.existed &&
        (!keeps_the_dacl(d.old_dacl, d.temporary.handle) ||
         !keeps_owner_and_label(d.old_dacl, d.temporary.handle) ||
         !keeps_encryption(d.information.dwFileAttributes, d.temporary.handle)))
        d.way = REWRITTEN_IN_PLACE;
    forget_old_dacl(d.old_dacl);
    if (d.way == REWRITTEN_IN_PLACE && d.information.nNumberOfLinks > 1)
        return HARD_LINK_PROBLEM;
    return d.way == REWRITTEN_IN_PLACE ? open_for_writing(d) : nullptr;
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

const char* refuse(DataFile& d, const char* problem)
{
    d.refused = problem != nullptr;
    return problem;
}

// Where it fails part way, the old contents are lost, and the message says
// so.
const char* write_into_data_file(DataFile& d)
{
    InPlaceOutcome written = write_in_place(d.temporary.handle, d.handle, true);
    if (written.error == ERROR_SUCCESS)
        written.error = close_checked(d.handle);
    d.partly_rewritten = written.error != ERROR_SUCCESS && written.changed;
    return written.error == ERROR_SUCCESS ? nullptr : reason_for_error(written.error);
}

// The contents written through to the disk before they take the data
// file's name: a write that a network drive took behind and failed is
// reported, and the data file is left as it was.
DWORD flush_temporary(DataFile& d)
{
    if (d.temporary_flushed)
        return ERROR_SUCCESS;
    const DWORD error = flush_to_disk(d.temporary.handle);
    d.temporary_flushed = error == ERROR_SUCCESS;
    return error;
}

DWORD put_written_through(DataFile& d, bool replace)
{
    const DWORD error = flush_temporary(d);
    return error != ERROR_SUCCESS ? error : put_in_place(d.temporary, d.wide, replace);
}

// Without POSIX semantics a rename cannot replace a file that other
// programs hold open, even where they share its deletion, as viewers, sync
// clients and indexers do: its contents are written into it instead.
const char* rewrite_held_file(DataFile& d)
{
    d.way = REWRITTEN_IN_PLACE;
    if (d.information.nNumberOfLinks > 1)
        return refuse(d, HARD_LINK_PROBLEM);
    const char* problem = refuse(d, open_for_writing(d));
    return problem != nullptr ? problem : write_into_data_file(d);
}

// A link in place of the data file would have the run write wherever it
// points: in a folder others can write to, into another user's files. Only
// links are refused: a cloud placeholder, a deduplicated or a compressed
// file has a reparse point too, and is written like any other. A link
// planted later is replaced by the rename, never written through.
const char* replace_existing(DataFile& d)
{
    d.existed = true;
    HANDLE look = look_at_data_name(d);
    if (look == INVALID_HANDLE_VALUE)
        return system_problem(d.wide, GetLastError());
    DWORD attributes = 0;
    const char* problem = refuse(d, look_at_existing(d, look, attributes));
    CloseHandle(look);
    if (problem != nullptr)
        return problem;
    // Not written, even where the folder would let it be replaced: the user
    // made it read-only. It is kept, and the message says so.
    if (d.read_only)
        return std::strerror(EACCES);
    if (d.way == WRITTEN_DIRECTLY) {
        problem = refuse(d, open_for_writing(d));
        if (problem != nullptr)
            return problem;
        const DWORD error = write_in_place(d.temporary.handle, d.handle, false).error;
        return error == ERROR_SUCCESS ? nullptr : reason_for_error(error);
    }
    if (!take_attributes(d.temporary.handle, attributes))
        return reason_for_error(GetLastError());
    problem = refuse(d, choose_way(d));
    if (problem != nullptr)
        return problem;
    if (d.way == REWRITTEN_IN_PLACE)
        return write_into_data_file(d);
    const DWORD error = put_written_through(d, true);
    if (error == ERROR_SUCCESS) {
        placed_any = true;
        return nullptr;
    }
    if ((error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) && is_held_open(d.wide))
        return rewrite_held_file(d);
    return reason_for_error(error);
}

// Where the system can, the storage is left for the group to sync.
DWORD write_back_temporary(DataFile& d)
{
    const WriteBack written = write_back(d.temporary.handle);
    d.storage_to_sync = written.error == ERROR_SUCCESS && written.storage_to_sync;
    d.temporary_flushed = written.error == ERROR_SUCCESS && !written.storage_to_sync;
    return written.error;
}

// What the worker does for contents that are to take a free name: a new
// data file has what a file made in the folder has, its DACL, and only the
// archive attribute; and they are written back to the disk, each worker
// its own file at once. Contents for a name that is taken get the old
// file's instead once they are put in place.
const char* make_as_new(DataFile& d)
{
    if (d.way == REWRITTEN_IN_PLACE)
        return nullptr;
    if (!give_folder_dacl(d.temporary.handle) || !take_attributes(d.temporary.handle, 0))
        return reason_for_error(GetLastError());
    d.made_as_new = true;
    const DWORD error = write_back_temporary(d);
    return error == ERROR_SUCCESS ? nullptr : reason_for_error(error);
}

// Something at the name, a device among them, may also refuse the rename
// outright. Contents made in the user's temporary folder go into the old
// file: a rename there would give them another folder's name.
const char* place_contents(DataFile& d)
{
    if (d.way == REWRITTEN_IN_PLACE || !d.made_as_new)
        return replace_existing(d);
    const DWORD error = put_written_through(d, false);
    if (error == ERROR_SUCCESS) {
        placed_any = true;
        return nullptr;
    }
    const bool taken =
        error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ||
        (error == ERROR_ACCESS_DENIED && GetFileAttributesW(d.wide) != INVALID_FILE_ATTRIBUTES);
    return taken ? replace_existing(d) : reason_for_error(error);
}

DataFileOutcome outcome_of(const DataFile& d, bool placed, const char* reason)
{
    if (d.way == WRITTEN_DIRECTLY)
        return {DataFileFate::WRITTEN_DIRECTLY, reason};
    if (d.refused)
        return {DataFileFate::REFUSED, reason};
    if (!placed && d.partly_rewritten)
        return {DataFileFate::PARTLY_REWRITTEN, reason};
    if (!placed)
        return {d.existed ? DataFileFate::DROPPED_KEPT : DataFileFate::DROPPED_NONE, reason};
    if (d.way == REWRITTEN_IN_PLACE)
        return {DataFileFate::REWRITTEN_IN_PLACE, nullptr};
    return {d.existed ? DataFileFate::REPLACED : DataFileFate::WRITTEN, nullptr};
}

// The old data file's contents, for the new ones to be compared with: only
// a file on a disk, never a link, a device or what another program keeps
// from being read, and only the very file looked at.
std::FILE* open_old_contents(const DataFile& d, HANDLE look)
{
    FileIdentity looked;
    FileIdentity opened;
    if (GetFileType(look) != FILE_TYPE_DISK || is_link_look(look, d.wide) || !file_identity(look, looked))
        return nullptr;
    HANDLE old =
        CreateFileW(d.wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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
void look_before_writing(DataFile& d, std::FILE*& old_contents)
{
    OldDataFile& old = d.old_data;
    old = OldDataFile{};
    if (!may_be_in_folder(d.wide))
        return;
    HANDLE look = look_at_name(d.wide, FILE_READ_ATTRIBUTES | READ_CONTROL);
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
    old_contents = open_old_contents(d, look);
    CloseHandle(look);
}

// The checks of a data file that is replaced, for one whose contents are
// the new ones already: a link and the measurement file itself are refused
// as they would be; a read-only file, which needs no writing, is left as it
// is.
DataFileOutcome leave_unchanged(DataFile& d)
{
    HANDLE look = look_at_data_name(d);
    if (look == INVALID_HANDLE_VALUE)
        return {DataFileFate::REFUSED, system_problem(d.wide, GetLastError())};
    DWORD attributes = 0;
    const char* problem = look_at_existing(d, look, attributes);
    CloseHandle(look);
    forget_old_dacl(d.old_dacl);
    if (problem != nullptr || d.way == WRITTEN_DIRECTLY)
        return {DataFileFate::REFUSED, problem};
    return {DataFileFate::UNCHANGED, nullptr};
}

// Nothing of the new contents was written: they were the old file's as far
// as they went.
DataFileOutcome finish_unwritten(DataFile& d, std::FILE* old, bool input_whole)
{
    (void)std::fclose(old); // only read
    forget_old_dacl(d.old_data.dacl);
    return input_whole ? leave_unchanged(d) : DataFileOutcome{DataFileFate::DROPPED_KEPT, nullptr};
}

// A close that fails once the contents have taken the data file's place
// (a network drive may report a delayed write only then) leaves a file
// that may not hold them all. A new one is removed again; an old one is
// gone already.
DataFileOutcome placed_but_not_closed(const DataFile& d, const char* reason)
{
    if (d.way == WRITTEN_DIRECTLY)
        return {DataFileFate::WRITTEN_DIRECTLY, reason};
    if (d.way == REWRITTEN_IN_PLACE)
        return {DataFileFate::REWRITTEN_IN_PLACE, nullptr}; // the stream held only the copy's source
    if (!d.existed && DeleteFileW(d.wide) != 0)
        return {DataFileFate::DROPPED_NONE, reason};
    return {DataFileFate::PARTLY_REWRITTEN, reason};
}

// The end of every data file's writing, placed or dropped: the temporary
// goes unless it is the data file now, and the stream is closed.
DataFileOutcome end_writing(DataFile& d, bool placed, const char* problem)
{
    if (placed)
        note_in_folder(d.wide);
    else
        d.existed = GetFileAttributesW(d.wide) != INVALID_FILE_ATTRIBUTES;
    drop_temporary(d.temporary);
    d.temporary.handle = INVALID_HANDLE_VALUE;
    close_handle(d.handle);
    forget_old_dacl(d.old_dacl);
    const int closed = close_stream(d.out, 0);
    d.out = nullptr;
    if (placed && closed != 0)
        return placed_but_not_closed(d, reason_of(closed));
    if (problem == nullptr && closed != 0)
        problem = reason_of(closed);
    return outcome_of(d, placed && problem == nullptr, problem);
}

DataFileOutcome place_and_end(DataFile& d)
{
    const char* problem = place_contents(d);
    return end_writing(d, problem == nullptr, problem);
}

bool held_by_a_worker(int slot)
{
    return std::any_of(
        std::begin(worker_files.of), std::end(worker_files.of), [slot](const WorkerFiles& own) {
            return std::find(std::begin(own.slots), std::end(own.slots), slot) != std::end(own.slots);
        });
}

bool slot_free(int slot)
{
    return !in_group[slot] && !held_by_a_worker(slot);
}

// The group and the workers hold one slot fewer than there are.
int free_slot()
{
    int slot = 0;
    while (!slot_free(slot))
        ++slot;
    return slot;
}

// The names, copied where the slot holds them.
const wchar_t* keep_names(DataFile& d, const wchar_t* wide, const char* name)
{
    (void)std::snprintf(d.name, sizeof d.name, "%s", name);
    if (wide == nullptr)
        return nullptr;
    std::wcsncpy(d.wide_name, wide, MAX_PATH - 1);
    d.wide_name[MAX_PATH - 1] = L'\0';
    return d.wide_name;
}

} // namespace

// What the name holds is asked once before the contents are written, for
// what the new file is to be made with, and once they are whole, for
// whether it may be replaced: a link planted in between is replaced by the
// rename, never written through.
std::FILE* open_data_file(int worker, const char* name, std::FILE* measurement, std::FILE*& old,
                          const char*& problem)
{
    DataFile& d = written_by(worker);
    d.wide = keep_names(d, wide_data_name(worker, name), name);
    d.existed = false;
    d.refused = false;
    d.read_only = false;
    d.temporary_flushed = false;
    d.storage_to_sync = false;
    d.partly_rewritten = false;
    d.made_as_new = false;
    d.measurement_known = file_identity(handle_of(measurement), d.measurement);
    d.way = REPLACED;
    d.handle = INVALID_HANDLE_VALUE;
    d.out = nullptr;
    d.temporary.handle = INVALID_HANDLE_VALUE;
    problem = nullptr;
    old = nullptr;
    if (d.wide == nullptr) {
        problem = std::strerror(ENAMETOOLONG);
        return nullptr;
    }
    look_before_writing(d, old);
    // Only the opens wait for other programs: a write cancelled part way
    // would read as the data file's own failure.
    end_cancellable_waits();
    return old != nullptr ? nullptr : open_new_contents(worker, problem);
}

std::FILE* open_new_contents(int worker, const char*& problem)
{
    DataFile& d = written_by(worker);
    new_contents_begun(d.wide);
    bool elsewhere = false;
    const bool made = open_temporary(d.temporary, d.old_data, elsewhere);
    const DWORD error = GetLastError();
    forget_old_dacl(d.old_data.dacl);
    if (!made) {
        problem = system_problem(d.wide, error);
        return nullptr;
    }
    if (elsewhere)
        d.way = REWRITTEN_IN_PLACE;
    return stream_of_temporary(d, problem);
}

// Each complete file is written back on its own: nothing is gained by
// starting its write-back sooner.
void data_written(int, std::FILE*, std::size_t) {}

// The write error is asked first, while the C library's and the system's
// last errors still hold its cause. Complete contents are made ready here,
// by the worker, and wait for the run's own thread to put them in place
// through the handle the stream holds.
DataFileOutcome finish_data_file(int worker, std::FILE* out, std::FILE* old, bool input_whole)
{
    end_cancellable_waits();
    DataFile& d = written_by(worker);
    if (out == nullptr)
        return old != nullptr ? finish_unwritten(d, old, input_whole)
                              : DataFileOutcome{DataFileFate::DROPPED_KEPT, nullptr};
    if (old != nullptr)
        (void)std::fclose(old);
    d.out = out;
    int error = std::ferror(out) != 0 ? stream_failure() : 0;
    const int flush_error = flush_stream(out);
    error = error != 0 ? error : flush_error;
    const char* problem = reason_of(error);
    if (input_whole && error == 0)
        problem = make_as_new(d);
    if (!input_whole || problem != nullptr)
        return end_writing(d, false, problem);
    WorkerFiles& own = worker_files.of[worker];
    own.writing = (own.writing + 1) % JOBS_A_WORKER;
    return {DataFileFate::WAITING, nullptr};
}

// Only contents that wait for the group's sync are in it.
bool data_file_waiting(const char* name)
{
    return std::any_of(group, group + group_count,
                       [name](int slot) { return may_be_same_data_file(data_files[slot].name, name); });
}

bool data_file_group_full()
{
    return group_count == GROUP_MOST_FILES;
}

// No thread of its own: the group's one sync is short beside the files'
// write-backs, which the workers made.
void commit_full_group(void (*tell)(const char* data_name, DataFileOutcome outcome))
{
    place_waiting_data_files(tell);
}

// The storage is synced once, through the last file written back, before
// any of the group's files takes its name; where that fails, none of those
// written back does.
void place_waiting_data_files(void (*tell)(const char* data_name, DataFileOutcome outcome))
{
    int last = group_count - 1;
    while (last >= 0 && !data_files[group[last]].storage_to_sync)
        --last;
    const DWORD error = last >= 0 ? sync_storage(data_files[group[last]].temporary.handle) : ERROR_SUCCESS;
    for (int i = 0; i < group_count; ++i) {
        DataFile& d = data_files[group[i]];
        in_group[group[i]] = false;
        d.temporary_flushed = d.temporary_flushed || (d.storage_to_sync && error == ERROR_SUCCESS);
        const DataFileOutcome outcome = d.storage_to_sync && error != ERROR_SUCCESS
                                            ? end_writing(d, false, reason_for_error(error))
                                            : place_and_end(d);
        if (outcome.reason != nullptr)
            tell(d.name, outcome);
    }
    group_count = 0;
}

// Each data file takes its place as it is handed over, on the run's own
// thread, in the listing's order, where its contents are on the disk
// already and none wait before it; otherwise it waits with its group, and
// its worker writes into another slot.
DataFileOutcome hand_to_group(int worker)
{
    WorkerFiles& own = worker_files.of[worker];
    const int file = own.placing;
    const int slot = own.slots[file];
    own.placing = (own.placing + 1) % JOBS_A_WORKER;
    if (group_count == 0 && !data_files[slot].storage_to_sync)
        return place_and_end(data_files[slot]);
    group[group_count++] = slot;
    in_group[slot] = true;
    own.slots[file] = free_slot();
    return {DataFileFate::WAITING, nullptr};
}

const char* make_names_durable()
{
    const DWORD error = placed_any ? make_folder_durable() : ERROR_SUCCESS;
    return error != ERROR_SUCCESS ? reason_for_error(error) : nullptr;
}
