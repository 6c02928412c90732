// The console's events, as the run takes them on Windows.
#pragma once

#include <windows.h>

// True where event, come to a process of session, ends the process: Ctrl-C,
// Ctrl-Break, closing the console, a shutdown, and a logoff in a user's own
// session (1 and up), which only that session's logoff reaches. A logoff in
// session 0, where services and programs run without a logon of their own,
// may be any user's, and ends nothing there.
bool stops_the_run(DWORD event, DWORD session);

// The console handler's answer to event come to a process of session, once
// it has done what the event asks: TRUE where the event stops the run (for
// all but Ctrl-C and Ctrl-Break only once the run has ended the process),
// FALSE where it goes to the next handler, which for a service leaves a
// logoff alone.
BOOL answer_console_event(DWORD event, DWORD session);

// Records an interruption that the console gave a program the run started:
// it reaches the run too, and may come to the handler only later.
void note_interruption();
