// What the batch run needs from the operating system: its command
// interpreter, a few questions about files, and how the process runs.
#pragma once

#include <cstdio>

// Hands a command line to the command interpreter, waits for it and
// returns its exit status (-1 when no interpreter could be started).
int run_command(const char* command_line);

// True when name holds a character that the platform reads as a directory
// or drive separator, so that it is no bare name of the working directory.
bool has_path_separator(const char* name);

// Null when name is a regular file that can be opened without blocking;
// otherwise why it is not, for a message.
const char* regular_file_problem(const char* name);

// True when name exists and is the same file as the one stream reads,
// under this or another name.
bool is_same_file(std::FILE* stream, const char* name);

// Keeps the working directory to this run until the process ends: a second
// run there says once that it waits, and waits. Where the file system has
// no locks, the run goes on without.
void lock_working_directory();

// A reader of the progress lines that goes away must not end the run half
// way: writing to it fails instead, and the run says so at its end.
void keep_running_without_reader();

// Writes "measconv: NAME: REASON" on standard error.
void report(const char* name, const char* reason);
