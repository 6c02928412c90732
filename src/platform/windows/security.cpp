// Setting a file's DACL. Apart from the rest, so that a test build can show
// the program the refusals of file systems and shares that Wine's disks
// never give.

#include "data_file_steps.h"

#include <aclapi.h>

DWORD set_dacl(HANDLE file, SECURITY_INFORMATION information, PACL dacl)
{
    return SetSecurityInfo(file, SE_FILE_OBJECT, information, nullptr, nullptr, dacl, nullptr);
}
