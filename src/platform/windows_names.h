// Listed names on Windows. The command interpreter writes its listing in
// the console's output code page, the C library's byte names are read in
// the ANSI one; the two disagree above 127, so files are named by the
// decoded, wide name instead.
#pragma once

#include <cstddef>

// The code page the interpreter writes its listing in: the console's output
// code page as the program started, or the ANSI one where there was no
// console, as for the interpreter itself. The same for the whole run.
unsigned listing_code_page();

// Decodes name from code_page into wide, which holds size characters, the
// terminator included. False when a byte is invalid in the code page, when
// the name does not fit, or when it holds a "?", which the interpreter
// writes for a letter the code page cannot carry.
bool decode_name(const char* name, unsigned code_page, wchar_t* wide, std::size_t size);

// The length of name's first length bytes cut back to the last letter of
// code_page that they hold whole.
std::size_t whole_characters_in(const char* name, std::size_t length, unsigned code_page);
