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

char copy_buffer[COPY_BUFFER_SIZE];

// Where the file system reserves no room, the free space must hold what
// the new contents need beyond the old file's blocks. That is a check, not
// a reservation: another writer can still take the room meanwhile.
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

// fallocate(2) may have taken part of the room before it failed, past the
// file's end and charged to its owner: the file is cut back to its length,
// which gives those blocks back and changes no byte.
int give_back_room(int to, const struct stat& old)
{
    const int error = error_or_eio();
    struct stat now;
    if (fstat(to, &now) == 0 && now.st_blocks > old.st_blocks) {
        int result;
        do
            result = ftruncate(to, old.st_size);
        while (result != 0 && errno == EINTR);
    }
    return error;
}

// Takes the room for size bytes without changing the file's length or a
// byte of it. A signal that comes meanwhile is only recorded.
int reserve_room(int to, off_t size)
{
#ifdef __linux__
    struct stat old;
    if (size == 0)
        return 0;
    if (fstat(to, &old) != 0)
        return error_or_eio();
    int result;
    do
        result = fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return give_back_room(to, old);
#endif
    return check_free_space(to, size);
}

// A signal that comes meanwhile is only recorded: the copy goes on.
ssize_t read_at(int from, std::size_t count, off_t offset)
{
    ssize_t size;
    do
        size = pread(from, copy_buffer, count, offset);
    while (size < 0 && errno == EINTR);
    return size;
}

int write_at(int to, std::size_t size, off_t offset, bool& changed)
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
int copy_contents(int from, int to, off_t size, bool& changed)
{
    for (off_t offset = 0; offset < size;) {
        const auto count = static_cast<std::size_t>(std::min<off_t>(size - offset, COPY_BUFFER_SIZE));
        const ssize_t got = read_at(from, count, offset);
        if (got <= 0)
            return got < 0 ? error_or_eio() : EIO;
        const int error = write_at(to, static_cast<std::size_t>(got), offset, changed);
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

int rewrite(int from, int to, bool& changed)
{
    struct stat contents;
    const int flags = fcntl(to, F_GETFL);
    if (fstat(from, &contents) != 0 || flags == -1 || fcntl(to, F_SETFL, flags & ~O_NONBLOCK) == -1)
        return error_or_eio();
    const int error = reserve_room(to, contents.st_size);
    return error != 0 ? error : copy_contents(from, to, contents.st_size, changed);
}

} // namespace

// Once every byte is written and the length set, a failed close undoes
// none of it: the data file holds the new contents.
int write_in_place(int from, int to, bool& changed)
{
    changed = false;
    const int error = rewrite(from, to, changed);
    (void)close(to);
    return error;
}
