// Windows has the command interpreter the batch run speaks to.

#include "platform.h"

#include <cstdlib>

int run_command(const char* command_line)
{
    return std::system(command_line);
}
