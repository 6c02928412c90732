// Writing a file's contents through to the disk. Apart from the rest, so
// that a test build can show the program the failures that Wine's disks
// never give.

#include "data_file_steps.h"

// CloseHandle reports no I/O status, and a network drive may take a write
// behind and fail it only later (a share gone, a quota reached): the
// contents are flushed, and the error asked for, while they can still be
// told lost.
DWORD flush_to_disk(HANDLE file)
{
    return FlushFileBuffers(file) != 0 ? ERROR_SUCCESS : GetLastError();
}
