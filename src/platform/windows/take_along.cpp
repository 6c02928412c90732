// What a data file's replacement takes along from the old file: its DACL,
// from the first byte of the new contents on, and the attributes a user
// may set; and how to tell what it could not take: a file system that
// refuses the DACL. Where a new file would lose that, the old file is
// written in place instead.

#include "data_file_steps.h"

#include <aclapi.h>
#include <cstring>

namespace {

// The next entry of dacl from index on that is the file's own.
const ACE_HEADER* next_own_entry(PACL dacl, DWORD& index)
{
    for (; dacl != nullptr && index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (GetAce(dacl, index, &entry) != 0 &&
            (static_cast<const ACE_HEADER*>(entry)->AceFlags & INHERITED_ACE) == 0)
            return static_cast<const ACE_HEADER*>(entry);
    }
    return nullptr;
}

// Room for the largest ACL there is, in whole DWORDs, as an ACL is.
constexpr std::size_t LARGEST_ACL_SIZE = 65532;
union {
    ACL acl;
    // cppcheck-suppress unusedStructMember ; it gives the union its size
    unsigned char room[LARGEST_ACL_SIZE];
} own_acl;

bool same_entries(PACL a, PACL b)
{
    DWORD in_a = 0;
    DWORD in_b = 0;
    for (;; ++in_a, ++in_b) {
        const ACE_HEADER* entry_a = next_own_entry(a, in_a);
        const ACE_HEADER* entry_b = next_own_entry(b, in_b);
        if (entry_a == nullptr || entry_b == nullptr)
            return entry_a == entry_b;
        if (entry_a->AceSize != entry_b->AceSize || std::memcmp(entry_a, entry_b, entry_a->AceSize) != 0)
            return false;
    }
}

} // namespace

bool dacl_of(PSECURITY_DESCRIPTOR descriptor, OldDacl& old)
{
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    old.descriptor = descriptor;
    old.dacl = nullptr;
    old.protected_dacl = false;
    if (GetSecurityDescriptorDacl(descriptor, &present, &old.dacl, &defaulted) == 0 ||
        GetSecurityDescriptorControl(descriptor, &control, &revision) == 0)
        return false;
    old.dacl = present != 0 ? old.dacl : nullptr;
    old.protected_dacl = (control & SE_DACL_PROTECTED) != 0;
    return true;
}

// The entries that are the file's own, not inherited from its folder, and
// whether it is kept from inheriting.
void read_old_dacl(HANDLE look, OldDacl& old)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    old.descriptor = nullptr;
    old.dacl = nullptr;
    old.protected_dacl = false;
    if (GetSecurityInfo(look, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return;
    if (!dacl_of(descriptor, old)) {
        LocalFree(descriptor);
        old.descriptor = nullptr;
    }
}

bool same_own_dacl(const OldDacl& a, const OldDacl& b)
{
    return a.descriptor != nullptr && b.descriptor != nullptr && a.protected_dacl == b.protected_dacl &&
           same_entries(a.dacl, b.dacl);
}

// Told by the new contents' own file, which has just what it was given and
// what its folder gives.
bool keeps_the_dacl(const OldDacl& old, HANDLE made)
{
    OldDacl fresh;
    read_old_dacl(made, fresh);
    const bool same = same_own_dacl(old, fresh);
    forget_old_dacl(fresh);
    return same;
}

void forget_old_dacl(OldDacl& old)
{
    LocalFree(old.descriptor);
    old.descriptor = nullptr;
    old.dacl = nullptr;
}

PACL own_entries(PACL dacl)
{
    if (InitializeAcl(&own_acl.acl, sizeof own_acl, dacl != nullptr ? dacl->AclRevision : ACL_REVISION) == 0)
        return nullptr;
    DWORD index = 0;
    for (const ACE_HEADER* entry = next_own_entry(dacl, index); entry != nullptr;
         entry = next_own_entry(dacl, ++index)) {
        // The entry is copied as it is: AddAce takes no const.
        if (AddAce(&own_acl.acl, own_acl.acl.AclRevision, MAXDWORD, const_cast<ACE_HEADER*>(entry),
                   entry->AceSize) == 0)
            return nullptr;
    }
    return &own_acl.acl;
}

// A DACL kept from inheriting is given whole; any other gets its own
// entries, and the system adds those the folder gives, as it gave them to
// the old file.
bool give_dacl(HANDLE made, const OldDacl& old)
{
    PACL dacl = old.dacl;
    SECURITY_INFORMATION information = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    if (!old.protected_dacl && old.dacl != nullptr) {
        dacl = own_entries(old.dacl);
        information = DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
        if (dacl == nullptr)
            return false;
    }
    const DWORD error = SetSecurityInfo(made, SE_FILE_OBJECT, information, nullptr, nullptr, dacl, nullptr);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

SECURITY_ATTRIBUTES security_of(const OldDacl& old)
{
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), old.descriptor, FALSE};
}

bool keeps_encryption(DWORD old_attributes, HANDLE made)
{
    FILE_BASIC_INFO basic = {};
    return (old_attributes & FILE_ATTRIBUTE_ENCRYPTED) == 0 ||
           (GetFileInformationByHandleEx(made, FileBasicInfo, &basic, sizeof basic) != 0 &&
            (basic.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0);
}

bool take_attributes(HANDLE temporary, DWORD attributes)
{
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(temporary, FileBasicInfo, &basic, sizeof basic) != 0;
}
