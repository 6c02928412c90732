// Data files put in place in groups. A data file's name must never reach
// the disk before its contents, or a power cut leaves it empty: each
// temporary is made durable before its rename. One flush a file costs a
// journal commit and a flush of the disk's cache a file; a group's files
// are made durable together once the group is full, and then take their
// places. On Linux one syncfs a group writes back their data, commits the
// journal and flushes the disk once: measured with 10,000 files of 4 KiB
// on a machine busy writing, it took half the time of an fdatasync of each
// (which flushes the disk's cache for each), and starting each file's
// writeback as it was complete (sync_file_range) cost more CPU time than
// it saved. It also writes back what other programs have written to the
// file system, and reports the file system's write errors since the
// group's first file was made. The folder is made durable once, at the end
// of the run.

#include "data_file_steps.h"
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Measured with the benchmark's 10,000 files of 4 KiB: groups of 64, 256
// and 1,024 files took 2.5, 1.95 and 1.75 times as long as the build
// that flushed nothing; where the process may open fewer files, the
// group is smaller.
constexpr std::size_t GROUP_MOST_FILES = 1024;
constexpr unsigned long long GROUP_MOST_BYTES = 64ULL * 1024 * 1024;
// Descriptors kept for everything else the run has open.
constexpr rlim_t DESCRIPTORS_KEPT = 32;

// The group: what waits, in the order it was finished, and its size.
struct FileGroup {
    WaitingFile files[GROUP_MOST_FILES];
    std::size_t count;
    unsigned long long bytes;
    bool placed_any; // a name of the working directory changed this run
};

FileGroup group;

// The descriptors the process may have open bound the group: each waiting
// file holds one.
std::size_t most_files()
{
    static const std::size_t most = [] {
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return GROUP_MOST_FILES;
        const rlim_t room = limit.rlim_cur > 2 * DESCRIPTORS_KEPT ? limit.rlim_cur - DESCRIPTORS_KEPT : 1;
        return static_cast<std::size_t>(std::min<rlim_t>(room, GROUP_MOST_FILES));
    }();
    return most;
}

// The data, and the size the inode must have on the disk for them to be
// read back.
int make_durable(int fd)
{
    int result;
    do {
#ifdef __linux__
        result = fdatasync(fd);
#else
        result = fsync(fd);
#endif
    } while (result != 0 && errno == EINTR);
    return result != 0 ? error_or_eio() : 0;
}

int close_stream(std::FILE*& stream)
{
    errno = 0;
    const int error = std::fclose(stream) != 0 ? error_or_eio() : 0;
    stream = nullptr;
    return error;
}

// The mode bits come last: until then the contents are the user's alone.
int place(WaitingFile& waiting)
{
    TemporaryFile& temporary = waiting.temporary;
    if (fchmod(temporary.fd, waiting.final_mode) != 0)
        return error_or_eio();
    return put_in_place(temporary, waiting.data_name, waiting.data_existed);
}

// Once the contents are in place, a failed close takes nothing from them.
void let_go(WaitingFile& waiting)
{
    unname_temporary(waiting.temporary);
    if (waiting.stream != nullptr)
        (void)close_stream(waiting.stream);
    else
        (void)close(waiting.temporary.fd);
    waiting.temporary.fd = NO_FILE;
}

int place_now(WaitingFile& waiting)
{
    int error = make_durable(waiting.temporary.fd);
    if (error == 0)
        error = place(waiting);
    group.placed_any = group.placed_any || error == 0;
    let_go(waiting);
    return error;
}

// The group's first file was made before any of the others: syncfs
// reports the write errors since it was opened.
void make_group_durable(int* errors)
{
#ifdef __linux__
    if (group.count > 1) {
        int result;
        do
            result = syncfs(group.files[0].temporary.fd);
        while (result != 0 && errno == EINTR);
        const int error = result != 0 ? error_or_eio() : 0;
        if (error != ENOSYS) {
            std::fill(errors, errors + group.count, error);
            return;
        }
    }
#endif
    for (std::size_t i = 0; i < group.count; ++i)
        errors[i] = make_durable(group.files[i].temporary.fd);
}

} // namespace

DataFileOutcome placement_outcome(bool data_existed, int error)
{
    if (!data_existed && error == EEXIST)
        return {DataFileFate::REFUSED, MADE_MEANWHILE_PROBLEM};
    return {data_existed ? DataFileFate::DROPPED_KEPT : DataFileFate::DROPPED_NONE, std::strerror(error)};
}

int wait_in_group(const WaitingFile& waiting)
{
    if (group.count >= most_files()) {
        WaitingFile alone = waiting;
        return place_now(alone);
    }
    WaitingFile& added = group.files[group.count++];
    added = waiting;
    struct stat status;
    if (fstat(added.temporary.fd, &status) == 0)
        group.bytes += static_cast<unsigned long long>(status.st_size);
    return 0;
}

bool data_file_waiting(const char* name)
{
    for (std::size_t i = 0; i < group.count; ++i)
        if (std::strcmp(group.files[i].data_name, name) == 0)
            return true;
    return false;
}

bool data_file_group_full()
{
    return group.count >= most_files() || group.bytes >= GROUP_MOST_BYTES;
}

// All of the group's data first, then its names: a name that reaches the
// disk finds its contents there. A file whose flush failed is not put in
// place.
void place_waiting_data_files(void (*tell)(const char* data_name, DataFileOutcome outcome))
{
    int errors[GROUP_MOST_FILES] = {};
    make_group_durable(errors);
    for (std::size_t i = 0; i < group.count; ++i) {
        WaitingFile& waiting = group.files[i];
        if (errors[i] == 0)
            errors[i] = place(waiting);
        group.placed_any = group.placed_any || errors[i] == 0;
        let_go(waiting);
        if (errors[i] != 0)
            tell(waiting.data_name, placement_outcome(waiting.data_existed, errors[i]));
    }
    group.count = 0;
    group.bytes = 0;
}

// A file system without a flush for folders (EINVAL) has nothing to make
// durable there.
int make_names_durable()
{
    if (!group.placed_any)
        return 0;
    const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int result;
    do
        result = fsync(fd);
    while (result != 0 && errno == EINTR);
    const int error = result != 0 && errno != EINVAL && errno != EROFS ? error_or_eio() : 0;
    (void)close(fd);
    return error;
}
