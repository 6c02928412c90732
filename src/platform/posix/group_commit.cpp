// Data files put in place in groups. A data file's name must never reach
// the disk before its contents, or a power cut leaves it empty: each
// temporary is made durable before its rename. One flush a file costs a
// journal commit and a flush of the disk's cache a file; a group's files
// are made durable together once the group is full, and then take their
// places. On Linux one syncfs a group writes back their data, commits the
// journal and flushes the disk once: measured with 10,000 files of 4 KiB
// on a machine busy writing, it took half the time of an fdatasync of each
// (which flushes the disk's cache for each). Each file's write-back is
// started by its worker once it is complete (write_back.cpp), so that the
// group's syncfs finds most of it written. It also writes back what other programs have written to the
// file system, and reports the file system's write errors since the
// group's first file was made, but only from Linux 5.8 on, and only where
// the file system is known to write its files back on it: FUSE is given
// no syncfs (virtiofs alone is), and network file systems need not write
// back at all. Elsewhere each file of the group is flushed on its own. The
// folder is made durable once, at the end of the run.

#include "data_file_steps.h"
#include "files.h"
#include "platform.h"
#include "release.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#ifdef __linux__
#include <linux/magic.h>
#endif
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
// A group's names, each held once, back to back: room for names of 64
// bytes on average. A group whose names leave no room for the longest one
// is full, so that long names make smaller groups rather than more memory.
constexpr std::size_t GROUP_NAME_ROOM = GROUP_MOST_FILES * 64;
// Twice as many buckets as files: most chains hold one file at most.
constexpr std::size_t NAME_BUCKETS = 2 * GROUP_MOST_FILES;
constexpr std::uint16_t NO_ENTRY = 0;

// The group's names by what may_be_same_data_file compares them by, so
// that a name is looked for among the few that may be the same file
// rather than among all: each bucket a chain through the group's files
// (their index + 1), ASCII names by their letters but for case, names
// beyond ASCII by their kept characters. Names that may be any name are
// only counted: while there is one, every name may be waiting.
struct NameIndex {
    std::uint16_t ascii_chains[NAME_BUCKETS];
    std::uint16_t beyond_ascii_chains[NAME_BUCKETS];
    std::uint16_t next[GROUP_MOST_FILES];
    std::size_t any_names;
};

// A group: what waits, in the order it was finished, its size, and what
// came of each file once the group was committed. Its entries are small:
// their names are in names.
struct FileGroup {
    WaitingFile files[GROUP_MOST_FILES];
    int errors[GROUP_MOST_FILES];
    char names[GROUP_NAME_ROOM];
    NameIndex index;
    std::size_t count;
    std::size_t names_used;
    unsigned long long bytes;
    bool placed_any; // a name of the working directory changed this run
};

// Two groups in turn: where a further thread can run, a full group is
// committed on it while the workers' files fill the other one, so that
// its flush waits for no one. The filling group is the run's own thread's
// alone; the committed one is the committer's from the hand-over until
// the run's own thread has waited for it.
FileGroup groups[2];
int filling;
int committed;
bool committing;
enum CommitterState { NOT_ASKED, STARTED, NOT_STARTED };
CommitterState committer = NOT_ASKED;

FileGroup& filling_group()
{
    return groups[filling];
}

rlim_t held_besides_groups()
{
    return DESCRIPTORS_KEPT + static_cast<rlim_t>(worker_count()) * DESCRIPTORS_A_WORKER;
}

// With a committer, two groups' and the replaced files of one more;
// without, one group's and those.
rlim_t descriptors_a_group_file()
{
    return worker_count() > 1 ? 2 * DESCRIPTORS_A_WAITING_FILE + 1 : DESCRIPTORS_A_WAITING_FILE + 1;
}

// The descriptors the process may have open bound the group: each waiting
// file holds two (its temporary, and the data file it replaces), beside
// what the run and its workers hold; where files are converted at once,
// with a committer, both groups do; and the releasers may still hold the
// replaced files of the group before.
std::size_t most_files()
{
    static const std::size_t most = [] {
        const rlim_t limit = descriptor_limit();
        if (limit == 0 || limit == RLIM_INFINITY)
            return GROUP_MOST_FILES;
        const rlim_t held = held_besides_groups();
        const rlim_t a_file = descriptors_a_group_file();
        const rlim_t room = std::max<rlim_t>(limit > held ? (limit - held) / a_file : 1, 1);
        return static_cast<std::size_t>(std::min<rlim_t>(room, GROUP_MOST_FILES));
    }();
    return most;
}

} // namespace

// The descriptor table doubles as it fills, and where threads share it each
// doubling waits a grace period of the kernel's, every other open held up
// meanwhile: it is grown once, to the most the run holds, while the run has
// one thread.
void make_room_for_descriptors()
{
    const rlim_t most = held_besides_groups() + descriptors_a_group_file() * most_files();
    const rlim_t limit = descriptor_limit();
    const rlim_t highest = limit != 0 && limit != RLIM_INFINITY ? std::min(most, limit) - 1 : most - 1;
    const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, static_cast<int>(highest));
    if (fd >= 0)
        (void)close(fd);
}

namespace {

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

// The mode bits come last, where the temporary was not made with them:
// until then the contents are the user's alone.
int place(WaitingFile& waiting)
{
    TemporaryFile& temporary = waiting.temporary;
    if (!temporary.has_final_mode && fchmod(temporary.fd, waiting.final_mode) != 0)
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
    filling_group().placed_any = filling_group().placed_any || error == 0;
    let_go(waiting);
    if (waiting.replaced_fd != NO_FILE)
        (void)close(waiting.replaced_fd); // beside a commit: not the releasers'
    return error;
}

// The group's file whose temporary was opened first: with several
// workers, the first one listed may have been opened after later ones.
std::size_t first_opened(const FileGroup& group)
{
    std::size_t first = 0;
    for (std::size_t i = 1; i < group.count; ++i)
        if (group.files[i].temporary.opened < group.files[first].temporary.opened)
            first = i;
    return first;
}

// A file whose open had not ended before the first's began may have been
// written, and its writeback failed, before syncfs through the first can
// see it: it is flushed on its own, which costs little once syncfs has
// written it.
void flush_opened_beside(FileGroup& group, std::size_t first, int* errors)
{
    const TemporaryFile& earliest = group.files[first].temporary;
    for (std::size_t i = 0; i < group.count; ++i)
        if (i != first && group.files[i].temporary.opens_before < earliest.opened)
            errors[i] = make_durable(group.files[i].temporary.fd);
}

#ifdef __linux__
// Linux 5.8 and later, by the release's first two numbers.
bool syncfs_reports_write_errors(const char* release)
{
    char* end = nullptr;
    const long major = std::strtol(release, &end, 10);
    const long minor = *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
    return major > 5 || (major == 5 && minor >= 8);
}

// The file systems known to write their files back on syncfs.
bool syncfs_writes_back(unsigned long type)
{
    return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC;
}

// Asked once: the group's files are all in the working directory.
bool syncfs_flushes(int fd)
{
    static const bool flushes =
        syncfs_reports_write_errors(kernel_release()) && syncfs_writes_back(file_system_type(fd));
    return flushes;
}
#endif

// syncfs reports the write errors since the file it is given was opened:
// it is given the group's file opened before the others.
void make_group_durable(FileGroup& group, int* errors)
{
#ifdef __linux__
    if (group.count > 1 && syncfs_flushes(group.files[0].temporary.fd)) {
        const std::size_t first = first_opened(group);
        int result;
        do
            result = syncfs(group.files[first].temporary.fd);
        while (result != 0 && errno == EINTR);
        const int error = result != 0 ? error_or_eio() : 0;
        if (error != ENOSYS) {
            std::fill(errors, errors + group.count, error);
            if (error == 0)
                flush_opened_beside(group, first, errors);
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

namespace {

bool has_room(const FileGroup& group)
{
    return group.count < most_files() && GROUP_NAME_ROOM - group.names_used > LONGEST_NAME_LENGTH;
}

// The group's own copy of the name, which the worker's buffer holds only
// until its next file.
const char* keep_name(FileGroup& group, const char* name)
{
    char* kept = group.names + group.names_used;
    const std::size_t size = std::strlen(name) + 1;
    std::memcpy(kept, name, size);
    group.names_used += size;
    return kept;
}

std::size_t bucket_of(std::size_t hash)
{
    return hash & (NAME_BUCKETS - 1);
}

// The group's last file, into the chain its name belongs in.
void index_name(FileGroup& group, const char* name)
{
    NameIndex& index = group.index;
    const DataFileNameKey key = data_file_name_key(name);
    std::uint16_t* chain = nullptr;
    if (key.comparison == NameComparison::ANY_NAME)
        ++index.any_names;
    else if (key.comparison == NameComparison::ASCII_CASE)
        chain = &index.ascii_chains[bucket_of(key.ascii_folded)];
    else
        chain = &index.beyond_ascii_chains[bucket_of(key.kept)];
    if (chain == nullptr)
        return;
    index.next[group.count - 1] = *chain;
    *chain = static_cast<std::uint16_t>(group.count);
}

void clear_index(NameIndex& index)
{
    std::fill(std::begin(index.ascii_chains), std::end(index.ascii_chains), NO_ENTRY);
    std::fill(std::begin(index.beyond_ascii_chains), std::end(index.beyond_ascii_chains), NO_ENTRY);
    index.any_names = 0;
}

} // namespace

int wait_in_group(const WaitingFile& waiting)
{
    FileGroup& group = filling_group();
    if (!has_room(group)) {
        WaitingFile alone = waiting;
        return place_now(alone);
    }
    WaitingFile& added = group.files[group.count++];
    added = waiting;
    added.data_name = keep_name(group, waiting.data_name);
    index_name(group, added.data_name);
    struct stat status;
    if (fstat(added.temporary.fd, &status) == 0)
        group.bytes += static_cast<unsigned long long>(status.st_size);
    return 0;
}

namespace {

bool any_holds(const FileGroup& group, const char* name)
{
    for (std::size_t i = 0; i < group.count; ++i)
        if (may_be_same_data_file(group.files[i].data_name, name))
            return true;
    return false;
}

bool chain_holds(const FileGroup& group, std::uint16_t entry, const char* name)
{
    for (; entry != NO_ENTRY; entry = group.index.next[entry - 1])
        if (may_be_same_data_file(group.files[entry - 1].data_name, name))
            return true;
    return false;
}

// A name beyond ASCII may be the same as an ASCII one of the same kept
// characters, which the index holds by their letters: it is looked for
// among all.
bool group_holds(const FileGroup& group, const char* name, const DataFileNameKey& key)
{
    const NameIndex& index = group.index;
    if (group.count == 0)
        return false;
    if (key.comparison == NameComparison::ANY_NAME || index.any_names > 0)
        return true;
    if (key.comparison == NameComparison::KEPT_CHARACTERS)
        return any_holds(group, name);
    return chain_holds(group, index.ascii_chains[bucket_of(key.ascii_folded)], name) ||
           chain_holds(group, index.beyond_ascii_chains[bucket_of(key.kept)], name);
}

} // namespace

// The committed group's count and index are the run's own thread's to
// read: the committer changes neither.
bool data_file_waiting(const char* name)
{
    const DataFileNameKey key = data_file_name_key(name);
    return group_holds(filling_group(), name, key) ||
           (committing && group_holds(groups[committed], name, key));
}

bool data_file_group_full()
{
    const FileGroup& group = filling_group();
    return !has_room(group) || group.bytes >= GROUP_MOST_BYTES;
}

namespace {

// All of the group's data first, then its names: a name that reaches the
// disk finds its contents there. A file whose flush failed is not put in
// place.
void commit(FileGroup& group)
{
    std::fill(group.errors, group.errors + group.count, 0);
    make_group_durable(group, group.errors);
    for (std::size_t i = 0; i < group.count; ++i) {
        WaitingFile& waiting = group.files[i];
        if (group.errors[i] == 0)
            group.errors[i] = place(waiting);
        group.placed_any = group.placed_any || group.errors[i] == 0;
        let_go(waiting);
        if (waiting.replaced_fd != NO_FILE)
            release_replaced(waiting.replaced_fd);
    }
    hand_releases();
}

// The committer's job; committed stays as it is until it is done.
void commit_handed(int)
{
    commit(groups[committed]);
}

// Told on the run's own thread, in the order the files were finished.
void tell_what_failed(FileGroup& group, void (*tell)(const char* data_name, DataFileOutcome outcome))
{
    for (std::size_t i = 0; i < group.count; ++i)
        if (group.errors[i] != 0)
            tell(group.files[i].data_name, placement_outcome(group.files[i].data_existed, group.errors[i]));
    group.count = 0;
    group.names_used = 0;
    group.bytes = 0;
    clear_index(group.index);
}

void wait_for_commit(void (*tell)(const char* data_name, DataFileOutcome outcome))
{
    if (!committing)
        return;
    wait_for_helper(COMMITTER_LANE);
    committing = false;
    tell_what_failed(groups[committed], tell);
}

// Started with the first full group: a run of few files needs none, and
// one that converts a file at a time has descriptors for one group alone.
bool has_committer()
{
    if (committer == NOT_ASKED)
        committer = worker_count() > 1 && start_helper(COMMITTER_LANE, commit_handed) ? STARTED : NOT_STARTED;
    return committer == STARTED;
}

} // namespace

void commit_full_group(void (*tell)(const char* data_name, DataFileOutcome outcome))
{
    wait_for_commit(tell);
    if (!has_committer()) {
        place_waiting_data_files(tell);
        return;
    }
    committed = filling;
    filling = 1 - filling;
    committing = true;
    hand_to_helper(COMMITTER_LANE);
}

void place_waiting_data_files(void (*tell)(const char* data_name, DataFileOutcome outcome))
{
    wait_for_commit(tell);
    commit(filling_group());
    tell_what_failed(filling_group(), tell);
}

// A file system without a flush for folders (EINVAL) has nothing to make
// durable there.
const char* make_names_durable()
{
    if (committer == STARTED) {
        stop_helper(COMMITTER_LANE);
        committer = NOT_STARTED;
    }
    finish_releases();
    if (!groups[0].placed_any && !groups[1].placed_any)
        return nullptr;
    const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    int result;
    do
        result = fsync(fd);
    while (result != 0 && errno == EINTR);
    const int error = result != 0 && errno != EINVAL && errno != EROFS ? error_or_eio() : 0;
    (void)close(fd);
    return error != 0 ? std::strerror(error) : nullptr;
}
