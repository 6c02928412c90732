// The steps of writing a data file on Windows, one file each: the
// temporary that takes the new contents, what it takes along from the old
// data file, putting it in place, and writing in place.
#pragma once

#include "temporary_names.h"

#include <windows.h>

// The new contents' own file, held without delete sharing while it is
// written, so that no other run removes it.
struct TemporaryHandle {
    HANDLE handle;
    // Put in place: it is the data file now, and no longer to be dropped.
    bool renamed;
    wchar_t name[MAX_PATH + TEMPORARY_NAME_SIZE];
};

// The old data file's DACL, to be compared with the one a new file gets.
struct OldDacl {
    PSECURITY_DESCRIPTOR descriptor;
    PACL dacl;
    bool protected_dacl;
};

// What an unprivileged user may set and a new file would not have; never
// the owner, the SACL, pinning or recall.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The errno that the C library would give for a Windows error, as far as a
// message tells them apart.
int errno_for(DWORD error);

// Makes temporary a file beside the data file named data_name. Where the
// folder takes no new file and the data file is there to be written in
// place, it is made in the user's temporary folder, and elsewhere says so.
// False, with the last error set, where none can be made.
bool open_temporary(TemporaryHandle& temporary, const wchar_t* data_name, bool& elsewhere);

// Marks the temporary, unless it was put in place, to go when its handle
// is closed.
void drop_temporary(TemporaryHandle& temporary);

// Reads the DACL of the file that look holds into old; its descriptor is
// null where it cannot be read.
void read_old_dacl(HANDLE look, OldDacl& old);

// True when the file made has the same DACL entries of its own as old: a
// new file in the folder then stands in for the old one.
bool keeps_the_dacl(const OldDacl& old, HANDLE made);

void forget_old_dacl(OldDacl& old);

// Gives the temporary the old data file's attributes of KEPT_ATTRIBUTES.
bool take_attributes(HANDLE temporary, DWORD attributes);

// Renames the temporary, through its own handle, to data_name. Where
// replace is false, only where the name is free: ERROR_ALREADY_EXISTS says
// it is not. ERROR_SUCCESS, or the error.
DWORD put_in_place(TemporaryHandle& temporary, const wchar_t* data_name, bool replace);

// Copies the complete contents of the temporary into to, from its start;
// where empty_first is true, to is emptied first. 0, or the errno of the
// failure.
int write_in_place(HANDLE temporary, HANDLE to, bool empty_first);
