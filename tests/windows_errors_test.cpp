/*
 * Checks two ways of telling a user what went wrong on Windows: reason_for_error for error codes,
 * and folder_problem for folders the command interpreter cannot start in. Fixed texts stand in
 * tables that parameterized tests go through. Codes outside the error table are compared with what
 * system_words gets from Windows at run time, so those expectations follow the system's own
 * messages and language. The plain tests also check for which codes has_own_reason answers true.
 */
#include "windows/errors.h"
#include "windows/files.h"

#include <gtest/gtest.h>

#include <string>

#include <windows.h>

namespace {

// The reason is compared as a whole, so a wording changed in reason_for_error has to be changed
// here too.
struct ErrorCase {
    unsigned long error;
    const char* reason;
};

// The codes for the cloud client's texts are listed singly because they form no range: 361 lies
// between 358 and 363, yet it belongs to SYSTEM_NAMED_ERRORS and must get Windows' own words.
const ErrorCase ERROR_CASES[] = {
    {ERROR_SHARING_VIOLATION, "In use by another program; close it there and run again"},
    {ERROR_LOCK_VIOLATION, "In use by another program; close it there and run again"},
    {ERROR_USER_MAPPED_FILE, "In use by another program; close it there and run again"},
    {362, "The cloud sync client that keeps this file is not running; start it and run again"},
    {388, "The cloud sync client that keeps this file is offline; connect and run again"},
    {363, "The cloud sync client that keeps this file could not give it"},
    {404, "The cloud sync client that keeps this file could not give it"},
    {358, "The cloud sync client that keeps this file could not give it"},
    {426, "The cloud sync client that keeps this file could not give it"},
    {475, "The cloud sync client that keeps this file could not give it"},
    {ERROR_DISK_FULL, "No space left on device"},
    {ERROR_HANDLE_DISK_FULL, "No space left on device"},
    {ERROR_WRITE_PROTECT, "Read-only file system"},
    {ERROR_CANNOT_MAKE, "The folder can take no more files"},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many open files"},
    {ERROR_FILE_NOT_FOUND, "No such file or directory"},
    {ERROR_PATH_NOT_FOUND, "No such file or directory"},
    {ERROR_ACCESS_DENIED, "Permission denied"},
    // A failed call that left no code: nothing but that it failed is known.
    {ERROR_SUCCESS, "Input/output error"},
};

// Codes among the cloud files' that name other causes, and any other code
// beyond the table, such as a network drive gone mid-write: Windows' words,
// as FormatMessage gives them, without the line end and the full stop.
const unsigned long SYSTEM_NAMED_ERRORS[] = {361,
                                             367,
                                             369,
                                             376,
                                             384,
                                             385,
                                             399,
                                             400,
                                             401,
                                             402,
                                             403,
                                             405,
                                             ERROR_NETNAME_DELETED,
                                             ERROR_SEM_TIMEOUT,
                                             ERROR_IO_DEVICE,
                                             ERROR_BAD_NETPATH,
                                             ERROR_UNEXP_NET_ERR,
                                             ERROR_CRC,
                                             ERROR_INVALID_PARAMETER};

// Gives Windows' message for the code in UTF-8, trimmed as reason_for_error is expected to trim
// it. Where Windows has no message, length is 0, the trimming is skipped, the conversion returns 0
// and the result is empty.
std::string system_words(unsigned long error)
{
    wchar_t words[512] = {};
    // Some system messages hold inserts such as %1. No arguments are passed for them, so the flag
    // has to leave them as they stand.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                  0, words, 512, nullptr);
    // Works backwards from the end: "Gone.\r\n" loses the line feed, the carriage return and then
    // the full stop, while full stops inside the text stay.
    while (length > 0 && (words[length - 1] == L'\r' || words[length - 1] == L'\n' ||
                          words[length - 1] == L' ' || words[length - 1] == L'.'))
        --length;
    char bytes[2048] = {};
    // At most 511 UTF-16 units come in, each needing at most three bytes, so 1533 bytes fit into
    // the 2047 offered. As the length is given, no terminating null is counted in size.
    const int size = WideCharToMultiByte(CP_UTF8, 0, words, static_cast<int>(length), bytes, sizeof bytes - 1,
                                         nullptr, nullptr);
    return std::string(bytes, static_cast<std::size_t>(size));
}

class ErrorReasons : public testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorReasons, NameTheCause)
{
    EXPECT_EQ(std::string(reason_for_error(GetParam().error)), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorReasons, testing::ValuesIn(ERROR_CASES),
                         [](const testing::TestParamInfo<ErrorCase>& info) {
                             // Gives names such as Error362. GoogleTest wants these unique and
                             // made of letters, digits and underscores, so a code can stand in the
                             // table only once.
                             return "Error" + std::to_string(info.param.error);
                         });

TEST(ErrorReasons, EveryOtherCauseIsInWindowsWords)
{
    for (const unsigned long error : SYSTEM_NAMED_ERRORS) {
        const std::string words = system_words(error);
        const std::string reason = reason_for_error(error);
        EXPECT_NE(reason, "The cloud sync client that keeps this file could not give it") << error;
        EXPECT_NE(reason, "Permission denied") << error;
        EXPECT_TRUE(has_own_reason(error)) << error;
        // Where Windows has no words for it, its code is given.
        EXPECT_EQ(reason, words.empty() ? "Windows error " + std::to_string(error) : words) << error;
        // A failed EXPECT does not end the test, so an empty reason can get this far; it is tested
        // first because back() needs a character.
        EXPECT_TRUE(reason.empty() || (reason.back() != '.' && reason.back() != '\n')) << error;
    }
}

// The network's and the devices' causes have words of their own in Windows.
TEST(ErrorReasons, ANetworkDriveGoneIsSaidSo)
{
    // The test above also accepts the bare "Windows error" form with a number; this makes sure
    // that for these three codes real words were compared.
    for (const unsigned long error : {ERROR_NETNAME_DELETED, ERROR_SEM_TIMEOUT, ERROR_IO_DEVICE})
        EXPECT_FALSE(system_words(error).empty()) << error;
}

// False does not mean that there is no text: the three codes refused here have their reasons in
// ERROR_CASES too.
TEST(ErrorReasons, OwnReasonsAreThoseBeyondTheCLibrarys)
{
    EXPECT_TRUE(has_own_reason(ERROR_LOCK_VIOLATION));
    EXPECT_TRUE(has_own_reason(388));
    EXPECT_FALSE(has_own_reason(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(has_own_reason(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(has_own_reason(ERROR_SUCCESS));
    EXPECT_TRUE(has_own_reason(ERROR_NETNAME_DELETED));
}

// A null problem stands for a folder the interpreter can start in. The title becomes part of the
// test's name, so it has to be unique, without spaces or punctuation.
struct FolderCase {
    const char* title;
    std::wstring folder;
    const char* problem;
};

const char* const NETWORK =
    "The command interpreter cannot work in a network folder; map it to a drive letter "
    "(for instance with pushd) and run there";
const char* const LONG_FORM = "The command interpreter cannot work in a folder given by its \\\\?\\ name; "
                              "enter it by its drive letter and run there";
// The 260 include the terminating null: "C:\" and 256 letters make 259 characters and still pass,
// while 257 letters make 260 and get this text.
const char* const TOO_LONG = "The folder's path is too long for the command interpreter (260 characters at "
                             "most); run in a folder with a shorter path";

// Wine gives its programs no such folders: it names a \\?\C:\ folder by
// its drive letter, and starts no program in a folder past MAX_PATH.
const FolderCase FOLDER_CASES[] = {
    {"DriveLetter", L"C:\\lab\\run7", nullptr},
    {"Root", L"D:\\", nullptr},
    {"Share", L"\\\\nas\\lab\\run7", NETWORK},
    {"LongFormShare", L"\\\\?\\UNC\\nas\\lab", NETWORK},
    {"LongFormDrive", L"\\\\?\\C:\\lab\\run7", LONG_FORM},
    {"LongestThatWorks", L"C:\\" + std::wstring(256, L'a'), nullptr},
    {"PastMaxPath", L"C:\\" + std::wstring(257, L'a'), TOO_LONG},
};

class FolderProblem : public testing::TestWithParam<FolderCase> {};

TEST_P(FolderProblem, SaysWhyTheInterpreterCannotStartThere)
{
    const char* problem = folder_problem(GetParam().folder.c_str());
    // Null and text need separate checks, as a std::string cannot be made from a null pointer.
    // Where a text is expected, "(none)" stands in for null, so the test fails with a readable
    // message, and the std::string makes the comparison one of characters, not of addresses.
    if (GetParam().problem == nullptr)
        EXPECT_EQ(problem, nullptr);
    else
        EXPECT_EQ(std::string(problem != nullptr ? problem : "(none)"), GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderProblem, testing::ValuesIn(FOLDER_CASES),
                         [](const testing::TestParamInfo<FolderCase>& info) {
                             return std::string(info.param.title);
                         });

} // namespace
