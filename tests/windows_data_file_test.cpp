// The steps of writing a data file on Windows, where Wine can show them:
// what a DACL's own entries are and when two DACLs are the same, taken from
// descriptors written out (Wine keeps no DACL of a file: it shows one made
// from the POSIX mode bits); the temporary's name in a deep folder; and
// writing in place with real files.

#include "platform.h"
#include "windows/data_file_steps.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

// An OldDacl of the descriptor written in SDDL, freed at the end.
struct Dacl {
    explicit Dacl(const wchar_t* sddl)
    {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_NE(
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr),
            0);
        EXPECT_TRUE(dacl_of(descriptor, old));
    }
    ~Dacl()
    {
        forget_old_dacl(old);
    }
    Dacl(const Dacl&) = delete;
    Dacl& operator=(const Dacl&) = delete;
    OldDacl old = {};
};

struct SameCase {
    const wchar_t* a;
    const wchar_t* b;
    bool same;
};

// Built-in administrators (BA), users (BU), everyone (WD); ID marks an
// inherited entry, P a DACL kept from inheriting.
// Inherited entries count too: a file moved in from another folder keeps
// those it inherited there.
const SameCase SAME_CASES[] = {
    {L"D:(A;;FA;;;BA)(A;ID;FR;;;BU)", L"D:(A;;FA;;;BA)(A;ID;FA;;;WD)", false},
    {L"D:(A;ID;FR;;;BU)", L"D:(A;ID;FA;;;WD)", false},
    {L"D:(A;;FA;;;BA)(A;ID;FR;;;BU)", L"D:(A;;FA;;;BA)(A;ID;FR;;;BU)", true},
    {L"D:(A;;FA;;;BA)(D;ID;FW;;;WD)", L"D:(A;;FA;;;BA)", false},
    {L"D:(A;;FA;;;BA)", L"D:(A;;FA;;;BA)(A;ID;FR;;;WD)", false},
    {L"D:P(A;;FA;;;BA)", L"D:(A;;FA;;;BA)", false},
    {L"D:P(A;;FA;;;BA)", L"D:P(A;;FA;;;BA)", true},
    {L"D:(A;;FA;;;BA)(A;;FR;;;BU)", L"D:(A;;FR;;;BU)(A;;FA;;;BA)", false},
    {L"D:(A;;FA;;;BA)", L"D:(A;;FA;;;BA)(A;;FR;;;BU)", false},
    {L"D:(A;;FA;;;BA)", L"D:(D;;FA;;;BA)", false},
};

TEST(OldDacls, AreTheSameByAllTheirEntriesAndTheirProtection)
{
    for (const SameCase& known : SAME_CASES) {
        const Dacl a(known.a);
        const Dacl b(known.b);
        EXPECT_EQ(same_dacl(a.old, b.old), known.same) << std::wstring(known.a) << L" " << known.b;
    }
}

// An owner of the domain 1-2-3's, O: none; a mandatory label (ML) of
// Low (LW) or Medium (ME) that keeps lower levels from writing (NW) or
// reading (NR).
const SameCase OWNER_AND_LABEL_CASES[] = {
    {L"O:S-1-5-21-1-2-3-1000", L"O:S-1-5-21-1-2-3-1000", true},
    {L"O:S-1-5-21-1-2-3-1001", L"O:S-1-5-21-1-2-3-1000", false},
    {L"O:BA", L"O:S-1-5-21-1-2-3-1000", false},
    {L"O:S-1-5-21-1-2-3-1000S:(ML;;NW;;;LW)", L"O:S-1-5-21-1-2-3-1000", false},
    {L"O:S-1-5-21-1-2-3-1000", L"O:S-1-5-21-1-2-3-1000S:(ML;;NW;;;LW)", false},
    {L"O:S-1-5-21-1-2-3-1000S:(ML;;NW;;;LW)", L"O:S-1-5-21-1-2-3-1000S:(ML;;NW;;;LW)", true},
    {L"O:S-1-5-21-1-2-3-1000S:(ML;;NW;;;LW)", L"O:S-1-5-21-1-2-3-1000S:(ML;;NW;;;ME)", false},
    {L"O:S-1-5-21-1-2-3-1000S:(ML;;NW;;;LW)", L"O:S-1-5-21-1-2-3-1000S:(ML;;NWNR;;;LW)", false},
    {L"O:S-1-5-21-1-2-3-1000S:", L"O:S-1-5-21-1-2-3-1000", true},
    {L"D:(A;;FA;;;BA)", L"D:(A;;FR;;;BU)", true},
    {L"D:(A;;FA;;;BA)", L"O:S-1-5-21-1-2-3-1000", false},
};

// A descriptor written in SDDL, freed at the end.
struct Descriptor {
    explicit Descriptor(const wchar_t* sddl)
    {
        EXPECT_NE(
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr),
            0)
            << std::wstring(sddl);
    }
    ~Descriptor()
    {
        LocalFree(descriptor);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
};

TEST(OwnersAndLabels, AreTheSameOnlyWhereBothAre)
{
    for (const SameCase& known : OWNER_AND_LABEL_CASES) {
        const Descriptor a(known.a);
        const Descriptor b(known.b);
        EXPECT_EQ(same_owner_and_label(a.descriptor, b.descriptor), known.same)
            << std::wstring(known.a) << L" " << known.b;
    }
}

TEST(OwnersAndLabels, UnreadOnesAreKeptByAnyFile)
{
    const OldDacl unread = {};
    HANDLE made = CreateFileW(L"owner-probe.tmp", GENERIC_WRITE | READ_CONTROL, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(keeps_owner_and_label(unread, made));
    CloseHandle(made);
}

TEST(OldDacls, UnreadOnesAreNeverTheSame)
{
    const Dacl a(L"D:(A;;FA;;;BA)");
    const OldDacl unread = {};
    EXPECT_FALSE(same_dacl(a.old, unread));
    EXPECT_FALSE(same_dacl(unread, unread));
}

TEST(OldDacls, ProtectionIsRead)
{
    EXPECT_TRUE(Dacl(L"D:P(A;;FA;;;BA)").old.protected_dacl);
    EXPECT_FALSE(Dacl(L"D:AI(A;;FA;;;BA)").old.protected_dacl);
}

// What SetSecurityInfo is given for a DACL that inherits: its own entries,
// in their order; the folder gives the rest.
TEST(OldDacls, OwnEntriesLeaveOutTheInheritedOnes)
{
    const Dacl old(L"D:AI(A;ID;FA;;;SY)(A;;FA;;;BA)(A;ID;FR;;;BU)(D;;FW;;;WD)");
    PACL own = own_entries(old.old.dacl);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->AceCount, 2U);
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_NE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION), 0);
    ASSERT_NE(SetSecurityDescriptorDacl(&descriptor, TRUE, own, FALSE), 0);
    OldDacl made = {};
    ASSERT_TRUE(dacl_of(&descriptor, made));
    const Dacl expected(L"D:(A;;FA;;;BA)(D;;FW;;;WD)");
    EXPECT_TRUE(same_dacl(made, expected.old));
    for (DWORD index = 0; index < own->AceCount; ++index) {
        void* entry = nullptr;
        ASSERT_NE(GetAce(own, index, &entry), 0);
        EXPECT_EQ(static_cast<ACE_HEADER*>(entry)->AceFlags & INHERITED_ACE, 0);
    }
}

// A temporary is made for its user alone: one entry, for the user, and
// nothing inherited from a folder that may give others more.
TEST(TemporaryDacls, GiveTheUserAloneEverything)
{
    const SECURITY_ATTRIBUTES* security = users_own_security();
    ASSERT_NE(security, nullptr);
    EXPECT_EQ(security->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_EQ(security->bInheritHandle, FALSE);
    OldDacl made = {};
    ASSERT_TRUE(dacl_of(security->lpSecurityDescriptor, made));
    EXPECT_TRUE(made.protected_dacl);
    ASSERT_NE(made.dacl, nullptr);
    ASSERT_EQ(made.dacl->AceCount, 1U);
    void* entry = nullptr;
    ASSERT_NE(GetAce(made.dacl, 0, &entry), 0);
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
    HANDLE token = nullptr;
    ASSERT_NE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token), 0);
    unsigned char user[256];
    DWORD size = 0;
    ASSERT_NE(GetTokenInformation(token, TokenUser, user, sizeof user, &size), 0);
    CloseHandle(token);
    EXPECT_NE(EqualSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, const_cast<DWORD*>(&allowed->SidStart)),
              0);
}

// A folder of its own for each test, entered, and left again at the end.
class InFolder : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, before), 0U);
        wchar_t temp[MAX_PATH + 1];
        ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0U);
        folder = std::wstring(L"\\\\?\\") + temp + L"measconv-data-file-test-" +
                 std::to_wstring(GetCurrentProcessId());
        ASSERT_NE(CreateDirectoryW(folder.c_str(), nullptr), 0);
        ASSERT_NE(SetCurrentDirectoryW(folder.c_str()), 0);
    }
    void TearDown() override
    {
        (void)SetCurrentDirectoryW(before);
        for (auto name = made.rbegin(); name != made.rend(); ++name)
            (void)(DeleteFileW(name->c_str()) || RemoveDirectoryW(name->c_str()));
        (void)RemoveDirectoryW(folder.c_str());
    }
    HANDLE file(const wchar_t* name, const std::string& data, DWORD access = GENERIC_READ | GENERIC_WRITE)
    {
        made.push_back(folder + L"\\" + name);
        HANDLE handle =
            CreateFileW(made.back().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        EXPECT_NE(WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr), 0);
        CloseHandle(handle);
        return CreateFileW(made.back().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }
    std::string contents(const wchar_t* name)
    {
        HANDLE handle = CreateFileW((folder + L"\\" + name).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        std::vector<char> buffer(1 << 20);
        DWORD got = 0;
        EXPECT_NE(ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr), 0);
        CloseHandle(handle);
        return std::string(buffer.data(), got);
    }
    wchar_t before[MAX_PATH];
    std::wstring folder;
    std::vector<std::wstring> made;
};

using TemporaryFolder = InFolder;

TEST_F(TemporaryFolder, IsNothingWhereTheBareNameFits)
{
    wchar_t name[LONGEST_TEMPORARY_PATH];
    std::size_t length = 99;
    ASSERT_TRUE(temporary_folder(name, length));
    EXPECT_EQ(length, 0U);
}

// Wine, like Windows with long paths enabled, opens any such name; without
// them only the \\?\ one would open.
TEST_F(TemporaryFolder, IsTheFullPathWhereTheBareNameWouldPassMaxPath)
{
    std::wstring deep = folder;
    while (deep.size() < MAX_PATH) {
        deep += L"\\a folder with a long name";
        made.push_back(deep);
        ASSERT_NE(CreateDirectoryW(deep.c_str(), nullptr), 0);
    }
    ASSERT_NE(SetCurrentDirectoryW(deep.c_str()), 0);
    wchar_t name[LONGEST_TEMPORARY_PATH];
    std::size_t length = 0;
    ASSERT_TRUE(temporary_folder(name, length));
    wchar_t full[LONGEST_TEMPORARY_PATH];
    ASSERT_NE(GetFullPathNameW(L".", LONGEST_TEMPORARY_PATH, full, nullptr), 0U);
    EXPECT_EQ(std::wstring(name, length), L"\\\\?\\" + std::wstring(full) + L"\\");
}

using WritingInPlace = InFolder;

struct InPlaceCase {
    const char* title;
    std::string old;
    std::string fresh;
};

TEST_F(WritingInPlace, LeavesExactlyTheNewContents)
{
    const InPlaceCase cases[] = {
        {"longer", "old", std::string(300000, 'n') + "end"},
        {"shorter", std::string(300000, 'o'), "new"},
        {"as long", "old", "new"},
        {"empty", "old", ""},
    };
    for (const InPlaceCase& known : cases) {
        HANDLE temporary = file(L"temporary", known.fresh);
        HANDLE data = file(L"data", known.old, GENERIC_WRITE);
        const InPlaceOutcome outcome = write_in_place(temporary, data, true);
        CloseHandle(temporary);
        CloseHandle(data);
        EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_SUCCESS)) << known.title;
        EXPECT_EQ(contents(L"data"), known.fresh) << known.title;
    }
}

// A temporary that cannot be read fails the copy: it is no end of the
// contents. Nothing was written over yet.
TEST_F(WritingInPlace, FailsWhereTheTemporaryCannotBeRead)
{
    for (const char* fresh : {"new, longer than the old", "new"}) {
        HANDLE temporary = file(L"temporary", fresh, GENERIC_WRITE);
        HANDLE data = file(L"data", "old data", GENERIC_WRITE);
        const InPlaceOutcome outcome = write_in_place(temporary, data, true);
        CloseHandle(temporary);
        CloseHandle(data);
        EXPECT_NE(outcome.error, static_cast<DWORD>(ERROR_SUCCESS)) << fresh;
        EXPECT_FALSE(outcome.changed) << fresh;
        EXPECT_EQ(contents(L"data"), "old data") << fresh;
    }
}

TEST_F(WritingInPlace, GivesADeviceTheContentsAsTheyCome)
{
    HANDLE temporary = file(L"temporary", "new");
    HANDLE device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(write_in_place(temporary, device, false).error, static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(temporary);
    CloseHandle(device);
}

using FolderNames = InFolder;

// Names the file system takes as one are never told apart: case, and the
// letters beyond ASCII whose capitals are ASCII ones.
TEST_F(FolderNames, AreThoseTheFolderHadAndThoseNotedSince)
{
    CloseHandle(file(L"x.dat", "old"));
    CloseHandle(file(L".measconv-AbC123.tmp", "left by a killed run"));
    remove_left_temporaries();
    EXPECT_TRUE(may_be_in_folder(L"x.dat"));
    EXPECT_TRUE(may_be_in_folder(L"X.DAT"));
    EXPECT_FALSE(may_be_in_folder(L"y.dat"));
    EXPECT_FALSE(may_be_in_folder(L".measconv-AbC123.tmp"));
    EXPECT_EQ(GetFileAttributesW(L".measconv-AbC123.tmp"), INVALID_FILE_ATTRIBUTES);
    // A name with "~" may be another file's short name.
    EXPECT_TRUE(may_be_in_folder(L"y~1.dat"));
    CloseHandle(file(L"is.dat", "old"));
    note_in_folder(L"is.dat");
    EXPECT_TRUE(may_be_in_folder(L"IS.dat"));
    EXPECT_TRUE(may_be_in_folder(L"\u0131\u017f.dat"));
}

using HeldFiles = InFolder;

TEST_F(HeldFiles, AreToldByAnyHandleOfTheirContents)
{
    HANDLE held = file(L"held", "data");
    EXPECT_TRUE(is_held_open(L"held"));
    CloseHandle(held);
    EXPECT_FALSE(is_held_open(L"held"));
    EXPECT_FALSE(is_held_open(L"missing"));
}

} // namespace

// A new data file and one whose contents changed are both to be taken by
// the next incremental backup, whatever the old file had; the rest of what
// a user may set is kept, and nothing else.
TEST(WindowsDataFile, NewContentsAlwaysCarryTheArchiveAttribute)
{
    EXPECT_EQ(attributes_of_new_contents(0), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(attributes_of_new_contents(FILE_ATTRIBUTE_HIDDEN),
              static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(attributes_of_new_contents(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED),
              static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    EXPECT_EQ(attributes_of_new_contents(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_TEMPORARY),
              static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
}
