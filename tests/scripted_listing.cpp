// Stands in for the command interpreter in a test build: the listing holds
// exactly the bytes of MEASCONV_TEST_LISTING, so that the batch run can be
// shown listings no directory gives (empty lines, paths, a last name
// without its line end).

#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int run_command(const char* command_line)
{
    if (std::strcmp(command_line, "del $temp.txt") == 0)
        return std::remove("$temp.txt") == 0 ? 0 : 1;
    const char* listing = std::getenv("MEASCONV_TEST_LISTING");
    std::FILE* file = std::fopen("$temp.txt", "wb");
    if (file == nullptr)
        return 1;
    if (listing != nullptr)
        std::fputs(listing, file);
    return std::fclose(file) == 0 ? 0 : 1;
}
