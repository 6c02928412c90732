#include "listing.h"

#include "errors.h"
#include "platform.h"
#include "wtf8.h"

#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

constexpr const wchar_t* LISTING_NAME = L"$temp.txt";
constexpr const char* NO_LISTING_PROBLEM = "The command interpreter wrote no listing; nothing converted";
constexpr const char* NOT_UTF16_PROBLEM =
    "Not a listing in UTF-16: the command interpreter that COMSPEC names ignored /u; nothing converted";
constexpr std::size_t PROBLEM_BUFFER_SIZE = 256;
constexpr int CR = 0x0D;
constexpr int LF = 0x0A;
constexpr int NO_UNIT = -2;

char problem_buffer[PROBLEM_BUFFER_SIZE];

// A name's letter as WTF-8 bytes, handed out one at a time, and a unit read
// ahead to see whether it ends a CR LF or a surrogate pair.
char letter[WTF8_LONGEST_CHARACTER];
std::size_t letter_length;
std::size_t letter_next;
int unit_ahead = NO_UNIT;

const char* problem_with(const char* action, unsigned long error)
{
    (void)std::snprintf(problem_buffer, sizeof problem_buffer, "%s: %s", action, reason_for_error(error));
    return problem_buffer;
}

// A unit of the listing; a last odd byte is no unit and is dropped.
int read_unit(std::FILE* listing)
{
    if (unit_ahead != NO_UNIT) {
        const int unit = unit_ahead;
        unit_ahead = NO_UNIT;
        return unit;
    }
    const int low = std::getc(listing);
    if (low == EOF)
        return EOF;
    const int high = std::getc(listing);
    return high == EOF ? EOF : low | high << 8;
}

// The letter of unit, and of the low surrogate after it where they pair.
unsigned long read_code_point(std::FILE* listing, int unit)
{
    if (!is_high_surrogate(static_cast<unsigned long>(unit)))
        return static_cast<unsigned long>(unit);
    const int next = read_unit(listing);
    if (next != EOF && is_low_surrogate(static_cast<unsigned long>(next)))
        return combine_surrogates(static_cast<unsigned long>(unit), static_cast<unsigned long>(next));
    unit_ahead = next;
    return static_cast<unsigned long>(unit);
}

std::FILE* open_stream(HANDLE handle)
{
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY);
    if (fd == -1) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, "rb");
    if (stream == nullptr)
        (void)_close(fd);
    return stream;
}

long long size_of(HANDLE handle)
{
    LARGE_INTEGER size;
    return GetFileSizeEx(handle, &size) != 0 ? size.QuadPart : -1;
}

// The command interpreter has said why it made no listing, in its own
// words; where the folder cannot be written to, the run says so in its
// own. The listing's name is tried, never opening one that is there, and
// is gone again when its handle is closed.
bool folder_refuses_listing()
{
    HANDLE handle = CreateFileW(LISTING_NAME, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return false;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_WRITE_PROTECT)
        return false;
    (void)std::snprintf(problem_buffer, sizeof problem_buffer,
                        "Cannot write to this folder (the listing $temp.txt: %s)", reason_for_error(error));
    return true;
}

} // namespace

bool is_utf16_listing(std::FILE* listing, long long size)
{
    if (size < 0 || size % 2 != 0)
        return false;
    if (size == 0)
        return true;
    start_reading_listing();
    int previous = EOF;
    int unit;
    while ((unit = read_unit(listing)) != EOF && unit != LF)
        previous = unit;
    const bool utf16 = unit == LF && previous == CR;
    std::rewind(listing);
    start_reading_listing();
    return utf16;
}

void start_reading_listing()
{
    letter_length = 0;
    letter_next = 0;
    unit_ahead = NO_UNIT;
}

// So that the listing found after the command is the command's own: a
// listing left by an earlier run, or by another program, is removed first.
bool remove_old_listing(const char*& problem)
{
    if (DeleteFileW(LISTING_NAME) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND)
        return true;
    problem = problem_with("Cannot remove the old listing", GetLastError());
    return false;
}

bool listing_left()
{
    return GetFileAttributesW(LISTING_NAME) != INVALID_FILE_ATTRIBUTES;
}

// Shared as the C library's fopen shares a file, and opened in binary mode:
// a text stream would end at a 0x1A byte, which "К" (U+041A) holds.
std::FILE* open_listing(const char*& problem, bool& made_here, bool& about_folder)
{
    about_folder = false;
    HANDLE handle = CreateFileW(LISTING_NAME, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        made_here = error != ERROR_FILE_NOT_FOUND;
        about_folder = !made_here && folder_refuses_listing();
        if (about_folder)
            problem = problem_buffer;
        else
            problem = made_here ? problem_with("Cannot read the listing", error) : NO_LISTING_PROBLEM;
        return nullptr;
    }
    made_here = true;
    const long long size = size_of(handle);
    std::FILE* listing = open_stream(handle);
    if (listing == nullptr) {
        problem = problem_with("Cannot read the listing", GetLastError());
        return nullptr;
    }
    if (!is_utf16_listing(listing, size)) {
        (void)std::fclose(listing);
        problem = NOT_UTF16_PROBLEM;
        return nullptr;
    }
    return listing;
}

// A CR LF ends a name; a lone LF does too, and a lone CR is part of it, as a
// text stream would have read them.
int next_listing_character(std::FILE* listing)
{
    if (letter_next < letter_length)
        return static_cast<unsigned char>(letter[letter_next++]);
    const int unit = read_unit(listing);
    if (unit == EOF)
        return EOF;
    if (unit == LF)
        return '\n';
    if (unit == CR) {
        const int next = read_unit(listing);
        if (next == LF)
            return '\n';
        unit_ahead = next;
        return '\r';
    }
    letter_length = encode_wtf8(read_code_point(listing, unit), letter);
    letter_next = 1;
    return static_cast<unsigned char>(letter[0]);
}

// The interpreter lists every name.
unsigned names_left_out()
{
    return 0;
}
