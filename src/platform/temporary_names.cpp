/*
 * Builds names from a fixed prefix, six letters and a fixed suffix, and recognises that same form,
 * so that the two functions must change together.
 */
#include "temporary_names.h"

#include <atomic>
#include <cstring>

namespace {

constexpr char RANDOM_LETTERS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned long LETTER_COUNT = sizeof RANDOM_LETTERS - 1;

// Counted by every worker that names a temporary.
std::atomic<unsigned long> names_made;

} // namespace

void make_temporary_name(char* name, unsigned long seed)
{
    // With seed 0 the first value is 40503, whose base-62 digits, lowest first, are 17, 33 and 10:
    // the letters are "HXA000".
    unsigned long value =
        seed * 2654435761UL + (names_made.fetch_add(1, std::memory_order_relaxed) + 1) * 40503UL;
    char* letter = name + sizeof TEMPORARY_PREFIX - 1;
    std::memcpy(name, TEMPORARY_PREFIX, sizeof TEMPORARY_PREFIX - 1);
    for (std::size_t i = 0; i < TEMPORARY_RANDOM_LENGTH; ++i, value /= LETTER_COUNT)
        *letter++ = RANDOM_LETTERS[value % LETTER_COUNT];
    std::memcpy(letter, TEMPORARY_SUFFIX, sizeof TEMPORARY_SUFFIX);
}

bool is_temporary_name(const char* name)
{
    // The length is tested first, since the suffix comparison would otherwise start beyond the end
    // of a short name.
    if (std::strlen(name) != TEMPORARY_NAME_SIZE - 1 ||
        std::strncmp(name, TEMPORARY_PREFIX, sizeof TEMPORARY_PREFIX - 1) != 0 ||
        std::strcmp(name + TEMPORARY_NAME_SIZE - sizeof TEMPORARY_SUFFIX, TEMPORARY_SUFFIX) != 0)
        return false;
    const char* random = name + sizeof TEMPORARY_PREFIX - 1;
    return std::strspn(random, RANDOM_LETTERS) >= TEMPORARY_RANDOM_LENGTH;
}
