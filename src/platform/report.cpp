#include "platform.h"

void report(const char* name, const char* reason)
{
    std::fprintf(stderr, "measconv: %s: %s\n", name, reason);
}
