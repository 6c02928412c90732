// The temporary that a data file's new contents go to until they are
// whole. Where the system can name a file later, it has no name until
// then, so that a run that is killed leaves nothing behind; otherwise its
// name is of a form that the next run recognises and removes. Either way it
// is the user's alone until it is complete, and locked while it is written.

#include "data_file_steps.h"
#include "files.h"
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

namespace {

constexpr int MOST_NAME_TRIES = 100;
constexpr mode_t PRIVATE_MODE = 0600;
// What open(2) is asked for when a program makes a file for its user.
constexpr mode_t NEW_FILE_MODE = 0666;

int open_unnamed_temporary(mode_t mode)
{
#ifdef O_TMPFILE
    // The name is given later through /proc.
    static const bool can_name_later = access("/proc/self/fd", X_OK) == 0;
    if (can_name_later) {
        const int fd = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
            return fd;
    }
#endif
    errno = EOPNOTSUPP;
    return NO_FILE;
}

// The name still holds the file that fd holds.
bool still_named(const char* name, int fd)
{
    struct stat named;
    struct stat held;
    return lstat(name, &named) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// A temporary that a live run writes is locked by it; one left by a run
// that ended is not.
void remove_if_stale(const char* name)
{
    struct stat status;
    if (lstat(name, &status) != 0 || !S_ISREG(status.st_mode))
        return;
    const int fd = open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (still_named(name, fd) && fcntl(fd, F_SETLK, &lock) == 0)
        (void)unlink(name);
    (void)close(fd);
}

void make_random_name(char* name)
{
    static const unsigned long seed =
        static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(std::time(nullptr));
    make_temporary_name(name, seed);
}

mode_t read_umask()
{
    const mode_t mask = umask(0);
    (void)umask(mask);
    return mask;
}

#ifdef __linux__
// A POSIX ACL as the system.posix_acl_* attributes hold it: a version,
// then entries of a tag, permissions and an id, little-endian.
constexpr std::size_t ACL_HEADER_SIZE = 4;
constexpr std::size_t ACL_ENTRY_SIZE = 8;
constexpr unsigned ACL_USER_OBJ_TAG = 0x01;
constexpr unsigned ACL_GROUP_OBJ_TAG = 0x04;
constexpr unsigned ACL_MASK_TAG = 0x10;
constexpr unsigned ACL_OTHER_TAG = 0x20;
// XATTR_SIZE_MAX, the most that any attribute holds.
constexpr std::size_t MOST_ACL_SIZE = std::size_t{64} * 1024;
constexpr ssize_t UNREADABLE_ACL = -1;

unsigned char default_acl[MOST_ACL_SIZE];

// Where it cannot be read, the folder may have one, and is taken to.
ssize_t default_acl_size()
{
    static const ssize_t size = getxattr(".", "system.posix_acl_default", default_acl, sizeof default_acl);
    static const bool may_have_one = size >= 0 || (errno != ENODATA && errno != ENOTSUP);
    return size >= 0 ? size : (may_have_one ? UNREADABLE_ACL : 0);
}

unsigned little_endian_16(const unsigned char* bytes)
{
    return bytes[0] | static_cast<unsigned>(bytes[1]) << 8U;
}

// The mode bits that an ACL inherited with the mode asked for ends up
// with: the owner's, the mask's (the owning group's without a mask) and
// everyone else's entry, each limited by that mode.
mode_t mode_of_inherited_acl(std::size_t size, mode_t asked)
{
    mode_t owner = 0;
    mode_t group = 0;
    mode_t mask = 0;
    mode_t other = 0;
    bool has_mask = false;
    for (std::size_t at = ACL_HEADER_SIZE; at + ACL_ENTRY_SIZE <= size; at += ACL_ENTRY_SIZE) {
        const unsigned tag = little_endian_16(default_acl + at);
        const auto permissions = static_cast<mode_t>(little_endian_16(default_acl + at + 2) & 07U);
        if (tag == ACL_USER_OBJ_TAG)
            owner = permissions;
        else if (tag == ACL_GROUP_OBJ_TAG)
            group = permissions;
        else if (tag == ACL_MASK_TAG)
            mask = permissions;
        else if (tag == ACL_OTHER_TAG)
            other = permissions;
        has_mask = has_mask || tag == ACL_MASK_TAG;
    }
    return ((owner << 6U) | ((has_mask ? mask : group) << 3U) | other) & asked;
}
#endif

// The folder's default ACL, which gives a new file its mode, cannot be
// read.
bool new_file_mode_unknown()
{
#ifdef __linux__
    return default_acl_size() == UNREADABLE_ACL;
#else
    return false;
#endif
}

// False only where another holds the lock. An open file description's lock
// stays while any descriptor of that open file is held, so that closing
// the named temporary's stream, to see its write errors, keeps it; a
// process's lock, taken where those are missing (EINVAL), goes with any
// close of the file, and is taken again after it.
bool take_lock(int fd)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return true;
    if (errno != EINVAL)
        return errno != EAGAIN && errno != EACCES;
#endif
    return fcntl(fd, F_SETLK, &lock) == 0 || (errno != EAGAIN && errno != EACCES);
}

} // namespace

// A clean-up on this or another machine removes only temporaries it can
// lock: fcntl locks reach the server on NFS, where flock may stay local.
// Where the file system has no locks, the temporary is left unlocked, and
// a clean-up then leaves it alone too.
void lock_temporary(int fd)
{
    (void)take_lock(fd);
}

int error_or_eio()
{
    return errno != 0 ? errno : EIO;
}

void pick_temporary_name(TemporaryFile& temporary)
{
    make_random_name(temporary.name);
}

// A clean-up may find the name between the create and the lock, and remove
// it: the temporary is the run's only once it is locked and still named.
int open_named_temporary(char* name)
{
    for (int tries = 0; tries < MOST_NAME_TRIES; ++tries) {
        make_random_name(name);
        const int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_MODE);
        if (fd >= 0 && take_lock(fd) && still_named(name, fd))
            return fd;
        if (fd >= 0)
            (void)close(fd);
        else if (errno != EEXIST)
            return NO_FILE;
    }
    errno = EEXIST;
    return NO_FILE;
}

namespace {

// Counted by every worker that opens a temporary.
std::atomic<unsigned long> opens_ended;

// Without a name, no one but the user (through /proc, as the owner of the
// process) can open a file, whatever its mode: a new data file's is given
// at once, as open would give it under the umask or the folder's default
// ACL, which saves a chmod before it takes its place. What the folder
// gives is not known where its default ACL cannot be read: its mode is
// then given last, as a named temporary's is.
bool open_either_temporary(TemporaryFile& temporary, bool new_data_file)
{
    // No clean-up can find an unnamed one: it is locked only once it is to
    // have a temporary's name.
    const bool final_mode_known = new_data_file && !new_file_mode_unknown();
    temporary.fd = open_unnamed_temporary(final_mode_known ? new_file_mode() : PRIVATE_MODE);
    temporary.has_final_mode = temporary.fd != NO_FILE && final_mode_known;
    if (temporary.fd != NO_FILE)
        return true;
    if (errno != EOPNOTSUPP)
        return false;
    temporary.fd = open_named_temporary(temporary.name);
    temporary.named = temporary.fd != NO_FILE;
    return temporary.named;
}

} // namespace

// Beside the data file, so that it can be put in place.
bool open_temporary(TemporaryFile& temporary, bool new_data_file)
{
    temporary.opens_before = opens_ended.load();
    temporary.named = false;
    const bool opened = open_either_temporary(temporary, new_data_file);
    temporary.opened = opens_ended.fetch_add(1) + 1;
    return opened;
}

// The temporary is made private; the folder's default ACL, where it has
// one, is what gives a new file its mode, and the umask only where it has
// none. The umask is read once: reading it means setting it.
mode_t new_file_mode()
{
    static const mode_t mask = read_umask();
#ifdef __linux__
    const ssize_t size = default_acl_size();
    if (size > static_cast<ssize_t>(ACL_HEADER_SIZE))
        return mode_of_inherited_acl(static_cast<std::size_t>(size), NEW_FILE_MODE);
    if (size == UNREADABLE_ACL)
        return PRIVATE_MODE & ~mask; // what the folder would give is not known
#endif
    return NEW_FILE_MODE & ~mask;
}

// Asked once a run: a folder's defaults are set up before its files are
// converted, not while.
bool folder_has_default_acl()
{
#ifdef __linux__
    const ssize_t size = default_acl_size();
    return size == UNREADABLE_ACL || size > static_cast<ssize_t>(ACL_HEADER_SIZE);
#else
    return false;
#endif
}

void unname_temporary(TemporaryFile& temporary)
{
    if (temporary.named)
        (void)unlink(temporary.name);
    temporary.named = false;
}

// Only names of exactly the temporaries' form, only regular files, and only
// what no run is writing, on this machine or another.
void remove_left_temporaries()
{
    // Read while the run has one thread: reading the umask means setting it.
    (void)new_file_mode();
    DIR* directory = opendir(".");
    if (directory == nullptr)
        return;
    while (const dirent* entry = readdir(directory))
        if (is_temporary_name(entry->d_name))
            remove_if_stale(entry->d_name);
    (void)closedir(directory);
}
