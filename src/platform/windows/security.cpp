// Setting a file's DACL, and asking for the old data file's owner and
// label. Apart from the rest, so that a test build can show the program
// the refusals of file systems and shares, and the owners and labels, that
// Wine's disks never give.

#include "data_file_steps.h"

#include <aclapi.h>

DWORD set_dacl(HANDLE file, SECURITY_INFORMATION information, PACL dacl)
{
    return SetSecurityInfo(file, SE_FILE_OBJECT, information, nullptr, nullptr, dacl, nullptr);
}

DWORD owner_and_label_of(HANDLE look, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR* descriptor)
{
    return GetSecurityInfo(look, SE_FILE_OBJECT, information, nullptr, nullptr, nullptr, nullptr, descriptor);
}
