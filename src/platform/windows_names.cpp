#include "windows_names.h"

#include <cstring>

#include <windows.h>

unsigned listing_code_page()
{
    const UINT console = GetConsoleOutputCP();
    return console != 0 ? console : GetACP();
}

bool decode_name(const char* name, unsigned code_page, wchar_t* wide, std::size_t size)
{
    if (std::strchr(name, '?') != nullptr || size == 0)
        return false;
    const int written =
        MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, name, -1, wide, static_cast<int>(size));
    return written > 0;
}
