// What a data file's replacement takes along from the old file: what a new
// file would otherwise lose, or gain from the folder. Where it cannot be
// given all of it, the old file is written in place instead.

#include "data_file_steps.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

namespace {

// While the contents are written.
constexpr mode_t OWNER_READ_WRITE = 0600;

#ifdef __linux__
// The most that a list of attribute names or one value holds on Linux.
constexpr std::size_t ATTRIBUTE_BUFFER_SIZE = std::size_t{64} * 1024;
// The system's and the security modules' attributes, the SELinux label
// among them: set where the process may set them, and otherwise left as
// the system gives them to any new file.
constexpr char SECURITY_PREFIX[] = "security.";
// Flags that a user may set with chattr, those outside the usual set that
// a file system lets its files' owners set too (no copy on write, no
// compression, DAX, the project inherited), without the two that would keep
// the temporary from being written or renamed; a file that has either
// cannot be opened for writing anyway.
constexpr int CARRIED_FLAGS =
    (FS_FL_USER_MODIFIABLE | FS_NOCOW_FL | FS_NOCOMP_FL | FS_DAX_FL | FS_PROJINHERIT_FL) &
    ~(FS_IMMUTABLE_FL | FS_APPEND_FL);

char old_names[ATTRIBUTE_BUFFER_SIZE];
char new_names[ATTRIBUTE_BUFFER_SIZE];
char old_value[ATTRIBUTE_BUFFER_SIZE];
char new_value[ATTRIBUTE_BUFFER_SIZE];

bool is_security_attribute(const char* name)
{
    return std::strncmp(name, SECURITY_PREFIX, sizeof SECURITY_PREFIX - 1) == 0;
}

bool is_listed(const char* name, const char* names, ssize_t size)
{
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
        if (std::strcmp(names + at, name) == 0)
            return true;
    return false;
}

// A file system without attributes lists none.
ssize_t list_attributes(int fd, char* names)
{
    const ssize_t size = flistxattr(fd, names, ATTRIBUTE_BUFFER_SIZE);
    return size < 0 && (errno == ENOTSUP || errno == ENOSYS) ? 0 : size;
}

bool has_same_value(int fd, const char* name, ssize_t size)
{
    const ssize_t own = fgetxattr(fd, name, new_value, sizeof new_value);
    return own == size && std::memcmp(new_value, old_value, static_cast<std::size_t>(size)) == 0;
}

// The ACL goes as its attribute holds it, every entry and the mask too.
bool copy_attribute(int from, int to, const char* name)
{
    const ssize_t size = fgetxattr(from, name, old_value, sizeof old_value);
    if (size < 0)
        return errno == ENODATA || is_security_attribute(name);
    if (has_same_value(to, name, size) ||
        fsetxattr(to, name, old_value, static_cast<std::size_t>(size), 0) == 0)
        return true;
    return is_security_attribute(name);
}

// What the temporary has and the old file has not came from the folder: a
// default ACL.
bool drop_inherited_attributes(int to, const char* names, ssize_t size)
{
    const ssize_t own_size = list_attributes(to, new_names);
    if (own_size < 0)
        return false;
    for (ssize_t at = 0; at < own_size; at += static_cast<ssize_t>(std::strlen(new_names + at)) + 1) {
        const char* name = new_names + at;
        if (!is_security_attribute(name) && !is_listed(name, names, size) && fremovexattr(to, name) != 0 &&
            errno != ENODATA)
            return false;
    }
    return true;
}

// Only a folder's default ACL gives a new file attributes of its own to
// drop; listed says whether the old file had any to give.
bool take_attributes(int from, int to, bool& listed)
{
    const ssize_t size = list_attributes(from, old_names);
    listed = size != 0;
    if (size < 0 || (folder_has_default_acl() && !drop_inherited_attributes(to, old_names, size)))
        return false;
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(old_names + at)) + 1)
        if (!copy_attribute(from, to, old_names + at))
            return false;
    return true;
}

// Set while the temporary is still empty, as chattr +C needs. The flags
// the file system keeps for itself (extents, inline data) stay the new
// file's own.
bool take_flags(int from, int to)
{
    int old_flags = 0;
    int own_flags = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &old_flags) != 0)
        return true; // no flags on this file system
    if (ioctl(to, FS_IOC_GETFLAGS, &own_flags) != 0)
        return (old_flags & CARRIED_FLAGS) == 0;
    const int flags = (own_flags & ~CARRIED_FLAGS) | (old_flags & CARRIED_FLAGS);
    return flags == own_flags || ioctl(to, FS_IOC_SETFLAGS, &flags) == 0;
}

// A folder that gives its files its project takes in no file of another
// (rename(2) fails with EXDEV on XFS and ext4).
bool folder_gives_project()
{
    struct fsxattr folder = {};
    const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool gives = fd != -1 && ioctl(fd, FS_IOC_FSGETXATTR, &folder) == 0 &&
                       (folder.fsx_xflags & FS_XFLAG_PROJINHERIT) != 0;
    if (fd != -1)
        (void)close(fd);
    return gives;
}

// The project that quotas count the file in (XFS, ext4): a new file gets
// its folder's, or none.
bool take_project(int from, int to)
{
    struct fsxattr old_attributes = {};
    struct fsxattr own_attributes = {};
    if (ioctl(from, FS_IOC_FSGETXATTR, &old_attributes) != 0)
        return true; // no projects on this file system
    if (ioctl(to, FS_IOC_FSGETXATTR, &own_attributes) != 0)
        return old_attributes.fsx_projid == 0;
    if (own_attributes.fsx_projid == old_attributes.fsx_projid)
        return true;
    if (folder_gives_project())
        return false;
    own_attributes.fsx_projid = old_attributes.fsx_projid;
    return ioctl(to, FS_IOC_FSSETXATTR, &own_attributes) == 0;
}
#else
bool take_project(int, int)
{
    return true;
}

bool take_attributes(int, int, bool& listed)
{
    listed = false;
    return true;
}

bool take_flags(int, int)
{
    return true;
}
#endif

// A change of owner clears the set-ID bits, which the mode set at the end
// gives back. The new file is asked: a server may give it another owner
// than the process (NFS's root_squash), and a mount flags of its own.
bool take_owner(int fd, const struct stat& old)
{
    struct stat made;
    if (fstat(fd, &made) != 0)
        return false;
    if (made.st_uid == old.st_uid && made.st_gid == old.st_gid)
        return true;
    const uid_t owner = made.st_uid == old.st_uid ? static_cast<uid_t>(-1) : old.st_uid;
    const gid_t group = made.st_gid == old.st_gid ? static_cast<gid_t>(-1) : old.st_gid;
    return fchown(fd, owner, group) == 0;
}

} // namespace

// The ACL gives its mask as the group's mode bits: the mode set here closes
// it, and the old mode set at the end opens it again as it was. The
// temporary is made with the owner's bits alone, and keeps them where no
// ACL came along.
bool take_along(int fd, int old_fd, const struct stat& old)
{
    bool listed = false;
    if (!take_attributes(old_fd, fd, listed) || !take_flags(old_fd, fd) || !take_project(old_fd, fd) ||
        !take_owner(fd, old))
        return false;
    if (!listed && (old.st_mode & OWNER_READ_WRITE) == OWNER_READ_WRITE)
        return true;
    return fchmod(fd, old.st_mode & OWNER_READ_WRITE) == 0;
}
