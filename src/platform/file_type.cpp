// The type of a listed name, asked before it is opened: opening a pipe
// would block the run.

#include "platform.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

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
