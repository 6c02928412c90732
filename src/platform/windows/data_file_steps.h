// The steps of writing a data file on Windows, one file each: the
// temporary that takes the new contents, what it takes along from the old
// data file, putting it in place, and writing in place.
#pragma once

#include "flush.h"
#include "temporary_names.h"

#include <cstddef>

#include <windows.h>

// The longest path Windows has, long paths enabled; a temporary's name
// takes it with \\?\ before it.
constexpr std::size_t LONGEST_TEMPORARY_PATH = 32768 + 4;

// The new contents' own file, held without delete sharing while it is
// written, so that no other run removes it.
struct TemporaryHandle {
    HANDLE handle;
    // Put in place: it is the data file now, and no longer to be dropped.
    bool renamed;
    wchar_t name[LONGEST_TEMPORARY_PATH];
};

// The old data file's DACL, given to the new contents' file and compared
// with the one it has; and its owner and mandatory label, which no user
// may give a file, compared with those the new contents' file was made
// with.
struct OldDacl {
    PSECURITY_DESCRIPTOR descriptor;
    PACL dacl;
    bool protected_dacl;
    // Null where they were not read, or could not be.
    PSECURITY_DESCRIPTOR owner_and_label;
    // What it holds: the owner alone where the label could not be read.
    SECURITY_INFORMATION owner_and_label_read;
};

// What the name of the data file held as its writing began: the new
// contents' file is made with its encryption from the first byte on, and
// is its user's alone until they are complete.
struct OldDataFile {
    bool exists;
    // Its DACL could not be asked for: it is nobody's to read but the run's.
    bool unknown;
    DWORD attributes;
    OldDacl dacl;
};

// Where writing in place failed: error, or ERROR_SUCCESS; changed says
// whether the old contents may have changed by then.
struct InPlaceOutcome {
    DWORD error;
    bool changed;
};

// What an unprivileged user may set and a new file would not have; never
// the owner, the SACL, pinning or recall.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Makes temporary a file beside the data file, hidden, that only its user
// may open, encrypted where old is. Where the folder takes no new
// file and the data file is there to be written in place, or where old's
// DACL is unknown, it is made in the user's temporary folder, and
// elsewhere says so. False, with the last error set to the cause, where
// none can be made.
bool open_temporary(TemporaryHandle& temporary, const OldDataFile& old, bool& elsewhere);

// Writes to name, which holds LONGEST_TEMPORARY_PATH, what comes before a
// temporary's name in the working directory, and sets length to its
// units: nothing, or the directory's \\?\ full path where the bare name
// would pass MAX_PATH there, as the data file's shorter name may not. False
// where that cannot be had.
bool temporary_folder(wchar_t* name, std::size_t& length);

// False where no file of that name was in the working directory as the
// run began (remove_left_temporaries looked), nor was noted since; true
// where one may be.
bool may_be_in_folder(const wchar_t* name);

// Notes that the working directory now has a file of that name.
void note_in_folder(const wchar_t* name);

// Marks the temporary, unless it was put in place, to go when its handle
// is closed.
void drop_temporary(TemporaryHandle& temporary);

// Reads the DACL of the file that look holds into old; its descriptor is
// null where it cannot be read.
void read_old_dacl(HANDLE look, OldDacl& old);

// True when the file made, given old's DACL, has the same DACL as old, its
// inherited entries too: a new file in the folder then stands in for the
// old one.
bool keeps_the_dacl(const OldDacl& old, HANDLE made);

// Reads the owner and the mandatory label of the file that look holds into
// old, the owner alone where the label cannot be read; none where neither
// can.
void read_old_owner_and_label(HANDLE look, OldDacl& old);

// Asks for the owner of the old data file that look holds, and for its
// mandatory label where information names it, as GetSecurityInfo does;
// the descriptor is LocalFree'd. ERROR_SUCCESS, or the error.
DWORD owner_and_label_of(HANDLE look, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR* descriptor);

// True when the two descriptors have the same owner, or neither has one,
// and the same mandatory label, or neither has one.
bool same_owner_and_label(PSECURITY_DESCRIPTOR a, PSECURITY_DESCRIPTOR b);

// True when the file made has the owner and the label of old, as far as
// they were read, or old's could not be read: a new file in the folder
// then takes nothing of them away. A colleague's data file would otherwise
// become the runner's, and a labelled one lose its label.
bool keeps_owner_and_label(const OldDacl& old, HANDLE made);

// Sets old to the DACL that descriptor holds, and keeps descriptor in it.
// False where the descriptor cannot be read.
bool dacl_of(PSECURITY_DESCRIPTOR descriptor, OldDacl& old);

// An ACL of dacl's entries that are its own, not inherited, in the same
// order, in a buffer of its own; null where it cannot be made.
PACL own_entries(PACL dacl);

// True when the two DACLs have the same entries, inherited ones too, in the
// same order, and both or neither are kept from inheriting.
bool same_dacl(const OldDacl& a, const OldDacl& b);

// Gives the file made old's DACL, its inherited entries those of its own
// folder, as old's are of the same folder. False, with the last error set,
// where the file system refuses it.
bool give_dacl(HANDLE made, const OldDacl& old);

// Gives the file made the DACL a new file in its folder gets: the folder's
// inherited entries, or where it has none to give, the token's default.
// Where the file system or the share refuses to set one
// (is_security_refusal), the file keeps what it was made with: on a share,
// what its server gives; otherwise the user's own, which gives nobody
// more. False, with the last error set, where setting it fails otherwise.
bool give_folder_dacl(HANDLE made);

// True where error says that the file system, the share or the folder
// refuses to set a file's DACL at all, rather than that the setting
// failed.
bool is_security_refusal(DWORD error);

// Sets file's DACL, as SetSecurityInfo does: ERROR_SUCCESS, or the error.
DWORD set_dacl(HANDLE file, SECURITY_INFORMATION information, PACL dacl);

// The security of a temporary, for CreateFileW: only the process's user may
// open it. Null, with the last error set, where the user cannot be asked.
SECURITY_ATTRIBUTES* users_own_security();

// Makes the file named, which must not be there yet, with access, read
// sharing alone, attributes and security, as CreateFileW does: its handle,
// or INVALID_HANDLE_VALUE with the last error set.
HANDLE create_new_file(const wchar_t* name, DWORD access, DWORD attributes, SECURITY_ATTRIBUTES* security);

void forget_old_dacl(OldDacl& old);

// False where the old data file, by old_attributes, is encrypted and the
// file made is not.
bool keeps_encryption(DWORD old_attributes, HANDLE made);

// The attributes of a data file's new contents, given the old file's of
// KEPT_ATTRIBUTES (0 for a new file): always FILE_ATTRIBUTE_ARCHIVE, as a
// file made or written gets it, so that an incremental backup, which
// clears it, takes the new contents too.
constexpr DWORD attributes_of_new_contents(DWORD kept)
{
    return (kept & KEPT_ATTRIBUTES) | FILE_ATTRIBUTE_ARCHIVE;
}

// Gives the temporary attributes_of_new_contents(attributes).
bool take_attributes(HANDLE temporary, DWORD attributes);

// Renames the temporary, through its own handle, to data_name. Where
// replace is false, only where the name is free: ERROR_ALREADY_EXISTS says
// it is not. Where replace is true, also over a file that other programs
// hold open sharing its deletion, where the system and the file system
// have POSIX semantics for a rename. ERROR_SUCCESS, or the error.
DWORD put_in_place(TemporaryHandle& temporary, const wchar_t* data_name, bool replace);

// True when a program holds the file named open, so that a rename without
// POSIX semantics cannot replace it.
bool is_held_open(const wchar_t* name);

// Copies the complete contents of the temporary into to, from its start.
// Where whole_file is true, to is a file whose old contents stay whole
// until the new ones are sure to go in: no other program holds a lock on
// it, and it has the room for them, or has been cut to their length; they
// are then written over from the start, and through to the disk.
// Otherwise to is a device and given them as they come.
InPlaceOutcome write_in_place(HANDLE temporary, HANDLE to, bool whole_file);

// Writes what the system holds of file's contents through to the disk.
// ERROR_SUCCESS, or the error of a write that failed on the way.
DWORD flush_to_disk(HANDLE file);

// Writes what the system holds of file's data and metadata to the storage,
// without a flush of the storage's own cache where the system can:
// sync_storage then makes it durable. Elsewhere it is flush_to_disk.
WriteBack write_back(HANDLE file);

// Flushes the storage's own cache, through file, with what it holds of the
// files written back before: ERROR_SUCCESS, or the error.
DWORD sync_storage(HANDLE file);

// Closes the handle, which a write went through, and says whether the
// close failed: ERROR_SUCCESS, or the error. handle is INVALID_HANDLE_VALUE
// after.
DWORD close_checked(HANDLE& handle);

// Writes what the system holds of the folder's names through to the disk,
// as FlushFileBuffers does: ERROR_SUCCESS, or the error.
DWORD flush_folder(HANDLE folder);

// Makes the working directory's names durable: ERROR_SUCCESS, or the error
// of the failure, in Windows' words where it has them.
DWORD make_folder_durable();
