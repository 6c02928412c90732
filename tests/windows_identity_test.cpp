/*
 * Checks how a file's identity is built and compared. An identity comes from a 128-bit file ID,
 * from the 64-bit file index or from the final path, and two are equal just when form, volume and
 * ID agree. Most tests fill the Windows structures in memory, so they cover file systems the test
 * machine may lack. The last one makes two real files in the current directory and compares the
 * identity read through an open handle with the one read by name.
 */
#include "windows/identity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The argument goes into byte 15, in the upper half of the ID, and byte 0 is fixed at 7. So
// id_info(5, 1) and id_info(5, 2) agree in their first eight bytes, and a comparison that read
// only those would take them for one file.
FILE_ID_INFO id_info(unsigned long long volume, unsigned char last)
{
    FILE_ID_INFO info = {};
    info.VolumeSerialNumber = volume;
    info.FileId.Identifier[0] = 7;
    info.FileId.Identifier[15] = last;
    return info;
}

// The index is split as Windows gives it: handle_info(5, 1, 2) stands for volume 5 and index 1 *
// 2^32 + 2.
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
    // The same number that handle_info(5, 1, 2) carries, copied into the first eight bytes with
    // the rest left zero. Volume and index then agree, so the form is what must keep the two
    // apart.
    const unsigned long long index = 1ULL << 32 | 2;
    std::memcpy(info.FileId.Identifier, &index, sizeof index);
    EXPECT_FALSE(same_identity(identity_of(info), identity_of(handle_info(5, 1, 2))));
}

// Which answer the identity must be made from; NONE means that identity_from() returns false.
enum class Form { FILE_ID_128, FILE_INDEX, FINAL_PATH, NONE };

// A null pointer stands for a question that got no answer, unlike a structure of zeros, which is
// an answer without an ID. A path alone does not suffice: with both structures null the case
// expects NONE, though PATH is given.
struct AnswersCase {
    const char* title;
    const FILE_ID_INFO* id_info;
    const BY_HANDLE_FILE_INFORMATION* info;
    const wchar_t* final_path;
    Form form;
};

const FILE_ID_INFO WITH_ID = id_info(5, 1);
const FILE_ID_INFO ZERO_ID = {};
const BY_HANDLE_FILE_INFORMATION WITH_INDEX = handle_info(5, 1, 2);
// The volume is set and the index is zero: a volume number alone makes no ID.
const BY_HANDLE_FILE_INFORMATION ZERO_INDEX = handle_info(5, 0, 0);
const wchar_t* const PATH = L"\\\\?\\C:\\Lab\\run7\\a.dat";

// A file system without IDs answers with zeros, which are no ID: the next
// answer is taken, and the final path where every ID is zero.
const AnswersCase ANSWERS_CASES[] = {
    {"IdInfo", &WITH_ID, &WITH_INDEX, PATH, Form::FILE_ID_128},
    {"ZeroIdInfoThenIndex", &ZERO_ID, &WITH_INDEX, PATH, Form::FILE_INDEX},
    {"NoIdInfoThenIndex", nullptr, &WITH_INDEX, PATH, Form::FILE_INDEX},
    {"BothZeroThenPath", &ZERO_ID, &ZERO_INDEX, PATH, Form::FINAL_PATH},
    {"ZeroIdInfoNoIndexThenPath", &ZERO_ID, nullptr, PATH, Form::FINAL_PATH},
    {"NoIdInfoZeroIndexThenPath", nullptr, &ZERO_INDEX, PATH, Form::FINAL_PATH},
    {"BothZeroNoPath", &ZERO_ID, &ZERO_INDEX, nullptr, Form::NONE},
    {"NoAnswerAtAll", nullptr, nullptr, PATH, Form::NONE},
};

class IdentityAnswersTest : public testing::TestWithParam<AnswersCase> {};

TEST_P(IdentityAnswersTest, GiveTheFirstIdThatIsNotZero)
{
    const AnswersCase& answers = GetParam();
    FileIdentity identity = {};
    const bool known = identity_from({answers.id_info, answers.info, answers.final_path}, identity);
    ASSERT_EQ(known, answers.form != Form::NONE);
    if (!known)
        return;
    // Built by the function for the expected form. As identities of different forms are never
    // equal, the comparison below also proves which answer was taken.
    FileIdentity expected = {};
    if (answers.form == Form::FILE_ID_128)
        expected = identity_of(WITH_ID);
    else if (answers.form == Form::FILE_INDEX)
        expected = identity_of(WITH_INDEX);
    else
        expected = identity_of_path(PATH);
    EXPECT_TRUE(same_identity(identity, expected));
    EXPECT_TRUE(has_file_id(identity));
}

INSTANTIATE_TEST_SUITE_P(Cases, IdentityAnswersTest, testing::ValuesIn(ANSWERS_CASES),
                         [](const testing::TestParamInfo<AnswersCase>& info) {
                             // The title becomes part of the test's name, so GoogleTest needs it
                             // unique and made of letters, digits or underscores.
                             return std::string(info.param.title);
                         });

TEST(FileIdentity, ZeroIdsAreNoIds)
{
    EXPECT_FALSE(has_file_id(identity_of(ZERO_ID)));
    EXPECT_FALSE(has_file_id(identity_of(ZERO_INDEX)));
    EXPECT_TRUE(has_file_id(identity_of(WITH_ID)));
    EXPECT_TRUE(has_file_id(identity_of(WITH_INDEX)));
}

TEST(FileIdentity, AFinalPathIsComparedWithoutCase)
{
    EXPECT_TRUE(same_identity(identity_of_path(L"\\\\?\\C:\\Lab\\run7\\a.dat"),
                              identity_of_path(L"\\\\?\\c:\\LAB\\RUN7\\A.DAT")));
    // The letters U+00E4 and U+00C4 differ only in case, so folding A to Z alone would fail here.
    EXPECT_TRUE(same_identity(identity_of_path(L"\\\\?\\C:\\Messung_\u00e4.dat"),
                              identity_of_path(L"\\\\?\\C:\\MESSUNG_\u00c4.DAT")));
    EXPECT_FALSE(same_identity(identity_of_path(L"\\\\?\\C:\\Lab\\run7\\a.dat"),
                               identity_of_path(L"\\\\?\\C:\\Lab\\run7\\b.dat")));
    EXPECT_FALSE(
        same_identity(identity_of_path(L"\\\\?\\C:\\Lab\\run7"), identity_of_path(L"\\\\?\\D:\\Lab\\run7")));
}

TEST(FileIdentity, AFinalPathNeverEqualsAnId)
{
    const FileIdentity by_path = identity_of_path(PATH);
    FILE_ID_INFO info = {};
    info.VolumeSerialNumber = by_path.volume;
    // Volume and ID bytes are taken over from the path's identity, so again the form is the one
    // difference left. The copy needs an id field no longer than the 16 bytes of Identifier.
    std::memcpy(info.FileId.Identifier, by_path.id, sizeof by_path.id);
    EXPECT_FALSE(same_identity(identity_of(info), by_path));
}

TEST(FileIdentity, OfAHandleIsThatOfItsName)
{
    const wchar_t* first = L"identity-test-first.tmp";
    const wchar_t* second = L"identity-test-second.tmp";
    // Both files exist until the comparisons are done, since a file system may give the ID of a
    // deleted file to a new one. Each handle is closed at once: it shares nothing, so a later open
    // would be refused.
    for (const wchar_t* name : {first, second}) {
        HANDLE made =
            CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(made, INVALID_HANDLE_VALUE);
        CloseHandle(made);
    }
    // Reading is shared but deletion is not, so this handle must be closed before DeleteFileW can
    // remove the file.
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
