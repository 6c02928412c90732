#include "platform.h"

#include <cstdio>

namespace {

// A name shown cut short and a reason that names two names whole.
constexpr std::size_t REPORT_BUFFER_SIZE = 4 * LONGEST_NAME_LENGTH + 1024;

char report_buffer[REPORT_BUFFER_SIZE];

} // namespace

// A message that cannot be written has nowhere else to go.
void report(const char* name, const char* reason)
{
    if (name == nullptr)
        (void)std::snprintf(report_buffer, sizeof report_buffer, "measconv: %s\n", reason);
    else
        (void)std::snprintf(report_buffer, sizeof report_buffer, "measconv: %s: %s\n", name, reason);
    (void)show_text(stderr, report_buffer);
}
