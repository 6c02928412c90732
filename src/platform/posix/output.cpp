// Progress lines and messages on POSIX: a name may hold any byte but the
// slash, and on a terminal its control characters would act.

#include "platform.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace {

constexpr int NOT_ASKED = -1;

int stdout_is_terminal = NOT_ASKED;
int stderr_is_terminal = NOT_ASKED;

bool is_terminal(std::FILE* stream)
{
    int& known = stream == stdout ? stdout_is_terminal : stderr_is_terminal;
    if (known == NOT_ASKED)
        known = isatty(fileno(stream));
    return known == 1;
}

bool is_control(unsigned char c)
{
    return (c < 0x20 && c != '\n') || c == 0x7f;
}

// The forms ls -b shows them in.
const char* named_escape(unsigned char c)
{
    switch (c) {
    case '\a':
        return "\\a";
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\v':
        return "\\v";
    case '\f':
        return "\\f";
    case '\r':
        return "\\r";
    default:
        return nullptr;
    }
}

int put_escaped(unsigned char c, std::FILE* stream)
{
    const char* escape = named_escape(c);
    return escape != nullptr ? std::fputs(escape, stream) : std::fprintf(stream, "\\%03o", c);
}

bool put_shown(const char* text, std::FILE* stream)
{
    bool written = true;
    for (; *text != '\0'; ++text) {
        const auto c = static_cast<unsigned char>(*text);
        written = (is_control(c) ? put_escaped(c, stream) : std::putc(c, stream)) >= 0 && written;
    }
    return written;
}

} // namespace

int show_text(std::FILE* stream, const char* text)
{
    errno = 0;
    const bool written = is_terminal(stream) ? put_shown(text, stream) : std::fputs(text, stream) >= 0;
    if (written && std::ferror(stream) == 0)
        return 0;
    return errno != 0 ? errno : EIO;
}
