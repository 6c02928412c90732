// Windows has the command interpreter the batch run speaks to. It is
// started here as std::system would start it, but so that nothing of the
// user's own setup changes what the two command lines do: /d skips the
// AutoRun commands of the registry, /u has it write the listing in UTF-16
// so that every name arrives whole, and DIRCMD, which gives "dir" default
// switches, does not reach it.

#include "events.h"
#include "files.h"
#include "output.h"
#include "platform.h"

#include <cstring>
#include <cwchar>
#include <cwctype>

#include <windows.h>

namespace {

constexpr DWORD LONGEST_PATH = 32768;
constexpr const wchar_t* SWITCHES = L" /d /u /c ";
constexpr const wchar_t* SYSTEM_INTERPRETER = L"\\cmd.exe";
constexpr const wchar_t* DIRCMD = L"DIRCMD";
constexpr std::size_t DIRCMD_LENGTH = 6;
// An environment may hold the name more than once, in other cases.
constexpr int MOST_DIRCMD_ENTRIES = 16;
constexpr std::size_t RELAY_BUFFER_SIZE = 4096;
constexpr int NOT_STARTED = -1;

wchar_t interpreter[LONGEST_PATH];
wchar_t command_line[LONGEST_PATH + 256];
wchar_t dircmd_name[DIRCMD_LENGTH + 1];
char relay_bytes[RELAY_BUFFER_SIZE];
wchar_t relay_units[RELAY_BUFFER_SIZE / 2 + 1];

// Only a full path: a bare or relative name would be looked for in the
// working directory first, and that is the measurement folder.
bool is_full_path(const wchar_t* path)
{
    const bool on_drive =
        std::iswalpha(path[0]) != 0 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    return on_drive || (path[0] == L'\\' && path[1] == L'\\');
}

bool comspec_interpreter()
{
    const DWORD length = GetEnvironmentVariableW(L"COMSPEC", interpreter, LONGEST_PATH);
    return length > 0 && length < LONGEST_PATH && is_full_path(interpreter);
}

bool system_interpreter()
{
    const DWORD length = GetSystemDirectoryW(interpreter, LONGEST_PATH - 16);
    if (length == 0 || length >= LONGEST_PATH - 16)
        return false;
    (void)std::wcscat(interpreter, SYSTEM_INTERPRETER);
    return true;
}

// The name of a DIRCMD entry in the environment, in whatever case it has.
bool find_dircmd()
{
    wchar_t* environment = GetEnvironmentStringsW();
    if (environment == nullptr)
        return false;
    bool found = false;
    for (const wchar_t* entry = environment; *entry != L'\0' && !found; entry += std::wcslen(entry) + 1) {
        found = _wcsnicmp(entry, DIRCMD, DIRCMD_LENGTH) == 0 && entry[DIRCMD_LENGTH] == L'=';
        if (found)
            (void)std::wcsncpy(dircmd_name, entry, DIRCMD_LENGTH);
    }
    (void)FreeEnvironmentStringsW(environment);
    return found;
}

// Removed from the program's own environment, which the interpreter
// inherits whole otherwise: a block made by hand would lose the hidden
// "=C:" entries that hold each drive's current folder.
void remove_dircmd()
{
    for (int tries = 0; tries < MOST_DIRCMD_ENTRIES && find_dircmd(); ++tries)
        (void)SetEnvironmentVariableW(dircmd_name, nullptr);
}

bool make_command_line(const char* command)
{
    const std::size_t length = std::wcslen(interpreter);
    if (length + std::wcslen(SWITCHES) + std::strlen(command) + 3 >
        sizeof command_line / sizeof command_line[0])
        return false;
    wchar_t* end = command_line;
    *end++ = L'"';
    end = std::wcscpy(end, interpreter) + length;
    *end++ = L'"';
    end = std::wcscpy(end, SWITCHES) + std::wcslen(SWITCHES);
    while (*command != '\0')
        *end++ = static_cast<wchar_t>(static_cast<unsigned char>(*command++));
    *end = L'\0';
    return true;
}

HANDLE inheritable(DWORD which)
{
    HANDLE handle = GetStdHandle(which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        (void)SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return handle;
}

// The interpreter's own messages, such as "File Not Found", come in UTF-16
// too. A console shows them as they are; for a file or a pipe they are
// passed on in the console's code page, each CR LF as the text stream's
// line end.
void relay_messages(HANDLE from)
{
    std::size_t held = 0; // an odd byte, or a CR waiting for its LF
    bool cr_held = false;
    DWORD count = 0;
    while (ReadFile(from, relay_bytes + held, static_cast<DWORD>(sizeof relay_bytes - held), &count,
                    nullptr) != 0 &&
           count > 0) {
        const std::size_t bytes = held + count;
        std::size_t units = 0;
        for (std::size_t i = 0; i + 1 < bytes; i += 2) {
            const auto unit = static_cast<wchar_t>(static_cast<unsigned char>(relay_bytes[i]) |
                                                   static_cast<unsigned char>(relay_bytes[i + 1]) << 8);
            if (cr_held && unit != L'\n')
                relay_units[units++] = L'\r';
            cr_held = unit == L'\r';
            if (!cr_held)
                relay_units[units++] = unit;
        }
        held = bytes % 2;
        if (held != 0)
            relay_bytes[0] = relay_bytes[bytes - 1];
        (void)show_wide(stderr, relay_units, units);
    }
    if (cr_held)
        (void)show_wide(stderr, L"\r", 1);
}

// An interpreter ended by Ctrl-C, Ctrl-Break or a closed console got an
// event that every program of the console gets, the run too.
int wait_for(const PROCESS_INFORMATION& process)
{
    DWORD status = 0;
    const bool known = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(process.hProcess, &status) != 0;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (known && status == static_cast<DWORD>(STATUS_CONTROL_C_EXIT))
        note_interruption();
    return known ? static_cast<int>(status) : NOT_STARTED;
}

int start_interpreter(const char* command)
{
    if (!make_command_line(command))
        return NOT_STARTED;
    HANDLE relay_from = nullptr;
    HANDLE relay_to = nullptr;
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    const bool relay = !is_console(stderr) && CreatePipe(&relay_from, &relay_to, &inherited, 0) != 0;
    if (relay)
        (void)SetHandleInformation(relay_from, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable(STD_INPUT_HANDLE);
    startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
    startup.hStdError = relay ? relay_to : inheritable(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    const bool started = CreateProcessW(interpreter, command_line, nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process) != 0;
    if (relay) {
        CloseHandle(relay_to);
        if (started)
            relay_messages(relay_from);
        CloseHandle(relay_from);
    }
    return started ? wait_for(process) : NOT_STARTED;
}

} // namespace

// The interpreter COMSPEC names, as std::system takes it, or where that
// cannot be started, the one in the system directory.
int run_command(const char* command_line_text)
{
    remove_dircmd();
    if (comspec_interpreter()) {
        const int status = start_interpreter(command_line_text);
        if (status != NOT_STARTED)
            return status;
    }
    return system_interpreter() ? start_interpreter(command_line_text) : NOT_STARTED;
}

void new_contents_begun(const wchar_t*) {}
