// Writing a data file in place, for a file that a new one could not stand
// in for, and for a device: the complete new contents are copied into it.

#include "data_file_steps.h"

#include <cstddef>

namespace {

constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{64} * 1024;

char copy_buffer[COPY_BUFFER_SIZE];

} // namespace

int write_in_place(HANDLE temporary, HANDLE to, bool empty_first)
{
    LARGE_INTEGER start = {};
    if (SetFilePointerEx(temporary, start, nullptr, FILE_BEGIN) == 0)
        return errno_for(GetLastError());
    if (empty_first && (SetFilePointerEx(to, start, nullptr, FILE_BEGIN) == 0 || SetEndOfFile(to) == 0))
        return errno_for(GetLastError());
    DWORD size = 0;
    while (ReadFile(temporary, copy_buffer, sizeof copy_buffer, &size, nullptr) != 0 && size > 0) {
        DWORD written = 0;
        if (WriteFile(to, copy_buffer, size, &written, nullptr) == 0 || written != size)
            return errno_for(GetLastError());
    }
    return 0;
}
