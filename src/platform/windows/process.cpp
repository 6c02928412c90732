// Interruptions on Windows: Ctrl-C, Ctrl-Break and closing the console.

#include "events.h"
#include "platform.h"

#include <atomic>

#include <windows.h>

namespace {

// Set by the console's handler thread, asked by the run's own thread and
// the workers.
std::atomic<bool> interruption;

DWORD session_of_process()
{
    DWORD session = 0;
    return ProcessIdToSessionId(GetCurrentProcessId(), &session) != 0 ? session : 0;
}

// Runs on a thread of its own.
BOOL WINAPI record_interruption(DWORD event)
{
    return answer_console_event(event, event == CTRL_LOGOFF_EVENT ? session_of_process() : 0);
}

} // namespace

// The C library marks descriptors 0 to 2 open at the start whether or not a
// standard handle is behind them: the files the run opens get descriptors
// from 3 up, and a write to a missing standard handle fails.
void keep_standard_descriptors() {}

// A process started with Ctrl-C ignored never has it passed to a handler,
// so it stays ignored. Writes to a closed pipe fail without ending a
// process on Windows, and there is no file-size signal.
void watch_for_interruption()
{
    (void)SetConsoleCtrlHandler(record_interruption, TRUE);
}

bool stops_the_run(DWORD event, DWORD session)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        return true;
    case CTRL_LOGOFF_EVENT:
        return session != 0;
    default:
        return false;
    }
}

// For a closed console, a shutdown and the user's own logoff Windows ends
// the process as soon as the handler returns, so it does not return: the
// run ends the process itself once it has cleaned up (a data file written
// in place included), within the seconds Windows allows. Any other event
// goes to the next handler: TRUE for a logoff would have Windows end the
// process all the same, where a service's default handler leaves it alone.
BOOL answer_console_event(DWORD event, DWORD session)
{
    const bool stops = stops_the_run(event, session);
    if (stops)
        interruption.store(true);
    if (stops && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        Sleep(INFINITE);
    return stops ? TRUE : FALSE;
}

void note_interruption()
{
    interruption.store(true);
}

bool interrupted()
{
    return interruption.load();
}

// The command interpreter of the clean-up inherits this too.
void hold_interruptions()
{
    (void)SetConsoleCtrlHandler(nullptr, TRUE);
}

void end_interrupted()
{
    ExitProcess(STATUS_CONTROL_C_EXIT);
}
