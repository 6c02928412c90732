/*
 * Reads an open file's attributes and reparse tag in one query, and decides from such a pair
 * whether the file is a link.
 */
#include "links.h"

#include <windows.h>

bool is_link(unsigned long attributes, unsigned long reparse_tag)
{
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

bool read_system_attribute_tag(void* handle, unsigned long& attributes, unsigned long& reparse_tag)
{
    FILE_ATTRIBUTE_TAG_INFO info;
    // On failure, neither output is written.
    if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info) == 0)
        return false;
    attributes = info.FileAttributes;
    // The tag has meaning only with the reparse attribute set.
    reparse_tag = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? info.ReparseTag : 0;
    return true;
}
