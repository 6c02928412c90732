// A data file's write-back, started while it is written and once it is
// complete: the flush of its group (fdatasync, or syncfs) then finds most
// of its data written and waits for little, where it would otherwise wait
// for all of it to be written at the end. Only started: sync_file_range(2)
// with SYNC_FILE_RANGE_WRITE queues the dirty pages for writing and waits
// for none of them, and neither writes the inode's size nor commits the
// journal nor flushes the disk's cache, so it makes nothing durable; the
// group's flush still decides that, and reports a write error that the
// write-back started here met. Linux alone has it; elsewhere the flush
// writes everything back itself.

#include "data_file_steps.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/types.h>

namespace {

// A step at a time: dirty data of some MiB keeps the disk busy while the
// next is converted. Measured with a 256 MiB file beside dd conv=fdatasync:
// 1.10 of its time before, 0.83 with it (one processor: 1.08, 0.88).
constexpr off_t WRITE_BACK_STEP = off_t{4} * 1024 * 1024;

// Its failure (ESPIPE on a pipe, EINVAL where the file system has no page
// cache of its own, EIO) is the flush's to tell, and takes nothing from the
// file: errno stays what the writes left it.
void start_write_back(int fd, off_t offset, off_t length)
{
#ifdef __linux__
    const int error = errno;
    (void)sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
    errno = error;
#else
    (void)fd;
    (void)offset;
    (void)length;
#endif
}

} // namespace

// The steps that the block just written completed, which the file's end,
// where it has its own stream, gives.
void write_back_as_written(std::FILE* data, std::size_t length)
{
#ifdef __linux__
    const int error = errno;
    const off_t end = ftello(data);
    errno = error;
    if (end < 0)
        return;
    const off_t start = end - static_cast<off_t>(length);
    const off_t from = start / WRITE_BACK_STEP * WRITE_BACK_STEP;
    const off_t to = end / WRITE_BACK_STEP * WRITE_BACK_STEP;
    if (to > from)
        start_write_back(fileno(data), from, to - from);
#else
    (void)data;
    (void)length;
#endif
}

// By the worker that wrote it, as it hands the file to its group: 10,000
// new files of 4 KiB took 0.90 of the time without it (medians of
// alternating rounds, workers handed four files ahead), over data files of
// other contents the same time.
void start_whole_write_back(int fd)
{
    start_write_back(fd, 0, 0);
}
