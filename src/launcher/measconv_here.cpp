// measconv-here: what Explorer's "Convert measurement files here" runs, in
// a console window of its own. It runs measconv in the folder it is given
// and keeps the window open until a key is pressed, so that the progress
// lines and messages can be read. measconv itself never waits.
//
//   measconv-here.exe "FOLDER"
//
// The folder is taken from the command line as Explorer wrote it and
// handed to Windows as the working directory, never through a command
// interpreter: a name such as "a&b", "100%x%" or "%USERPROFILE%" is a name,
// not a command or a variable. A network folder, \\server\share\..., in
// which the interpreter that measconv needs cannot work, is mapped to a
// free drive letter for the run and unmapped after it, as the interpreter's
// pushd and popd do; done here with the calls pushd makes, so that the
// path never passes through the interpreter's parsing there either.

#include <conio.h>
#include <cstdio>
#include <cwchar>

#include <windows.h>
#include <winnetwk.h>

namespace {

constexpr DWORD LONGEST_PATH = 32768;
constexpr const wchar_t* PROGRAM_NAME = L"measconv.exe";
constexpr const char* CLOSE_PROMPT = "\nPress any key to close this window";

wchar_t folder[LONGEST_PATH];
wchar_t program[LONGEST_PATH];
wchar_t share_name[LONGEST_PATH];
wchar_t mapped_folder[LONGEST_PATH];
wchar_t command_line[LONGEST_PATH];
// Why measconv did not run, for the message.
const char* failure = "";
DWORD failure_error;

// The first argument, as Explorer quotes it: "%V" around a folder that
// ends in a backslash, "C:\", is no escaped quote here. Folder names hold no
// quotes.
bool read_folder_argument()
{
    const wchar_t* line = GetCommandLineW();
    if (*line == L'"') {
        line = std::wcschr(line + 1, L'"');
        if (line == nullptr)
            return false;
        ++line;
    }
    while (*line != L'\0' && *line != L' ' && *line != L'\t')
        ++line;
    while (*line == L' ' || *line == L'\t')
        ++line;
    const bool quoted = *line == L'"';
    if (quoted)
        ++line;
    std::size_t length = 0;
    while (line[length] != L'\0' && !(quoted && line[length] == L'"') && length + 1 < LONGEST_PATH)
        ++length;
    if (length == 0 || line[length] != (quoted ? L'"' : L'\0'))
        return false;
    std::wmemcpy(folder, line, length);
    folder[length] = L'\0';
    return true;
}

// measconv.exe beside this program.
bool find_program()
{
    const DWORD length = GetModuleFileNameW(nullptr, program, LONGEST_PATH);
    if (length == 0 || length >= LONGEST_PATH)
        return false;
    wchar_t* directory_end = std::wcsrchr(program, L'\\');
    if (directory_end == nullptr || directory_end + 1 + std::wcslen(PROGRAM_NAME) >= program + LONGEST_PATH)
        return false;
    std::wcscpy(directory_end + 1, PROGRAM_NAME);
    return true;
}

bool is_drive_folder(const wchar_t* path)
{
    return path[0] != L'\0' && path[1] == L':' && (path[2] == L'\\' || path[2] == L'\0');
}

// Runs measconv in directory, in the console of this program, and waits
// for it.
bool run_program_in(const wchar_t* directory)
{
    failure = "measconv could not be started";
    failure_error = 0;
    (void)std::swprintf(command_line, LONGEST_PATH, L"\"%ls\"", program);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(program, command_line, nullptr, nullptr, TRUE, 0, nullptr, directory, &startup,
                       &process) == 0) {
        failure_error = GetLastError();
        return false;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

// \\server\share\dir, or \\?\UNC\server\share\dir, split into the share,
// \\server\share, and the rest, \dir.
bool split_share(const wchar_t* path, const wchar_t*& rest)
{
    const wchar_t* server = nullptr;
    if (std::wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0)
        server = path + 8;
    else if (std::wcsncmp(path, L"\\\\", 2) == 0 && path[2] != L'?' && path[2] != L'.')
        server = path + 2;
    const wchar_t* share = server != nullptr ? std::wcschr(server, L'\\') : nullptr;
    if (share == nullptr || share == server || share[1] == L'\0' || share[1] == L'\\')
        return false;
    rest = std::wcschr(share + 1, L'\\');
    if (rest == nullptr)
        rest = share + std::wcslen(share);
    const auto length = static_cast<std::size_t>(rest - server);
    share_name[0] = share_name[1] = L'\\';
    std::wmemcpy(share_name + 2, server, length);
    share_name[2 + length] = L'\0';
    return true;
}

// The free drive letter mapped to the share, the highest first, as pushd
// takes them.
bool map_share(wchar_t* drive)
{
    const DWORD used = GetLogicalDrives();
    NETRESOURCEW resource{};
    resource.dwType = RESOURCETYPE_DISK;
    resource.lpRemoteName = share_name;
    resource.lpLocalName = drive;
    for (wchar_t letter = L'Z'; letter >= L'D'; --letter) {
        if ((used & (1U << (letter - L'A'))) != 0)
            continue;
        drive[0] = letter;
        failure_error = WNetAddConnection2W(&resource, nullptr, nullptr, CONNECT_TEMPORARY);
        if (failure_error == NO_ERROR)
            return true;
    }
    return false;
}

bool run_in_network_folder()
{
    const wchar_t* rest;
    wchar_t drive[] = L"Z:";
    if (!split_share(folder, rest)) {
        failure = "neither on a drive letter nor in a network share";
        return false;
    }
    if (!map_share(drive)) {
        failure = "the network folder could not be mapped to a drive letter";
        return false;
    }
    (void)std::swprintf(mapped_folder, LONGEST_PATH, L"%ls%ls", drive, *rest == L'\0' ? L"\\" : rest);
    const bool ran = run_program_in(mapped_folder);
    (void)WNetCancelConnection2W(drive, 0, TRUE);
    return ran;
}

// A key in a console window; a line where the input is a pipe or a file.
void wait_for_a_key()
{
    std::fputs(CLOSE_PROMPT, stdout);
    (void)std::fflush(stdout);
    DWORD mode;
    if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0)
        (void)_getch();
    else
        (void)std::getchar();
}

} // namespace

int main()
{
    bool ran = false;
    if (!read_folder_argument())
        std::fputs("measconv-here: no folder given\n", stderr);
    else if (!find_program())
        std::fputs("measconv-here: measconv.exe not found beside this program\n", stderr);
    else if (is_drive_folder(folder) ? run_program_in(folder) : run_in_network_folder())
        ran = true;
    else
        std::fprintf(stderr, "measconv-here: %ls: %s (Windows error %lu)\n", folder, failure,
                     static_cast<unsigned long>(failure_error));
    wait_for_a_key();
    return ran ? 0 : 1;
}
