// The temporary that a data file's new contents go to until they are
// whole. Where the system can name a file later, it has no name until
// then, so that a run that is killed leaves nothing behind; otherwise its
// name is of a form that the next run recognises and removes.

#include "data_file_steps.h"
#include "platform.h"

#include <cerrno>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int MOST_NAME_TRIES = 100;

int open_unnamed_temporary()
{
#ifdef O_TMPFILE
    // The name is given later through /proc.
    static const bool can_name_later = access("/proc/self/fd", X_OK) == 0;
    if (can_name_later) {
        const int fd = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
            return fd;
    }
#endif
    errno = EOPNOTSUPP;
    return NO_FILE;
}

bool open_named_temporary(TemporaryFile& temporary)
{
    for (int tries = 0; tries < MOST_NAME_TRIES; ++tries) {
        pick_temporary_name(temporary);
        // The mode of any file the user makes, as the data file gets it.
        temporary.fd = open(temporary.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (temporary.fd >= 0) {
            temporary.named = true;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

} // namespace

int error_or_eio()
{
    return errno != 0 ? errno : EIO;
}

void pick_temporary_name(TemporaryFile& temporary)
{
    static const unsigned long seed =
        static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(std::time(nullptr));
    make_temporary_name(temporary.name, seed);
}

// Beside the data file, so that it can be put in place.
bool open_temporary(TemporaryFile& temporary)
{
    temporary.named = false;
    temporary.fd = open_unnamed_temporary();
    if (temporary.fd != NO_FILE || errno != EOPNOTSUPP)
        return temporary.fd != NO_FILE;
    return open_named_temporary(temporary);
}

void unname_temporary(TemporaryFile& temporary)
{
    if (temporary.named)
        (void)unlink(temporary.name);
    temporary.named = false;
}

// Only names of exactly the temporaries' form, and only regular files.
void remove_left_temporaries()
{
    DIR* directory = opendir(".");
    if (directory == nullptr)
        return;
    while (const dirent* entry = readdir(directory)) {
        struct stat status;
        if (is_temporary_name(entry->d_name) && lstat(entry->d_name, &status) == 0 && S_ISREG(status.st_mode))
            (void)unlink(entry->d_name);
    }
    (void)closedir(directory);
}
