// Windows test helper: holds FILE open until its standard input ends, as
// another program holds it: without sharing it, as a spreadsheet program
// holds an open sheet; with "shared" sharing reading and writing but not
// deletion, as a viewer or a logger may; or with SHARING, any of the
// letters r, w and d, sharing reading, writing and deletion as they say, as
// a sync client or an indexer shares all three. With "map" it also maps
// the whole file into its memory, as a viewer of large files may; with
// "lock" it also locks one byte past the first 64 KiB, as a database
// locks a record. Says "held" once it does.
//
//   hold_file FILE [shared | SHARING] [map | lock]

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

constexpr DWORD LOCKED_BYTE = 70000;

bool map_or_lock(HANDLE held, const char* how)
{
    if (std::strcmp(how, "lock") == 0)
        return LockFile(held, LOCKED_BYTE, 0, 1, 0) != 0;
    HANDLE mapping = CreateFileMappingA(held, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    return std::strcmp(how, "map") == 0 && mapping != nullptr &&
           MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) != nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4)
        return 2;
    const DWORD sharing = argc >= 3 ? sharing_of(argv[2]) : 0;
    HANDLE held = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, sharing, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE || (argc == 4 && !map_or_lock(held, argv[3])))
        return 1;
    std::puts("held");
    (void)std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    CloseHandle(held);
    return 0;
}
