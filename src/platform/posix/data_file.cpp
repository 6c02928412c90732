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
#include <unistd.h>

namespace {

enum DataFileWay { WRITTEN_DIRECTLY, REPLACED, REWRITTEN_IN_PLACE };

constexpr const char* SYMBOLIC_LINK_PROBLEM = "Is a symbolic link, left alone";
constexpr const char* SAME_FILE_PROBLEM = "Is the measurement file itself";
constexpr const char* HARD_LINK_PROBLEM = "Has other names (hard links) and cannot be replaced, left alone";
constexpr const char* MADE_MEANWHILE_PROBLEM = "Made by another program while it was converted, left alone";
// The temporary in the system's folder, which only the in-place copy reads.
constexpr mode_t TEMPORARY_ELSEWHERE_MODE = 0600;

DataFileWay data_way;
bool data_existed;
// What the new data file's mode bits are to be, given once it is complete.
mode_t final_mode;
const char* data_name;
// The data file itself, held for writing in place.
int data_fd = NO_FILE;
// The new contents; its descriptor is also held by the stream once it has
// one.
TemporaryFile temporary = {NO_FILE, false, {}};
bool temporary_in_stream;

void close_file(int& fd)
{
    if (fd != NO_FILE)
        (void)close(fd);
    fd = NO_FILE;
}

// The stream holds the temporary's descriptor from here on, and closes it.
std::FILE* stream_of_temporary(const char*& problem)
{
    std::FILE* stream = fdopen(temporary.fd, "w");
    if (stream == nullptr)
        problem = std::strerror(errno);
    else
        unbuffer(stream);
    temporary_in_stream = stream != nullptr;
    return stream;
}

void drop_temporary()
{
    unname_temporary(temporary);
    if (temporary_in_stream)
        temporary.fd = NO_FILE;
    close_file(temporary.fd);
    temporary_in_stream = false;
}

// The contents go to a file of their own first, even where they are then
// written in place: beside the data file, or where the folder takes no new
// file, in the system's temporary folder.
std::FILE* open_contents(const char*& problem)
{
    if (!open_temporary(temporary) && data_way == REWRITTEN_IN_PLACE &&
        (errno == EACCES || errno == EPERM || errno == EROFS)) {
        std::FILE* elsewhere = std::tmpfile();
        temporary.fd = elsewhere != nullptr ? dup(fileno(elsewhere)) : NO_FILE;
        if (elsewhere != nullptr)
            (void)std::fclose(elsewhere);
        if (temporary.fd != NO_FILE && fchmod(temporary.fd, TEMPORARY_ELSEWHERE_MODE) != 0)
            close_file(temporary.fd);
    }
    if (temporary.fd == NO_FILE) {
        problem = std::strerror(errno);
        return nullptr;
    }
    std::FILE* stream = stream_of_temporary(problem);
    if (stream == nullptr)
        drop_temporary();
    return stream;
}

// Decides how the existing regular file held by data_fd is to be written:
// only root can give a new file another owner.
const char* choose_way(const struct stat& old)
{
    static const uid_t own_user = geteuid();
    const bool other_owner = old.st_uid != own_user && own_user != 0;
    data_way = other_owner ? REWRITTEN_IN_PLACE : REPLACED;
    if (data_way == REWRITTEN_IN_PLACE && old.st_nlink > 1)
        return HARD_LINK_PROBLEM;
    return nullptr;
}

// A temporary that could not take everything along is no copy source:
// what it took (an ACL) may give others more than the contents' own
// private file would. A fresh one replaces it.
std::FILE* write_in_place_instead(std::FILE* stream, const struct stat& old, const char*& problem)
{
    (void)std::fclose(stream);
    drop_temporary();
    if (old.st_nlink > 1) {
        problem = HARD_LINK_PROBLEM;
        return nullptr;
    }
    data_way = REWRITTEN_IN_PLACE;
    return open_contents(problem);
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

#ifdef O_PATH
// The very file seen, reopened through /proc: nothing put at the name
// meanwhile, a pipe, can make the open wait. ENOENT where /proc is missing.
int reopen_regular_file(const char* name)
{
    const int path_fd = open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (path_fd == NO_FILE)
        return NO_FILE;
    struct stat seen;
    int fd = NO_FILE;
    errno = EWOULDBLOCK;
    if (fstat(path_fd, &seen) == 0 && S_ISREG(seen.st_mode)) {
        char path[64];
        (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", path_fd);
        fd = open(path, O_WRONLY | O_CLOEXEC);
    }
    const int error = errno;
    (void)close(path_fd);
    errno = error;
    return fd;
}
#endif

// Without O_NONBLOCK, but only on what was seen to be a regular file; the
// file opened must be the one seen.
int open_leased(const char* name)
{
#ifdef O_PATH
    const int reopened = reopen_regular_file(name);
    if (reopened != NO_FILE || errno != ENOENT)
        return reopened;
#endif
    struct stat seen;
    struct stat opened;
    if (lstat(name, &seen) != 0)
        return NO_FILE;
    if (!S_ISREG(seen.st_mode)) {
        errno = EWOULDBLOCK;
        return NO_FILE;
    }
    int fd = open(name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd != NO_FILE && (fstat(fd, &opened) != 0 || !same_file(seen, opened))) {
        close_file(fd);
        errno = EWOULDBLOCK;
    }
    return fd;
}

// O_NONBLOCK keeps the open from waiting for a pipe's other end. On a
// regular file it makes the open fail where another program holds a read
// lease (Samba's oplocks, an NFS server's delegations); that open has
// asked the holder to let go, and an open that waits lets it.
int open_for_writing(const char* name)
{
    const int fd = open(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    return fd != NO_FILE || errno != EWOULDBLOCK ? fd : open_leased(name);
}

// The name, followed wherever it leads, reaches the measurement file.
bool leads_to(const char* name, std::FILE* measurement)
{
    struct stat named;
    struct stat measured;
    return stat(name, &named) == 0 && fstat(fileno(measurement), &measured) == 0 &&
           same_file(named, measured);
}

// The measurement file is the one open_measurement_file saw: its device
// and inode stay what they were.
std::FILE* open_existing_data_file(const char*& problem)
{
    struct stat old;
    if (fstat(data_fd, &old) != 0) {
        problem = std::strerror(errno);
        return nullptr;
    }
    if (same_file(old, measurement_file_status())) {
        problem = SAME_FILE_PROBLEM;
        return nullptr;
    }
    if (!S_ISREG(old.st_mode)) {
        data_way = WRITTEN_DIRECTLY;
        std::FILE* stream = open_stream(data_fd, "w", problem);
        data_fd = NO_FILE;
        return stream;
    }
    data_existed = true;
    final_mode = old.st_mode & 07777;
    problem = choose_way(old);
    std::FILE* stream = problem == nullptr ? open_contents(problem) : nullptr;
    if (stream != nullptr && data_way == REPLACED && !take_along(temporary.fd, data_fd, old))
        return write_in_place_instead(stream, old, problem);
    return stream;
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
int check_temporary(std::FILE*& out)
{
    if (!temporary.named)
        return 0;
    const int kept = fcntl(temporary.fd, F_DUPFD_CLOEXEC, 0);
    if (kept == NO_FILE)
        return error_or_eio();
    const int error = close_stream(out, 0);
    out = nullptr;
    temporary.fd = kept;
    temporary_in_stream = false;
    lock_temporary(kept);
    return error;
}

// The mode bits come last: until then the contents are the user's alone.
int place_contents(bool& changed)
{
    if (data_way == REWRITTEN_IN_PLACE) {
        const int error = write_in_place(temporary.fd, data_fd, changed);
        data_fd = NO_FILE;
        return error;
    }
    if (fchmod(temporary.fd, final_mode) != 0)
        return error_or_eio();
    return put_in_place(temporary, data_name, data_existed);
}

DataFileOutcome outcome_of(bool placed, int error, bool changed)
{
    const char* reason = error != 0 ? std::strerror(error) : nullptr;
    if (!placed && !data_existed && error == EEXIST)
        return {DataFileFate::REFUSED, MADE_MEANWHILE_PROBLEM};
    if (data_way == WRITTEN_DIRECTLY)
        return {DataFileFate::WRITTEN_DIRECTLY, reason};
    if (!placed && changed)
        return {DataFileFate::PARTLY_REWRITTEN, reason};
    if (!placed)
        return {data_existed ? DataFileFate::DROPPED_KEPT : DataFileFate::DROPPED_NONE, reason};
    if (data_way == REWRITTEN_IN_PLACE)
        return {DataFileFate::REWRITTEN_IN_PLACE, nullptr};
    return {data_existed ? DataFileFate::REPLACED : DataFileFate::WRITTEN, nullptr};
}

} // namespace

// A link in place of the data file would have the run write wherever it
// points: in a folder others can write to, into another user's files. It is
// refused, and so is a file the user may not write. A link or a hard link
// planted later is replaced by the rename, never written through.
std::FILE* open_data_file(const char* name, std::FILE* measurement, const char*& problem)
{
    data_name = name;
    data_existed = false;
    data_way = REPLACED;
    data_fd = open_for_writing(name);
    std::FILE* stream = nullptr;
    if (data_fd != NO_FILE) {
        stream = open_existing_data_file(problem);
    } else if (errno == ENOENT) {
        final_mode = new_file_mode();
        stream = open_contents(problem);
    } else if (is_symbolic_link(name)) {
        problem = leads_to(name, measurement) ? SAME_FILE_PROBLEM : SYMBOLIC_LINK_PROBLEM;
    } else {
        problem = std::strerror(errno);
    }
    if (stream == nullptr)
        close_file(data_fd);
    else
        data_file_checked(name);
    return stream;
}

// The write error is asked first, while errno still holds its cause. Once
// the contents are placed, a close has nothing left to say about them; a
// device's or a pipe's close is its last write.
DataFileOutcome finish_data_file(std::FILE* out, bool input_whole)
{
    int error = std::ferror(out) != 0 ? error_or_eio() : 0;
    const int flush_error = flush_stream(out);
    error = error != 0 ? error : flush_error;
    const bool directly = data_way == WRITTEN_DIRECTLY;
    if (!directly && input_whole && error == 0)
        error = check_temporary(out);
    const bool complete = input_whole && error == 0;
    bool changed = false;
    if (!directly && complete)
        error = place_contents(changed);
    if (out != nullptr) {
        const int close_error = close_stream(out, 0);
        error = directly && error == 0 ? close_error : error;
    }
    drop_temporary();
    close_file(data_fd);
    return outcome_of(complete && error == 0, error, changed);
}
