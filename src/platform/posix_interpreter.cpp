// POSIX has no "dir /b" and no "del": the two command lines the batch run
// hands over are carried out here, in-process and without a shell.

#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace {

// Compared whole and byte for byte in run_command, so one more space in the caller's text ends in
// STATUS_UNKNOWN_COMMAND.
constexpr const char* LISTING_COMMAND = "dir /b *.lvm >$temp.txt";
constexpr const char* CLEANUP_COMMAND = "del $temp.txt";
constexpr const char* LISTING_NAME = "$temp.txt";
// Must agree with the pattern in LISTING_COMMAND, which is never parsed.
constexpr const char* PATTERN_SUFFIX = ".lvm";
constexpr int STATUS_FAILED = 1;
constexpr int STATUS_UNKNOWN_COMMAND = 127;

void report_listing_error(const char* action, int error)
{
    std::string reason = std::string(action) + ": " + std::strerror(error);
    report(LISTING_NAME, reason.c_str());
}

// Independent of the locale: bytes of 0x80 and above pass unchanged.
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
    // The length test keeps the suffix pointer below from starting before the name.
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
        // Unsigned, so that bytes of 0x80 and above sort after ASCII even where char is signed.
        const auto ua = static_cast<unsigned char>(ascii_upper(a[i]));
        const auto ub = static_cast<unsigned char>(ascii_upper(b[i]));
        if (ua != ub)
            return ua < ub;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    // Reached only by names that differ in letter case alone: "A.lvm" comes before "a.lvm",
    // whatever order readdir gave.
    return a < b;
}

// Makes a name fit for a one-line message: an escape byte becomes \x1b, and a backslash is doubled
// so that it cannot be mistaken for the start of an escape.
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
    // readdir returns null both at the end and on an error; only errno tells them apart.
    errno = 0;
    while (const dirent* entry = readdir(directory)) {
        if (!matches_pattern(entry->d_name))
            continue;
        // The listing has one name per line, so this one would read as two.
        if (std::strchr(entry->d_name, '\n') != nullptr)
            report(escaped(entry->d_name).c_str(), "Name holds a line break: not listed");
        else
            names.emplace_back(entry->d_name);
        // Reporting or storing the name may have set errno, which would make the end of the
        // directory look like a failure.
        errno = 0;
    }
    const int error = errno;
    closedir(directory);
    errno = error;
    return error == 0;
}

// Takes over fd and closes it on every path; on failure errno holds the reason for the caller.
bool write_names(int fd, const std::vector<std::string>& names)
{
    std::FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    for (const std::string& name : names)
        (void)std::fprintf(file, "%s\n", name.c_str()); // ferror tells below
    // Flushed before the close, so that the reason for a failed write can be saved before fclose
    // changes errno.
    const bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
    const int error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written)
        errno = error;
    return written && closed;
}

// An existing listing is replaced, not written through, so that a link
// named like it cannot make the run write elsewhere.
int write_listing()
{
    // The names are read before anything is created, so a failure here leaves an earlier listing
    // as it was. No matching name gives an empty listing and status 0.
    std::vector<std::string> names;
    if (!read_matching_names(names)) {
        report_listing_error("Cannot list the directory", errno);
        return STATUS_FAILED;
    }
    std::sort(names.begin(), names.end(), listed_before);
    // An array, as mkstemp writes the chosen name over the X's; rename and unlink then use it.
    char temporary[] = "$temp.txt.XXXXXX";
    const int fd = mkstemp(temporary);
    if (fd < 0) {
        report_listing_error("Cannot write the listing", errno);
        return STATUS_FAILED;
    }
    // The rename is tried only once all names are written.
    if (!write_names(fd, names) || std::rename(temporary, LISTING_NAME) != 0) {
        // Saved first, as unlink may change errno.
        const int error = errno;
        unlink(temporary);
        report_listing_error("Cannot write the listing", error);
        return STATUS_FAILED;
    }
    return 0;
}

// A listing that is already gone counts as a failure too.
int delete_listing()
{
    if (unlink(LISTING_NAME) != 0) {
        report_listing_error("Cannot remove the listing", errno);
        return STATUS_FAILED;
    }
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
