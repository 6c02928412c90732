// Derives the data file name from a listed measurement file name.
#pragma once

#include "platform.h"

#include <cstddef>

// The longest name the platform allows, as the listing holds it, and the
// terminator.
constexpr std::size_t NAME_BUFFER_SIZE = LONGEST_NAME_LENGTH + 1;

// The listed measurement file name and the data file name made from it.
extern char input_name[NAME_BUFFER_SIZE];
extern char output_name[NAME_BUFFER_SIZE];

// Fills output_name from input_name: the part before the first dot is
// kept, every dot stays, and the up to three characters after a dot
// become "dat"; a fourth character after a dot ends the name.
void make_output_name();
