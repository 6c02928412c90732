// How a data file is written on POSIX: its new contents go to a temporary
// beside it, which takes its place by rename(2) only once they are whole,
// so that a run that fails or is killed never costs the data file that was
// there. Where a new file would lose what the old one has (its owner, an
// ACL, extended attributes), the complete contents are written into the old
// file instead. Devices and pipes are written as they come. The steps are
// in files of their own (data_file_steps.h); this one chooses among them.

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

DataFileWay data_way;
bool data_existed;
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

// Decides how the existing regular file held by data_fd is to be written.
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
    if (stream != nullptr && data_way == REPLACED && !take_along(temporary.fd, old)) {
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
    if (data_way == REWRITTEN_IN_PLACE) {
        const int error = write_in_place(temporary.fd, data_fd);
        data_fd = NO_FILE;
        return error;
    }
    if (!temporary.named)
        return put_in_place(temporary, data_name, data_existed);
    const int error = close_stream(out, 0);
    out = nullptr;
    return error != 0 ? error : put_in_place(temporary, data_name, data_existed);
}

DataFileOutcome outcome_of(bool placed, int error)
{
    const char* reason = error != 0 ? std::strerror(error) : nullptr;
    if (data_way == WRITTEN_DIRECTLY)
        return {DataFileFate::WRITTEN_DIRECTLY, reason};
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

// The write error is asked first, while errno still holds its cause.
DataFileOutcome finish_data_file(std::FILE* out, bool input_whole)
{
    int error = std::ferror(out) != 0 ? error_or_eio() : 0;
    const int flush_error = flush_stream(out);
    error = error != 0 ? error : flush_error;
    const bool complete = input_whole && error == 0;
    if (data_way != WRITTEN_DIRECTLY && complete)
        error = place_contents(out);
    if (out != nullptr)
        error = close_stream(out, error);
    drop_temporary();
    close_file(data_fd);
    return outcome_of(complete && error == 0, error);
}
