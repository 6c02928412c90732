// The launcher's calls to the network: what a test build scripts.
#pragma once

#include <windows.h>

// Maps share, \\server\share, to drive, "X:", for this session; the
// result of WNetAddConnection2W.
DWORD connect_share(const wchar_t* drive, wchar_t* share);

// Unmaps drive again.
void disconnect_share(const wchar_t* drive);

// The drive letters in use, as GetLogicalDrives gives them.
DWORD drives_in_use();

// Called once the share is mapped: nothing in the program; a test build
// may deliver a console event there.
void share_connected();

// Called once measconv has started: nothing in the program; a test build
// may deliver a console event there.
void program_started();

// The launcher's console control handler, which a test build may call as
// Windows would.
BOOL WINAPI on_console_event(DWORD event);
