// Stands in for measconv beside the launcher in the launcher's tests. It
// writes "started" to the file that MEASCONV_TEST_NETWORK_LOG names; where
// MEASCONV_TEST_END_AFTER names a line, it waits until the log holds that
// line too, and then as many milliseconds more as MEASCONV_TEST_CLEAN_UP_MS
// gives, as a run's clean-up may take; then it writes "ended" and exits
// with the status that
// MEASCONV_TEST_EXIT_STATUS gives (0xC000013A, say), 0 without one.

#include "test_log.h"

#include <cstdio>
#include <cstdlib>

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

} // namespace

int main()
{
    log_line("started");
    const char* end_after = std::getenv("MEASCONV_TEST_END_AFTER");
    while (end_after != nullptr && !test_log_holds(end_after))
        Sleep(10);
    const char* clean_up = std::getenv("MEASCONV_TEST_CLEAN_UP_MS");
    if (clean_up != nullptr)
        Sleep(static_cast<DWORD>(std::strtoul(clean_up, nullptr, 10)));
    log_line("ended");
    const char* status = std::getenv("MEASCONV_TEST_EXIT_STATUS");
    ExitProcess(status != nullptr ? static_cast<UINT>(std::strtoul(status, nullptr, 0)) : 0);
}
