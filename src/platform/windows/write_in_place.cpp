// Writing a data file in place, for a file that a new one could not stand
// in for, and for a device: the complete new contents are copied into it.
// The old contents stay whole until the new ones are sure to go in. First
// the whole file is locked against every other program: a range another
// program has locked would refuse a write part way. Then, where the new
// contents are longer, the part past the old end is written, which takes
// all the room they need more (an extension of the length alone would
// reserve nothing on a file system that keeps it sparse, and not every file
// system takes FileAllocationInfo); where they are shorter, the file is cut
// to their length, which a program that has the file mapped refuses. Only
// then are the old contents written over from the start, and written
// through to the disk. Interruptions are recorded, never acted on, while
// the copy goes on: it is never cut short half way.

#include "data_file_steps.h"

#include <algorithm>
#include <cstddef>

namespace {

constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{64} * 1024;

char copy_buffer[COPY_BUFFER_SIZE];
// A write into the file was tried: from then on its old contents may have
// changed.
bool written_into;

LARGE_INTEGER at(long long offset)
{
    LARGE_INTEGER position;
    position.QuadPart = offset;
    return position;
}

long long size_of(HANDLE file)
{
    LARGE_INTEGER size = {};
    return GetFileSizeEx(file, &size) != 0 ? size.QuadPart : -1;
}

// A read that fails is an error, never the end of the contents: the copy
// would be cut short without a word.
DWORD read_some(HANDLE from, DWORD wanted, DWORD& got)
{
    got = 0;
    if (ReadFile(from, copy_buffer, wanted, &got, nullptr) == 0)
        return GetLastError();
    return got == 0 ? ERROR_HANDLE_EOF : ERROR_SUCCESS;
}

// Copies the temporary's bytes from offset to end, or to its end where end
// is negative, to where to stands. ERROR_SUCCESS, or the error.
DWORD copy_range(HANDLE temporary, HANDLE to, long long offset, long long end)
{
    if (SetFilePointerEx(temporary, at(offset), nullptr, FILE_BEGIN) == 0)
        return GetLastError();
    while (end < 0 || offset < end) {
        const long long left = end < 0 ? static_cast<long long>(COPY_BUFFER_SIZE) : end - offset;
        const auto wanted = static_cast<DWORD>(std::min(left, static_cast<long long>(COPY_BUFFER_SIZE)));
        DWORD size = 0;
        const DWORD error = read_some(temporary, wanted, size);
        if (error == ERROR_HANDLE_EOF && end < 0)
            return ERROR_SUCCESS;
        if (error != ERROR_SUCCESS)
            return error;
        DWORD written = 0;
        written_into = true;
        if (WriteFile(to, copy_buffer, size, &written, nullptr) == 0)
            return GetLastError();
        if (written != size)
            return ERROR_DISK_FULL;
        offset += size;
    }
    return ERROR_SUCCESS;
}

// The same bytes into the same place of the file.
DWORD copy_in_place(HANDLE temporary, HANDLE to, long long offset, long long end)
{
    if (SetFilePointerEx(to, at(offset), nullptr, FILE_BEGIN) == 0)
        return GetLastError();
    return copy_range(temporary, to, offset, end);
}

bool cut_to(HANDLE file, long long length)
{
    FILE_END_OF_FILE_INFO end_of_file;
    end_of_file.EndOfFile = at(length);
    return SetFileInformationByHandle(file, FileEndOfFileInfo, &end_of_file, sizeof end_of_file) != 0;
}

OVERLAPPED from_the_start()
{
    OVERLAPPED start = {};
    return start;
}

// The whole file and past its end, as far as the new contents go, locked
// against every other program's reading and writing until the copy is
// done; another program's lock on a part of it refuses this one before any
// byte has changed. A file system without locks has nothing to refuse.
DWORD lock_whole_file(HANDLE file, unsigned long long length)
{
    OVERLAPPED start = from_the_start();
    if (length == 0 || LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                  static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &start) != 0)
        return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION ? error : ERROR_SUCCESS;
}

void unlock_whole_file(HANDLE file, unsigned long long length)
{
    OVERLAPPED start = from_the_start();
    if (length != 0)
        (void)UnlockFileEx(file, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &start);
}

// The part past the old end: where it does not fit, the file is cut back
// to its old length, and its old contents are as they were.
InPlaceOutcome write_past_the_end(HANDLE temporary, HANDLE to, long long old_size, long long new_size)
{
    if (new_size <= old_size)
        return {ERROR_SUCCESS, false};
    const DWORD error = copy_in_place(temporary, to, old_size, new_size);
    if (error == ERROR_SUCCESS)
        return {ERROR_SUCCESS, false};
    return {error, !cut_to(to, old_size)};
}

// Where the new contents are shorter, the cut is made before the first
// byte is written over: refused, nothing has changed; done, the bytes past
// the new length are gone, and any failure from there on leaves the file
// partly rewritten. The new contents' first block is read before, so that
// a temporary that cannot be read at all changes nothing either.
InPlaceOutcome make_room(HANDLE temporary, HANDLE to, long long old_size, long long new_size)
{
    if (new_size >= old_size)
        return write_past_the_end(temporary, to, old_size, new_size);
    DWORD got = 0;
    const auto first = static_cast<DWORD>(std::min(new_size, static_cast<long long>(COPY_BUFFER_SIZE)));
    const DWORD error = SetFilePointerEx(temporary, at(0), nullptr, FILE_BEGIN) != 0
                            ? read_some(temporary, first, got)
                            : GetLastError();
    if (error != ERROR_SUCCESS && !(error == ERROR_HANDLE_EOF && first == 0))
        return {error, false};
    if (!cut_to(to, new_size))
        return {GetLastError(), false};
    return {ERROR_SUCCESS, true};
}

InPlaceOutcome overwrite(HANDLE temporary, HANDLE to, long long old_size, long long new_size)
{
    const InPlaceOutcome room = make_room(temporary, to, old_size, new_size);
    if (room.error != ERROR_SUCCESS)
        return room;
    written_into = false;
    DWORD error = copy_in_place(temporary, to, 0, std::min(old_size, new_size));
    if (error == ERROR_SUCCESS)
        error = flush_to_disk(to);
    // Nothing of the old contents overwritten yet, and nothing cut: the part
    // written past their end goes again, and the file is as it was.
    if (error != ERROR_SUCCESS && !written_into && !room.changed)
        return {error, new_size > old_size && !cut_to(to, old_size)};
    return {error, error != ERROR_SUCCESS};
}

InPlaceOutcome write_whole_file(HANDLE temporary, HANDLE to)
{
    const long long new_size = size_of(temporary);
    const long long old_size = size_of(to);
    if (new_size < 0 || old_size < 0)
        return {GetLastError(), false};
    const auto locked = static_cast<unsigned long long>(std::max(old_size, new_size));
    const DWORD refused = lock_whole_file(to, locked);
    if (refused != ERROR_SUCCESS)
        return {refused, false};
    const InPlaceOutcome written = overwrite(temporary, to, old_size, new_size);
    unlock_whole_file(to, locked);
    return written;
}

} // namespace

InPlaceOutcome write_in_place(HANDLE temporary, HANDLE to, bool whole_file)
{
    if (whole_file)
        return write_whole_file(temporary, to);
    return {copy_range(temporary, to, 0, -1), true};
}
