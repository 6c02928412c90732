// Windows errors in the words a message gives them.
#pragma once

// The reason for error, a GetLastError value: a file another program holds
// open without sharing it, such as a sheet open in a spreadsheet program,
// is said to be in use, not to lack permissions; a name not found, and a
// denied access, in the words the C library would have used. Every other
// cause, such as a network drive gone mid-write or SMB1 missing on a share,
// is given in Windows' words, held until the next call.
const char* reason_for_error(unsigned long error);

// True for the errors of a name that does not exist, or names nothing.
bool is_not_found_error(unsigned long error);

// True where the reason names the cause itself, beyond what the C
// library's errno would say.
bool has_own_reason(unsigned long error);
