// What the POSIX files share.
#pragma once

#include "platform.h"

#include <csignal>
#include <cstddef>
#include <cstdio>

#include <sys/resource.h>
#include <sys/stat.h>

// Called by the interruption's handler on the run's own thread: sends each
// helper that is running SIGURG, whose handler, taken from here on, ends a
// call that waits (an open that waits for a lease's holder) with EINTR, as
// the interruption itself ends it on the run's own thread. Until then
// SIGURG is ignored. Async-signal-safe.
void break_helpers_waits();

// For a wait of the run's own thread for a helper, in which a signal is
// not always taken at once where a sanitizer stands between the signal and
// its handler: the run's interruptions are held from hold_for_a_wait on,
// and each one that came is taken by take_held_interruption, which the wait
// calls as it goes on, and by end_hold_for_a_wait, which ends the hold.
void hold_for_a_wait(sigset_t& before);
void take_held_interruption();
void end_hold_for_a_wait(const sigset_t& before);

// The most descriptors the process may have open: the soft limit, raised
// as far as the hard one allows, once, before the run opens anything
// (keep_standard_descriptors asks first). 0 where it is not known.
rlim_t descriptor_limit();

// Grows the descriptor table to the most descriptors the run holds at once,
// before any thread shares it.
void make_room_for_descriptors();

// Descriptors the run holds besides its workers' and its groups': the
// three standard ones, the working directory's lock, the listing, and a
// few for a moment (a cgroup's files, the folder asked about).
constexpr rlim_t DESCRIPTORS_KEPT = 8;
// A data file waiting for its group: its temporary, and the data file it
// replaces, which stays open until it is released (release.h).
constexpr rlim_t DESCRIPTORS_A_WAITING_FILE = 2;
// The most a worker holds at once: the measurement file, the data file,
// its old contents being compared, the new contents' temporary and a
// second descriptor of that, or the folder asked about; and each of its
// files handed before that one, complete and waiting to be given to the
// group.
constexpr rlim_t DESCRIPTORS_A_WORKER = 5 + DESCRIPTORS_A_WAITING_FILE * (JOBS_A_WORKER - 1);

#ifdef __linux__
// Where the process's control groups are told, "/proc/self/cgroup", and
// where their hierarchies are mounted, "/sys/fs/cgroup": apart from the
// rest, so that a test build can show the program groups and quotas this
// machine does not have.
const char* own_cgroups_file();
const char* cgroup_root();
#endif

// How may_be_same_data_file compares a data file's name with others, and
// what it can be looked up by: a name that may be a short name may be any;
// one beyond ASCII is compared by the characters that every fold keeps
// (kept), with any name; an ASCII one with another ASCII one by its
// letters but for case (ascii_folded), and with one beyond ASCII as that
// one is. Two names it may take for one have equal hashes of what they are
// compared by.
enum class NameComparison { ANY_NAME, KEPT_CHARACTERS, ASCII_CASE };
struct DataFileNameKey {
    NameComparison comparison;
    std::size_t ascii_folded;
    std::size_t kept;
};
DataFileNameKey data_file_name_key(const char* name);

// True when name is a symbolic link, dangling or not.
bool is_symbolic_link(const char* name);

// Leaves stream without a buffer of its own, for the conversion's blocks.
void unbuffer(std::FILE* stream);

// A stream of fd with the given mode, fd made blocking again. Null, with
// problem set to the reason and fd closed, where none can be made.
std::FILE* open_stream(int fd, const char* mode, const char*& problem);

// The measurement file that open_measurement_file opened last for the
// worker, as it
// found it there.
const struct stat& measurement_file_status(int worker);

// Called once the data file name has been looked at and its new contents
// opened: nothing in the program, and in a test build the moment a link is
// planted at the name, as another user could.
void data_file_checked(const char* name);

// Makes a new file under a temporary's name, written to name (which holds
// TEMPORARY_NAME_SIZE), for reading and writing, readable by the user
// alone and locked while this process holds it open, so that no clean-up
// takes it for one a killed run left. Its descriptor, or -1 with errno set.
int open_named_temporary(char* name);
