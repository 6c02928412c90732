// The names of data files' new contents while they are written: hidden,
// ".tmp" at the end (so that a short 8.3 name ends in ".TMP" too), and
// never "*.lvm", so that no listing takes one for a measurement file.
#pragma once

#include <cstddef>

constexpr char TEMPORARY_PREFIX[] = ".measconv-";
constexpr char TEMPORARY_SUFFIX[] = ".tmp";
constexpr std::size_t TEMPORARY_RANDOM_LENGTH = 6;
// The terminator included.
constexpr std::size_t TEMPORARY_NAME_SIZE =
    sizeof TEMPORARY_PREFIX - 1 + TEMPORARY_RANDOM_LENGTH + sizeof TEMPORARY_SUFFIX;

// Writes a name of that form to name, which holds TEMPORARY_NAME_SIZE,
// made from seed and a count of the names made so far.
void make_temporary_name(char* name, unsigned long seed);

// True for a name of exactly that form.
bool is_temporary_name(const char* name);
