// Windows test helper named by COMSPEC: records each start, with its
// command line, in the file MEASCONV_TEST_STARTS names, and does nothing
// else.

#include <cstdio>
#include <cstdlib>

#include <windows.h>

int main()
{
    const char* log = std::getenv("MEASCONV_TEST_STARTS");
    std::FILE* file = log != nullptr ? std::fopen(log, "a") : nullptr;
    if (file == nullptr)
        return 1;
    std::fprintf(file, "%s\n", GetCommandLineA());
    return std::fclose(file) == 0 ? 0 : 1;
}
