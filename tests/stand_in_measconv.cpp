// Stands in for measconv beside the launcher in the launcher's tests. It
// writes "started" to the file that MEASCONV_TEST_NETWORK_LOG names; where
// MEASCONV_TEST_END_AFTER names a line, it waits until the log holds that
// line too, and then as many milliseconds more as MEASCONV_TEST_CLEAN_UP_MS
// gives, as a run's clean-up may take; then it writes
// MEASCONV_TEST_FAILURES messages to standard error, one a made file
// (f01.lvm, f02.lvm, ...), writes "ended" and exits with the status that
// MEASCONV_TEST_EXIT_STATUS gives (0xC000013A, say), 0 without one. With
// MEASCONV_TEST_NEVER_END set it writes a.lvm's progress line and then
// never ends, reading and writing nothing whatever comes, as a measconv
// stuck on a network drive that has gone. With
// MEASCONV_TEST_END_AT_END_OF_INPUT set it first reads its standard input
// to its end. With MEASCONV_TEST_LEAVE_RUNNING naming a line it first
// starts a copy of itself that holds every handle it inherits, as the
// listing's command interpreter holds measconv's standard error, and ends
// only once the log holds that line.

#include "test_log.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include <windows.h>

namespace {

void log_line(const char* line)
{
    std::FILE* file = open_test_log("a");
    if (file == nullptr)
        return;
    std::fprintf(file, "%s\n", line);
    (void)std::fclose(file);
}

BOOL WINAPI take_every_event(DWORD)
{
    Sleep(INFINITE);
    return TRUE;
}

void write_failures()
{
    const char* failures = std::getenv("MEASCONV_TEST_FAILURES");
    const unsigned long count = failures != nullptr ? std::strtoul(failures, nullptr, 10) : 0;
    for (unsigned long i = 1; i <= count; ++i)
        std::fprintf(stderr, "measconv: f%02lu.lvm: Is a directory\n", i);
}

void leave_running()
{
    static char line[256];
    const char* until = std::getenv("MEASCONV_TEST_LEAVE_RUNNING");
    if (until == nullptr)
        return;
    (void)std::snprintf(line, sizeof line, "%s", until);
    (void)SetEnvironmentVariableA("MEASCONV_TEST_LEAVE_RUNNING", nullptr);
    (void)SetEnvironmentVariableA("MEASCONV_TEST_END_AFTER", line);
    static wchar_t program[MAX_PATH];
    static wchar_t command_line[MAX_PATH + 2];
    (void)GetModuleFileNameW(nullptr, program, MAX_PATH);
    (void)std::swprintf(command_line, MAX_PATH + 2, L"\"%ls\"", program);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(program, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &process) != 0) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

} // namespace

int main()
{
    log_line("started");
    leave_running();
    if (std::getenv("MEASCONV_TEST_NEVER_END") != nullptr) {
        (void)SetConsoleCtrlHandler(take_every_event, TRUE);
        std::fputs("a.lvm, a.dat\n", stdout);
        (void)std::fflush(stdout);
        Sleep(INFINITE);
    }
    if (std::getenv("MEASCONV_TEST_END_AT_END_OF_INPUT") != nullptr)
        while (std::fgetc(stdin) != EOF) {
        }
    const char* end_after = std::getenv("MEASCONV_TEST_END_AFTER");
    while (end_after != nullptr && !test_log_holds(end_after))
        Sleep(10);
    const char* clean_up = std::getenv("MEASCONV_TEST_CLEAN_UP_MS");
    if (clean_up != nullptr)
        Sleep(static_cast<DWORD>(std::strtoul(clean_up, nullptr, 10)));
    write_failures();
    log_line("ended");
    const char* status = std::getenv("MEASCONV_TEST_EXIT_STATUS");
    ExitProcess(status != nullptr ? static_cast<UINT>(std::strtoul(status, nullptr, 0)) : 0);
}
