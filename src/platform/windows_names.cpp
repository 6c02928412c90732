#include "windows_names.h"

#include "platform.h"

#include <cstring>

#include <windows.h>

namespace {

unsigned console_or_ansi_code_page()
{
    const UINT console = GetConsoleOutputCP();
    return console != 0 ? console : GetACP();
}

// Taken when the program starts, before the interpreter writes the listing
// in it, and kept: asked later, it could have changed, by a "chcp" in the
// same console or by the console going away when its window is closed,
// which leaves the ANSI code page. A listed name would then be read as
// another, and another file opened, or removed, in its place.
const unsigned code_page_at_start = console_or_ansi_code_page();

} // namespace

unsigned listing_code_page()
{
    return code_page_at_start;
}

// A cut that splits a letter leaves bytes that do not decode: it moves back
// until they do, at most the three bytes a letter has beyond its first.
std::size_t whole_characters_in(const char* name, std::size_t length, unsigned code_page)
{
    for (std::size_t cut = length; cut + 3 >= length && cut > 0; --cut)
        if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, name, static_cast<int>(cut), nullptr, 0) > 0)
            return cut;
    return length;
}

std::size_t whole_characters(const char* name, std::size_t length)
{
    return whole_characters_in(name, length, listing_code_page());
}

bool decode_name(const char* name, unsigned code_page, wchar_t* wide, std::size_t size)
{
    if (std::strchr(name, '?') != nullptr || size == 0)
        return false;
    const int written =
        MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, name, -1, wide, static_cast<int>(size));
    return written > 0;
}
