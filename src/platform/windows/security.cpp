// Setting a file's DACL, making a temporary with one, and asking for the
// old data file's owner and label. Apart from the rest, so that a test
// build can show the program the refusals of file systems, shares and
// folders, and the owners and labels, that Wine's disks never give.
//
// A DACL of no entries of its own that inherits asks the system for what
// the folder gives, and the system reads the folder's descriptor for each
// such file. What the folder gives a new file is the same for every file of
// the run: the DACL the run's first such file got, as that file holds it,
// is given to the others as it is, so that the folder's descriptor is read
// once a run rather than once a file. Only once the second file holds just
// the same is it trusted; where it does not, each file has it from the
// folder as before.

#include "data_file_steps.h"

#include <aclapi.h>

#include <atomic>
#include <cstring>

namespace {

// Room for the largest ACL there is, and a descriptor before it.
constexpr std::size_t LARGEST_DESCRIPTOR_SIZE = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + 65532;
// What the folder gives a new file, the workers ask at once: one of them
// reads it, one checks it, and all give it once it is trusted.
enum FolderDaclState { NOT_READ, READING, READ, CHECKING, TRUSTED, NOT_USED };
std::atomic<int> folder_dacl_state{NOT_READ};
union DescriptorRoom {
    SECURITY_DESCRIPTOR_RELATIVE descriptor;
    // cppcheck-suppress unusedStructMember ; it gives the union its size
    unsigned char room[LARGEST_DESCRIPTOR_SIZE];
};
DescriptorRoom folder_dacl;
// The checked file's, read by the one thread that checks it.
DescriptorRoom checked_dacl;

constexpr SECURITY_DESCRIPTOR_CONTROL KEPT_CONTROL =
    SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED;

bool claimed(int from, int to)
{
    int expected = from;
    return folder_dacl_state.compare_exchange_strong(expected, to);
}

bool asks_for_folders(SECURITY_INFORMATION information, const ACL* dacl)
{
    return (information & UNPROTECTED_DACL_SECURITY_INFORMATION) != 0 && dacl != nullptr &&
           dacl->AceCount == 0;
}

SECURITY_DESCRIPTOR_CONTROL control_of(PSECURITY_DESCRIPTOR descriptor)
{
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    return GetSecurityDescriptorControl(descriptor, &control, &revision) != 0 ? control : 0;
}

// The file's DACL as the system keeps it, into the room given; its size,
// or 0 where it cannot be read or does not fit.
DWORD read_dacl(HANDLE file, void* room)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return 0;
    const DWORD size = GetSecurityDescriptorLength(descriptor);
    const bool fits = size <= sizeof folder_dacl;
    if (fits)
        std::memcpy(room, descriptor, size);
    LocalFree(descriptor);
    return fits ? size : 0;
}

// Marked as inheriting where the system marked it so: asked for, as the
// system asks for it.
void keep_folder_dacl(HANDLE made)
{
    const bool kept = read_dacl(made, &folder_dacl) != 0;
    if (kept && (control_of(&folder_dacl) & SE_DACL_AUTO_INHERITED) != 0)
        (void)SetSecurityDescriptorControl(&folder_dacl, SE_DACL_AUTO_INHERIT_REQ, SE_DACL_AUTO_INHERIT_REQ);
    folder_dacl_state.store(kept ? READ : NOT_USED);
}

DWORD give_kept_dacl(HANDLE made)
{
    return SetKernelObjectSecurity(made, DACL_SECURITY_INFORMATION, &folder_dacl) != 0 ? ERROR_SUCCESS
                                                                                       : GetLastError();
}

// The same entries, in the same order, and the same marks.
bool holds_kept_dacl(HANDLE made)
{
    if (read_dacl(made, &checked_dacl) == 0 ||
        (control_of(&checked_dacl) & KEPT_CONTROL) != (control_of(&folder_dacl) & KEPT_CONTROL))
        return false;
    BOOL present_a = FALSE;
    BOOL present_b = FALSE;
    BOOL defaulted = FALSE;
    PACL a = nullptr;
    PACL b = nullptr;
    return GetSecurityDescriptorDacl(&checked_dacl, &present_a, &a, &defaulted) != 0 &&
           GetSecurityDescriptorDacl(&folder_dacl, &present_b, &b, &defaulted) != 0 &&
           present_a == present_b && a != nullptr && b != nullptr && a->AclSize == b->AclSize &&
           std::memcmp(a, b, a->AclSize) == 0;
}

// The second file given the kept DACL tells whether the system keeps it as
// it was given; where it does not, it is given the folder's as before.
bool given_kept_dacl(HANDLE made, DWORD& error)
{
    if (folder_dacl_state.load() == TRUSTED) {
        error = give_kept_dacl(made);
        return true;
    }
    if (!claimed(READ, CHECKING))
        return false;
    const bool same = give_kept_dacl(made) == ERROR_SUCCESS && holds_kept_dacl(made);
    folder_dacl_state.store(same ? TRUSTED : NOT_USED);
    error = ERROR_SUCCESS;
    return same;
}

} // namespace

DWORD set_dacl(HANDLE file, SECURITY_INFORMATION information, PACL dacl)
{
    const bool folders = asks_for_folders(information, dacl);
    DWORD error = ERROR_SUCCESS;
    if (folders && given_kept_dacl(file, error))
        return error;
    error = SetSecurityInfo(file, SE_FILE_OBJECT, information, nullptr, nullptr, dacl, nullptr);
    if (folders && error == ERROR_SUCCESS && claimed(NOT_READ, READING))
        keep_folder_dacl(file);
    return error;
}

DWORD owner_and_label_of(HANDLE look, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR* descriptor)
{
    return GetSecurityInfo(look, SE_FILE_OBJECT, information, nullptr, nullptr, nullptr, nullptr, descriptor);
}

HANDLE create_new_file(const wchar_t* name, DWORD access, DWORD attributes, SECURITY_ATTRIBUTES* security)
{
    return CreateFileW(name, access, FILE_SHARE_READ, security, CREATE_NEW, attributes, nullptr);
}
