// What the kernel and the file system are, in a test build:
// MEASCONV_TEST_KERNEL_RELEASE stands for uname's release, and
// MEASCONV_TEST_FILE_SYSTEM_TYPE (a number, 0x... in hexadecimal) for
// fstatfs's f_type, so that the choice of flush can be shown kernels and
// file systems this machine does not have. MEASCONV_TEST_OWN_CGROUPS
// names a file that stands for /proc/self/cgroup and
// MEASCONV_TEST_CGROUP_ROOT a folder that stands for /sys/fs/cgroup, so
// that the workers can be shown groups and quotas. Unset, the system's own.

#include "posix/data_file_steps.h"
#include "posix/files.h"

#ifdef __linux__
#include <cstdlib>

#include <sys/statfs.h>
#include <sys/utsname.h>

namespace {

struct utsname system_names;

} // namespace

const char* kernel_release()
{
    const char* scripted = std::getenv("MEASCONV_TEST_KERNEL_RELEASE");
    if (scripted != nullptr)
        return scripted;
    return uname(&system_names) == 0 ? system_names.release : "";
}

unsigned long file_system_type(int fd)
{
    const char* scripted = std::getenv("MEASCONV_TEST_FILE_SYSTEM_TYPE");
    if (scripted != nullptr)
        return std::strtoul(scripted, nullptr, 0);
    struct statfs status;
    return fstatfs(fd, &status) == 0 ? static_cast<unsigned long>(status.f_type) : 0;
}

const char* own_cgroups_file()
{
    const char* scripted = std::getenv("MEASCONV_TEST_OWN_CGROUPS");
    return scripted != nullptr ? scripted : "/proc/self/cgroup";
}

const char* cgroup_root()
{
    const char* scripted = std::getenv("MEASCONV_TEST_CGROUP_ROOT");
    return scripted != nullptr ? scripted : "/sys/fs/cgroup";
}
#endif
