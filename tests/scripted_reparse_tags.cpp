// Stands in for the system's reparse tags in a test build on Windows, where
// Wine has none: MEASCONV_TEST_REPARSE_TAGS="NAME=TAG;NAME=TAG" gives each
// file named so the reparse point attribute and the tag (hexadecimal);
// every other file shows what the system says.

#include "windows/links.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <windows.h>

namespace {

// The tag listed for name, or 0.
unsigned long scripted_tag(const wchar_t* name)
{
    const char* scripted = std::getenv("MEASCONV_TEST_REPARSE_TAGS");
    char narrow[MAX_PATH];
    if (scripted == nullptr ||
        WideCharToMultiByte(CP_ACP, 0, name, -1, narrow, MAX_PATH, nullptr, nullptr) == 0)
        return 0;
    const std::size_t length = std::strlen(narrow);
    for (const char* entry = scripted; *entry != '\0';) {
        if (std::strncmp(entry, narrow, length) == 0 && entry[length] == '=')
            return std::strtoul(entry + length + 1, nullptr, 16);
        const char* next = std::strchr(entry, ';');
        if (next == nullptr)
            break;
        entry = next + 1;
    }
    return 0;
}

} // namespace

bool read_attribute_tag(void* handle, const wchar_t* name, unsigned long& attributes,
                        unsigned long& reparse_tag)
{
    if (!read_system_attribute_tag(handle, attributes, reparse_tag))
        return false;
    const unsigned long scripted = scripted_tag(name);
    if (scripted != 0) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        reparse_tag = scripted;
    }
    return true;
}
