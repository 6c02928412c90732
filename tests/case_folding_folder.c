/* A folder whose names are compared without regard to letter case, as
 * macOS's, vfat's and casefolded ext4's are, for the end-to-end tests: a
 * FUSE file system that passes every operation on to a folder of the test's
 * own, where a name finds the entry whose name is the same letter for
 * letter once both are in lower case (in UTF-8, beyond ASCII too). It
 * records the files it makes, what makes data durable and what puts a name
 * in place, one line each, in a log, each file by its inode number: "create
 * INODE NAME", "fsync INODE" (fsync and fdatasync; FUSE is given no
 * syncfs), "link INODE TO", "rename INODE TO", "fsyncdir".
 *
 * case_folding_folder BACKING_FOLDER LOG MOUNTPOINT [FUSE OPTIONS]; run
 * single-threaded (-s), so that the log's lines come in the order of the
 * operations. Only the folder's own entries are served: no subfolders. */

#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <wchar.h>
#include <wctype.h>

static int folder = -1;
static FILE* log_file;

static void record(const char* what, unsigned long long inode, const char* name)
{
    if (name != NULL)
        fprintf(log_file, "%s %llu %s\n", what, inode, name[0] == '/' ? name + 1 : name);
    else
        fprintf(log_file, "%s %llu\n", what, inode);
    fflush(log_file);
}

static unsigned long long inode_of(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 ? (unsigned long long)status.st_ino : 0;
}

static unsigned long long inode_of_entry(const char* name)
{
    struct stat status;
    return fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 ? (unsigned long long)status.st_ino : 0;
}

/* The next character of name, in lower case; bytes that are no UTF-8 stand
 * for themselves. */
static wint_t next_lower(const char** name)
{
    mbstate_t state;
    wchar_t c;
    memset(&state, 0, sizeof state);
    size_t length = mbrtowc(&c, *name, MB_CUR_MAX, &state);
    if (length == (size_t)-1 || length == (size_t)-2 || length == 0) {
        c = (wchar_t)(unsigned char)**name | 0x110000;
        length = 1;
    }
    *name += length;
    return towlower((wint_t)c);
}

static int same_folded(const char* a, const char* b)
{
    while (*a != '\0' && *b != '\0')
        if (next_lower(&a) != next_lower(&b))
            return 0;
    return *a == *b;
}

/* The backing folder's entry that name finds, into found; the name itself
 * where there is none. */
static void find_entry(const char* path, char* found)
{
    const char* name = path[0] == '/' ? path + 1 : path;
    snprintf(found, NAME_MAX + 1, "%s", name);
    int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY);
    DIR* directory = fd >= 0 ? fdopendir(fd) : NULL;
    if (directory == NULL)
        return;
    struct dirent* entry;
    while ((entry = readdir(directory)) != NULL)
        if (strcmp(entry->d_name, name) == 0 || same_folded(entry->d_name, name)) {
            snprintf(found, NAME_MAX + 1, "%s", entry->d_name);
            if (strcmp(entry->d_name, name) == 0)
                break;
        }
    closedir(directory);
}

static int is_root(const char* path)
{
    return path == NULL || strcmp(path, "/") == 0;
}

static int result(int value)
{
    return value < 0 ? -errno : value;
}

static int cf_getattr(const char* path, struct stat* status, struct fuse_file_info* fi)
{
    if (fi != NULL)
        return result(fstat((int)fi->fh, status));
    if (is_root(path))
        return result(fstat(folder, status));
    char name[NAME_MAX + 1];
    find_entry(path, name);
    return result(fstatat(folder, name, status, AT_SYMLINK_NOFOLLOW));
}

static int cf_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags)
{
    (void)offset;
    (void)fi;
    (void)flags;
    if (!is_root(path))
        return -ENOTDIR;
    int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY);
    DIR* directory = fd >= 0 ? fdopendir(fd) : NULL;
    if (directory == NULL)
        return -errno;
    struct dirent* entry;
    while ((entry = readdir(directory)) != NULL)
        fill(buffer, entry->d_name, NULL, 0, 0);
    closedir(directory);
    return 0;
}

static int cf_open(const char* path, struct fuse_file_info* fi)
{
    char name[NAME_MAX + 1];
    find_entry(path, name);
    int fd = openat(folder, name, fi->flags & ~O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int cf_create(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    char name[NAME_MAX + 1];
    find_entry(path, name);
    int fd = openat(folder, name, fi->flags | O_CREAT, mode);
    if (fd < 0)
        return -errno;
    record("create", inode_of(fd), name);
    fi->fh = (uint64_t)fd;
    return 0;
}

static int cf_read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)path;
    return result((int)pread((int)fi->fh, buffer, size, offset));
}

static int cf_write(const char* path, const char* buffer, size_t size, off_t offset,
                    struct fuse_file_info* fi)
{
    (void)path;
    return result((int)pwrite((int)fi->fh, buffer, size, offset));
}

static int cf_release(const char* path, struct fuse_file_info* fi)
{
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int cf_fsync(const char* path, int datasync, struct fuse_file_info* fi)
{
    (void)path;
    record("fsync", inode_of((int)fi->fh), NULL);
    return result(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int cf_fsyncdir(const char* path, int datasync, struct fuse_file_info* fi)
{
    (void)path;
    (void)datasync;
    (void)fi;
    record("fsyncdir", inode_of(folder), NULL);
    return result(fsync(folder));
}

static int cf_unlink(const char* path)
{
    char name[NAME_MAX + 1];
    find_entry(path, name);
    return result(unlinkat(folder, name, 0));
}

static int cf_link(const char* from, const char* to)
{
    char from_name[NAME_MAX + 1];
    char to_name[NAME_MAX + 1];
    find_entry(from, from_name);
    find_entry(to, to_name);
    record("link", inode_of_entry(from_name), to);
    return result(linkat(folder, from_name, folder, to_name, 0));
}

/* A name that finds another entry replaces that entry, and the name the
 * caller gave is the one that stays. */
static int cf_rename(const char* from, const char* to, unsigned int flags)
{
    char from_name[NAME_MAX + 1];
    char to_name[NAME_MAX + 1];
    find_entry(from, from_name);
    find_entry(to, to_name);
    record("rename", inode_of_entry(from_name), to);
    const char* given = to[0] == '/' ? to + 1 : to;
    if (strcmp(to_name, given) != 0 && strcmp(to_name, from_name) != 0) {
        if (flags & RENAME_NOREPLACE)
            return -EEXIST;
        if (unlinkat(folder, to_name, 0) != 0)
            return -errno;
    }
    return result(renameat2(folder, from_name, folder, given, flags));
}

static int cf_truncate(const char* path, off_t size, struct fuse_file_info* fi)
{
    if (fi != NULL)
        return result(ftruncate((int)fi->fh, size));
    char name[NAME_MAX + 1];
    find_entry(path, name);
    int fd = openat(folder, name, O_WRONLY);
    if (fd < 0)
        return -errno;
    int value = result(ftruncate(fd, size));
    close(fd);
    return value;
}

static int cf_chmod(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    if (fi != NULL)
        return result(fchmod((int)fi->fh, mode));
    if (is_root(path))
        return result(fchmod(folder, mode));
    char name[NAME_MAX + 1];
    find_entry(path, name);
    return result(fchmodat(folder, name, mode, 0));
}

static int cf_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi)
{
    if (fi != NULL)
        return result(fchown((int)fi->fh, uid, gid));
    char name[NAME_MAX + 1];
    find_entry(path, name);
    return result(fchownat(folder, name, uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int cf_utimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi)
{
    if (fi != NULL)
        return result(futimens((int)fi->fh, times));
    char name[NAME_MAX + 1];
    find_entry(path, name);
    return result(utimensat(folder, name, times, AT_SYMLINK_NOFOLLOW));
}

static int cf_statfs(const char* path, struct statvfs* status)
{
    (void)path;
    return result(fstatvfs(folder, status));
}

/* Operations on open files come with no name once it is gone. */
static void* cf_init(struct fuse_conn_info* connection, struct fuse_config* config)
{
    (void)connection;
    config->nullpath_ok = 1;
    config->hard_remove = 1;
    config->use_ino = 1;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    config->attr_timeout = 0;
    return NULL;
}

static const struct fuse_operations operations = {
    .init = cf_init,
    .getattr = cf_getattr,
    .readdir = cf_readdir,
    .open = cf_open,
    .create = cf_create,
    .read = cf_read,
    .write = cf_write,
    .release = cf_release,
    .fsync = cf_fsync,
    .fsyncdir = cf_fsyncdir,
    .unlink = cf_unlink,
    .link = cf_link,
    .rename = cf_rename,
    .truncate = cf_truncate,
    .chmod = cf_chmod,
    .chown = cf_chown,
    .utimens = cf_utimens,
    .statfs = cf_statfs,
};

int main(int argc, char* argv[])
{
    if (argc < 4) {
        fprintf(stderr, "usage: case_folding_folder BACKING_FOLDER LOG MOUNTPOINT [FUSE OPTIONS]\n");
        return 2;
    }
    setlocale(LC_CTYPE, "C.UTF-8");
    folder = open(argv[1], O_RDONLY | O_DIRECTORY);
    log_file = fopen(argv[2], "a");
    if (folder < 0 || log_file == NULL) {
        perror(argv[1]);
        return 1;
    }
    argv[2] = argv[0];
    return fuse_main(argc - 2, argv + 2, &operations, NULL);
}
