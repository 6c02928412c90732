#include "platform.h"

// A message that cannot be written has nowhere else to go.
void report(const char* name, const char* reason)
{
    if (name == nullptr)
        (void)std::fprintf(stderr, "measconv: %s\n", reason);
    else
        (void)std::fprintf(stderr, "measconv: %s: %s\n", name, reason);
}
