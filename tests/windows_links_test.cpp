/*
 * Checks that is_link() takes a file for a link only when it has the reparse point attribute and
 * its tag has the name surrogate bit, 0x20000000. Other reparse points, such as cloud placeholders
 * and deduplicated files, hold the file's own data and must be let through.
 */
#include "windows/links.h"

#include <gtest/gtest.h>

#include <string>

#include <windows.h>

namespace {

struct LinkCase {
    const char* title;
    unsigned long attributes;
    unsigned long reparse_tag;
    bool link;
};

// The bit decides, not a list of known tags: 0x20000042 has it and is a link, 0x9000001A lacks it
// and is none. The last case has a link's tag but not the attribute, and the tag then counts for
// nothing.
const LinkCase LINK_CASES[] = {
    {"SymbolicLink", FILE_ATTRIBUTE_REPARSE_POINT, 0xA000000C, true},
    {"MountPoint", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, 0xA0000003, true},
    {"WslSymbolicLink", FILE_ATTRIBUTE_REPARSE_POINT, 0xA000001D, true},
    {"AnyOtherNameSurrogate", FILE_ATTRIBUTE_REPARSE_POINT, 0x20000042, true},
    {"CloudPlaceholder", FILE_ATTRIBUTE_REPARSE_POINT, 0x9000001A, false},
    {"Deduplicated", FILE_ATTRIBUTE_REPARSE_POINT, 0x80000013, false},
    {"CompressedByTheSystem", FILE_ATTRIBUTE_REPARSE_POINT, 0x80000017, false},
    {"PlainFile", FILE_ATTRIBUTE_ARCHIVE, 0, false},
    {"TagWithoutTheAttribute", FILE_ATTRIBUTE_ARCHIVE, 0xA000000C, false},
};

class IsLink : public testing::TestWithParam<LinkCase> {};

TEST_P(IsLink, RefusesOnlyNameSurrogates)
{
    EXPECT_EQ(is_link(GetParam().attributes, GetParam().reparse_tag), GetParam().link);
}

INSTANTIATE_TEST_SUITE_P(Cases, IsLink, testing::ValuesIn(LINK_CASES),
                         [](const testing::TestParamInfo<LinkCase>& info) {
                             return std::string(info.param.title);
                         });

// The cloud files API keeps sixteen tags, one for each kind of placeholder.
TEST(IsLink, NoCloudPlaceholderIsALink)
{
    // The kind fills bits 12 to 15, giving 0x9000001A, 0x9000101A and so on up to 0x9000F01A.
    for (unsigned long kind = 0; kind < 16; ++kind)
        EXPECT_FALSE(is_link(FILE_ATTRIBUTE_REPARSE_POINT, 0x9000001AUL | kind << 12)) << kind;
}

} // namespace
