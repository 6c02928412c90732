// How files are opened and asked about on POSIX, and the run's lock.

#include "files.h"
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr long RETRY_PAUSE_NANOSECONDS = 100L * 1000 * 1000;
constexpr int NO_DIRECTORY = -1;

char working_directory[PATH_MAX];
int locked_directory = NO_DIRECTORY;
struct stat measurement_status[MOST_WORKERS];
// The descriptor that each worker's measurement file is read again from.
constexpr int NO_MEASUREMENT = -1;
int measurement_again[MOST_WORKERS];

const char* file_type_problem(mode_t mode)
{
    if (S_ISDIR(mode))
        return std::strerror(EISDIR);
    if (!S_ISREG(mode))
        return "Not a regular file";
    return nullptr;
}

// Opened without O_NONBLOCK, a pipe would have made open wait for its other
// end; once open, reads and writes wait as usual.
bool clear_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

// A group's files hold one descriptor each, and each worker a few: the
// soft limit is raised to the hard one where that gives more room (the
// program calls no select(), which FD_SETSIZE would bound).
rlim_t raised_descriptor_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur != RLIM_INFINITY &&
        (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > limit.rlim_cur)) {
        struct rlimit raised = limit;
        raised.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(limit.rlim_cur, 1 << 20) : limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur;
}

} // namespace

rlim_t descriptor_limit()
{
    static const rlim_t limit = raised_descriptor_limit();
    return limit;
}

// The conversion reads and writes whole blocks of its own: a buffer of the
// stream's would only cost a copy, and a system call to size it.
void unbuffer(std::FILE* stream)
{
    (void)std::setvbuf(stream, nullptr, _IONBF, 0);
}

bool is_symbolic_link(const char* name)
{
    struct stat status;
    return lstat(name, &status) == 0 && S_ISLNK(status.st_mode);
}

std::FILE* open_stream(int fd, const char* mode, const char*& problem)
{
    std::FILE* stream = clear_nonblocking(fd) ? fdopen(fd, mode) : nullptr;
    if (stream == nullptr) {
        problem = std::strerror(errno);
        (void)close(fd);
    }
    return stream;
}

const struct stat& measurement_file_status(int worker)
{
    return measurement_status[worker];
}

bool has_path_separator(const char* name)
{
    return std::strchr(name, '/') != nullptr;
}

namespace {

bool is_ascii_letter(unsigned char c)
{
    const unsigned char lower = c | 0x20U;
    return lower >= 'a' && lower <= 'z';
}

bool is_beyond_ascii(unsigned char c)
{
    return c >= 0x80;
}

bool has_byte_beyond_ascii(const char* name)
{
    for (; *name != '\0'; ++name)
        if (is_beyond_ascii(static_cast<unsigned char>(*name)))
            return true;
    return false;
}

// A vfat short name (LONGNA~1.DAT) opens the file of its long name.
bool may_be_short_name(const char* name)
{
    for (const char* tilde = std::strchr(name, '~'); tilde != nullptr; tilde = std::strchr(tilde + 1, '~'))
        if (tilde[1] >= '0' && tilde[1] <= '9')
            return true;
    return false;
}

bool equal_but_for_ascii_case(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const auto x = static_cast<unsigned char>(*a);
        const auto y = static_cast<unsigned char>(*b);
        if (x != y && !(is_ascii_letter(x) && (x | 0x20U) == (y | 0x20U)))
            return false;
    }
    return *a == *b;
}

// What neither a case folding nor a normalization of a name beyond ASCII
// (casefolded ext4, macOS, vfat, CIFS) gives or takes: a letter beyond
// ASCII may become one or more ASCII letters (ss, ffi, the Kelvin sign's
// k) or a letter and marks, two of them ";" and "`" (U+037E, U+1FEF), and
// three signs "=", "<" and ">" and a mark (U+2260, U+226E, U+226F). A CIFS
// mount that maps the characters Windows refuses in names (mapchars,
// mapposix) takes U+F001 to U+F027 for them, and those for the characters.
bool kept_by_every_fold(unsigned char c)
{
    return !is_beyond_ascii(c) && !is_ascii_letter(c) && c >= 0x20 &&
           std::strchr(";`=<>\"*:?|\\", c) == nullptr;
}

const char* next_kept(const char* name)
{
    while (*name != '\0' && !kept_by_every_fold(static_cast<unsigned char>(*name)))
        ++name;
    return name;
}

bool same_kept_characters(const char* a, const char* b)
{
    for (a = next_kept(a), b = next_kept(b); *a != '\0' && *a == *b;
         a = next_kept(a + 1), b = next_kept(b + 1)) {
    }
    return *a == *b;
}

} // namespace

// Not by the files' identities: a data file not yet made has none, and
// one that is being replaced may change its identity between two looks.
bool may_be_same_data_file(const char* a, const char* b)
{
    if (may_be_short_name(a) || may_be_short_name(b))
        return true;
    if (has_byte_beyond_ascii(a) || has_byte_beyond_ascii(b))
        return same_kept_characters(a, b);
    return equal_but_for_ascii_case(a, b);
}

namespace {

// FNV-1a, over the bytes a name is compared by.
constexpr std::size_t FNV_OFFSET = 2166136261U;
constexpr std::size_t FNV_PRIME = 16777619U;

std::size_t hash_step(std::size_t hash, unsigned char c)
{
    return (hash ^ c) * FNV_PRIME;
}

std::size_t hash_of_ascii_folded(const char* name)
{
    std::size_t hash = FNV_OFFSET;
    for (; *name != '\0'; ++name) {
        const auto c = static_cast<unsigned char>(*name);
        hash = hash_step(hash, is_ascii_letter(c) ? c | 0x20U : c);
    }
    return hash;
}

std::size_t hash_of_kept(const char* name)
{
    std::size_t hash = FNV_OFFSET;
    for (name = next_kept(name); *name != '\0'; name = next_kept(name + 1))
        hash = hash_step(hash, static_cast<unsigned char>(*name));
    return hash;
}

} // namespace

// Two names that may_be_same_data_file takes for one have the same kept
// characters, and where both are ASCII the same letters but for case.
DataFileNameKey data_file_name_key(const char* name)
{
    if (may_be_short_name(name))
        return {NameComparison::ANY_NAME, 0, 0};
    const NameComparison comparison =
        has_byte_beyond_ascii(name) ? NameComparison::KEPT_CHARACTERS : NameComparison::ASCII_CASE;
    return {comparison, comparison == NameComparison::ASCII_CASE ? hash_of_ascii_folded(name) : 0,
            hash_of_kept(name)};
}

// The file is asked about once it is open, so that a name swapped for a
// pipe or a directory in between is seen for what it now is.
std::FILE* open_measurement_file(int worker, const char* name, const char*& problem)
{
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        problem = std::strerror(errno);
        return nullptr;
    }
    struct stat& status = measurement_status[worker];
    problem = fstat(fd, &status) != 0 ? std::strerror(errno) : file_type_problem(status.st_mode);
    if (problem != nullptr) {
        (void)close(fd);
        return nullptr;
    }
    // O_NONBLOCK changes nothing for a regular file; it was there for the
    // open alone.
    std::FILE* stream = fdopen(fd, "r");
    if (stream == nullptr) {
        problem = std::strerror(errno);
        (void)close(fd);
    } else {
        unbuffer(stream);
    }
    return stream;
}

// pread leaves the descriptor's offset, which the stream reads from, alone.
bool open_measurement_again(int worker, std::FILE* measurement)
{
    measurement_again[worker] = fileno(measurement);
    return measurement_again[worker] != NO_MEASUREMENT;
}

// Another program that wrote into the measurement file, cut it short or
// saved it anew since it was opened has changed its size or its time of
// modification: what is read again is then another state of it than the
// blocks read after it, and the read fails.
bool unchanged_since_opened(int worker, int fd)
{
    const struct stat& opened = measurement_status[worker];
    struct stat now;
    return fstat(fd, &now) == 0 && now.st_size == opened.st_size &&
           now.st_mtim.tv_sec == opened.st_mtim.tv_sec && now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec;
}

long read_measurement_again(int worker, unsigned long long offset, char* buffer, std::size_t size)
{
    const int fd = measurement_again[worker];
    const long count = static_cast<long>(pread(fd, buffer, size, static_cast<off_t>(offset)));
    if (count >= 0 && !unchanged_since_opened(worker, fd))
        return MEASUREMENT_CHANGED;
    return count;
}

void close_measurement_again(int worker)
{
    measurement_again[worker] = NO_MEASUREMENT;
}

// The stand-in replaces a listing in one step, by rename: nothing is
// removed before.
bool remove_old_listing(const char*&)
{
    return true;
}

int next_listing_character(std::FILE* listing)
{
    return std::getc(listing);
}

// The stand-in for the interpreter works in-process, wherever the run is.
const char* working_directory_problem()
{
    return nullptr;
}

const char* read_failure(int error)
{
    return std::strerror(error);
}

const char* working_directory_name()
{
    return getcwd(working_directory, sizeof working_directory) != nullptr ? working_directory : ".";
}

// Two runs in one directory would share one listing and write the same data
// files at once. The descriptor stays open: the lock lasts as long as the run.
// A blocking flock would not do for the wait: an interruption that comes just
// before it would not end it.
bool try_lock_working_directory()
{
    if (locked_directory == NO_DIRECTORY)
        locked_directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (locked_directory == NO_DIRECTORY || flock(locked_directory, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno == EWOULDBLOCK || errno == EINTR)
        return false;
    (void)close(locked_directory);
    locked_directory = NO_DIRECTORY;
    return true;
}

void pause_before_retry()
{
    const timespec pause = {0, RETRY_PAUSE_NANOSECONDS};
    (void)nanosleep(&pause, nullptr); // an interruption ends it early
}
