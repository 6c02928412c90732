// What a data file's replacement takes along from the old file, and how to
// tell what it cannot: where a new file would lose something of the old
// one, the old file is written in place instead.

#include "data_file_steps.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

namespace {

// Set on every new file by SELinux, so no sign of what the old file had.
constexpr const char SELINUX_LABEL[] = "security.selinux";

} // namespace

bool has_extended_attributes(int fd)
{
#ifdef __linux__
    static char names[4096];
    const ssize_t size = flistxattr(fd, names, sizeof names);
    if (size < 0)
        return errno == ERANGE;
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
        if (std::strcmp(names + at, SELINUX_LABEL) != 0)
            return true;
    return false;
#else
    (void)fd;
    return false;
#endif
}

// The mode is set again after a change of owner, which clears the set-ID
// bits.
bool take_along(int fd, const struct stat& old)
{
    if (fchmod(fd, old.st_mode & 07777) != 0)
        return false;
    struct stat made;
    if (fstat(fd, &made) != 0)
        return false;
    if (made.st_uid == old.st_uid && made.st_gid == old.st_gid)
        return true;
    const uid_t owner = made.st_uid == old.st_uid ? static_cast<uid_t>(-1) : old.st_uid;
    return fchown(fd, owner, old.st_gid) == 0 && fchmod(fd, old.st_mode & 07777) == 0;
}
