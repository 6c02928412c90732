// Writing a data file in place, for a file that a new one could not stand
// in for: the complete new contents are copied into the old file, but only
// once the room for them is sure, so that a full disk costs nothing.

#include "data_file_steps.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{64} * 1024;
// st_blocks counts units of 512 bytes.
constexpr off_t BLOCK_UNIT = 512;

// A worker's own, for the files it converts.
char copy_buffers[MOST_WORKERS][COPY_BUFFER_SIZE];

#ifdef __linux__
off_t round_up(off_t offset, off_t block)
{
    return (offset + block - 1) / block * block;
}

// The stretches of the file that read as holes, up to where the new
// contents end, each given to seen, as SEEK_HOLE and SEEK_DATA show them
// now; a file system that cannot tell shows none. A hole that runs to the
// old end takes the rest of its last block with it, which a reservation
// fills as well.
template <typename Seen> void walk_holes(int to, off_t old_size, off_t size, off_t block, Seen seen)
{
    const off_t end = std::min(size, old_size);
    for (off_t at = 0; at < end;) {
        const off_t hole = lseek(to, at, SEEK_HOLE);
        if (hole < 0 || hole >= end)
            return;
        off_t data = lseek(to, hole, SEEK_DATA);
        if (data < 0)
            data = round_up(old_size, block);
        seen(hole, std::min(data, round_up(size, block)));
        at = data;
    }
}

// The bytes of the new contents that fall into the old file's holes.
off_t hole_bytes(int to, const struct stat& old, off_t size, off_t block)
{
    off_t bytes = 0;
    walk_holes(to, old.st_size, size, block,
               [&bytes, size](off_t start, off_t end) { bytes += std::min(end, size) - start; });
    return bytes;
}

// The new contents need the holes they cover and what lies past the old
// end, and at least what goes beyond the old file's blocks, where the file
// system shows no holes; kept_too counts the blocks kept for root.
bool has_room(const struct stat& old, const struct statvfs& space, off_t size, off_t holes, bool kept_too)
{
    const auto blocks = kept_too ? space.f_bfree : space.f_bavail;
    const auto free_bytes = static_cast<unsigned long long>(blocks) * space.f_frsize;
    const off_t needed = std::max(holes + std::max<off_t>(size - old.st_size, 0),
                                  size - static_cast<off_t>(old.st_blocks) * BLOCK_UNIT);
    return static_cast<unsigned long long>(needed) <= free_bytes;
}

// fallocate(2) may have taken part of the room before it failed, in the
// old file's holes and past its end, charged to its owner: what reads as a
// hole once it has failed is punched again (the room it took holds no
// data, and what another program has written meanwhile reads as data),
// and the file is cut to the length it has (its own, or what another
// program made it meanwhile), which gives those blocks back and changes no
// byte. The room taken reads as data where the cache holds
// the zeros of a hole that was read (by the comparison with the new
// contents): the cache's clean pages are dropped first.
int give_back_room(int to, const struct stat& old, off_t size, off_t block)
{
    const int error = error_or_eio();
    (void)posix_fadvise(to, 0, 0, POSIX_FADV_DONTNEED);
    walk_holes(to, old.st_size, size, block, [to](off_t start, off_t end) {
        (void)fallocate(to, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start, end - start);
    });
    struct stat now;
    if (fstat(to, &now) == 0 && now.st_blocks > old.st_blocks) {
        int result;
        do
            result = ftruncate(to, now.st_size);
        while (result != 0 && errno == EINTR);
    }
    return error;
}
#else
// Where a file system reserves no room, the free space must hold what the
// new contents need beyond the old file's blocks. That is a check, not a
// reservation: another writer can still take the room meanwhile.
int check_free_space(int to, off_t size)
{
    struct stat old;
    struct statvfs space;
    if (fstat(to, &old) != 0 || fstatvfs(to, &space) != 0)
        return error_or_eio();
    const auto free_bytes = static_cast<unsigned long long>(space.f_bavail) * space.f_frsize;
    const off_t needed = size - old.st_blocks * BLOCK_UNIT;
    return needed > 0 && static_cast<unsigned long long>(needed) > free_bytes ? ENOSPC : 0;
}
#endif

// Takes the room for size bytes without changing the file's length or a
// byte of it, and only where the free space holds them: a reservation that
// cannot succeed would fill the old file's holes first. A signal that
// comes meanwhile is only recorded.
int reserve_room(int to, off_t size)
{
#ifdef __linux__
    struct stat old;
    struct statvfs space;
    if (size == 0)
        return 0;
    if (fstat(to, &old) != 0 || fstatvfs(to, &space) != 0)
        return error_or_eio();
    const off_t block = space.f_frsize > 0 ? static_cast<off_t>(space.f_frsize) : 1;
    const off_t holes = hole_bytes(to, old, size, block);
    if (!has_room(old, space, size, holes, geteuid() == 0))
        return ENOSPC;
    int result;
    do
        result = fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return 0;
    // Without a reservation, the blocks kept for root need not be root's:
    // a FUSE file system's own process, or an NFS server's, writes them.
    if (errno == EOPNOTSUPP || errno == ENOSYS)
        return has_room(old, space, size, holes, false) ? 0 : ENOSPC;
    return give_back_room(to, old, size, block);
#else
    return check_free_space(to, size);
#endif
}

// A signal that comes meanwhile is only recorded: the copy goes on.
ssize_t read_at(char* copy_buffer, int from, std::size_t count, off_t offset)
{
    ssize_t size;
    do
        size = pread(from, copy_buffer, count, offset);
    while (size < 0 && errno == EINTR);
    return size;
}

int write_at(const char* copy_buffer, int to, std::size_t size, off_t offset, bool& changed)
{
    for (std::size_t written = 0; written < size;) {
        const ssize_t count =
            pwrite(to, copy_buffer + written, size - written, offset + static_cast<off_t>(written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return count < 0 ? error_or_eio() : EIO;
        changed = true;
        written += static_cast<std::size_t>(count);
    }
    return 0;
}

// Over the old contents from the start; the length is set only at the end.
// A temporary that ends early is a failure, never a shorter data file.
int copy_contents(char* copy_buffer, int from, int to, off_t size, bool& changed)
{
    for (off_t offset = 0; offset < size;) {
        const auto count = static_cast<std::size_t>(std::min<off_t>(size - offset, COPY_BUFFER_SIZE));
        const ssize_t got = read_at(copy_buffer, from, count, offset);
        if (got <= 0)
            return got < 0 ? error_or_eio() : EIO;
        const int error = write_at(copy_buffer, to, static_cast<std::size_t>(got), offset, changed);
        if (error != 0)
            return error;
        offset += got;
    }
    int result;
    do
        result = ftruncate(to, size);
    while (result != 0 && errno == EINTR);
    changed = changed || result == 0;
    return result != 0 ? error_or_eio() : 0;
}

int rewrite(int worker, int from, int to, bool& changed)
{
    struct stat contents;
    const int flags = fcntl(to, F_GETFL);
    if (fstat(from, &contents) != 0 || flags == -1 || fcntl(to, F_SETFL, flags & ~O_NONBLOCK) == -1)
        return error_or_eio();
    const int error = reserve_room(to, contents.st_size);
    return error != 0 ? error : copy_contents(copy_buffers[worker], from, to, contents.st_size, changed);
}

} // namespace

// The new contents reach the disk before the run goes on: no rename waits
// for them, and nothing else would flush them.
int flush_to_disk(int to)
{
    int result;
    do
        result = fdatasync(to);
    while (result != 0 && errno == EINTR);
    return result != 0 && errno != EINVAL ? error_or_eio() : 0;
}

// Once every byte is written, the length set and the contents flushed, a
// failed close undoes none of it: the data file holds the new contents.
int write_in_place(int worker, int from, int to, bool& changed)
{
    changed = false;
    int error = rewrite(worker, from, to, changed);
    if (error == 0)
        error = flush_to_disk(to);
    (void)close(to);
    return error;
}
