// How a data file is written on POSIX: its new contents go to a temporary
// beside it, which takes its place by rename(2) only once they are whole,
// so that a run that fails or is killed never costs the data file that was
// there. Where a new file would lose what the old one has (its owner, an
// ACL, extended attributes), the complete contents are written into the old
// file instead. Devices and pipes are written as they come.

#include "platform.h"
#include "posix_files.h"
#include "temporary_names.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

namespace {

enum DataFileWay { WRITTEN_DIRECTLY, REPLACED, REWRITTEN_IN_PLACE };

constexpr const char* SYMBOLIC_LINK_PROBLEM = "Is a symbolic link, left alone";
constexpr const char* SAME_FILE_PROBLEM = "Is the measurement file itself";
constexpr const char* HARD_LINK_PROBLEM = "Has other names (hard links) and cannot be replaced, left alone";
constexpr int MOST_NAME_TRIES = 100;
constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{64} * 1024;
constexpr int NO_FILE = -1;
// Set on every new file by SELinux, so no sign of what the old file had.
constexpr const char SELINUX_LABEL[] = "security.selinux";

DataFileWay data_way;
bool data_existed;
const char* data_name;
// The data file itself, held for writing in place.
int data_fd = NO_FILE;
// The new contents, also held by the stream, and their name where they
// have one.
int temporary_fd = NO_FILE;
char temporary_name[TEMPORARY_NAME_SIZE];
bool temporary_named;
bool temporary_in_stream;
bool temporary_placed;
char copy_buffer[COPY_BUFFER_SIZE];

int error_or_eio()
{
    return errno != 0 ? errno : EIO;
}

void close_file(int& fd)
{
    if (fd != NO_FILE)
        (void)close(fd);
    fd = NO_FILE;
}

// A name no other file has a good chance of having; taken only when free.
void pick_temporary_name()
{
    static const unsigned long seed =
        static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(std::time(nullptr));
    make_temporary_name(temporary_name, seed);
}

// Where /proc lets the file be given a name later, it has none until then,
// so that a kill leaves nothing behind.
int open_unnamed_temporary()
{
#ifdef O_TMPFILE
    static const bool can_name_later = access("/proc/self/fd", X_OK) == 0;
    if (can_name_later) {
        const int fd = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
            return fd;
    }
#endif
    errno = EOPNOTSUPP;
    return NO_FILE;
}

int open_named_temporary()
{
    for (int tries = 0; tries < MOST_NAME_TRIES; ++tries) {
        pick_temporary_name();
        // The mode of any file the user makes, as the data file gets it.
        const int fd = open(temporary_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temporary_named = true;
            return fd;
        }
        if (errno != EEXIST)
            return NO_FILE;
    }
    return NO_FILE;
}

// Beside the data file, so that rename can put it in place.
int open_temporary()
{
    temporary_named = false;
    const int fd = open_unnamed_temporary();
    if (fd != NO_FILE || errno != EOPNOTSUPP)
        return fd;
    return open_named_temporary();
}

// Extended attributes, a POSIX ACL among them, which a new file would not
// have.
bool has_extended_attributes(int fd)
{
#ifdef __linux__
    static char names[4096];
    const ssize_t size = flistxattr(fd, names, sizeof names);
    if (size < 0)
        return errno == ERANGE;
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
        if (std::strcmp(names + at, SELINUX_LABEL) != 0)
            return true;
    return false;
#else
    (void)fd;
    return false;
#endif
}

// A new file gets the permission bits of the old one; its group, where the
// process may give it that group; its owner only where the process is root.
bool takes_over(int temporary, const struct stat& old)
{
    if (fchmod(temporary, old.st_mode & 07777) != 0)
        return false;
    struct stat made;
    if (fstat(temporary, &made) != 0)
        return false;
    if (made.st_uid == old.st_uid && made.st_gid == old.st_gid)
        return true;
    const uid_t owner = made.st_uid == old.st_uid ? static_cast<uid_t>(-1) : old.st_uid;
    return fchown(temporary, owner, old.st_gid) == 0 && fchmod(temporary, old.st_mode & 07777) == 0;
}

// The stream holds the temporary's descriptor from here on, and closes it.
std::FILE* stream_of_temporary(const char*& problem)
{
    std::FILE* stream = fdopen(temporary_fd, "w");
    if (stream == nullptr)
        problem = std::strerror(errno);
    else
        unbuffer(stream);
    temporary_in_stream = stream != nullptr;
    return stream;
}

void drop_temporary()
{
    if (temporary_named)
        (void)unlink(temporary_name);
    temporary_named = false;
    if (temporary_in_stream)
        temporary_fd = NO_FILE;
    close_file(temporary_fd);
    temporary_in_stream = false;
}

// The contents go to a file of their own first, even where they are then
// written in place: beside the data file, or where the folder takes no new
// file, in the system's temporary folder.
std::FILE* open_contents(const char*& problem)
{
    temporary_fd = open_temporary();
    if (temporary_fd == NO_FILE && data_way == REWRITTEN_IN_PLACE &&
        (errno == EACCES || errno == EPERM || errno == EROFS)) {
        std::FILE* elsewhere = std::tmpfile();
        temporary_fd = elsewhere != nullptr ? dup(fileno(elsewhere)) : NO_FILE;
        if (elsewhere != nullptr)
            (void)std::fclose(elsewhere);
    }
    if (temporary_fd == NO_FILE) {
        problem = std::strerror(errno);
        return nullptr;
    }
    std::FILE* stream = stream_of_temporary(problem);
    if (stream == nullptr)
        drop_temporary();
    return stream;
}

// Decides how the existing regular file held by fd is to be written.
const char* choose_way(const struct stat& old)
{
    const bool other_owner = old.st_uid != geteuid() && geteuid() != 0;
    data_way = other_owner || has_extended_attributes(data_fd) ? REWRITTEN_IN_PLACE : REPLACED;
    if (data_way == REWRITTEN_IN_PLACE && old.st_nlink > 1)
        return HARD_LINK_PROBLEM;
    return nullptr;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name, followed wherever it leads, reaches the measurement file.
bool leads_to(const char* name, std::FILE* measurement)
{
    struct stat named;
    struct stat measured;
    return stat(name, &named) == 0 && fstat(fileno(measurement), &measured) == 0 &&
           same_file(named, measured);
}

std::FILE* open_existing_data_file(std::FILE* measurement, const char*& problem)
{
    struct stat old;
    struct stat measured;
    if (fstat(data_fd, &old) != 0 || fstat(fileno(measurement), &measured) != 0) {
        problem = std::strerror(errno);
        return nullptr;
    }
    if (same_file(old, measured)) {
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
    problem = choose_way(old);
    std::FILE* stream = problem == nullptr ? open_contents(problem) : nullptr;
    if (stream != nullptr && data_way == REPLACED && !takes_over(temporary_fd, old)) {
        if (old.st_nlink > 1) {
            problem = HARD_LINK_PROBLEM;
            (void)std::fclose(stream);
            drop_temporary();
            return nullptr;
        }
        data_way = REWRITTEN_IN_PLACE;
    }
    return stream;
}

// Gives the unnamed temporary a name, through /proc: linkat never replaces
// an existing name. Where there was no data file, that is the data file's
// own name, in one step, unless one has been put there meanwhile.
int name_temporary()
{
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", temporary_fd);
    if (!data_existed && linkat(AT_FDCWD, path, AT_FDCWD, data_name, AT_SYMLINK_FOLLOW) == 0) {
        temporary_placed = true;
        return 0;
    }
    for (int tries = 0; tries < MOST_NAME_TRIES; ++tries) {
        pick_temporary_name();
        if (linkat(AT_FDCWD, path, AT_FDCWD, temporary_name, AT_SYMLINK_FOLLOW) == 0) {
            temporary_named = true;
            return 0;
        }
        if (errno != EEXIST)
            return error_or_eio();
    }
    return EEXIST;
}

int put_in_place()
{
    temporary_placed = false;
    const int error = temporary_named ? 0 : name_temporary();
    if (error != 0 || temporary_placed)
        return error;
    if (std::rename(temporary_name, data_name) != 0)
        return error_or_eio();
    temporary_named = false;
    return 0;
}

int copy_contents()
{
    if (ftruncate(data_fd, 0) != 0 || lseek(data_fd, 0, SEEK_SET) != 0)
        return error_or_eio();
    off_t offset = 0;
    ssize_t size;
    while ((size = pread(temporary_fd, copy_buffer, sizeof copy_buffer, offset)) > 0) {
        for (ssize_t written = 0; written < size;) {
            const ssize_t count =
                write(data_fd, copy_buffer + written, static_cast<std::size_t>(size - written));
            if (count < 0 && errno != EINTR)
                return error_or_eio();
            written += count > 0 ? count : 0;
        }
        offset += size;
    }
    return size < 0 ? error_or_eio() : 0;
}

int write_in_place()
{
    int error = copy_contents();
    errno = 0;
    if (close(data_fd) != 0 && error == 0)
        error = error_or_eio();
    data_fd = NO_FILE;
    return error;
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

// A named temporary's stream is closed first, so that a write error the
// close reports (NFS reports some only then) keeps the contents from the
// data file. An unnamed one gets its name through its descriptor: it exists
// on local file systems only, whose writes report their errors themselves.
int place_contents(std::FILE*& out)
{
    if (data_way == REWRITTEN_IN_PLACE)
        return write_in_place();
    if (!temporary_named)
        return put_in_place();
    const int error = close_stream(out, 0);
    out = nullptr;
    return error != 0 ? error : put_in_place();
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
    data_fd = open(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    std::FILE* stream = nullptr;
    if (data_fd != NO_FILE)
        stream = open_existing_data_file(measurement, problem);
    else if (errno == ENOENT)
        stream = open_contents(problem);
    else if (is_symbolic_link(name))
        problem = leads_to(name, measurement) ? SAME_FILE_PROBLEM : SYMBOLIC_LINK_PROBLEM;
    else
        problem = std::strerror(errno);
    if (stream == nullptr)
        close_file(data_fd);
    else
        data_file_checked(name);
    return stream;
}

const char* finish_data_file(std::FILE* out, bool complete)
{
    int error = flush_stream(out);
    if (data_way != WRITTEN_DIRECTLY && complete && error == 0)
        error = place_contents(out);
    if (out != nullptr)
        error = close_stream(out, error);
    drop_temporary();
    close_file(data_fd);
    return error != 0 ? std::strerror(error) : nullptr;
}

// Every refusal is known when the data file is opened.
bool data_file_refused()
{
    return false;
}

int write_error_of(std::FILE* out)
{
    return std::ferror(out) != 0 ? error_or_eio() : 0;
}

bool data_file_existed()
{
    return data_existed;
}

bool data_file_written_directly()
{
    return data_way == WRITTEN_DIRECTLY;
}

// Only names of exactly the temporaries' form, and only regular files.
void remove_left_temporaries()
{
    DIR* directory = opendir(".");
    if (directory == nullptr)
        return;
    while (const dirent* entry = readdir(directory)) {
        struct stat status;
        if (is_temporary_name(entry->d_name) && lstat(entry->d_name, &status) == 0 && S_ISREG(status.st_mode))
            (void)unlink(entry->d_name);
    }
    (void)closedir(directory);
}
