// Windows test helper named by COMSPEC: records each start, with its
// command line, in the file MEASCONV_TEST_STARTS names, then hands the
// command line on to the interpreter of the system directory and returns
// its status, so that the run it serves goes on as usual. With
// MEASCONV_TEST_DEL_STOPPED set, the first "del" command ends as an
// interpreter that Ctrl-C stopped ends: at once ("before"), or once it has
// deleted the listing ("after").

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

bool is_del(const char* line)
{
    return std::strstr(line, " del ") != nullptr;
}

// The starts recorded so far hold this one.
int dels_started()
{
    std::FILE* file = std::fopen(std::getenv("MEASCONV_TEST_STARTS"), "r");
    char line[1024];
    int count = 0;
    while (file != nullptr && std::fgets(line, sizeof line, file) != nullptr)
        count += is_del(line) ? 1 : 0;
    if (file != nullptr)
        (void)std::fclose(file);
    return count;
}

bool stopped_in_del()
{
    const char* stopped = std::getenv("MEASCONV_TEST_DEL_STOPPED");
    if (stopped == nullptr || !is_del(GetCommandLineA()) || dels_started() != 1)
        return false;
    if (std::strcmp(stopped, "after") == 0)
        (void)DeleteFileA("$temp.txt");
    return true;
}

} // namespace

int main()
{
    if (!record(std::getenv("MEASCONV_TEST_STARTS")))
        return 1;
    if (stopped_in_del())
        ExitProcess(STATUS_CONTROL_C_EXIT);
    return hand_on();
}
