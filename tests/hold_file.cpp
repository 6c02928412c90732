// Windows test helper: holds FILE open until its standard input ends, as
// another program holds it: without sharing it, as a spreadsheet program
// holds an open sheet, or with "shared" sharing reading and writing but not
// deletion, as a viewer or a logger may. Says "held" once it does.
//
//   hold_file FILE [shared]

#include <cstdio>
#include <cstring>

#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    const DWORD sharing =
        argc == 3 && std::strcmp(argv[2], "shared") == 0 ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
    HANDLE held = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, sharing, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    std::puts("held");
    (void)std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    CloseHandle(held);
    return 0;
}
