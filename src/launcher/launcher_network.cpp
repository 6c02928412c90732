/*
 * Thin calls into Windows that keep no state, so the caller must remember which drive it mapped.
 */
#include "launcher_network.h"

#include <winnetwk.h>

DWORD connect_share(const wchar_t* drive, wchar_t* share)
{
    NETRESOURCEW resource{};
    resource.dwType = RESOURCETYPE_DISK;
    resource.lpRemoteName = share;
    resource.lpLocalName = const_cast<wchar_t*>(drive);
    // Null password and user name select the current user's own.
    return WNetAddConnection2W(&resource, nullptr, nullptr, CONNECT_TEMPORARY);
}

// TRUE forces the unmapping even while files on the drive are open.
void disconnect_share(const wchar_t* drive)
{
    (void)WNetCancelConnection2W(drive, 0, TRUE);
}

DWORD drives_in_use()
{
    return GetLogicalDrives();
}

void share_connected() {}

void program_started() {}
