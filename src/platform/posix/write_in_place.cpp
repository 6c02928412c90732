// Writing a data file in place, for a file that a new one could not stand
// in for: the complete new contents are copied into the old file.

#include "data_file_steps.h"

#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace {

constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{64} * 1024;

char copy_buffer[COPY_BUFFER_SIZE];

int copy_contents(int from, int to)
{
    if (ftruncate(to, 0) != 0 || lseek(to, 0, SEEK_SET) != 0)
        return error_or_eio();
    off_t offset = 0;
    ssize_t size;
    while ((size = pread(from, copy_buffer, sizeof copy_buffer, offset)) > 0) {
        for (ssize_t written = 0; written < size;) {
            const ssize_t count = write(to, copy_buffer + written, static_cast<std::size_t>(size - written));
            if (count < 0 && errno != EINTR)
                return error_or_eio();
            written += count > 0 ? count : 0;
        }
        offset += size;
    }
    return size < 0 ? error_or_eio() : 0;
}

} // namespace

int write_in_place(int from, int to)
{
    int error = copy_contents(from, to);
    errno = 0;
    if (close(to) != 0 && error == 0)
        error = error_or_eio();
    return error;
}
