// Putting a data file's complete new contents in place, in one step: a
// reader of the data file sees either the old contents or the new ones,
// never a part.

#include "data_file_steps.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int MOST_NAME_TRIES = 100;

// Set once linkat has refused AT_EMPTY_PATH: every placing thread goes
// through /proc from then on.
std::atomic<bool> empty_path_refused;

// linkat(2) with AT_EMPTY_PATH links the file that fd holds without the
// walk of a /proc path, where the caller may: with CAP_DAC_READ_SEARCH,
// or from Linux 6.10 on a file it opened itself. Where it may not, it
// fails with ENOENT; the link through /proc is open to every owner.
int link_unnamed(int fd, const char* name)
{
#ifdef AT_EMPTY_PATH
    if (!empty_path_refused.load(std::memory_order_relaxed)) {
        if (linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT && errno != EPERM)
            return -1;
        empty_path_refused.store(true, std::memory_order_relaxed);
    }
#endif
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

// Gives the unnamed temporary a name: linkat never replaces an existing
// name. Where there was no data file, that is the data file's own name, in
// one step; placed then says so. A file that another program has put there
// meanwhile is not the run's to replace: EEXIST.
int name_temporary(TemporaryFile& temporary, const char* data_name, bool data_existed, bool& placed)
{
    placed = !data_existed && link_unnamed(temporary.fd, data_name) == 0;
    if (placed || (!data_existed && errno == EEXIST))
        return placed ? 0 : EEXIST;
    lock_temporary(temporary.fd);
    for (int tries = 0; tries < MOST_NAME_TRIES; ++tries) {
        pick_temporary_name(temporary);
        if (link_unnamed(temporary.fd, temporary.name) == 0) {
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
