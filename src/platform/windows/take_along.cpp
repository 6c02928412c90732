// What a data file's replacement takes along from the old file: its DACL,
// from the first byte of the new contents on, and the attributes a user
// may set; and how to tell what it could not take: a file system that
// refuses the DACL. Where a new file would lose that, the old file is
// written in place instead.

#include "data_file_steps.h"
#include "threads.h"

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
// Each thread's own: workers make them at once.
union OwnAcl {
    ACL acl;
    // cppcheck-suppress unusedStructMember ; it gives the union its size
    unsigned char room[LARGEST_ACL_SIZE];
} own_acls[THREAD_SLOTS];

// The entry at index, or null past the end.
const ACE_HEADER* entry_at(PACL dacl, DWORD index)
{
    void* entry = nullptr;
    if (dacl == nullptr || index >= dacl->AceCount || GetAce(dacl, index, &entry) == 0)
        return nullptr;
    return static_cast<const ACE_HEADER*>(entry);
}

// Every entry, inherited ones too, in the same order: a file moved in from
// another folder keeps the entries it inherited there, and a new file
// would have this folder's instead.
bool same_entries(PACL a, PACL b)
{
    const DWORD count = a != nullptr ? a->AceCount : 0;
    if (count != (b != nullptr ? b->AceCount : 0))
        return false;
    for (DWORD index = 0; index < count; ++index) {
        const ACE_HEADER* entry_a = entry_at(a, index);
        const ACE_HEADER* entry_b = entry_at(b, index);
        if (entry_a == nullptr || entry_b == nullptr || entry_a->AceSize != entry_b->AceSize ||
            std::memcmp(entry_a, entry_b, entry_a->AceSize) != 0)
            return false;
    }
    return true;
}

// The DACL of a temporary: its user's, and nobody else's, until it is
// complete.
union {
    TOKEN_USER user;
    // cppcheck-suppress unusedStructMember ; it gives the union its size
    unsigned char room[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
} token_user;
union {
    ACL acl;
    // cppcheck-suppress unusedStructMember ; it gives the union its size
    unsigned char room[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
} users_acl;
SECURITY_DESCRIPTOR users_descriptor;
// Why it could not be made, for every caller after the first.
DWORD users_descriptor_error;

bool read_token_user()
{
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0)
        return false;
    DWORD size = 0;
    const bool read = GetTokenInformation(token, TokenUser, &token_user, sizeof token_user, &size) != 0;
    const DWORD error = GetLastError();
    CloseHandle(token);
    SetLastError(error);
    return read;
}

bool make_users_acl()
{
    return read_token_user() && InitializeAcl(&users_acl.acl, sizeof users_acl, ACL_REVISION) != 0 &&
           AddAccessAllowedAce(&users_acl.acl, ACL_REVISION, FILE_ALL_ACCESS, token_user.user.User.Sid) !=
               0 &&
           InitializeSecurityDescriptor(&users_descriptor, SECURITY_DESCRIPTOR_REVISION) != 0 &&
           SetSecurityDescriptorDacl(&users_descriptor, TRUE, &users_acl.acl, FALSE) != 0 &&
           SetSecurityDescriptorControl(&users_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED) != 0;
}

bool make_users_descriptor()
{
    const bool made = make_users_acl();
    users_descriptor_error = GetLastError();
    return made;
}

// Where the folder gives nothing to inherit, a new file has the DACL the
// process's token gives by default, as CreateFileW would have given it.
union DefaultDacl {
    TOKEN_DEFAULT_DACL dacl;
    // cppcheck-suppress unusedStructMember ; it gives the union its size
    unsigned char room[LARGEST_ACL_SIZE + sizeof(TOKEN_DEFAULT_DACL)];
} default_dacls[THREAD_SLOTS];

bool give_default_dacl(HANDLE made)
{
    DefaultDacl& default_dacl = default_dacls[thread_slot()];
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0)
        return false;
    DWORD size = 0;
    const bool read =
        GetTokenInformation(token, TokenDefaultDacl, &default_dacl, sizeof default_dacl, &size) != 0;
    CloseHandle(token);
    if (!read || default_dacl.dacl.DefaultDacl == nullptr)
        return false;
    const DWORD error = set_dacl(made, DACL_SECURITY_INFORMATION, default_dacl.dacl.DefaultDacl);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

bool owner_of(PSECURITY_DESCRIPTOR descriptor, PSID& owner)
{
    BOOL defaulted = FALSE;
    return GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) != 0;
}

// The mandatory label is the one entry of its kind in the SACL, which
// holds nothing else where only the label was asked for.
bool label_of(PSECURITY_DESCRIPTOR descriptor, const ACE_HEADER*& label)
{
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL sacl = nullptr;
    label = nullptr;
    if (GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted) == 0)
        return false;
    for (DWORD index = 0; present != 0 && label == nullptr; ++index) {
        const ACE_HEADER* entry = entry_at(sacl, index);
        if (entry == nullptr)
            break;
        if (entry->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE)
            label = entry;
    }
    return true;
}

bool has_no_entries(HANDLE made)
{
    OldDacl given;
    read_old_dacl(made, given);
    const bool none = given.descriptor != nullptr && (given.dacl == nullptr || given.dacl->AceCount == 0);
    forget_old_dacl(given);
    return none;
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
    old.owner_and_label = nullptr;
    if (GetSecurityInfo(look, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return;
    if (!dacl_of(descriptor, old)) {
        LocalFree(descriptor);
        old.descriptor = nullptr;
    }
}

bool same_dacl(const OldDacl& a, const OldDacl& b)
{
    return a.descriptor != nullptr && b.descriptor != nullptr && a.protected_dacl == b.protected_dacl &&
           same_entries(a.dacl, b.dacl);
}

// Told by the new contents' own file once it has been given old's DACL: it
// has just what it was given and what its folder gives.
bool keeps_the_dacl(const OldDacl& old, HANDLE made)
{
    OldDacl fresh;
    read_old_dacl(made, fresh);
    const bool same = same_dacl(old, fresh);
    forget_old_dacl(fresh);
    return same;
}

void forget_old_dacl(OldDacl& old)
{
    LocalFree(old.descriptor);
    LocalFree(old.owner_and_label);
    old.descriptor = nullptr;
    old.dacl = nullptr;
    old.owner_and_label = nullptr;
}

// READ_CONTROL is all either needs: the label is read without the right
// to the SACL that holds it. A share may still refuse the label and answer
// for the owner, which a replacement would change all the same.
void read_old_owner_and_label(HANDLE look, OldDacl& old)
{
    constexpr SECURITY_INFORMATION ASKED[] = {OWNER_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                                              OWNER_SECURITY_INFORMATION};
    old.owner_and_label = nullptr;
    for (const SECURITY_INFORMATION information : ASKED) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (owner_and_label_of(look, information, &descriptor) == ERROR_SUCCESS) {
            old.owner_and_label = descriptor;
            old.owner_and_label_read = information;
            return;
        }
    }
}

bool same_owner_and_label(PSECURITY_DESCRIPTOR a, PSECURITY_DESCRIPTOR b)
{
    PSID owner_a = nullptr;
    PSID owner_b = nullptr;
    if (!owner_of(a, owner_a) || !owner_of(b, owner_b))
        return false;
    if ((owner_a == nullptr) != (owner_b == nullptr) ||
        (owner_a != nullptr && EqualSid(owner_a, owner_b) == 0))
        return false;
    const ACE_HEADER* label_a = nullptr;
    const ACE_HEADER* label_b = nullptr;
    if (!label_of(a, label_a) || !label_of(b, label_b))
        return false;
    if (label_a == nullptr || label_b == nullptr)
        return label_a == label_b;
    return label_a->AceSize == label_b->AceSize && std::memcmp(label_a, label_b, label_a->AceSize) == 0;
}

bool keeps_owner_and_label(const OldDacl& old, HANDLE made)
{
    if (old.owner_and_label == nullptr)
        return true;
    PSECURITY_DESCRIPTOR given = nullptr;
    if (GetSecurityInfo(made, SE_FILE_OBJECT, old.owner_and_label_read, nullptr, nullptr, nullptr, nullptr,
                        &given) != ERROR_SUCCESS)
        return false;
    const bool same = same_owner_and_label(old.owner_and_label, given);
    LocalFree(given);
    return same;
}

// The ACL is as long as its entries: the system adds the folder's to it.
DWORD own_entries_size(PACL dacl)
{
    DWORD size = sizeof(ACL);
    DWORD index = 0;
    for (const ACE_HEADER* entry = next_own_entry(dacl, index); entry != nullptr;
         entry = next_own_entry(dacl, ++index))
        size += entry->AceSize;
    return size;
}

PACL own_entries(PACL dacl)
{
    OwnAcl& own_acl = own_acls[thread_slot()];
    const DWORD size = own_entries_size(dacl);
    if (size > sizeof own_acl ||
        InitializeAcl(&own_acl.acl, size, dacl != nullptr ? dacl->AclRevision : ACL_REVISION) == 0)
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
// the old file. A DACL that does not inherit and has no entries at all
// grants everything, and is given as it is.
bool give_dacl(HANDLE made, const OldDacl& old)
{
    PACL dacl = old.dacl;
    SECURITY_INFORMATION information = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    if (!old.protected_dacl && (old.dacl != nullptr || old.descriptor == nullptr)) {
        dacl = own_entries(old.dacl);
        information = DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
        if (dacl == nullptr)
            return false;
    }
    const DWORD error = set_dacl(made, information, dacl);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

// An empty DACL that inherits: the folder's entries, as a new file made
// there gets them.
bool give_folder_dacl(HANDLE made)
{
    OldDacl inheriting = {};
    if (!give_dacl(made, inheriting))
        return is_security_refusal(GetLastError());
    return !has_no_entries(made) || give_default_dacl(made) || is_security_refusal(GetLastError());
}

// A file system without DACLs (FAT), a share whose server decides the
// rights itself, and a folder whose DACL the user may not read refuse
// one.
bool is_security_refusal(DWORD error)
{
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_PRIVILEGE_NOT_HELD;
}

// Made once, by the first thread that asks (the static's start is
// thread-safe): the workers only read it. The user does not change.
SECURITY_ATTRIBUTES* users_own_security()
{
    static const bool made = make_users_descriptor();
    static SECURITY_ATTRIBUTES security = {sizeof(SECURITY_ATTRIBUTES), &users_descriptor, FALSE};
    if (!made)
        SetLastError(users_descriptor_error);
    return made ? &security : nullptr;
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
    basic.FileAttributes = attributes_of_new_contents(attributes);
    return SetFileInformationByHandle(temporary, FileBasicInfo, &basic, sizeof basic) != 0;
}
