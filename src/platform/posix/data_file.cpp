// How a data file is written on POSIX: its new contents go to a temporary
// beside it, which takes its place by rename(2) only once they are whole,
// so that a run that fails or is killed never costs the data file that was
// there. The temporary takes along what the old file has (its ACL,
// extended attributes, flags, group and mode). Where a new file cannot be
// made the same (another owner, a group the process cannot give, an
// attribute the file system refuses to copy), the complete contents are
// written into the old file instead, once their room is sure. Devices and
// pipes are written as they come. The steps are in files of their own
// (data_file_steps.h); this one chooses among them.

#include "data_file_steps.h"
#include "files.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

enum DataFileWay { WRITTEN_DIRECTLY, REPLACED, REWRITTEN_IN_PLACE };

constexpr const char* SYMBOLIC_LINK_PROBLEM = "Is a symbolic link, left alone";
constexpr const char* SAME_FILE_PROBLEM = "Is the measurement file itself";
constexpr const char* HARD_LINK_PROBLEM = "Has other names (hard links) and cannot be replaced, left alone";
constexpr const char* REPLACED_PROBLEM = "Replaced while it was converted, left alone";
// The temporary in the system's folder, which only the in-place copy reads.
constexpr mode_t TEMPORARY_ELSEWHERE_MODE = 0600;

// One worker's data file while it is written.
struct DataFile {
    const char* name;
    // The old data file as it was found.
    struct stat old_status;
    // The complete contents of this and the worker's files before, until
    // the run's own thread gives them to the group, oldest first: the
    // worker counts those it finished, the run's own thread those it gave.
    WaitingFile finished[JOBS_A_WORKER];
    int finishing;
    int handing;
    DataFileWay way;
    // What the new data file's mode bits are to be, given once it is
    // complete.
    mode_t final_mode;
    // The data file itself: held for reading while it is compared and its
    // attributes are taken along, for writing once it is to be written in
    // place.
    int fd;
    int worker;
    // The new contents; its descriptor is also held by the stream once it
    // has one.
    TemporaryFile temporary;
    bool existed;
    bool fd_writes; // fd is held for writing
    bool temporary_in_stream;
};

DataFile data_files[MOST_WORKERS];

void close_file(int& fd)
{
    if (fd != NO_FILE)
        (void)close(fd);
    fd = NO_FILE;
}

// The stream holds the d.temporary's descriptor from here on, and closes it.
std::FILE* stream_of_temporary(DataFile& d, const char*& problem)
{
    std::FILE* stream = fdopen(d.temporary.fd, "w");
    if (stream == nullptr)
        problem = std::strerror(errno);
    else
        unbuffer(stream);
    d.temporary_in_stream = stream != nullptr;
    return stream;
}

void drop_temporary(DataFile& d)
{
    unname_temporary(d.temporary);
    if (d.temporary_in_stream)
        d.temporary.fd = NO_FILE;
    close_file(d.temporary.fd);
    d.temporary_in_stream = false;
}

// The contents go to a file of their own first, even where they are then
// written in place: beside the data file, or where the folder takes no new
// file, in the system's d.temporary folder.
std::FILE* open_contents(DataFile& d, const char*& problem)
{
    if (!open_temporary(d.temporary, !d.existed) && d.way == REWRITTEN_IN_PLACE &&
        (errno == EACCES || errno == EPERM || errno == EROFS)) {
        std::FILE* elsewhere = std::tmpfile();
        d.temporary.fd = elsewhere != nullptr ? dup(fileno(elsewhere)) : NO_FILE;
        if (elsewhere != nullptr)
            (void)std::fclose(elsewhere);
        if (d.temporary.fd != NO_FILE && fchmod(d.temporary.fd, TEMPORARY_ELSEWHERE_MODE) != 0)
            close_file(d.temporary.fd);
    }
    if (d.temporary.fd == NO_FILE) {
        problem = std::strerror(errno);
        return nullptr;
    }
    std::FILE* stream = stream_of_temporary(d, problem);
    if (stream == nullptr)
        drop_temporary(d);
    return stream;
}

// Decides how the existing regular file held by d.fd is to be written:
// only root can give a new file another owner.
const char* choose_way(DataFile& d, const struct stat& old)
{
    static const uid_t own_user = geteuid();
    const bool other_owner = old.st_uid != own_user && own_user != 0;
    d.way = other_owner ? REWRITTEN_IN_PLACE : REPLACED;
    if (d.way == REWRITTEN_IN_PLACE && old.st_nlink > 1)
        return HARD_LINK_PROBLEM;
    return nullptr;
}

// A d.temporary that could not take everything along is no copy source:
// what it took (an ACL) may give others more than the contents' own
// private file would. A fresh one replaces it.
std::FILE* write_in_place_instead(DataFile& d, std::FILE* stream, const struct stat& old,
                                  const char*& problem)
{
    (void)std::fclose(stream);
    drop_temporary(d);
    if (old.st_nlink > 1) {
        problem = HARD_LINK_PROBLEM;
        return nullptr;
    }
    d.way = REWRITTEN_IN_PLACE;
    return open_contents(d, problem);
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// How often the open of a leased file is tried again.
constexpr long LEASE_RETRY_NANOSECONDS = 10000000;

// Tried again until the holder lets go, or the kernel breaks the lease
// once its time is up, rather than waited for in one open: a signal ends
// such a wait only if it comes once the wait has begun, and one that came
// just before would leave the run waiting for the lease's time. EINTR once
// the run is interrupted.
int open_leased(const char* name, int flags)
{
    for (;;) {
        const timespec pause = {0, LEASE_RETRY_NANOSECONDS};
        (void)nanosleep(&pause, nullptr); // an interruption ends it early
        if (interrupted()) {
            errno = EINTR;
            return NO_FILE;
        }
        const int fd = open(name, flags);
        if (fd != NO_FILE || errno != EWOULDBLOCK)
            return fd;
    }
}

// O_NONBLOCK keeps the open from waiting for a pipe's other end. On a
// regular file it makes the open fail where another program holds a lease
// that the open breaks (Samba's oplocks, an NFS server's delegations); that
// open has asked the holder to let go, and the open is tried again until it
// has.
int open_unless_leased(const char* name, int flags)
{
    flags |= O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const int fd = open(name, flags);
    return fd != NO_FILE || errno != EWOULDBLOCK ? fd : open_leased(name, flags);
}

int open_for_writing(const char* name)
{
    return open_unless_leased(name, O_WRONLY);
}

// O_NOATIME only where the user owns the file: the kernel refuses it
// (EPERM) for another's.
int open_keeping_access_time(const char* name, const struct stat& named)
{
#ifdef O_NOATIME
    static const uid_t own_user = geteuid();
    if (named.st_uid == own_user) {
        const int fd = open_unless_leased(name, O_RDONLY | O_NOATIME);
        if (fd != NO_FILE || errno != EPERM)
            return fd;
    }
#else
    (void)named;
#endif
    return open_unless_leased(name, O_RDONLY);
}

// A regular data file is compared, and its attributes read, through a
// descriptor that only reads: a file that is left unchanged is never opened
// for writing, which watchers (inotify's IN_CLOSE_WRITE) and a lease's
// holder would take for a change, and a read-only one is no failure. Its
// access time stays too where the user owns it (O_NOATIME, which the
// kernel refuses for another's file). Anything else at the name, or a
// regular file the user may not read, is opened for writing, as before:
// NO_FILE then, and errno EINTR where the run was interrupted meanwhile.
int open_regular_for_reading(const char* name)
{
    struct stat named;
    errno = 0;
    if (lstat(name, &named) != 0 || !S_ISREG(named.st_mode))
        return NO_FILE;
    const int fd = open_keeping_access_time(name, named);
    struct stat opened;
    if (fd != NO_FILE && (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
        (void)close(fd);
        errno = 0;
        return NO_FILE;
    }
    return fd;
}

// The name, followed wherever it leads, reaches the measurement file.
bool leads_to(const char* name, std::FILE* measurement)
{
    struct stat named;
    struct stat measured;
    return stat(name, &named) == 0 && fstat(fileno(measurement), &measured) == 0 &&
           same_file(named, measured);
}

// Why the data file could not be opened, given the open's errno, which
// lstat would overwrite: a symbolic link is said to be one.
const char* open_problem(const char* name, std::FILE* measurement, int error)
{
    if (!is_symbolic_link(name))
        return std::strerror(error);
    return leads_to(name, measurement) ? SAME_FILE_PROBLEM : SYMBOLIC_LINK_PROBLEM;
}

// The data file, written in place, is held for writing from here on: only
// the very file compared, never one put at its name since.
const char* hold_for_writing(DataFile& d)
{
    if (d.fd_writes)
        return nullptr;
    const int fd = open_for_writing(d.name);
    if (fd == NO_FILE)
        return std::strerror(errno);
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !same_file(opened, d.old_status)) {
        (void)close(fd);
        return REPLACED_PROBLEM;
    }
    close_file(d.fd);
    d.fd = fd;
    d.fd_writes = true;
    return nullptr;
}

// A data file that is to change is opened for writing once that is known,
// so that a lease's holder is asked to let go first, as for any other
// change of it; only the run's interruption ends that wait early. One to be
// replaced need not be writable (the rename replaces a read-only file of
// the user's too, and its mode is kept), nor still be at its name. One that
// cannot be held for writing in place is tried once more when its contents
// are complete, and the message then says what became of it.
const char* ask_to_change(DataFile& d)
{
    if (d.way == REWRITTEN_IN_PLACE) {
        const char* problem = hold_for_writing(d);
        return problem != nullptr && problem != REPLACED_PROBLEM && errno == EINTR ? problem : nullptr;
    }
    struct stat named;
    if (lstat(d.name, &named) != 0 || !same_file(named, d.old_status))
        return nullptr;
    const int fd = open_for_writing(d.name);
    if (fd != NO_FILE)
        (void)close(fd);
    return fd == NO_FILE && errno == EINTR ? std::strerror(errno) : nullptr;
}

// The contents' own file, made at the first byte that differs from the
// old data file's.
std::FILE* begin_contents(DataFile& d, const char*& problem)
{
    if (d.existed && !d.fd_writes) {
        problem = ask_to_change(d);
        if (problem != nullptr)
            return nullptr;
    }
    std::FILE* stream = open_contents(d, problem);
    if (stream != nullptr && d.existed && d.way == REPLACED &&
        !take_along(d.worker, d.temporary.fd, d.fd, d.old_status))
        return write_in_place_instead(d, stream, d.old_status, problem);
    return stream;
}

// The old data file's contents, for the new ones to be compared with:
// null where the user may not read it, or the name no longer holds it.
std::FILE* open_old_contents(DataFile& d)
{
    const int fd = d.fd_writes ? open(d.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                               : fcntl(d.fd, F_DUPFD_CLOEXEC, 0);
    if (fd == NO_FILE)
        return nullptr;
    struct stat opened;
    std::FILE* stream =
        fstat(fd, &opened) == 0 && same_file(opened, d.old_status) ? fdopen(fd, "r") : nullptr;
    if (stream == nullptr)
        (void)close(fd);
    else
        unbuffer(stream);
    return stream;
}

// The measurement file is the one open_measurement_file saw: its device
// and inode stay what they were.
std::FILE* open_existing_data_file(DataFile& d, std::FILE*& old_contents, const char*& problem)
{
    struct stat& old = d.old_status;
    if (fstat(d.fd, &old) != 0) {
        problem = std::strerror(errno);
        return nullptr;
    }
    if (same_file(old, measurement_file_status(d.worker))) {
        problem = SAME_FILE_PROBLEM;
        return nullptr;
    }
    if (!S_ISREG(old.st_mode)) {
        d.way = WRITTEN_DIRECTLY;
        std::FILE* stream = open_stream(d.fd, "w", problem);
        d.fd = NO_FILE;
        return stream;
    }
    d.existed = true;
    d.final_mode = old.st_mode & 07777;
    problem = choose_way(d, old);
    if (problem != nullptr)
        return nullptr;
    old_contents = open_old_contents(d);
    return old_contents != nullptr ? nullptr : begin_contents(d, problem);
}

int flush_stream(std::FILE* out)
{
    errno = 0;
    return std::fflush(out) != 0 || std::ferror(out) != 0 ? error_or_eio() : 0;
}

int close_stream(std::FILE* out, int error)
{
    errno = 0;
    if (std::fclose(out) != 0 && error == 0)
        return error_or_eio();
    return error;
}

// A named temporary's stream is closed before the temporary is used, so
// that a write error the close reports (NFS reports some only then, a full
// quota among them) keeps the contents from the data file; a descriptor of
// its own stays for the copy, the rename and the lock. An unnamed one exists
// on local file systems only, whose writes report their errors themselves.
int check_temporary(DataFile& d, std::FILE*& out)
{
    if (!d.temporary.named)
        return 0;
    const int kept = fcntl(d.temporary.fd, F_DUPFD_CLOEXEC, 0);
    if (kept == NO_FILE)
        return error_or_eio();
    const int error = close_stream(out, 0);
    out = nullptr;
    d.temporary.fd = kept;
    d.temporary_in_stream = false;
    lock_temporary(kept);
    return error;
}

// Written in place, the contents are on the disk before the data file
// is closed.
int place_contents(DataFile& d, bool& changed)
{
    const int error = write_in_place(d.worker, d.temporary.fd, d.fd, changed);
    d.fd = NO_FILE;
    return error;
}

// An unnamed temporary's stream, flushed already, has nothing more to say
// on closing (see check_temporary): it is closed now, while it stands first
// among the process's streams, and a descriptor of its own waits instead.
// A stream kept for the group would be closed behind every one opened
// since, and closing it walks the C library's list of them under the lock
// that every open and close of a stream takes.
void keep_descriptor_alone(DataFile& d, std::FILE*& out)
{
    if (out == nullptr || !d.temporary_in_stream)
        return;
    const int kept = fcntl(d.temporary.fd, F_DUPFD_CLOEXEC, 0);
    if (kept == NO_FILE)
        return;
    (void)close_stream(out, 0);
    out = nullptr;
    d.temporary.fd = kept;
    d.temporary_in_stream = false;
}

// The complete contents wait for the run's own thread to give them to their
// group, which holds the temporary, and an unnamed one's stream, from then
// on.
DataFileOutcome wait_for_group(DataFile& d, std::FILE*& out)
{
    keep_descriptor_alone(d, out);
    start_whole_write_back(d.temporary.fd);
    d.finished[d.finishing] = {out, d.temporary, d.name, d.existed, d.final_mode, d.fd};
    d.fd = NO_FILE;
    d.finishing = (d.finishing + 1) % JOBS_A_WORKER;
    out = nullptr;
    d.temporary = {NO_FILE, false, {}, 0, 0, false};
    d.temporary_in_stream = false;
    return {DataFileFate::WAITING, nullptr};
}

DataFileOutcome outcome_of(const DataFile& d, bool placed, int error, bool changed)
{
    const char* reason = error != 0 ? std::strerror(error) : nullptr;
    if (d.way == WRITTEN_DIRECTLY)
        return {DataFileFate::WRITTEN_DIRECTLY, reason};
    if (!placed && changed)
        return {DataFileFate::PARTLY_REWRITTEN, reason};
    if (!placed)
        return {d.existed ? DataFileFate::DROPPED_KEPT : DataFileFate::DROPPED_NONE, reason};
    return {DataFileFate::REWRITTEN_IN_PLACE, nullptr};
}

// The complete contents were not written in place: the data file could not
// be opened for writing, and is left as it is, or another file has taken its
// name meanwhile, and is left alone.
DataFileOutcome not_held(DataFile& d, std::FILE* out, const char* problem)
{
    if (out != nullptr)
        (void)close_stream(out, 0);
    drop_temporary(d);
    close_file(d.fd);
    return {problem == REPLACED_PROBLEM ? DataFileFate::REFUSED : DataFileFate::DROPPED_KEPT, problem};
}

// Nothing of the new contents was written: they were the old file's as far
// as they went.
DataFileOutcome finish_unwritten(DataFile& d, bool input_whole)
{
    drop_temporary(d);
    close_file(d.fd);
    return {input_whole ? DataFileFate::UNCHANGED : DataFileFate::DROPPED_KEPT, nullptr};
}

} // namespace

// A link in place of the data file would have the run write wherever it
// points: in a folder others can write to, into another user's files. It is
// refused, and so is a file the user may neither read nor write. A link or
// a hard link planted later is replaced by the rename, never written
// through.
std::FILE* open_data_file(int worker, const char* name, std::FILE* measurement, std::FILE*& old,
                          const char*& problem)
{
    DataFile& d = data_files[worker];
    d.worker = worker;
    d.fd = NO_FILE;
    d.temporary = {NO_FILE, false, {}, 0, 0, false};
    d.temporary_in_stream = false;
    d.name = name;
    d.existed = false;
    d.way = REPLACED;
    old = nullptr;
    d.fd = open_regular_for_reading(name);
    // Nothing at the name (ENOENT from its lstat) needs no second try.
    d.fd_writes = d.fd == NO_FILE && errno != EINTR && errno != ENOENT;
    if (d.fd_writes)
        d.fd = open_for_writing(name);
    std::FILE* stream = nullptr;
    if (d.fd != NO_FILE) {
        stream = open_existing_data_file(d, old, problem);
    } else if (errno == ENOENT) {
        d.final_mode = new_file_mode();
        stream = open_contents(d, problem);
    } else {
        problem = open_problem(name, measurement, errno);
    }
    if (stream == nullptr && old == nullptr)
        close_file(d.fd);
    else
        data_file_checked(name);
    return stream;
}

std::FILE* open_new_contents(int worker, const char*& problem)
{
    DataFile& d = data_files[worker];
    std::FILE* stream = begin_contents(d, problem);
    if (stream == nullptr)
        close_file(d.fd);
    return stream;
}

// The write error is asked first, while errno still holds its cause. Once
// the contents are placed, a close has nothing left to say about them; a
// device's or a pipe's close is its last write.
DataFileOutcome finish_data_file(int worker, std::FILE* out, std::FILE* old, bool input_whole)
{
    DataFile& d = data_files[worker];
    if (old != nullptr)
        (void)std::fclose(old); // only read
    if (out == nullptr)
        return finish_unwritten(d, input_whole && old != nullptr);
    int error = std::ferror(out) != 0 ? error_or_eio() : 0;
    const int flush_error = flush_stream(out);
    error = error != 0 ? error : flush_error;
    const bool directly = d.way == WRITTEN_DIRECTLY;
    if (!directly && input_whole && error == 0)
        error = check_temporary(d, out);
    const bool complete = input_whole && error == 0;
    if (complete && d.way == REPLACED) {
        const DataFileOutcome outcome = wait_for_group(d, out);
        close_file(d.fd);
        return outcome;
    }
    bool changed = false;
    const char* problem = d.way == REWRITTEN_IN_PLACE && complete ? hold_for_writing(d) : nullptr;
    if (problem != nullptr)
        return not_held(d, out, problem);
    if (d.way == REWRITTEN_IN_PLACE && complete)
        error = place_contents(d, changed);
    if (out != nullptr) {
        const int close_error = close_stream(out, 0);
        error = directly && error == 0 ? close_error : error;
    }
    drop_temporary(d);
    close_file(d.fd);
    return outcome_of(d, complete && error == 0, error, changed);
}

// Contents to be copied into the data file in place are dropped once
// copied: their own write-back would write them to the disk for nothing.
void data_written(int worker, std::FILE* data, std::size_t length)
{
    if (data_files[worker].way != REWRITTEN_IN_PLACE)
        write_back_as_written(data, length);
}

DataFileOutcome hand_to_group(int worker)
{
    DataFile& d = data_files[worker];
    const WaitingFile& finished = d.finished[d.handing];
    d.handing = (d.handing + 1) % JOBS_A_WORKER;
    const int error = wait_in_group(finished);
    return error == 0 ? DataFileOutcome{DataFileFate::WAITING, nullptr}
                      : placement_outcome(finished.data_existed, error);
}
