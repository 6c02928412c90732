/* A disk whose writes stay volatile until it is flushed, for the power-cut
 * test: a FUSE file system of two files. "disk" is used as a loop device's
 * backing file; the loop device turns each flush of the file system on it
 * into an fsync of that file, and only then do the writes since the last
 * one become the disk's own. Writing "cut" to "control" is the power cut:
 * every write not flushed is dropped, and until "revive" the disk takes no
 * more writes and reads back only what was flushed. Everything is held in
 * memory, in blocks made on their first write.
 *
 * power_cut_disk SIZE_MIB MOUNTPOINT [FUSE OPTIONS]; run single-threaded
 * (-s), so that the operations never overlap. */

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define BLOCK_SIZE 4096

static const char DISK_PATH[] = "/disk";
static const char CONTROL_PATH[] = "/control";

static size_t block_count;
static unsigned char** flushed; /* the disk's own contents */
static unsigned char** volatile_blocks; /* written since the last flush */
static int cut_off;
static unsigned long flushes;
static unsigned long dropped_blocks;

static off_t disk_size(void)
{
    return (off_t)block_count * BLOCK_SIZE;
}

static int pd_getattr(const char* path, struct stat* status, struct fuse_file_info* fi)
{
    (void)fi;
    memset(status, 0, sizeof *status);
    if (strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0755;
        status->st_nlink = 2;
        return 0;
    }
    status->st_nlink = 1;
    if (strcmp(path, DISK_PATH) == 0) {
        status->st_mode = S_IFREG | 0600;
        status->st_size = disk_size();
        return 0;
    }
    if (strcmp(path, CONTROL_PATH) == 0) {
        status->st_mode = S_IFREG | 0600;
        return 0;
    }
    return -ENOENT;
}

static int pd_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags)
{
    (void)offset;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buffer, ".", NULL, 0, 0);
    fill(buffer, "..", NULL, 0, 0);
    fill(buffer, DISK_PATH + 1, NULL, 0, 0);
    fill(buffer, CONTROL_PATH + 1, NULL, 0, 0);
    return 0;
}

/* No page cache of the kernel's own in front of the disk: what is read
 * comes from here, so that a dropped write cannot be read back from it. */
static int pd_open(const char* path, struct fuse_file_info* fi)
{
    if (strcmp(path, DISK_PATH) != 0 && strcmp(path, CONTROL_PATH) != 0)
        return -ENOENT;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

static const unsigned char* current_block(size_t n)
{
    if (!cut_off && volatile_blocks[n] != NULL)
        return volatile_blocks[n];
    return flushed[n];
}

static int read_disk(char* buffer, size_t size, off_t offset)
{
    if (offset >= disk_size())
        return 0;
    if ((off_t)size > disk_size() - offset)
        size = (size_t)(disk_size() - offset);
    for (size_t done = 0; done < size;) {
        const size_t n = (size_t)((offset + (off_t)done) / BLOCK_SIZE);
        const size_t at = (size_t)((offset + (off_t)done) % BLOCK_SIZE);
        size_t part = BLOCK_SIZE - at;
        if (part > size - done)
            part = size - done;
        const unsigned char* block = current_block(n);
        if (block != NULL)
            memcpy(buffer + done, block + at, part);
        else
            memset(buffer + done, 0, part);
        done += part;
    }
    return (int)size;
}

static int read_control(char* buffer, size_t size, off_t offset)
{
    char text[128];
    const int length = snprintf(text, sizeof text, "flushes %lu dropped %lu cut %d\n", flushes,
                                dropped_blocks, cut_off);
    if (offset >= length)
        return 0;
    if ((off_t)size > length - offset)
        size = (size_t)(length - offset);
    memcpy(buffer, text + offset, size);
    return (int)size;
}

static int pd_read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)fi;
    if (strcmp(path, DISK_PATH) == 0)
        return read_disk(buffer, size, offset);
    if (strcmp(path, CONTROL_PATH) == 0)
        return read_control(buffer, size, offset);
    return -ENOENT;
}

static unsigned char* volatile_block(size_t n)
{
    if (volatile_blocks[n] == NULL) {
        volatile_blocks[n] = malloc(BLOCK_SIZE);
        if (volatile_blocks[n] == NULL)
            return NULL;
        if (flushed[n] != NULL)
            memcpy(volatile_blocks[n], flushed[n], BLOCK_SIZE);
        else
            memset(volatile_blocks[n], 0, BLOCK_SIZE);
    }
    return volatile_blocks[n];
}

/* After the cut, writes are taken and forgotten, as a disk without power
 * forgets them. */
static int write_disk(const char* buffer, size_t size, off_t offset)
{
    if (offset + (off_t)size > disk_size())
        return -ENOSPC;
    if (cut_off)
        return (int)size;
    for (size_t done = 0; done < size;) {
        const size_t n = (size_t)((offset + (off_t)done) / BLOCK_SIZE);
        const size_t at = (size_t)((offset + (off_t)done) % BLOCK_SIZE);
        size_t part = BLOCK_SIZE - at;
        if (part > size - done)
            part = size - done;
        unsigned char* block = volatile_block(n);
        if (block == NULL)
            return -ENOMEM;
        memcpy(block + at, buffer + done, part);
        done += part;
    }
    return (int)size;
}

static void drop_volatile(void)
{
    for (size_t n = 0; n < block_count; ++n) {
        if (volatile_blocks[n] != NULL) {
            free(volatile_blocks[n]);
            volatile_blocks[n] = NULL;
            ++dropped_blocks;
        }
    }
}

static int write_control(const char* buffer, size_t size)
{
    if (size >= 3 && memcmp(buffer, "cut", 3) == 0) {
        cut_off = 1;
        drop_volatile();
    } else if (size >= 6 && memcmp(buffer, "revive", 6) == 0) {
        cut_off = 0;
    } else {
        return -EINVAL;
    }
    return (int)size;
}

static int pd_write(const char* path, const char* buffer, size_t size, off_t offset,
                    struct fuse_file_info* fi)
{
    (void)fi;
    if (strcmp(path, DISK_PATH) == 0)
        return write_disk(buffer, size, offset);
    if (strcmp(path, CONTROL_PATH) == 0)
        return write_control(buffer, size);
    return -ENOENT;
}

static int pd_fsync(const char* path, int datasync, struct fuse_file_info* fi)
{
    (void)datasync;
    (void)fi;
    if (strcmp(path, DISK_PATH) != 0 || cut_off)
        return 0;
    for (size_t n = 0; n < block_count; ++n) {
        if (volatile_blocks[n] != NULL) {
            free(flushed[n]);
            flushed[n] = volatile_blocks[n];
            volatile_blocks[n] = NULL;
        }
    }
    ++flushes;
    return 0;
}

/* The loop device may ask to truncate or to punch holes; the disk keeps
 * its size, and a hole is left as it is. */
static int pd_truncate(const char* path, off_t size, struct fuse_file_info* fi)
{
    (void)fi;
    (void)size;
    return strcmp(path, DISK_PATH) == 0 || strcmp(path, CONTROL_PATH) == 0 ? 0 : -ENOENT;
}

static const struct fuse_operations operations = {
    .getattr = pd_getattr,
    .readdir = pd_readdir,
    .open = pd_open,
    .read = pd_read,
    .write = pd_write,
    .fsync = pd_fsync,
    .truncate = pd_truncate,
};

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s SIZE_MIB MOUNTPOINT [FUSE OPTIONS]\n", argv[0]);
        return 2;
    }
    block_count = (size_t)strtoul(argv[1], NULL, 10) * 1024 * 1024 / BLOCK_SIZE;
    flushed = calloc(block_count, sizeof *flushed);
    volatile_blocks = calloc(block_count, sizeof *volatile_blocks);
    if (block_count == 0 || flushed == NULL || volatile_blocks == NULL)
        return 2;
    argv[1] = argv[0];
    return fuse_main(argc - 1, argv + 1, &operations, NULL);
}
