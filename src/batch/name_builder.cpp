#include "name_builder.h"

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

} // namespace

void make_output_name()
{
    int state = COPY_STATE;
    int position = 0;
    for (; input_name[position] != '\0'; ++position) {
        if (input_name[position] == '.')
            state = AFTER_DOT_STATE;
        output_name[position] = state == COPY_STATE ? input_name[position] : STATE_BYTE[state];
        state = next_state(state);
    }
    output_name[position] = '\0';
}
