// Path separators and file identity on POSIX.

#include "platform.h"

#include <cstring>

#include <sys/stat.h>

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
