// Progress lines and messages on Windows. Names are UTF-16: a console shows
// them whole, a file or a pipe gets the console's code page, as the text
// streams the program always wrote gave it.

#include "output.h"

#include "names.h"
#include "platform.h"
#include "wtf8.h"

#include <cerrno>

#include <windows.h>

namespace {

// A message of report's: names cut short, a reason naming two names.
constexpr std::size_t SHOWN_UNITS = 4 * LONGEST_NAME_LENGTH + 1024;

wchar_t shown_text[SHOWN_UNITS];
// The text with every line end as CR LF, as a text stream writes it.
wchar_t line_text[2 * SHOWN_UNITS];
// Four bytes a unit at most, in GB18030.
char encoded_text[4 * SHOWN_UNITS];

// Copies text into line_text, widening each LF into CR LF; returns the
// units written.
std::size_t widen_line_ends(const wchar_t* text, std::size_t length)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < length && count + 2 <= sizeof line_text / sizeof line_text[0]; ++i) {
        if (text[i] == L'\n')
            line_text[count++] = L'\r';
        line_text[count++] = text[i];
    }
    return count;
}

HANDLE handle_of(const std::FILE* stream)
{
    return GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

int error_or_eio()
{
    return errno != 0 ? errno : EIO;
}

// Standard output is flushed first, so that what the C library holds comes
// before; a write that fails counts as a failed standard output, as a
// failed printf does.
int write_console(std::FILE* stream, std::size_t count)
{
    errno = 0;
    if (std::fflush(stdout) != 0)
        return error_or_eio();
    DWORD written = 0;
    if (WriteConsoleW(handle_of(stream), line_text, static_cast<DWORD>(count), &written, nullptr) == 0 ||
        written != count)
        return EIO;
    return 0;
}

int errno_for(DWORD error)
{
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    default:
        return EIO;
    }
}

// Written at once and in one piece, after whatever the stream still holds.
int write_encoded(std::FILE* stream, std::size_t count)
{
    const std::size_t size =
        encode_in_code_page(line_text, count, output_code_page(), encoded_text, sizeof encoded_text);
    errno = 0;
    if (std::fflush(stream) != 0)
        return error_or_eio();
    DWORD written = 0;
    if (WriteFile(handle_of(stream), encoded_text, static_cast<DWORD>(size), &written, nullptr) == 0)
        return errno_for(GetLastError());
    return written == size ? 0 : EIO;
}

} // namespace

// Asked once a stream: a console that goes away later leaves the writes
// failing, which they report.
bool is_console(std::FILE* stream)
{
    static int stdout_console = -1;
    static int stderr_console = -1;
    int& known = stream == stdout ? stdout_console : stderr_console;
    DWORD mode = 0;
    if (known == -1)
        known = GetConsoleMode(handle_of(stream), &mode) != 0 ? 1 : 0;
    return known == 1;
}

int show_wide(std::FILE* stream, const wchar_t* text, std::size_t length)
{
    const std::size_t count = widen_line_ends(text, length);
    return is_console(stream) ? write_console(stream, count) : write_encoded(stream, count);
}

int show_text(std::FILE* stream, const char* text)
{
    const std::size_t length = wtf8_to_utf16(text, shown_text, SHOWN_UNITS, true);
    return show_wide(stream, shown_text, length < SHOWN_UNITS ? length : 0);
}
