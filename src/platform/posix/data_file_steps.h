// The steps of writing a data file on POSIX, one file each: the temporary
// that takes the new contents, what it takes along from the old data file,
// putting it in place, and writing in place.
#pragma once

#include "platform.h"
#include "temporary_names.h"

#include <cstdio>

#include <sys/stat.h>

constexpr int NO_FILE = -1;

// The new contents' own file, and its name where it has one, and whether
// it was made with the mode the data file is to have.
// opens_before counts the temporaries whose open had ended when this one's
// began, opened those whose open had ended once it had: a file is sure to
// have been opened before another only where its opened is at most the
// other's opens_before.
struct TemporaryFile {
    int fd;
    bool named;
    char name[TEMPORARY_NAME_SIZE];
    unsigned long opens_before;
    unsigned long opened;
    bool has_final_mode;
};

// errno, or EIO where a failure left none.
int error_or_eio();

// Makes temporary a file beside the data file, with no name where the
// system can give it one later, readable by the user alone and, where it
// is named, locked while it is written: false, with errno set, where none
// can be made. For a new data file, an unnamed one has the mode of a new
// file already (has_final_mode).
bool open_temporary(TemporaryFile& temporary, bool new_data_file);

// Locks the temporary held by fd before it takes a temporary's name, so
// that no clean-up, on this machine or another, removes it meanwhile.
void lock_temporary(int fd);

// True when the working directory has a default ACL, which a new file
// inherits.
bool folder_has_default_acl();

// Picks temporary a name that no other file has a good chance of having.
void pick_temporary_name(TemporaryFile& temporary);

// Removes the temporary's name, where it has one; its descriptor stays.
void unname_temporary(TemporaryFile& temporary);

// The mode that a file the user makes in the working directory gets, as
// open(2) with 0666 would give it under the umask or the folder's default
// ACL.
mode_t new_file_mode();

// Gives the temporary held by fd, still empty, what it takes along from the
// old data file held by old_fd: its extended attributes, its ACL among
// them (and none inherited where it has none), its inode flags, its
// project (the quota project of XFS and ext4), its group
// and, where the process is root, its owner. Its mode bits are left to the
// end, when the contents are complete: meanwhile they give the owner alone
// what the old file gave the owner. False where it cannot have them all.
bool take_along(int worker, int fd, int old_fd, const struct stat& old);

// Puts the complete temporary in place under data_name in one step: where
// there was no data file, by linking it there, so that nothing is
// replaced; otherwise by rename(2). 0, or the errno of the failure:
// EEXIST where there was none and another program has made one meanwhile.
int put_in_place(TemporaryFile& temporary, const char* data_name, bool data_existed);

// Writes the complete contents of the temporary held by from into the
// data file held by to, from its start, once their room is sure, and closes
// to. 0, or the errno of the failure; changed says whether the data file's
// contents had been touched by then.
int write_in_place(int worker, int from, int to, bool& changed);

// Starts writing back the whole file held by fd and waits for none of it:
// it makes nothing durable, and a failure is the later flush's to tell.
void start_whole_write_back(int fd);

#ifdef __linux__
// The kernel's release, as uname(2) gives it ("5.15.0-91-generic"); ""
// where it cannot be had.
const char* kernel_release();

// The type of the file system that holds fd, as fstatfs(2) gives it in
// f_type; 0 where it cannot be had.
unsigned long file_system_type(int fd);
#endif

constexpr const char* MADE_MEANWHILE_PROBLEM = "Made by another program while it was converted, left alone";

// A data file's complete new contents, waiting for their group to be put in
// place: the stream, where it is still open, holds the temporary's
// descriptor. The name is the worker's until the group holds its own copy.
struct WaitingFile {
    std::FILE* stream;
    TemporaryFile temporary;
    const char* data_name;
    bool data_existed;
    mode_t final_mode; // given just before it takes its place, where the temporary has not it
    // The data file it replaces, held so that the rename does not release
    // it (release.h): NO_FILE where there is none.
    int replaced_fd;
};

// Starts the write-back of the steps of a data file's contents that the
// block just written to data completed (write_back.cpp). It changes
// neither the stream nor errno.
void write_back_as_written(std::FILE* data, std::size_t length);

// Hands the complete contents to the group, which puts them in place with
// place_waiting_data_files, and begins their writeback; the group keeps the
// name from then on. Where the group has no room, they are put in place
// now: 0, or the errno of that failure.
int wait_in_group(const WaitingFile& waiting);

// What became of a data file whose contents failed to take its place.
DataFileOutcome placement_outcome(bool data_existed, int error);
