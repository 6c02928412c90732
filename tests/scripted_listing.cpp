// Stands in for the command interpreter in a test build: the listing holds
// exactly the bytes of MEASCONV_TEST_LISTING, so that the batch run can be
// shown listings no directory gives (empty lines, paths, a last name
// without its line end). On Windows, MEASCONV_TEST_CONSOLE_GONE set has the
// program lose its console once the listing is written, as when the
// console's window is closed during a run.

#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

int write_listing()
{
    const char* listing = std::getenv("MEASCONV_TEST_LISTING");
    std::FILE* file = std::fopen("$temp.txt", "wb");
    if (file == nullptr)
        return 1;
    if (listing != nullptr)
        std::fputs(listing, file);
    return std::fclose(file) == 0 ? 0 : 1;
}

void lose_console_if_asked()
{
#ifdef _WIN32
    if (std::getenv("MEASCONV_TEST_CONSOLE_GONE") != nullptr)
        (void)FreeConsole();
#endif
}

} // namespace

int run_command(const char* command_line)
{
    if (std::strcmp(command_line, "del $temp.txt") == 0)
        return std::remove("$temp.txt") == 0 ? 0 : 1;
    const int status = write_listing();
    lose_console_if_asked();
    return status;
}
