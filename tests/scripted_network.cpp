// Stands in for the launcher's network calls in a test build, as Wine has no
// network folders. MEASCONV_TEST_CONNECT_RESULTS lists the results the
// mapping gets, one a letter tried ("85,1202,0"), and ERROR_BAD_NET_NAME
// once they are used up. Each call is written to the file that
// MEASCONV_TEST_NETWORK_LOG names. With MEASCONV_TEST_CONSOLE_EVENT=close,
// the console window is closed once the share is mapped: the handler runs,
// and the process ends as Windows ends it; with "close-while-running",
// "logoff-while-running" or "shutdown-while-running", that event comes
// once measconv has written "started" to the log, from a thread of its own,
// as Windows calls the handler, after its name is logged; with "ctrl-c",
// Ctrl-C is pressed while the share is mapped. Z: counts as free, so
// that a share mapped there reaches Wine's Z:, the whole file system, and
// measconv can run in it.

#include "launcher_network.h"
#include "test_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

const char* next_result = nullptr;

void log_call(const char* call, const wchar_t* drive)
{
    std::FILE* file = open_test_log("a");
    if (file == nullptr)
        return;
    std::fprintf(file, "%s %ls\n", call, drive);
    (void)std::fclose(file);
}

bool event_is(const char* name)
{
    const char* event = std::getenv("MEASCONV_TEST_CONSOLE_EVENT");
    return event != nullptr && std::string_view(event) == name;
}

struct EventName {
    const char* name;
    DWORD event;
};

const EventName EVENTS_WHILE_RUNNING[] = {
    {"close", CTRL_CLOSE_EVENT},
    {"logoff", CTRL_LOGOFF_EVENT},
    {"shutdown", CTRL_SHUTDOWN_EVENT},
};

const EventName* event_while_running()
{
    const char* event = std::getenv("MEASCONV_TEST_CONSOLE_EVENT");
    if (event == nullptr)
        return nullptr;
    for (const EventName& known : EVENTS_WHILE_RUNNING)
        if (std::string_view(event).substr(0, std::strlen(known.name)) == known.name &&
            std::string_view(event).substr(std::strlen(known.name)) == "-while-running")
            return &known;
    return nullptr;
}

DWORD WINAPI deliver_event(void* parameter)
{
    const auto* event = static_cast<const EventName*>(parameter);
    log_call(event->name, L"");
    if (on_console_event(event->event) == FALSE)
        ExitProcess(STATUS_CONTROL_C_EXIT);
    return 0;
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

DWORD drives_in_use()
{
    return GetLogicalDrives() & ~(1UL << ('Z' - 'A'));
}

void share_connected()
{
    if (event_is("close") && on_console_event(CTRL_CLOSE_EVENT) == FALSE)
        ExitProcess(STATUS_CONTROL_C_EXIT);
    if (event_is("ctrl-c"))
        (void)on_console_event(CTRL_C_EVENT);
}

void program_started()
{
    const EventName* event = event_while_running();
    if (event == nullptr)
        return;
    while (!test_log_holds("started"))
        Sleep(10);
    HANDLE thread = CreateThread(nullptr, 0, deliver_event, const_cast<EventName*>(event), 0, nullptr);
    if (thread != nullptr)
        CloseHandle(thread);
}
