// Sends random names through the name builder and compares the result with
// a model of its six-state writer, and checks what it promises: never
// longer than the name, the part before the first dot unchanged, the
// listed name left alone.

#include "name_builder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string model_output_name(const std::string& name)
{
    static const char written[] = {0, '.', 'd', 'a', 't', 0};
    std::string output(name.size(), '\0');
    int state = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '.')
            state = 1;
        output[i] = state == 0 ? name[i] : written[state];
        if (state >= 1 && state <= 4)
            ++state;
    }
    return output.substr(0, output.find('\0'));
}

void check(bool promise, const char* what)
{
    if (!promise) {
        std::fprintf(stderr, "name builder broke its promise: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string name(reinterpret_cast<const char*>(data),
                     size < NAME_BUFFER_SIZE ? size : NAME_BUFFER_SIZE - 1);
    name = name.substr(0, name.find('\0'));
    std::memset(output_name, 0x55, NAME_BUFFER_SIZE);
    std::memcpy(input_name, name.c_str(), name.size() + 1);

    make_output_name();

    const std::string output(output_name, strnlen(output_name, NAME_BUFFER_SIZE));
    check(output.size() < NAME_BUFFER_SIZE, "terminated within the buffer");
    check(output == model_output_name(name), "the six-state writer");
    check(output.size() <= name.size(), "never longer than the name");
    const std::size_t dot = name.find('.');
    check(output.compare(0, dot, name, 0, dot) == 0, "the part before the first dot unchanged");
    check(name == input_name, "the listed name unchanged");
    return 0;
}
