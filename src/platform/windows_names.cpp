#include "windows_names.h"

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

bool decode_name(const char* name, unsigned code_page, wchar_t* wide, std::size_t size)
{
    if (std::strchr(name, '?') != nullptr || size == 0)
        return false;
    const int written =
        MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, name, -1, wide, static_cast<int>(size));
    return written > 0;
}
