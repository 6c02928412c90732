// Which reparse points on Windows are links. Many files carry a reparse
// point without being one: cloud placeholders (OneDrive and other clients
// of the cloud files API), deduplicated files, files the system compresses
// (WOF). Only name surrogates stand for another name.
#pragma once

// True for the attributes and reparse tag of a link: a symbolic link, a
// junction (mount point), a WSL link, or any other name surrogate.
bool is_link(unsigned long attributes, unsigned long reparse_tag);

// Reads the attributes and the reparse tag (0 where there is none) of the
// file that handle holds, opened with FILE_FLAG_OPEN_REPARSE_POINT, as the
// system gives them. False when they cannot be read.
bool read_system_attribute_tag(void* handle, unsigned long& attributes, unsigned long& reparse_tag);

// The same for the file opened on name: what the system gives, or in a test
// build what the test says.
bool read_attribute_tag(void* handle, const wchar_t* name, unsigned long& attributes,
                        unsigned long& reparse_tag);
