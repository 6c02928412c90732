#include "name_builder.h"

#include "wtf8.h"

#include <cstring>

char input_name[NAME_BUFFER_SIZE];
char output_name[NAME_BUFFER_SIZE];

namespace {

constexpr int COPY_STATE = 0;
constexpr int AFTER_DOT_STATE = 1;
constexpr int TERMINATOR_STATE = 5;

// The byte written in each writer state; state 0 copies the input.
constexpr char STATE_BYTE[] = {'\0', '.', 'd', 'a', 't', '\0'};

int next_state(int state)
{
    return state == COPY_STATE || state == TERMINATOR_STATE ? state : state + 1;
}

// The bytes of the character name begins with. On Windows a character is
// a UTF-16 unit, and a surrogate pair two of them in its four bytes.
std::size_t character_length(const char* name)
{
    if (!NAMES_IN_WTF8)
        return 1;
    unsigned long code_point = 0;
    const std::size_t length = decode_wtf8(name, code_point);
    return length != 0 ? length : 1;
}

} // namespace

// A character after a dot gives one letter a unit, so a surrogate pair is
// never split: both its units are replaced, or the name ends between them.
void make_output_name()
{
    int state = COPY_STATE;
    std::size_t in = 0;
    std::size_t out = 0;
    while (input_name[in] != '\0') {
        if (input_name[in] == '.')
            state = AFTER_DOT_STATE;
        const std::size_t length = character_length(input_name + in);
        if (state == COPY_STATE) {
            std::memcpy(output_name + out, input_name + in, length);
            out += length;
        }
        for (std::size_t unit = 0; state != COPY_STATE && unit < utf16_units(length); ++unit) {
            if (state == TERMINATOR_STATE) {
                output_name[out] = '\0';
                return;
            }
            output_name[out++] = STATE_BYTE[state];
            state = next_state(state);
        }
        in += length;
    }
    output_name[out] = '\0';
}
