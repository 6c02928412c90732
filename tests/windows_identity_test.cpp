#include "windows/identity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

FILE_ID_INFO id_info(unsigned long long volume, unsigned char last)
{
    FILE_ID_INFO info = {};
    info.VolumeSerialNumber = volume;
    info.FileId.Identifier[0] = 7;
    info.FileId.Identifier[15] = last;
    return info;
}

BY_HANDLE_FILE_INFORMATION handle_info(DWORD volume, DWORD high, DWORD low)
{
    BY_HANDLE_FILE_INFORMATION info = {};
    info.dwVolumeSerialNumber = volume;
    info.nFileIndexHigh = high;
    info.nFileIndexLow = low;
    return info;
}

TEST(FileIdentity, TellsFilesApartByAll128Bits)
{
    EXPECT_TRUE(same_identity(identity_of(id_info(5, 1)), identity_of(id_info(5, 1))));
    // ReFS: two files whose IDs agree in their low 64 bits.
    EXPECT_FALSE(same_identity(identity_of(id_info(5, 1)), identity_of(id_info(5, 2))));
    EXPECT_FALSE(same_identity(identity_of(id_info(5, 1)), identity_of(id_info(6, 1))));
}

TEST(FileIdentity, FallsBackToTheFileIndex)
{
    EXPECT_TRUE(same_identity(identity_of(handle_info(5, 1, 2)), identity_of(handle_info(5, 1, 2))));
    EXPECT_FALSE(same_identity(identity_of(handle_info(5, 1, 2)), identity_of(handle_info(5, 1, 3))));
    EXPECT_FALSE(same_identity(identity_of(handle_info(5, 1, 2)), identity_of(handle_info(6, 1, 2))));
}

TEST(FileIdentity, AnIdOfOneFormNeverEqualsOneOfTheOther)
{
    FILE_ID_INFO info = {};
    info.VolumeSerialNumber = 5;
    const unsigned long long index = 1ULL << 32 | 2;
    std::memcpy(info.FileId.Identifier, &index, sizeof index);
    EXPECT_FALSE(same_identity(identity_of(info), identity_of(handle_info(5, 1, 2))));
}

TEST(FileIdentity, OfAHandleIsThatOfItsName)
{
    const wchar_t* first = L"identity-test-first.tmp";
    const wchar_t* second = L"identity-test-second.tmp";
    for (const wchar_t* name : {first, second}) {
        HANDLE made =
            CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(made, INVALID_HANDLE_VALUE);
        CloseHandle(made);
    }
    HANDLE opened = CreateFileW(first, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    FileIdentity held = {};
    FileIdentity named = {};
    FileIdentity other = {};
    EXPECT_TRUE(file_identity(opened, held));
    EXPECT_TRUE(named_file_identity(first, named));
    EXPECT_TRUE(named_file_identity(second, other));
    CloseHandle(opened);
    EXPECT_TRUE(same_identity(held, named));
    EXPECT_FALSE(same_identity(held, other));
    DeleteFileW(first);
    DeleteFileW(second);
}

} // namespace
