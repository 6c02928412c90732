// What a data file's replacement takes along from the old file (the
// attributes a user may set), and how to tell what it cannot: a DACL of
// the old file's own. Where a new file would lose that, the old file is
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

// The entries that are the file's own, not inherited from its folder, and
// whether it is kept from inheriting.
void read_old_dacl(HANDLE look, OldDacl& old)
{
    old.descriptor = nullptr;
    old.dacl = nullptr;
    old.protected_dacl = false;
    if (GetSecurityInfo(look, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old.dacl, nullptr,
                        &old.descriptor) != ERROR_SUCCESS) {
        old.descriptor = nullptr;
        return;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    old.protected_dacl = GetSecurityDescriptorControl(old.descriptor, &control, &revision) != 0 &&
                         (control & SE_DACL_PROTECTED) != 0;
}

// Told by the new contents' own file, which has just what the folder
// gives.
bool keeps_the_dacl(const OldDacl& old, HANDLE made)
{
    OldDacl fresh;
    read_old_dacl(made, fresh);
    const bool same = old.descriptor != nullptr && fresh.descriptor != nullptr &&
                      old.protected_dacl == fresh.protected_dacl && same_entries(old.dacl, fresh.dacl);
    forget_old_dacl(fresh);
    return same;
}

void forget_old_dacl(OldDacl& old)
{
    LocalFree(old.descriptor);
    old.descriptor = nullptr;
    old.dacl = nullptr;
}

bool take_attributes(HANDLE temporary, DWORD attributes)
{
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(temporary, FileBasicInfo, &basic, sizeof basic) != 0;
}
