// The attributes and reparse tag of an open file, as the system gives them.
// Apart from the rest, so that a test build can show the program tags that
// Wine cannot make.

#include "links.h"

bool read_attribute_tag(void* handle, const wchar_t*, unsigned long& attributes, unsigned long& reparse_tag)
{
    return read_system_attribute_tag(handle, attributes, reparse_tag);
}
