// Stands in for the launcher's network calls in a test build, as Wine has no
// network folders. MEASCONV_TEST_CONNECT_RESULTS lists the results the
// mapping gets, one a letter tried ("85,1202,0"), and ERROR_BAD_NET_NAME
// once they are used up. Each call is written to the file that
// MEASCONV_TEST_NETWORK_LOG names. With MEASCONV_TEST_CONSOLE_EVENT=close,
// the console window is closed once the share is mapped: the handler runs,
// and the process ends as Windows ends it.

#include "launcher_network.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

const char* next_result = nullptr;

void log_call(const char* call, const wchar_t* drive)
{
    const char* log = std::getenv("MEASCONV_TEST_NETWORK_LOG");
    std::FILE* file = log != nullptr ? std::fopen(log, "a") : nullptr;
    if (file == nullptr)
        return;
    std::fprintf(file, "%s %ls\n", call, drive);
    (void)std::fclose(file);
}

} // namespace

DWORD connect_share(const wchar_t* drive, wchar_t*)
{
    log_call("connect", drive);
    if (next_result == nullptr)
        next_result = std::getenv("MEASCONV_TEST_CONNECT_RESULTS");
    if (next_result == nullptr || *next_result == '\0')
        return ERROR_BAD_NET_NAME;
    char* end = nullptr;
    const unsigned long result = std::strtoul(next_result, &end, 10);
    next_result = *end == ',' ? end + 1 : end;
    return result;
}

void disconnect_share(const wchar_t* drive)
{
    log_call("disconnect", drive);
}

void share_connected()
{
    const char* event = std::getenv("MEASCONV_TEST_CONSOLE_EVENT");
    if (event != nullptr && std::string_view(event) == "close" && on_console_event(CTRL_CLOSE_EVENT) == FALSE)
        ExitProcess(STATUS_CONTROL_C_EXIT);
}
