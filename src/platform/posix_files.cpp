// Path separators, file identity, the run's lock and its broken pipes on
// POSIX.

#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char working_directory[PATH_MAX];

const char* working_directory_name()
{
    return getcwd(working_directory, sizeof working_directory) != nullptr ? working_directory : ".";
}

} // namespace

bool has_path_separator(const char* name)
{
    return std::strchr(name, '/') != nullptr;
}

bool is_same_file(std::FILE* stream, const char* name)
{
    struct stat opened;
    struct stat named;
    if (fstat(fileno(stream), &opened) != 0 || stat(name, &named) != 0)
        return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Two runs in one directory would share one listing and write the same data
// files at once. The descriptor stays open: the lock lasts as long as the run.
void lock_working_directory()
{
    const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return;
    if (flock(directory, LOCK_EX | LOCK_NB) == 0)
        return;
    if (errno != EWOULDBLOCK) {
        close(directory);
        return;
    }
    report(working_directory_name(), "Waiting for the other run in this directory");
    while (flock(directory, LOCK_EX) != 0 && errno == EINTR) {
    }
}

void keep_running_without_reader()
{
    (void)std::signal(SIGPIPE, SIG_IGN);
}
