// Interruptions on Windows: Ctrl-C, Ctrl-Break and closing the console.

#include "platform.h"

#include <csignal>

#include <windows.h>

namespace {

volatile std::sig_atomic_t interruption;

// Runs on a thread of its own. For a closed console and a shutdown
// Windows ends the process as soon as the handler returns, so it does not
// return: the run ends the process itself once it has cleaned up (a data
// file written in place included), within the seconds Windows allows. A
// logoff reaches only a program that outlives its user's session, and does
// not say whose: it is no reason to stop.
BOOL WINAPI record_interruption(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        interruption = 1;
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        interruption = 1;
        Sleep(INFINITE);
        return TRUE;
    case CTRL_LOGOFF_EVENT:
        return TRUE;
    default:
        return FALSE;
    }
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

bool interrupted()
{
    return interruption != 0;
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
