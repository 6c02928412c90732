// File questions answered with stat: the type of a listed name, and
// whether two names reach one file.

#include "platform.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

bool has_path_separator(const char* name)
{
    return std::strchr(name, '/') != nullptr;
}

const char* regular_file_problem(const char* name)
{
    struct stat status;
    if (stat(name, &status) != 0)
        return std::strerror(errno);
    if (S_ISDIR(status.st_mode))
        return std::strerror(EISDIR);
    if (!S_ISREG(status.st_mode))
        return "Not a regular file";
    return nullptr;
}

bool is_same_file(std::FILE* stream, const char* name)
{
    struct stat opened;
    struct stat named;
    if (fstat(fileno(stream), &opened) != 0 || stat(name, &named) != 0)
        return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}
