// What the kernel and the working directory's file system are, for the
// choice of flush, and where the process's control groups are, for the
// number of workers: apart from the rest, so that a test build can show
// the program kernels, file systems and groups this machine does not have.

#include "data_file_steps.h"
#include "files.h"

#ifdef __linux__
#include <sys/statfs.h>
#include <sys/utsname.h>

namespace {

struct utsname system_names;

} // namespace

const char* kernel_release()
{
    return uname(&system_names) == 0 ? system_names.release : "";
}

unsigned long file_system_type(int fd)
{
    struct statfs status;
    return fstatfs(fd, &status) == 0 ? static_cast<unsigned long>(status.f_type) : 0;
}

const char* own_cgroups_file()
{
    return "/proc/self/cgroup";
}

const char* cgroup_root()
{
    return "/sys/fs/cgroup";
}
#endif
