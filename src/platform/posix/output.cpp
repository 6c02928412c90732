// Progress lines and messages on POSIX: a name may hold any byte but the
// slash, and on a terminal its control characters would act: the C0 ones,
// and in UTF-8 the C1 ones too, such as U+009B, which starts a command.

#include "platform.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include <unistd.h>

namespace {

constexpr int NOT_ASKED = -1;

int stdout_is_terminal = NOT_ASKED;
int stderr_is_terminal = NOT_ASKED;

bool locale_taken;

// What a terminal prints is the locale's to say, as for ls: its character
// type is taken from the environment once a terminal is written to, and
// only then, so that nothing else of the run depends on it.
void take_terminal_locale()
{
    if (!locale_taken)
        (void)std::setlocale(LC_CTYPE, "");
    locale_taken = true;
}

bool is_terminal(std::FILE* stream)
{
    int& known = stream == stdout ? stdout_is_terminal : stderr_is_terminal;
    if (known == NOT_ASKED)
        known = isatty(fileno(stream));
    if (known == 1)
        take_terminal_locale();
    return known == 1;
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

// The bytes of one character, each escaped where the locale does not
// print the character.
bool put_character(const char* bytes, std::size_t length, bool printable, std::FILE* stream)
{
    bool written = true;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        written = (printable ? std::putc(c, stream) : put_escaped(c, stream)) >= 0 && written;
    }
    return written;
}

// A byte that begins no character of the locale is shown escaped on its
// own, and the next byte read afresh.
bool put_shown(const char* text, std::FILE* stream)
{
    bool written = true;
    std::mbstate_t state{};
    std::size_t left = std::strlen(text);
    while (left > 0) {
        wchar_t character = L'\0';
        std::size_t length = std::mbrtowc(&character, text, left, &state);
        const bool whole = length != 0 && length <= left;
        if (!whole) {
            state = std::mbstate_t{};
            length = 1;
        }
        const bool printable =
            whole && (character == L'\n' || std::iswprint(static_cast<wint_t>(character)) != 0);
        written = put_character(text, length, printable, stream) && written;
        text += length;
        left -= length;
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
