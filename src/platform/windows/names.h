// Names on Windows. The listing gives them as UTF-16, and they are held in
// WTF-8 (wtf8.h) and opened by exactly those units. What is shown of them
// outside a console is in the console's code page as the run started.
#pragma once

#include <cstddef>

// The console's output code page as the program started, or the ANSI one
// where there was no console. The same for the whole run, so that a later
// "chcp", or the console going away, changes nothing.
unsigned output_code_page();

// The flags WideCharToMultiByte takes for code_page: WC_NO_BEST_FIT_CHARS,
// so that a letter the code page lacks becomes "?" and never a look-alike
// that would read as another file's name, except for the code pages whose
// flags must be 0 (UTF-8, GB18030, UTF-7, the ISO 2022 ones and the like).
unsigned long conversion_flags(unsigned code_page);

// True for code pages that take no default character either.
bool takes_no_default_character(unsigned code_page);

// The units of name, held in WTF-8, into wide, which holds size units, the
// terminator included. False when the name does not fit or is no WTF-8.
bool name_to_wide(const char* name, wchar_t* wide, std::size_t size);

// Writes length units of text into bytes, which holds size, in code_page,
// with "?" for what it lacks; returns how many bytes.
std::size_t encode_in_code_page(const wchar_t* text, std::size_t length, unsigned code_page, char* bytes,
                                std::size_t size);
