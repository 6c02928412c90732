// POSIX has no "dir /b" and no "del": the two command lines the batch run
// hands over are carried out here, in-process and without a shell.

#include "files.h"
#include "platform.h"
#include "temporary_names.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* LISTING_COMMAND = "dir /b *.lvm >$temp.txt";
constexpr const char* CLEANUP_COMMAND = "del $temp.txt";
constexpr const char* LISTING_NAME = "$temp.txt";
constexpr const char* PATTERN_SUFFIX = ".lvm";
constexpr int STATUS_FAILED = 1;
constexpr int STATUS_UNKNOWN_COMMAND = 127;
constexpr std::size_t PROBLEM_BUFFER_SIZE = 256;
constexpr const char* NOT_THIS_RUNS_LISTING = "Not this run's listing any more, left alone";

// The listing this run wrote, held open from its writing to its reading so
// that the run reads exactly what it wrote: the name could meanwhile hold
// another user's file, or a pipe that would block.
std::FILE* listing_stream;
// Which file it is, for the clean-up, which removes the name only while the
// name still holds it.
struct stat listing_status;
bool listing_written;
unsigned left_out;
char listing_problem[PROBLEM_BUFFER_SIZE];
// The listing could not be made for want of the right to read or write
// in the folder, in an immutable folder or on a read-only file system: the
// folder's problem, not the listing's. Only its making counts: a listing
// that cannot replace another user's in a shared folder is the listing's.
bool folders_problem;

void note_listing_problem(const char* action, int error)
{
    (void)std::snprintf(listing_problem, sizeof listing_problem, "%s: %s", action, std::strerror(error));
}

void note_folder_problem(int error)
{
    (void)std::snprintf(listing_problem, sizeof listing_problem,
                        "Cannot write to this folder (the listing %s: %s)", LISTING_NAME,
                        std::strerror(error));
}

void report_listing_error(const char* action, int error)
{
    note_listing_problem(action, error);
    report(LISTING_NAME, listing_problem);
}

char ascii_upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The interpreter's match ignores letter case; entries whose names begin
// with a dot are hidden here, as hidden entries are left out there.
bool matches_pattern(const char* name)
{
    const std::size_t length = std::strlen(name);
    const std::size_t suffix_length = std::strlen(PATTERN_SUFFIX);
    if (name[0] == '.' || length < suffix_length)
        return false;
    const char* suffix = name + length - suffix_length;
    for (std::size_t i = 0; i < suffix_length; ++i)
        if (ascii_upper(suffix[i]) != ascii_upper(PATTERN_SUFFIX[i]))
            return false;
    return true;
}

// The listing order: by the upper-cased bytes, ties by the raw bytes.
bool listed_before(const std::string& a, const std::string& b)
{
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto ua = static_cast<unsigned char>(ascii_upper(a[i]));
        const auto ub = static_cast<unsigned char>(ascii_upper(b[i]));
        if (ua != ub)
            return ua < ub;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

std::string escaped(const std::string& name)
{
    std::string text;
    for (const char c : name) {
        char escape[8];
        if (c == '\n')
            text += "\\n";
        else if (c == '\\')
            text += "\\\\";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            (void)std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
            text += escape;
        } else
            text += c;
    }
    return text;
}

bool read_matching_names(std::vector<std::string>& names)
{
    DIR* directory = opendir(".");
    if (directory == nullptr)
        return false;
    errno = 0;
    while (const dirent* entry = readdir(directory)) {
        if (!matches_pattern(entry->d_name))
            continue;
        if (std::strchr(entry->d_name, '\n') != nullptr) {
            report(escaped(entry->d_name).c_str(), "Name holds a line break: not listed");
            ++left_out;
        } else
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    const int error = errno;
    closedir(directory);
    errno = error;
    return error == 0;
}

bool write_names(std::FILE* file, const std::vector<std::string>& names)
{
    for (const std::string& name : names)
        (void)std::fprintf(file, "%s\n", name.c_str()); // ferror tells below
    return std::fflush(file) == 0 && std::ferror(file) == 0;
}

// Written under a name of its own and then renamed: an existing listing is
// replaced, never written through, so that a link named like it cannot make
// the run write elsewhere. Where it cannot be replaced, in a shared folder
// whose sticky bit keeps another user's listing there, nothing is read. The
// name is a data file temporary's, which a later run removes if this one
// is killed before the rename.
bool write_listing_file(const std::vector<std::string>& names)
{
    char temporary[TEMPORARY_NAME_SIZE];
    const int fd = open_named_temporary(temporary);
    std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "w+");
    if (file == nullptr) {
        const int error = errno;
        folders_problem = fd < 0 && (error == EACCES || error == EPERM || error == EROFS);
        if (fd >= 0) {
            (void)unlink(temporary);
            (void)close(fd);
        }
        errno = error;
        return false;
    }
    if (!write_names(file, names) || fstat(fd, &listing_status) != 0 ||
        std::rename(temporary, LISTING_NAME) != 0) {
        const int error = errno != 0 ? errno : EIO;
        (void)unlink(temporary);
        (void)std::fclose(file);
        errno = error;
        return false;
    }
    listing_stream = file;
    listing_written = true;
    return true;
}

int write_listing()
{
    std::vector<std::string> names;
    if (!read_matching_names(names)) {
        note_listing_problem("Cannot list this folder", errno);
        folders_problem = true;
        return STATUS_FAILED;
    }
    std::sort(names.begin(), names.end(), listed_before);
    errno = 0;
    if (!write_listing_file(names)) {
        if (folders_problem)
            note_folder_problem(errno);
        else
            note_listing_problem("Cannot write the listing", errno);
        return STATUS_FAILED;
    }
    return 0;
}

bool names_this_runs_listing()
{
    struct stat named;
    return lstat(LISTING_NAME, &named) == 0 && named.st_dev == listing_status.st_dev &&
           named.st_ino == listing_status.st_ino;
}

int delete_listing()
{
    if (!listing_written)
        return 0;
    errno = 0;
    if (!names_this_runs_listing()) {
        if (errno != 0)
            report_listing_error("Cannot remove the listing", errno);
        else
            report(LISTING_NAME, NOT_THIS_RUNS_LISTING);
        return STATUS_FAILED;
    }
    if (unlink(LISTING_NAME) != 0) {
        report_listing_error("Cannot remove the listing", errno);
        return STATUS_FAILED;
    }
    listing_written = false;
    return 0;
}

} // namespace

int run_command(const char* command_line)
{
    if (std::strcmp(command_line, LISTING_COMMAND) == 0)
        return write_listing();
    if (std::strcmp(command_line, CLEANUP_COMMAND) == 0)
        return delete_listing();
    report(command_line, "Unknown command");
    return STATUS_UNKNOWN_COMMAND;
}

std::FILE* open_listing(const char*& problem, bool& made_here, bool& about_folder)
{
    made_here = listing_stream != nullptr;
    about_folder = listing_stream == nullptr && folders_problem;
    if (listing_stream == nullptr) {
        problem = listing_problem;
        return nullptr;
    }
    std::FILE* listing = listing_stream;
    listing_stream = nullptr;
    if (std::fseek(listing, 0, SEEK_SET) != 0) {
        note_listing_problem("Cannot read the listing", errno);
        problem = listing_problem;
        (void)std::fclose(listing);
        return nullptr;
    }
    return listing;
}

unsigned names_left_out()
{
    return left_out;
}

// The clean-up is carried out here, whole: a signal only records the
// interruption meanwhile.
bool listing_left()
{
    return listing_written;
}

void data_file_checked(const char*) {}
