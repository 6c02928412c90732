#include "measurement_convert.h"

void convert_measurement(std::FILE* in, std::FILE* out)
{
    int header_count = 0;
    bool in_fields = false;
    int c;
    while ((c = std::getc(in)) != EOF) {
        if (header_count < HEADER_LINE_COUNT) {
            if (c == '\n')
                ++header_count;
        } else if (!in_fields) {
            in_fields = c == '\t';
        } else if (c == '\t') {
            std::putc(',', out);
            std::putc(' ', out);
        } else {
            std::putc(c, out);
            in_fields = c != '\n';
        }
    }
}
