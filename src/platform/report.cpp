#include "platform.h"

void report(const char* name, const char* reason)
{
    // A message that cannot be written has nowhere else to go.
    (void)std::fprintf(stderr, "measconv: %s: %s\n", name, reason);
}
