// Windows test helper named by COMSPEC: records each start, with its
// command line, in the file MEASCONV_TEST_STARTS names, then hands the
// command line on to the interpreter of the system directory and returns
// its status, so that the run it serves goes on as usual.

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include <windows.h>

namespace {

wchar_t interpreter[MAX_PATH];
wchar_t command_line[32768];

// What follows the program's own name in its command line.
const wchar_t* arguments(const wchar_t* line)
{
    const bool quoted = *line == L'"';
    for (++line; *line != L'\0' && *line != (quoted ? L'"' : L' '); ++line) {
    }
    return *line == L'"' ? line + 1 : line;
}

bool record(const char* log)
{
    std::FILE* file = log != nullptr ? std::fopen(log, "a") : nullptr;
    if (file == nullptr)
        return false;
    std::fprintf(file, "%s\n", GetCommandLineA());
    return std::fclose(file) == 0;
}

int hand_on()
{
    const UINT length = GetSystemDirectoryW(interpreter, MAX_PATH - 16);
    if (length == 0 || length >= MAX_PATH - 16)
        return 1;
    (void)std::wcscat(interpreter, L"\\cmd.exe");
    (void)std::swprintf(command_line, sizeof command_line / sizeof command_line[0], L"\"%ls\"%ls",
                        interpreter, arguments(GetCommandLineW()));
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (CreateProcessW(interpreter, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &process) == 0)
        return 1;
    DWORD status = 1;
    (void)WaitForSingleObject(process.hProcess, INFINITE);
    (void)GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

} // namespace

int main()
{
    if (!record(std::getenv("MEASCONV_TEST_STARTS")))
        return 1;
    return hand_on();
}
