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
// own name, in one step; placed then says so. A file that another program
// has put there meanwhile is not the run's to replace: EEXIST.
int name_temporary(TemporaryFile& temporary, const char* data_name, bool data_existed, bool& placed)
{
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", temporary.fd);
    placed = !data_existed && linkat(AT_FDCWD, path, AT_FDCWD, data_name, AT_SYMLINK_FOLLOW) == 0;
    if (placed || (!data_existed && errno == EEXIST))
        return placed ? 0 : EEXIST;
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

// A named temporary takes a new data file's name by link(2), which never
// replaces one either, where the file system has links.
int link_named(TemporaryFile& temporary, const char* data_name, bool& placed)
{
    placed = link(temporary.name, data_name) == 0;
    if (!placed)
        return errno == EEXIST ? EEXIST : 0;
    (void)unlink(temporary.name);
    temporary.named = false;
    return 0;
}

} // namespace

int put_in_place(TemporaryFile& temporary, const char* data_name, bool data_existed)
{
    bool placed = false;
    int error = 0;
    if (!temporary.named)
        error = name_temporary(temporary, data_name, data_existed, placed);
    else if (!data_existed)
        error = link_named(temporary, data_name, placed);
    if (error != 0 || placed)
        return error;
    if (std::rename(temporary.name, data_name) != 0)
        return error_or_eio();
    temporary.named = false;
    return 0;
}
