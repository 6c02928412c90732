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
//
// measconv's progress lines go straight to the console; its messages pass
// through this program, which shows them as they come and repeats them
// before the prompt, so that a failure never needs scrolling back to.

#include "launcher_network.h"

#include <atomic>
#include <conio.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
wchar_t pattern[LONGEST_PATH];
constexpr DWORD EXCEPTION_STATUSES = 0xC0000000;
constexpr std::size_t SYSTEM_TEXT_SIZE = 512;
// Lines enough for a run of thousands of files, two lines a file.
constexpr SHORT CONSOLE_LINES = 9999;
// A measconv that has read and written nothing for this long after Ctrl-C
// has stopped for good.
constexpr DWORD QUIET_AFTER_CTRL_C_MS = 5000;
// measconv's messages repeated before the prompt: as many as leave the
// prompt in a window of 25 lines, and the room they may take.
constexpr unsigned KEPT_LINES_MOST = 16;
constexpr std::size_t KEPT_TEXT_SIZE = 8192;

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
std::atomic<HANDLE> running_program{nullptr};
// Set by the console handler where it ended a measconv that did not stop.
std::atomic<bool> program_ended_here{false};
// The folder held nothing for measconv to convert: it was not started.
bool no_measurement_files;
// The reading end of measconv's standard error, what was read of it, and
// its lines kept for the end: whole lines only, the others counted.
HANDLE error_reader;
wchar_t pipe_name[64];
OVERLAPPED reading;
char error_text[4096];
char kept_text[KEPT_TEXT_SIZE];
std::size_t kept_length;
std::size_t kept_line_start;
unsigned kept_lines;
unsigned lines_not_kept;
bool keeping_line;
bool at_line_start = true;
// measconv writes its messages to the pipe in the console's code page,
// which has no letters for many a name: this program's own console is
// given UTF-8 for the run, and the messages are shown as the names they
// hold. Bytes of a sequence that a read cut wait for the next.
bool shows_utf8;
UINT console_code_page;
char undecoded[KEPT_TEXT_SIZE + 4];
std::size_t undecoded_length;
wchar_t shown_units[KEPT_TEXT_SIZE + 4];
// A Ctrl-C or Ctrl-Break that came before measconv could get it itself, as
// while the share is mapped: measconv is then not started. Set before the
// handler looks for measconv, and looked at once measconv is known, so
// that one of the two sees the other.
std::atomic<bool> stopped_before_start{false};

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

// True unless the folder surely holds no name that measconv's listing
// takes: the same pattern, short names included. A folder that cannot be
// searched is left to measconv, which says why.
bool holds_measurement_files(const wchar_t* directory)
{
    const std::size_t length = std::wcslen(directory);
    // "C:" is the drive's current folder, "C:*.lvm" its files.
    const bool needs_separator =
        length > 0 && directory[length - 1] != L'\\' && directory[length - 1] != L':';
    if (std::swprintf(pattern, LONGEST_PATH, L"%ls%ls*.lvm", directory, needs_separator ? L"\\" : L"") < 0)
        return true;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return GetLastError() != ERROR_FILE_NOT_FOUND;
    FindClose(search);
    return true;
}

// A copy of a standard handle that measconv inherits, or the handle itself
// where none can be made.
HANDLE inheritable_copy(DWORD which)
{
    HANDLE original = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (original == nullptr || original == INVALID_HANDLE_VALUE ||
        DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS) == 0)
        return original;
    return copy;
}

void close_copy(HANDLE copy, DWORD which)
{
    if (copy != GetStdHandle(which) && copy != nullptr)
        CloseHandle(copy);
}

// measconv's standard error: a pipe read overlapped, so that the reading
// can stop once measconv has ended. What measconv starts with its handles
// inherited, the listing's command interpreter, holds the writing end too,
// and one stuck on a drive gone when measconv was ended would keep the
// pipe open for ever. Only the writing end is inheritable.
bool make_error_pipe(HANDLE& writer)
{
    (void)std::swprintf(pipe_name, sizeof pipe_name / sizeof pipe_name[0], L"\\\\.\\pipe\\measconv-here-%lu",
                        static_cast<unsigned long>(GetCurrentProcessId()));
    error_reader = CreateNamedPipeW(
        pipe_name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, sizeof error_text,
        0, nullptr);
    if (error_reader == INVALID_HANDLE_VALUE)
        return false;
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    writer = CreateFileW(pipe_name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inherited, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    reading.hEvent = writer != INVALID_HANDLE_VALUE ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
    if (reading.hEvent != nullptr)
        return true;
    if (writer != INVALID_HANDLE_VALUE)
        CloseHandle(writer);
    CloseHandle(error_reader);
    return false;
}

// Starts measconv in directory with this program's console for input and
// output and a pipe for its standard error, whose reading end is kept.
bool start_program(const wchar_t* directory, PROCESS_INFORMATION& process)
{
    HANDLE error_writer = nullptr;
    if (!make_error_pipe(error_writer)) {
        failure_error = GetLastError();
        return false;
    }
    (void)std::swprintf(command_line, LONGEST_PATH, L"\"%ls\"", program);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable_copy(STD_INPUT_HANDLE);
    startup.hStdOutput = inheritable_copy(STD_OUTPUT_HANDLE);
    startup.hStdError = error_writer;
    const bool started = CreateProcessW(program, command_line, nullptr, nullptr, TRUE, 0, nullptr, directory,
                                        &startup, &process) != 0;
    failure_error = started ? 0 : GetLastError();
    close_copy(startup.hStdInput, STD_INPUT_HANDLE);
    close_copy(startup.hStdOutput, STD_OUTPUT_HANDLE);
    CloseHandle(error_writer);
    if (!started) {
        CloseHandle(error_reader);
        CloseHandle(reading.hEvent);
    }
    return started;
}

// The length of bytes without the UTF-8 sequence cut at their end.
std::size_t whole_sequences(const char* bytes, std::size_t count)
{
    for (std::size_t back = 1; back <= 3 && back <= count; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[count - back]);
        if ((byte & 0xC0U) == 0x80U)
            continue;
        const std::size_t length = byte >= 0xF0U ? 4 : byte >= 0xE0U ? 3 : byte >= 0xC0U ? 2 : 1;
        return length > back ? count - back : count;
    }
    return count;
}

// measconv's bytes shown: as they are, or where the console was given
// UTF-8, as the text they hold; a cut sequence left at the last is shown
// as what it is.
void show_messages(const char* bytes, std::size_t count, bool last)
{
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written;
    // A write of nothing to a pipe is an end of input to some readers.
    if (count == 0 && undecoded_length == 0)
        return;
    if (!shows_utf8) {
        (void)WriteFile(error, bytes, static_cast<DWORD>(count), &written, nullptr);
        return;
    }
    std::memcpy(undecoded + undecoded_length, bytes, count);
    const std::size_t total = undecoded_length + count;
    const std::size_t whole = last ? total : whole_sequences(undecoded, total);
    const int units = MultiByteToWideChar(CP_UTF8, 0, undecoded, static_cast<int>(whole), shown_units,
                                          static_cast<int>(sizeof shown_units / sizeof shown_units[0]));
    if (units > 0)
        (void)WriteConsoleW(error, shown_units, static_cast<DWORD>(units), &written, nullptr);
    undecoded_length = total - whole;
    std::memmove(undecoded, undecoded + whole, undecoded_length);
}

void keep_byte(char byte)
{
    if (at_line_start) {
        keeping_line = kept_lines < KEPT_LINES_MOST;
        kept_line_start = kept_length;
        at_line_start = false;
    }
    if (keeping_line && kept_length < KEPT_TEXT_SIZE) {
        kept_text[kept_length++] = byte;
    } else if (keeping_line) {
        // Too long for the room left: counted, not cut.
        kept_length = kept_line_start;
        keeping_line = false;
    }
    if (byte != '\n')
        return;
    if (keeping_line)
        ++kept_lines;
    else
        ++lines_not_kept;
    at_line_start = true;
}

// measconv's messages passed on as they come, until measconv has ended:
// all it wrote is in the pipe by then, and a read that waits once it is
// taken gets nothing more from measconv. Kept for the end too.
void pass_on_messages(HANDLE process)
{
    HANDLE waits[] = {reading.hEvent, process};
    DWORD count = 0;
    while (ReadFile(error_reader, error_text, sizeof error_text, nullptr, &reading) != 0 ||
           GetLastError() == ERROR_IO_PENDING) {
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0)
            (void)CancelIoEx(error_reader, &reading);
        if (GetOverlappedResult(error_reader, &reading, &count, TRUE) == 0 || count == 0)
            break;
        show_messages(error_text, count, false);
        for (DWORD i = 0; i < count; ++i)
            keep_byte(error_text[i]);
    }
    show_messages(error_text, 0, true);
    // A last line without its end is ended here.
    if (!at_line_start)
        keep_byte('\n');
    CloseHandle(error_reader);
    CloseHandle(reading.hEvent);
}

void stop_program();

DWORD WINAPI stop_program_thread(void*)
{
    stop_program();
    return 0;
}

// On a thread of its own, as the console handler would, while this one
// passes on measconv's messages.
void stop_program_later()
{
    HANDLE thread = CreateThread(nullptr, 0, stop_program_thread, nullptr, 0, nullptr);
    if (thread != nullptr)
        CloseHandle(thread);
}

bool own_console()
{
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
}

// UTF-8 while measconv runs, for its messages; the console's own again
// for this program's.
void give_console_utf8()
{
    DWORD mode;
    if (!own_console() || GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) == 0)
        return;
    console_code_page = GetConsoleOutputCP();
    shows_utf8 = console_code_page != 0 && SetConsoleOutputCP(CP_UTF8) != 0;
}

void give_console_its_code_page()
{
    if (shows_utf8)
        (void)SetConsoleOutputCP(console_code_page);
}

// Runs measconv in directory, in the console of this program, and waits
// for it.
bool run_program_in(const wchar_t* directory)
{
    failure = "measconv could not be started";
    failure_error = 0;
    if (stopped_before_start.load())
        return false;
    if (!holds_measurement_files(directory)) {
        no_measurement_files = true;
        return true;
    }
    PROCESS_INFORMATION process{};
    give_console_utf8();
    if (!start_program(directory, process)) {
        give_console_its_code_page();
        return false;
    }
    CloseHandle(process.hThread);
    running_program.store(process.hProcess);
    // A Ctrl-C that came while measconv was being started found no measconv.
    if (stopped_before_start.load())
        stop_program_later();
    program_started();
    pass_on_messages(process.hProcess);
    give_console_its_code_page();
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
    for (wchar_t letter = L'Z'; letter >= L'D' && !stopped_before_start.load(); --letter) {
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
    HANDLE running = running_program.load();
    if (running != nullptr)
        (void)WaitForSingleObject(running, INFINITE);
}

// What measconv has read and written so far, all of it; 0 where Windows
// does not tell.
std::uint64_t bytes_moved(HANDLE process)
{
    IO_COUNTERS counters{};
    if (GetProcessIoCounters(process, &counters) == 0)
        return 0;
    return counters.ReadTransferCount + counters.WriteTransferCount;
}

// measconv shares the console and takes the Ctrl-C itself. It finishes a
// data file written in place first, which on a slow drive may take long, so
// it is waited for as long as it reads or writes; one that has done neither
// for a while has stopped for good (a network drive gone, say) and is ended.
void stop_program()
{
    HANDLE running = running_program.load();
    if (running == nullptr)
        return;
    std::uint64_t moved = bytes_moved(running);
    while (WaitForSingleObject(running, QUIET_AFTER_CTRL_C_MS) == WAIT_TIMEOUT) {
        const std::uint64_t now = bytes_moved(running);
        if (now == moved || now == 0) {
            program_ended_here.store(true);
            (void)TerminateProcess(running, STATUS_CONTROL_C_EXIT);
            return;
        }
        moved = now;
    }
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

// measconv's messages again, so that none has scrolled away; how many
// more there were where they do not all fit.
void repeat_messages()
{
    if (kept_lines == 0) {
        std::fputs("measconv-here: Some files were not converted.\n", stderr);
        return;
    }
    std::fputs("measconv-here: Some files were not converted:\n", stderr);
    (void)std::fflush(stderr);
    show_messages(kept_text, kept_length, true);
    if (lines_not_kept > 0)
        std::fprintf(stderr, "measconv-here: and %u more lines above\n", lines_not_kept);
}

// A crash looks like a finished run otherwise. Ctrl-C ends measconv with
// STATUS_CONTROL_C_EXIT, which is no crash.
void report_program_status()
{
    if (no_measurement_files)
        std::fprintf(stderr,
                     "measconv-here: %ls: no measurement files (*.lvm) in this folder, nothing converted\n",
                     folder);
    else if (program_ended_here.load())
        std::fprintf(stderr,
                     "measconv-here: measconv did not stop after Ctrl-C (nothing read or written for %lu"
                     " seconds) and was ended\n",
                     static_cast<unsigned long>(QUIET_AFTER_CTRL_C_MS / 1000));
    else if (program_status == 0)
        return;
    else if (program_status == static_cast<DWORD>(STATUS_CONTROL_C_EXIT))
        std::fputs("measconv-here: measconv was interrupted\n", stderr);
    else if (program_status >= EXCEPTION_STATUSES)
        std::fprintf(stderr, "measconv-here: measconv crashed (exception 0x%08lX)\n",
                     static_cast<unsigned long>(program_status));
    else
        repeat_messages();
}

// The whole run stays in the window's buffer, which is only ever made
// larger, and only where the console is this program's own, not one it
// was started from.
void hold_the_whole_run()
{
    if (!own_console())
        return;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (GetConsoleScreenBufferInfo(output, &screen) != 0 && screen.dwSize.Y < CONSOLE_LINES)
        (void)SetConsoleScreenBufferSize(output, COORD{screen.dwSize.X, CONSOLE_LINES});
}

} // namespace

// Closing the window ends the process once this returns: the share is
// unmapped first, once measconv has ended. Ctrl-C and Ctrl-Break stop
// measconv, which has its own handler, and leave this window open with its
// prompt, so that "Interrupted" can be read; one that comes before measconv
// is started keeps it from starting. Logoff and shutdown never come here:
// mpr.dll loads user32.dll, and a console program that has it gets no call
// for them (nor is it ever a service, the only kind that gets a logoff).
// Should one come all the same, this program has nothing to do there: the
// share is mapped for the logon session only and goes with it, and
// measconv gets the event itself.
BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        stopped_before_start.store(true);
        stop_program();
        return TRUE;
    case CTRL_CLOSE_EVENT:
        wait_for_program();
        unmap_share();
        return FALSE;
    default:
        return FALSE;
    }
}

int main()
{
    (void)SetConsoleCtrlHandler(on_console_event, TRUE);
    hold_the_whole_run();
    bool ran = false;
    if (!read_folder_argument())
        std::fputs("measconv-here: no folder given\n", stderr);
    else if (!find_program())
        std::fputs("measconv-here: measconv.exe not found beside this program\n", stderr);
    else if (is_drive_folder(folder) ? run_program_in(folder) : run_in_network_folder())
        ran = true;
    else if (stopped_before_start.load())
        std::fputs("measconv-here: interrupted before measconv started\n", stderr);
    else
        std::fprintf(stderr, "measconv-here: %ls: %s: %ls (Windows error %lu)\n", folder, failure,
                     system_words(failure_error), static_cast<unsigned long>(failure_error));
    report_program_status();
    wait_for_a_key();
    return ran ? 0 : 1;
}
