// Text shown on Windows, from this program and from its command
// interpreter.
#pragma once

#include <cstddef>
#include <cstdio>

// Writes length UTF-16 units of text to stream, standard output or standard
// error, as show_text does: in a console through WriteConsoleW, elsewhere in
// the console's code page as the run started. 0, or the errno of a failure.
int show_wide(std::FILE* stream, const wchar_t* text, std::size_t length);

// True when stream's handle is a console.
bool is_console(std::FILE* stream);
