// Windows test helper: holds FILE open until its standard input ends, as
// another program holds it: without sharing it, as a spreadsheet program
// holds an open sheet; with "shared" sharing reading and writing but not
// deletion, as a viewer or a logger may; or with SHARING, any of the
// letters r, w and d, sharing reading, writing and deletion as they say, as
// a sync client or an indexer shares all three. Says "held" once it does.
//
//   hold_file FILE [shared | SHARING]

#include <cstdio>
#include <cstring>

#include <windows.h>

namespace {

DWORD sharing_of(const char* letters)
{
    if (std::strcmp(letters, "shared") == 0)
        return FILE_SHARE_READ | FILE_SHARE_WRITE;
    DWORD sharing = 0;
    for (const char* letter = letters; *letter != '\0'; ++letter)
        sharing |= *letter == 'r'   ? FILE_SHARE_READ
                   : *letter == 'w' ? FILE_SHARE_WRITE
                   : *letter == 'd' ? FILE_SHARE_DELETE
                                    : 0;
    return sharing;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    const DWORD sharing = argc == 3 ? sharing_of(argv[2]) : 0;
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
