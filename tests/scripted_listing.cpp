// Stands in for the command interpreter in a test build: the listing holds
// exactly the names of MEASCONV_TEST_LISTING, so that the batch run can be
// shown listings no directory gives (empty lines, paths, a last name
// without its line end). On POSIX it holds the variable's bytes; on Windows
// it is in UTF-16, as the interpreter writes it, each line end CR LF, or,
// with MEASCONV_TEST_LISTING_ANSI set, in the ANSI code page, as an
// interpreter that ignores /u writes it. There MEASCONV_TEST_CONSOLE_GONE
// set has the program lose its console once the listing is written, as when
// the console's window is closed during a run.

#include "platform.h"
#ifdef _WIN32
#include "windows/files.h"
#else
#include "posix/files.h"

#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <cwchar>

#include <windows.h>
#endif

namespace {

constexpr const char* LISTING_NAME = "$temp.txt";

#ifdef _WIN32
void write_utf16(const wchar_t* listing, std::FILE* file)
{
    for (; *listing != L'\0'; ++listing) {
        if (*listing == L'\n')
            (void)std::fwrite(L"\r", sizeof(wchar_t), 1, file);
        (void)std::fwrite(listing, sizeof(wchar_t), 1, file);
    }
}

void write_names(std::FILE* file)
{
    if (std::getenv("MEASCONV_TEST_LISTING_ANSI") != nullptr) {
        const char* listing = std::getenv("MEASCONV_TEST_LISTING");
        if (listing != nullptr)
            std::fputs(listing, file);
        return;
    }
    const wchar_t* listing = _wgetenv(L"MEASCONV_TEST_LISTING");
    if (listing != nullptr)
        write_utf16(listing, file);
}

void lose_console_if_asked()
{
    if (std::getenv("MEASCONV_TEST_CONSOLE_GONE") != nullptr)
        (void)FreeConsole();
}
#else
void write_names(std::FILE* file)
{
    const char* listing = std::getenv("MEASCONV_TEST_LISTING");
    if (listing != nullptr)
        std::fputs(listing, file);
}

void lose_console_if_asked() {}
#endif

int write_listing()
{
    std::FILE* file = std::fopen(LISTING_NAME, "wb");
    if (file == nullptr)
        return 1;
    write_names(file);
    return std::fclose(file) == 0 ? 0 : 1;
}

} // namespace

int run_command(const char* command_line)
{
    if (std::strcmp(command_line, "del $temp.txt") == 0)
        return std::remove(LISTING_NAME) == 0 ? 0 : 1;
    const int status = write_listing();
    lose_console_if_asked();
    return status;
}

#ifndef _WIN32
// The POSIX stand-in hands its listing over as a stream; here it is read
// back by name.
std::FILE* open_listing(const char*& problem, bool& made_here, bool& about_folder)
{
    about_folder = false;
    std::FILE* listing = std::fopen(LISTING_NAME, "r");
    made_here = listing != nullptr;
    if (listing == nullptr)
        problem = std::strerror(errno);
    return listing;
}

unsigned names_left_out()
{
    return 0;
}

bool listing_left()
{
    return access(LISTING_NAME, F_OK) == 0;
}

// MEASCONV_TEST_PLANT_LINK names a file: a symbolic link to it takes the
// data file's name once the name has been looked at. MEASCONV_TEST_PLANT_FILE
// holds text that another program writes as a new data file meanwhile.
void data_file_checked(const char* name)
{
    const char* target = std::getenv("MEASCONV_TEST_PLANT_LINK");
    // glibc's fortified headers insist that symlink's result is looked at;
    // a link not made fails the test that expects it, this says why.
    if (target != nullptr && std::remove(name) == 0 && symlink(target, name) != 0)
        std::perror("symlink");
    const char* text = std::getenv("MEASCONV_TEST_PLANT_FILE");
    std::FILE* planted = text != nullptr ? std::fopen(name, "wx") : nullptr;
    if (planted != nullptr) {
        (void)std::fputs(text, planted);
        (void)std::fclose(planted);
    }
}
#endif

#ifdef _WIN32
// MEASCONV_TEST_OLD_DATA_FILE says what another program does to an old data
// file as its new contents' file is made: "write" puts 8 bytes at its start,
// "cut" leaves it empty; "cut measurement" leaves its measurement file (the
// same name ending in .lvm) empty instead, and "write measurement" puts 8
// bytes in the middle of that and 8 before its end.
void new_contents_begun(const wchar_t* data_name)
{
    const char* change = std::getenv("MEASCONV_TEST_OLD_DATA_FILE");
    if (change == nullptr)
        return;
    wchar_t name[MAX_PATH];
    const std::size_t length = std::wcslen(data_name);
    if (length < 4 || length >= MAX_PATH)
        return;
    std::wcscpy(name, data_name);
    if (std::strstr(change, " measurement") != nullptr)
        std::wcscpy(name + length - 3, L"lvm");
    HANDLE other = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    LARGE_INTEGER size = {};
    if (std::strcmp(change, "write") == 0) {
        (void)WriteFile(other, "XXXXXXXX", 8, &written, nullptr);
    } else if (std::strcmp(change, "write measurement") == 0 && GetFileSizeEx(other, &size) != 0) {
        const LONGLONG places[] = {size.QuadPart / 2, size.QuadPart - 8};
        for (const LONGLONG at : places) {
            OVERLAPPED where = {};
            where.Offset = static_cast<DWORD>(at);
            where.OffsetHigh = static_cast<DWORD>(at >> 32);
            (void)WriteFile(other, "XXXXXXXX", 8, &written, &where);
        }
    } else {
        (void)SetEndOfFile(other);
    }
    CloseHandle(other);
}
#endif
