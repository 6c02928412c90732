// What the batch run needs from the operating system: its command
// interpreter, how files are opened and asked about, and how the process
// runs and is stopped.
#pragma once

#include <cstddef>
#include <cstdio>

// Every name a file system reports: a name holds up to 255 UTF-16 units
// on Windows, and VFAT and exFAT allow that too, which takes up to 765
// bytes of UTF-8 on POSIX; names on CIFS and SMB shares can even pass
// NAME_MAX (readdir(3)). Four bytes a unit hold the worst case.
constexpr std::size_t LONGEST_NAME_LENGTH = std::size_t{255} * 4;
#ifdef _WIN32
// Text streams read CR LF as a line end, end at a Ctrl-Z and write every
// line end as CR LF, and the C library does it a byte at a time. The files
// are opened in binary mode instead, and the conversion gives those bytes
// itself.
constexpr bool CONVERT_BINARY_AS_TEXT = true;
// Windows names are UTF-16 and may hold unpaired surrogates. They are held
// in WTF-8, which keeps every unit exactly, and their characters are
// counted in UTF-16 units.
constexpr bool NAMES_IN_WTF8 = true;
// Names that differ in the case of their letters name one file.
constexpr bool NAMES_MATCH_IN_ANY_CASE = true;
#else
// Streams pass bytes unchanged.
constexpr bool CONVERT_BINARY_AS_TEXT = false;
// POSIX names are bytes, each a character.
constexpr bool NAMES_IN_WTF8 = false;
// Names that differ in any byte name two files.
constexpr bool NAMES_MATCH_IN_ANY_CASE = false;
#endif

// The length of name's first length bytes cut back to the last whole
// character, so that a name shown cut short ends in no half of a letter.
std::size_t whole_characters(const char* name, std::size_t length);

// Hands a command line to the command interpreter, waits for it and
// returns its exit status (-1 when no interpreter could be started).
int run_command(const char* command_line);

// Clears the way for this run's listing: on Windows an existing listing is
// removed, so that whatever is there after the listing command is what the
// command made. False, with problem set to the reason, where it stays.
bool remove_old_listing(const char*& problem);

// Opens the listing that this run's listing command wrote, and never one
// left by another run or another user. Null, with problem set to a reason
// for a message, where there is none or it is not a listing; made_here is
// then true when a file this run made is there for the clean-up to remove,
// and about_folder true where the problem is the folder's, which cannot be
// written to: it is then told with the folder's name.
std::FILE* open_listing(const char*& problem, bool& made_here, bool& about_folder);

// True while the listing this run's listing command wrote is still there:
// a command interpreter stopped part way by an interruption may leave it.
bool listing_left();

// The next byte of the listing's names, '\n' at each line end, or EOF. On
// Windows the listing is UTF-16, and its names come as WTF-8.
int next_listing_character(std::FILE* listing);

// How many names the listing command left out because no listing can hold
// them, each reported already.
unsigned names_left_out();

// True when name holds a character that the platform reads as a directory
// or drive separator, so that it is no bare name of the working directory.
bool has_path_separator(const char* name);

// True where the data file names a and b may name one file: the names the
// file system may take for one, whatever it folds (letter case, on Windows
// and on many POSIX file systems; forms of a letter beyond ASCII; a short
// name), so that files written under them are written one after the other.
// "May" costs only a wait where they are two files. POSIX: equal but for
// ASCII case where both are ASCII, else where the characters no fold
// changes (digits and most punctuation) are the same; Windows: equal with
// the system's own case folding. On both, a name that may be a short name
// (a "~" and a digit) may be any.
bool may_be_same_data_file(const char* a, const char* b);

// Opens a listed measurement file for reading (in binary mode where
// CONVERT_BINARY_AS_TEXT says so), and only a regular file; opening never
// blocks, even on a pipe. Null otherwise, with problem set to the reason,
// for a message. Each worker (0 to MOST_WORKERS - 1) has one file of each
// kind open at a time: the measurement file, and its data file with the
// functions after this one, each worker's own.
std::FILE* open_measurement_file(int worker, const char* name, const char*& problem);

// A second reading of the measurement file that open_measurement_file
// opened for the worker, from any offset, beside its stream: the stream's
// position and indicators stay as they are, and a read of the stream on
// another thread meanwhile goes on undisturbed. The equal part of a data
// file's contents is made again from it. open_measurement_again gives the
// reading, false with errno set where it cannot; read_measurement_again
// reads up to size bytes from offset: their count, 0 at the end, -1 with
// errno set where the read fails, MEASUREMENT_CHANGED where another
// program wrote into the file, cut it short or saved it anew since it was
// opened; close_measurement_again ends the reading.
constexpr long MEASUREMENT_CHANGED = -2;
bool open_measurement_again(int worker, std::FILE* measurement);
long read_measurement_again(int worker, unsigned long long offset, char* buffer, std::size_t size);
void close_measurement_again(int worker);

// Opens the data file for its new contents (in binary mode where
// CONVERT_BINARY_AS_TEXT says so), never through a symbolic link and never
// blocking on a pipe. The contents go to a temporary beside it until
// finish_data_file; a device or a pipe is written as it comes. Where a
// regular data file is there that the user may read, old is set to a
// stream of its contents instead and null is returned: the new contents
// are compared with them, and their own stream is made by
// open_new_contents only once they differ. Null otherwise, with old null,
// problem set to the reason, and nothing changed: among others where the
// name, under this or another name, is the measurement file that
// measurement reads.
std::FILE* open_data_file(int worker, const char* name, std::FILE* measurement, std::FILE*& old,
                          const char*& problem);

// The new contents' stream, for a data file that open_data_file gave old
// for: null, with problem set to the reason, where none can be made.
std::FILE* open_new_contents(int worker, const char*& problem);

// Told after each block written to the worker's data file stream: a large
// file's write-back may begin while it is written. It changes neither the
// stream nor errno.
void data_written(int worker, std::FILE* data, std::size_t length);

// What became of a data file once its writing has ended.
enum class DataFileFate {
    WRITTEN,            // a new data file, where there was none
    REPLACED,           // the new contents took the old file's place
    WAITING,            // complete and on its way to the disk: put in place with its group
    UNCHANGED,          // the new contents were the old file's to the last byte: nothing written
    REWRITTEN_IN_PLACE, // the new contents were written into the old file
    WRITTEN_DIRECTLY,   // a device or a pipe, given the contents as they came
    REFUSED,            // a link, the measurement file itself, a file in use: left alone
    DROPPED_KEPT,       // the new contents dropped, the previous data file kept
    DROPPED_NONE,       // the new contents dropped, and there was no data file
    PARTLY_REWRITTEN,   // writing in place failed part way: the old contents are lost
};

// The fate, and the reason for any but a success: a failure to write
// to a device or a pipe is WRITTEN_DIRECTLY with a reason.
struct DataFileOutcome {
    DataFileFate fate;
    const char* reason;
};

// Ends the writing that open_data_file began, and closes out and old,
// either of which may be null. Where out is null, the new contents were
// never written: with input_whole, they are old's, and the data file is
// left as it is. Otherwise the new contents take the data file's place in
// one step, or, where a new file would lose what the old one has, are
// written into it, but only where input_whole says that they are all there
// and every write of them went through; otherwise they are dropped and the
// data file is left as it was. Complete contents that are to take the
// data file's place may wait for their group (WAITING): hand_to_group gives
// them to it, and place_waiting_data_files puts them in place. Call it at
// once after the last write, while measurement is still open.
DataFileOutcome finish_data_file(int worker, std::FILE* out, std::FILE* old, bool input_whole);

// Gives the group the oldest complete contents of the worker's that
// finish_data_file left WAITING, on the run's own thread and in the
// listing's order: WAITING, or what became of them where the group had no
// room and putting them in place at once failed. Up to JOBS_A_WORKER of a
// worker's wait at once, the worker going on with its next files
// meanwhile, and each is handed once.
DataFileOutcome hand_to_group(int worker);

// True where the complete new contents of the data file of that name wait
// for their group: what the data file holds at this point of the run.
bool data_file_waiting(const char* name);

// True where the group can take no more data files.
bool data_file_group_full();

// Hands the full group over to be made durable and put in place beside the
// run, where a further thread can run, while the next group fills; a group
// handed before is waited for first, and its data files that did not get
// there are told as place_waiting_data_files tells them. Otherwise it is
// place_waiting_data_files.
void commit_full_group(void (*tell)(const char* data_name, DataFileOutcome outcome));

// Makes the waiting contents durable and puts them in place, in the order
// they were finished, once a group handed over before is in place, and
// tells each data file that did not get there, by its name, its fate and
// the reason. The names themselves are made durable by make_names_durable.
void place_waiting_data_files(void (*tell)(const char* data_name, DataFileOutcome outcome));

// Makes the working directory's names durable, once the run has put its
// last data file in place: null, or the reason of the failure.
const char* make_names_durable();

// Removes what a run killed part way left of its data files' new contents
// in the working directory, and nothing else.
void remove_left_temporaries();

// Tries once to keep the working directory to this run until the process
// ends. False while another run keeps it; true, with no lock, where the
// file system has none.
bool try_lock_working_directory();

// Waits a tenth of a second or so before the lock is tried again; an
// interruption may end the wait early.
void pause_before_retry();

// Why the command interpreter cannot be started in the working directory,
// for a message, or null where it can. On Windows: a folder off the drive
// letters, such as a network folder given by its \\server\share name,
// where the interpreter would run in the Windows directory instead, or one
// whose path is too long for it.
const char* working_directory_problem();

// Why reading the measurement file failed, given the errno the read left:
// on Windows the system's own cause where the errno would hide it, such as
// a range another program locked, or a cloud file its client cannot give.
const char* read_failure(int error);

// The working directory's full name, for a message; "." without one.
const char* working_directory_name();

// Keeps the standard descriptors to the standard streams, called first of
// all. POSIX: one closed at the start is opened on the null device with
// the access its stream never uses, so that no file of the run takes its
// number and a write to it still fails and is reported; before that, the
// limit on open files is raised as far as it may be, so that every file
// of the run counts against the same limit. Windows: nothing;
// the C library holds descriptors 0 to 2 for the standard streams even
// without a handle behind them.
void keep_standard_descriptors();

// Has an interruption (POSIX: SIGINT, SIGTERM, SIGHUP; Windows: Ctrl-C,
// Ctrl-Break, closing the console) recorded instead of ending the process,
// where it would end the process now: one that is ignored stays ignored.
// A reader of the progress lines that goes away, or a file-size limit,
// makes a write fail instead of ending the run half way.
void watch_for_interruption();

// True once an interruption has come.
bool interrupted();

// Keeps a further interruption from cutting the clean-up short.
void hold_interruptions();

// Ends the process the way the interruption would have ended it, so that
// a calling shell or script sees it was interrupted.
[[noreturn]] void end_interrupted();

// The most files converted at once. Past about four, the folder's own lock,
// which every link and rename of its names takes, holds the workers up.
constexpr int MOST_WORKERS = 4;

// The files handed to a worker at once: the one it converts and the ones
// it takes next without waiting for the run's own thread, which meanwhile
// tells, in the listing's order, what came of the files before.
constexpr int JOBS_A_WORKER = 4;

// How many files the run converts at once: the processors it may use (its
// affinity, a cgroup's CPU quota), up to MOST_WORKERS, and on POSIX no
// more than the limit on open files has descriptors for. One is the run's
// own thread alone. Windows: the processors of its affinity.
int worker_count();

// Helper threads, each on a lane of its own: lanes 0 to MOST_WORKERS - 1
// read and convert a worker's next block beside its writing, the lanes
// after them are the workers that convert whole files.
// The lane after them commits a full group of data files, and the last
// RELEASERS lanes close the data files a group replaced (POSIX).
constexpr int RELEASERS = 3;
constexpr int HELPER_LANES = 2 * MOST_WORKERS + 1 + RELEASERS;
constexpr int FIRST_WORKER_LANE = MOST_WORKERS;
constexpr int COMMITTER_LANE = 2 * MOST_WORKERS;
constexpr int FIRST_RELEASER_LANE = COMMITTER_LANE + 1;

// A thread that runs one job at a time beside the caller, on the lane
// given, which it passes to the job. Every signal stays with the run's own
// thread, and with it every write to the standard streams and every
// answer of interrupted() that ends a wait. False where no thread can be
// started or there is one processor; the caller then does the work itself.
bool start_helper(int lane, void (*job)(int lane));

// Has the lane's helper run its job once more, beside the caller: once
// the runs handed before it, where some are still to come.
void hand_to_helper(int lane);

// Waits until the oldest run of the job that was handed and not waited for
// yet has ended; what it wrote is then the caller's to read. The calling
// thread's errno (and on Windows its last error) stay as they were.
void wait_for_helper(int lane);

// Gives the calling thread the errno (and on Windows the last error) that
// the helper's last job set, where it set them, on a lane handed one job
// at a time: the cause of a failed read
// is told where the read would have been made.
void take_helper_errors(int lane);

// Ends the helper, which has no job left, and waits for it to end.
void stop_helper(int lane);

// Writes "measconv: NAME: REASON" on standard error, or "measconv: REASON"
// when there is no name.
void report(const char* name, const char* reason);

// Writes text, which may hold names, to stream, standard output or
// standard error, so that a name shown can neither act on a terminal nor
// read as another file's name. POSIX: on a terminal, control characters
// other than the line end are shown escaped, as ls does; elsewhere the
// bytes go as they are. Windows: in a console names show as they are;
// elsewhere they are written in the console's code page as the run
// started, with "?" for a letter it lacks. 0, or the errno of a failure.
int show_text(std::FILE* stream, const char* text);
