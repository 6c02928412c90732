/* A folder as slow as a network share, for the benchmark: a FUSE file
 * system that mirrors a backing directory and waits a fixed time (1 ms
 * unless told) in every operation before it makes it, as a round trip to
 * a server would. Requests are answered by several threads, so that
 * concurrent ones wait side by side, as on a share, and one at a time pays
 * every wait in turn.
 *
 * Usage: slow_folder BACKING MOUNTPOINT [MICROSECONDS]
 * It stays in the foreground until the folder is unmounted
 * (fusermount3 -u MOUNTPOINT, or umount as root).
 *
 * Build: cc -O2 -Wall -o slow_folder slow_folder.c $(pkg-config --cflags --libs fuse3)
 *
 * Linux's FUSE has no O_TMPFILE, so a program that makes its files that
 * way meets EOPNOTSUPP here and takes its fallback. */

#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

static int backing = -1;
static long delay_ns = 1000000;

static void wait_round_trip(void)
{
    struct timespec left = {delay_ns / 1000000000, delay_ns % 1000000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* The path as one relative to the backing directory. */
static const char* inside(const char* path)
{
    return path[1] == '\0' ? "." : path + 1;
}

static int result(int value)
{
    return value < 0 ? -errno : value;
}

static int slow_getattr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    wait_round_trip();
    if (fi != NULL)
        return result(fstat((int)fi->fh, st));
    return result(fstatat(backing, inside(path), st, AT_SYMLINK_NOFOLLOW));
}

static int slow_readlink(const char* path, char* buf, size_t size)
{
    wait_round_trip();
    ssize_t length = readlinkat(backing, inside(path), buf, size - 1);
    if (length < 0)
        return -errno;
    buf[length] = '\0';
    return 0;
}

static int slow_mknod(const char* path, mode_t mode, dev_t rdev)
{
    wait_round_trip();
    return result(mknodat(backing, inside(path), mode, rdev));
}

static int slow_mkdir(const char* path, mode_t mode)
{
    wait_round_trip();
    return result(mkdirat(backing, inside(path), mode));
}

static int slow_unlink(const char* path)
{
    wait_round_trip();
    return result(unlinkat(backing, inside(path), 0));
}

static int slow_rmdir(const char* path)
{
    wait_round_trip();
    return result(unlinkat(backing, inside(path), AT_REMOVEDIR));
}

static int slow_symlink(const char* target, const char* path)
{
    wait_round_trip();
    return result(symlinkat(target, backing, inside(path)));
}

static int slow_rename(const char* from, const char* to, unsigned int flags)
{
    wait_round_trip();
    return result(renameat2(backing, inside(from), backing, inside(to), flags));
}

static int slow_link(const char* from, const char* to)
{
    wait_round_trip();
    return result(linkat(backing, inside(from), backing, inside(to), 0));
}

static int slow_chmod(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    wait_round_trip();
    if (fi != NULL)
        return result(fchmod((int)fi->fh, mode));
    return result(fchmodat(backing, inside(path), mode, 0));
}

static int slow_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi)
{
    wait_round_trip();
    if (fi != NULL)
        return result(fchown((int)fi->fh, uid, gid));
    return result(fchownat(backing, inside(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int slow_truncate(const char* path, off_t size, struct fuse_file_info* fi)
{
    wait_round_trip();
    if (fi != NULL)
        return result(ftruncate((int)fi->fh, size));
    int fd = openat(backing, inside(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int status = result(ftruncate(fd, size));
    close(fd);
    return status;
}

static int slow_utimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi)
{
    wait_round_trip();
    if (fi != NULL)
        return result(futimens((int)fi->fh, times));
    return result(utimensat(backing, inside(path), times, AT_SYMLINK_NOFOLLOW));
}

static int slow_open(const char* path, struct fuse_file_info* fi)
{
    wait_round_trip();
    int fd = openat(backing, inside(path), fi->flags | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int slow_create(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    wait_round_trip();
    int fd = openat(backing, inside(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int slow_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)path;
    wait_round_trip();
    return result((int)pread((int)fi->fh, buf, size, offset));
}

static int slow_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)path;
    wait_round_trip();
    return result((int)pwrite((int)fi->fh, buf, size, offset));
}

static int slow_statfs(const char* path, struct statvfs* st)
{
    (void)path;
    wait_round_trip();
    return result(fstatvfs(backing, st));
}

static int slow_flush(const char* path, struct fuse_file_info* fi)
{
    (void)path;
    (void)fi;
    wait_round_trip();
    return 0;
}

static int slow_release(const char* path, struct fuse_file_info* fi)
{
    (void)path;
    wait_round_trip();
    close((int)fi->fh);
    return 0;
}

static int slow_fsync(const char* path, int datasync, struct fuse_file_info* fi)
{
    (void)path;
    wait_round_trip();
    return result(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int slow_fallocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* fi)
{
    (void)path;
    wait_round_trip();
    return result(fallocate((int)fi->fh, mode, offset, length));
}

/* The *xattr calls have no *at form: they go through the backing
 * directory's descriptor in /proc. */
static void proc_path(char* out, size_t size, const char* path)
{
    snprintf(out, size, "/proc/self/fd/%d/%s", backing, inside(path));
}

static int slow_setxattr_at(const char* path, const char* name, const char* value, size_t size, int flags)
{
    char full[4096 + 64];
    wait_round_trip();
    proc_path(full, sizeof full, path);
    return result(lsetxattr(full, name, value, size, flags));
}

static int slow_getxattr(const char* path, const char* name, char* value, size_t size)
{
    char full[4096 + 64];
    wait_round_trip();
    proc_path(full, sizeof full, path);
    return result((int)lgetxattr(full, name, value, size));
}

static int slow_listxattr(const char* path, char* list, size_t size)
{
    char full[4096 + 64];
    wait_round_trip();
    proc_path(full, sizeof full, path);
    return result((int)llistxattr(full, list, size));
}

static int slow_removexattr(const char* path, const char* name)
{
    char full[4096 + 64];
    wait_round_trip();
    proc_path(full, sizeof full, path);
    return result(lremovexattr(full, name));
}

static int slow_opendir(const char* path, struct fuse_file_info* fi)
{
    wait_round_trip();
    int fd = openat(backing, inside(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR* dir = fdopendir(fd);
    if (dir == NULL) {
        int error = errno;
        close(fd);
        return -error;
    }
    fi->fh = (uint64_t)(uintptr_t)dir;
    return 0;
}

/* The whole listing in one answer: a share sends it in one round trip or
 * a few. */
static int slow_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                        struct fuse_file_info* fi, enum fuse_readdir_flags flags)
{
    (void)path;
    (void)offset;
    (void)flags;
    wait_round_trip();
    DIR* dir = (DIR*)(uintptr_t)fi->fh;
    rewinddir(dir);
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        struct stat st = {0};
        st.st_ino = entry->d_ino;
        st.st_mode = (mode_t)DTTOIF(entry->d_type);
        if (fill(buf, entry->d_name, &st, 0, 0) != 0)
            break;
    }
    return 0;
}

static int slow_releasedir(const char* path, struct fuse_file_info* fi)
{
    (void)path;
    wait_round_trip();
    closedir((DIR*)(uintptr_t)fi->fh);
    return 0;
}

static int slow_fsyncdir(const char* path, int datasync, struct fuse_file_info* fi)
{
    (void)path;
    wait_round_trip();
    int fd = dirfd((DIR*)(uintptr_t)fi->fh);
    return result(datasync ? fdatasync(fd) : fsync(fd));
}

static int slow_access(const char* path, int mode)
{
    wait_round_trip();
    return result(faccessat(backing, inside(path), mode, AT_SYMLINK_NOFOLLOW));
}

static void* slow_init(struct fuse_conn_info* conn, struct fuse_config* cfg)
{
    (void)conn;
    /* Attributes as the backing directory has them, inode numbers
     * included, so that a program that compares them sees one file. */
    cfg->use_ino = 1;
    return NULL;
}

static const struct fuse_operations operations = {
    .init = slow_init,
    .getattr = slow_getattr,
    .readlink = slow_readlink,
    .mknod = slow_mknod,
    .mkdir = slow_mkdir,
    .unlink = slow_unlink,
    .rmdir = slow_rmdir,
    .symlink = slow_symlink,
    .rename = slow_rename,
    .link = slow_link,
    .chmod = slow_chmod,
    .chown = slow_chown,
    .truncate = slow_truncate,
    .utimens = slow_utimens,
    .open = slow_open,
    .create = slow_create,
    .read = slow_read,
    .write = slow_write,
    .statfs = slow_statfs,
    .flush = slow_flush,
    .release = slow_release,
    .fsync = slow_fsync,
    .fallocate = slow_fallocate,
    .setxattr = slow_setxattr_at,
    .getxattr = slow_getxattr,
    .listxattr = slow_listxattr,
    .removexattr = slow_removexattr,
    .opendir = slow_opendir,
    .readdir = slow_readdir,
    .releasedir = slow_releasedir,
    .fsyncdir = slow_fsyncdir,
    .access = slow_access,
};

int main(int argc, char* argv[])
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s BACKING MOUNTPOINT [MICROSECONDS]\n", argv[0]);
        return 2;
    }
    backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        perror(argv[1]);
        return 1;
    }
    if (argc == 4)
        delay_ns = strtol(argv[3], NULL, 10) * 1000;
    /* Foreground, and enough threads that the waits of concurrent
     * requests overlap. */
    char* fuse_argv[] = {argv[0], "-f", "-o", "fsname=slow_folder,max_threads=64,max_idle_threads=64",
                         argv[2], NULL};
    return fuse_main(5, fuse_argv, &operations, NULL);
}
