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

#include "launcher_network.h"

#include <conio.h>
#include <csignal>
#include <cstdio>
#include <cwchar>

#include <windows.h>

namespace {

constexpr DWORD LONGEST_PATH = 32768;
constexpr const wchar_t* PROGRAM_NAME = L"measconv.exe";
constexpr const char* CLOSE_PROMPT = "\nPress any key to close this window";

wchar_t folder[LONGEST_PATH];
wchar_t program[LONGEST_PATH];
wchar_t share_name[LONGEST_PATH];
wchar_t mapped_folder[LONGEST_PATH];
wchar_t command_line[LONGEST_PATH];
constexpr DWORD EXCEPTION_STATUSES = 0xC0000000;
constexpr std::size_t SYSTEM_TEXT_SIZE = 512;

// Why measconv did not run, for the message.
const char* failure = "";
DWORD failure_error;
wchar_t system_text[SYSTEM_TEXT_SIZE];
// The drive letter mapped for the run, and whether it is mapped: the run
// and the console handler, on a thread of its own, both unmap it, once,
// and neither goes on before the unmapping is done: the process may end as
// soon as the handler returns.
wchar_t mapped_drive[3];
SRWLOCK mapping_lock = SRWLOCK_INIT;
bool share_mapped;
DWORD program_status;
// measconv's process, once started. Never closed: the console handler may be
// waiting for it, and the process's end closes it.
HANDLE running_program;
// A Ctrl-C or Ctrl-Break that came before measconv could get it itself, as
// while the share is mapped: measconv is then not started.
volatile std::sig_atomic_t stopped_before_start;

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
    if (stopped_before_start != 0)
        return false;
    (void)std::swprintf(command_line, LONGEST_PATH, L"\"%ls\"", program);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(program, command_line, nullptr, nullptr, TRUE, 0, nullptr, directory, &startup,
                       &process) == 0) {
        failure_error = GetLastError();
        return false;
    }
    CloseHandle(process.hThread);
    running_program = process.hProcess;
    program_started();
    WaitForSingleObject(process.hProcess, INFINITE);
    if (GetExitCodeProcess(process.hProcess, &program_status) == 0)
        program_status = 0;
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

// Only a letter taken meanwhile means "try the next one": an access denied,
// a wrong password or a server out of reach would fail on every letter,
// with a long wait and a failed logon each time.
bool is_letter_taken(DWORD error)
{
    return error == ERROR_ALREADY_ASSIGNED || error == ERROR_DEVICE_ALREADY_REMEMBERED;
}

// The free drive letter mapped to the share, the highest first, as pushd
// takes them.
bool map_share(wchar_t* drive)
{
    const DWORD used = drives_in_use();
    for (wchar_t letter = L'Z'; letter >= L'D' && stopped_before_start == 0; --letter) {
        if ((used & (1U << (letter - L'A'))) != 0)
            continue;
        drive[0] = letter;
        // A window closed meanwhile waits for the mapping, and unmaps it.
        AcquireSRWLockExclusive(&mapping_lock);
        failure_error = connect_share(drive, share_name);
        const bool mapped = failure_error == NO_ERROR;
        if (mapped)
            std::wcscpy(mapped_drive, drive);
        share_mapped = mapped;
        ReleaseSRWLockExclusive(&mapping_lock);
        if (mapped)
            return true;
        if (!is_letter_taken(failure_error))
            return false;
    }
    return false;
}

// Unmapped once, whether the run ends or the window does.
void unmap_share()
{
    AcquireSRWLockExclusive(&mapping_lock);
    if (share_mapped)
        disconnect_share(mapped_drive);
    share_mapped = false;
    ReleaseSRWLockExclusive(&mapping_lock);
}

// measconv gets the same console events and cleans up on the drive within
// the time Windows gives: the drive stays until it has ended, so that its
// files there are whole or gone. Windows ends both processes when the
// time is up.
void wait_for_program()
{
    if (running_program != nullptr)
        (void)WaitForSingleObject(running_program, INFINITE);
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
    share_connected();
    (void)std::swprintf(mapped_folder, LONGEST_PATH, L"%ls%ls", drive, *rest == L'\0' ? L"\\" : rest);
    const bool ran = run_program_in(mapped_folder);
    unmap_share();
    return ran;
}

// A key in a console window, pressed after the prompt: one pressed during
// the run would close the window at once. A line where the input is a pipe
// or a file.
void wait_for_a_key()
{
    // Redirected, stderr is buffered as a file is: its last lines belong
    // before the prompt, not after it.
    (void)std::fflush(stderr);
    std::fputs(CLOSE_PROMPT, stdout);
    (void)std::fflush(stdout);
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (GetConsoleMode(input, &mode) != 0) {
        (void)FlushConsoleInputBuffer(input);
        (void)_getch();
    } else {
        (void)std::getchar();
    }
}

// Windows' own words for the error, without their line end.
const wchar_t* system_words(DWORD error)
{
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        error, 0, system_text, SYSTEM_TEXT_SIZE, nullptr);
    DWORD end = length;
    while (end > 0 &&
           (system_text[end - 1] == L'\r' || system_text[end - 1] == L'\n' || system_text[end - 1] == L' '))
        --end;
    system_text[end] = L'\0';
    return end > 0 ? system_text : L"no description";
}

// A crash looks like a finished run otherwise. Ctrl-C ends measconv with
// STATUS_CONTROL_C_EXIT, which is no crash.
void report_program_status()
{
    if (program_status == 0)
        return;
    if (program_status == static_cast<DWORD>(STATUS_CONTROL_C_EXIT))
        std::fputs("measconv-here: measconv was interrupted\n", stderr);
    else if (program_status >= EXCEPTION_STATUSES)
        std::fprintf(stderr, "measconv-here: measconv crashed (exception 0x%08lX)\n",
                     static_cast<unsigned long>(program_status));
    else
        std::fputs("measconv-here: Some files were not converted; the lines above say why.\n", stderr);
}

} // namespace

// Closing the window, logoff and shutdown end the process once this
// returns: the share is unmapped first, once measconv has ended. Ctrl-C and
// Ctrl-Break stop measconv, which has its own handler, and leave this
// window open with its prompt, so that "Interrupted" can be read; one that
// comes before measconv is started keeps it from starting.
BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        stopped_before_start = 1;
        return TRUE;
    default:
        wait_for_program();
        unmap_share();
        return FALSE;
    }
}

int main()
{
    (void)SetConsoleCtrlHandler(on_console_event, TRUE);
    bool ran = false;
    if (!read_folder_argument())
        std::fputs("measconv-here: no folder given\n", stderr);
    else if (!find_program())
        std::fputs("measconv-here: measconv.exe not found beside this program\n", stderr);
    else if (is_drive_folder(folder) ? run_program_in(folder) : run_in_network_folder())
        ran = true;
    else if (stopped_before_start != 0)
        std::fputs("measconv-here: interrupted before measconv started\n", stderr);
    else
        std::fprintf(stderr, "measconv-here: %ls: %s: %ls (Windows error %lu)\n", folder, failure,
                     system_words(failure_error), static_cast<unsigned long>(failure_error));
    report_program_status();
    wait_for_a_key();
    return ran ? 0 : 1;
}
