// The steps of writing a data file on POSIX, one file each: the temporary
// that takes the new contents, what it takes along from the old data file,
// putting it in place, and writing in place.
#pragma once

#include "temporary_names.h"

#include <sys/stat.h>

constexpr int NO_FILE = -1;

// The new contents' own file, and its name where it has one.
struct TemporaryFile {
    int fd;
    bool named;
    char name[TEMPORARY_NAME_SIZE];
};

// errno, or EIO where a failure left none.
int error_or_eio();

// Makes temporary a file beside the data file, with no name where the
// system can give it one later: false, with errno set, where none can be
// made.
bool open_temporary(TemporaryFile& temporary);

// Picks temporary a name that no other file has a good chance of having.
void pick_temporary_name(TemporaryFile& temporary);

// Removes the temporary's name, where it has one; its descriptor stays.
void unname_temporary(TemporaryFile& temporary);

// True when the file held by fd has extended attributes, an ACL among
// them, that a new file would not have.
bool has_extended_attributes(int fd);

// Gives the temporary held by fd what it takes along from the old data
// file: its permission bits, its group where the process may give it, and
// its owner where the process is root. False where it cannot have them.
bool take_along(int fd, const struct stat& old);

// Puts the complete temporary in place under data_name in one step: where
// there was no data file, by linking it there, so that nothing is
// replaced; otherwise by rename(2). 0, or the errno of the failure.
int put_in_place(TemporaryFile& temporary, const char* data_name, bool data_existed);

// Writes the complete contents of the temporary held by from into the
// data file held by to, from its start, and closes to. 0, or the errno of
// the failure.
int write_in_place(int from, int to);
