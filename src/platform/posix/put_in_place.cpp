// Putting a data file's complete new contents in place, in one step: a
// reader of the data file sees either the old contents or the new ones,
// never a part.

#include "data_file_steps.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int MOST_NAME_TRIES = 100;

// Gives the unnamed temporary a name, through /proc: linkat never replaces
// an existing name. Where there was no data file, that is the data file's
// own name, in one step, unless one has been put there meanwhile; placed
// then says so.
int name_temporary(TemporaryFile& temporary, const char* data_name, bool data_existed, bool& placed)
{
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", temporary.fd);
    placed = !data_existed && linkat(AT_FDCWD, path, AT_FDCWD, data_name, AT_SYMLINK_FOLLOW) == 0;
    if (placed)
        return 0;
    lock_temporary(temporary.fd);
    for (int tries = 0; tries < MOST_NAME_TRIES; ++tries) {
        pick_temporary_name(temporary);
        if (linkat(AT_FDCWD, path, AT_FDCWD, temporary.name, AT_SYMLINK_FOLLOW) == 0) {
            temporary.named = true;
            return 0;
        }
        if (errno != EEXIST)
            return error_or_eio();
    }
    return EEXIST;
}

} // namespace

int put_in_place(TemporaryFile& temporary, const char* data_name, bool data_existed)
{
    bool placed = false;
    const int error = temporary.named ? 0 : name_temporary(temporary, data_name, data_existed, placed);
    if (error != 0 || placed)
        return error;
    if (std::rename(temporary.name, data_name) != 0)
        return error_or_eio();
    temporary.named = false;
    return 0;
}
