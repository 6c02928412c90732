// Setting a file's DACL, making a temporary with one, and asking for the
// old data file's owner and label. Apart from the rest, so that a test
// build can show the program the refusals of file systems, shares and
// folders, and the owners and labels, that Wine's disks never give.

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

HANDLE create_new_file(const wchar_t* name, DWORD access, DWORD attributes, SECURITY_ATTRIBUTES* security)
{
    return CreateFileW(name, access, FILE_SHARE_READ, security, CREATE_NEW, attributes, nullptr);
}
