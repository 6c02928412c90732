// The log that the launcher's test programs write their steps to, the file
// that MEASCONV_TEST_NETWORK_LOG names: each program appends its lines and
// waits for the other's, so that the test sees their order.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

inline std::FILE* open_test_log(const char* mode)
{
    const char* name = std::getenv("MEASCONV_TEST_NETWORK_LOG");
    return name != nullptr ? std::fopen(name, mode) : nullptr;
}

// True once a line of the log begins with line.
inline bool test_log_holds(const char* line)
{
    std::FILE* file = open_test_log("r");
    if (file == nullptr)
        return false;
    char read[256];
    bool found = false;
    while (!found && std::fgets(read, sizeof read, file) != nullptr)
        found = std::strncmp(read, line, std::strlen(line)) == 0;
    (void)std::fclose(file);
    return found;
}
