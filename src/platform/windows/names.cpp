/*
 * Converts WTF-8 names to UTF-16 for opening files and UTF-16 text to code page bytes for output,
 * choosing flags and default character by code page so that WideCharToMultiByte accepts the call.
 */
#include "names.h"

#include "wtf8.h"

#include <windows.h>

namespace {

constexpr unsigned CODE_PAGE_UTF7 = 65000;
constexpr unsigned CODE_PAGE_UTF8 = 65001;
constexpr unsigned CODE_PAGE_GB18030 = 54936;
constexpr unsigned CODE_PAGE_SYMBOL = 42;

unsigned console_or_ansi_code_page()
{
    const UINT console = GetConsoleOutputCP();
    return console != 0 ? console : GetACP();
}

// Set before main by a dynamic initialiser: another file's static initialiser could still read 0.
const unsigned code_page_at_start = console_or_ansi_code_page();

} // namespace

unsigned output_code_page()
{
    return code_page_at_start;
}

// WideCharToMultiByte's documentation names these: the ISO 2022 and ISCII
// code pages, UTF-7, UTF-8, GB18030 and Symbol.
unsigned long conversion_flags(unsigned code_page)
{
    // Any other flags make the call fail for these: 50225 gives 0, 1252 gives
    // WC_NO_BEST_FIT_CHARS.
    const bool flags_must_be_zero = (code_page >= 50220 && code_page <= 50229) ||
                                    (code_page >= 57002 && code_page <= 57011) ||
                                    code_page == CODE_PAGE_UTF7 || code_page == CODE_PAGE_UTF8 ||
                                    code_page == CODE_PAGE_GB18030 || code_page == CODE_PAGE_SYMBOL;
    return flags_must_be_zero ? 0 : WC_NO_BEST_FIT_CHARS;
}

bool takes_no_default_character(unsigned code_page)
{
    return code_page == CODE_PAGE_UTF7 || code_page == CODE_PAGE_UTF8;
}

bool name_to_wide(const char* name, wchar_t* wide, std::size_t size)
{
    // A result of size or more means failure: with size 260, 259 units pass and 260 do not.
    return size != 0 && wtf8_to_utf16(name, wide, size, false) < size;
}

std::size_t encode_in_code_page(const wchar_t* text, std::size_t length, unsigned code_page, char* bytes,
                                std::size_t size)
{
    // WideCharToMultiByte fails on a zero length.
    if (length == 0)
        return 0;
    const bool no_default = takes_no_default_character(code_page);
    const int written =
        WideCharToMultiByte(code_page, conversion_flags(code_page), text, static_cast<int>(length), bytes,
                            static_cast<int>(size), no_default ? nullptr : "?", nullptr);
    // Bytes too small for the whole text also give 0, and no terminator is added.
    return written > 0 ? static_cast<std::size_t>(written) : 0;
}
