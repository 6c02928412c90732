// Measures each conversion path on two data sets held in memory, against a
// plain fread/fwrite copy of the same bytes, all into /dev/null.
//
//   convert_speed [--size MIB] [--runs N]    prints one line per set and path:
//                                            set, path, GB/s, share of the copy
//   convert_speed --write SET FILE [--size MIB]
//                                            writes a data set as a file
//   convert_speed --file PATH IN OUT         converts the file IN into OUT by
//                                            the path named, as the program
//                                            converts a file
//   convert_speed --fastest                  prints the path the program takes
//
// The regular set has five fixed-width numbers a line and CR LF line ends;
// the irregular one 1 to 12 fields of random kinds and widths, some empty,
// and LF or CR LF at random, which defeats branch prediction.

#include "measurement_convert.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string header()
{
    std::string text;
    for (int line = 1; line <= HEADER_LINE_COUNT; ++line)
        text += "header line " + std::to_string(line) + "\tsynthetic benchmark data\r\n";
    return text;
}

std::string regular_set(std::size_t size)
{
    std::mt19937_64 random(1);
    std::uniform_real_distribution<double> value(-10, 10);
    std::string text = header();
    char line[128];
    for (long row = 0; text.size() < size; ++row) {
        const int length = std::snprintf(line, sizeof line, "%.6f\t%.6f\t%.6f\t%.6f\t%.6f\r\n", row * 1e-4,
                                         value(random), value(random), value(random), value(random));
        text.append(line, static_cast<std::size_t>(length));
    }
    text.resize(size);
    return text;
}

void append_irregular_field(std::mt19937_64& random, std::string& text)
{
    char field[64];
    int length = 0;
    switch (random() % 8) {
    case 0:
        break; // empty
    case 1:
    case 2:
    case 3: {
        const int digits = 1 + static_cast<int>(random() % 12);
        long long value = static_cast<long long>(random() % 1000000000000ULL);
        for (int i = digits; i < 12; ++i)
            value /= 10;
        length = std::snprintf(field, sizeof field, "%s%lld", random() % 4 == 0 ? "-" : "", value);
        break;
    }
    default: {
        const int decimals = static_cast<int>(random() % 10);
        const double value = static_cast<double>(random() % 2000000) / 100.0 - 10000.0;
        length = std::snprintf(field, sizeof field, "%.*f", decimals, value);
        break;
    }
    }
    text.append(field, static_cast<std::size_t>(length));
}

std::string irregular_set(std::size_t size)
{
    std::mt19937_64 random(2);
    std::string text = header();
    while (text.size() < size) {
        const int fields = 1 + static_cast<int>(random() % 12);
        for (int field = 0; field < fields; ++field) {
            if (field > 0)
                text += '\t';
            append_irregular_field(random, text);
        }
        text += random() % 2 == 0 ? "\n" : "\r\n";
    }
    text.resize(size);
    return text;
}

std::string data_set(const std::string& name, std::size_t size)
{
    if (name == "regular")
        return regular_set(size);
    if (name == "irregular")
        return irregular_set(size);
    std::fprintf(stderr, "convert_speed: %s: no such data set (regular, irregular)\n", name.c_str());
    std::exit(2);
}

void copy_stream(std::FILE* in, std::FILE* out)
{
    static char block[CONVERT_BLOCK_SIZE];
    std::size_t size;
    while ((size = std::fread(block, 1, sizeof block, in)) > 0)
        std::fwrite(block, 1, size, out);
}

// Seconds for one pass over the bytes; path < 0 is the copy.
double seconds(std::string& bytes, int path, std::FILE* sink)
{
    std::FILE* in = fmemopen(&bytes[0], bytes.size(), "r");
    const auto start = std::chrono::steady_clock::now();
    if (path < 0)
        copy_stream(in, sink);
    else
        convert_measurement_by(static_cast<ConvertPath>(path), in, sink, STREAMS_AS_OPENED, OVERLAP_NEVER);
    std::fflush(sink);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::fclose(in);
    return elapsed.count();
}

const char* path_name(int path)
{
    return path < 0 ? "copy" : convert_path_name(static_cast<ConvertPath>(path));
}

// The best of several runs of each, taken in turns so that all meet the
// same state of the machine.
void measure(const char* set_name, std::string& bytes, int runs, std::FILE* sink)
{
    std::vector<int> paths = {-1};
    for (const ConvertPath path : CONVERT_PATHS)
        if (convert_path_available(path))
            paths.push_back(path);
    std::vector<double> best(paths.size(), 1e30);
    for (int run = 0; run <= runs; ++run)
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const double time = seconds(bytes, paths[i], sink);
            if (run > 0) // the first is a warm-up
                best[i] = std::min(best[i], time);
        }
    for (std::size_t i = 0; i < paths.size(); ++i)
        std::printf("%s\t%s\t%.2f\t%.3f\n", set_name, path_name(paths[i]), bytes.size() / best[i] / 1e9,
                    best[0] / best[i]);
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: convert_speed [--size MIB] [--runs N]\n"
                         "       convert_speed --write regular|irregular FILE [--size MIB]\n"
                         "       convert_speed --file bytes|sse2|avx2|avx512 IN OUT\n"
                         "       convert_speed --fastest\n");
    std::exit(2);
}

// Unbuffered streams and the second thread at work, as the program reads
// and writes a file; what the program does besides (a temporary and its
// rename) is left out, so that paths of one processor can be compared in
// whole runs.
int convert_file(const char* name, const char* in_name, const char* out_name)
{
    for (const ConvertPath path : CONVERT_PATHS) {
        if (std::strcmp(convert_path_name(path), name) != 0)
            continue;
        if (!convert_path_available(path)) {
            std::fprintf(stderr, "convert_speed: %s: this processor does not have the path\n", name);
            return 2;
        }
        std::FILE* in = std::fopen(in_name, "rb");
        std::FILE* out = std::fopen(out_name, "wb");
        if (in == nullptr || out == nullptr) {
            std::perror(in == nullptr ? in_name : out_name);
            return 1;
        }
        (void)std::setvbuf(in, nullptr, _IONBF, 0);
        (void)std::setvbuf(out, nullptr, _IONBF, 0);
        convert_measurement_by(path, in, out);
        const bool failed = std::ferror(in) != 0 || std::ferror(out) != 0;
        (void)std::fclose(in);
        return std::fclose(out) != 0 || failed ? 1 : 0;
    }
    usage();
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t size = std::size_t{256} << 20;
    int runs = 5;
    const char* write_set = nullptr;
    const char* write_file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc)
            size = std::strtoul(argv[++i], nullptr, 10) << 20;
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--file") == 0 && i + 3 < argc)
            return convert_file(argv[i + 1], argv[i + 2], argv[i + 3]);
        else if (std::strcmp(argv[i], "--fastest") == 0) {
            std::printf("%s\n", convert_path_name(fastest_convert_path()));
            return 0;
        } else if (std::strcmp(argv[i], "--write") == 0 && i + 2 < argc) {
            write_set = argv[++i];
            write_file = argv[++i];
        } else
            usage();
    }
    if (write_set != nullptr) {
        const std::string bytes = data_set(write_set, size);
        std::FILE* file = std::fopen(write_file, "wb");
        if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
            std::fclose(file) != 0) {
            std::perror(write_file);
            return 1;
        }
        return 0;
    }
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink == nullptr) {
        std::perror("/dev/null");
        return 1;
    }
    for (const char* set_name : {"regular", "irregular"}) {
        std::string bytes = data_set(set_name, size);
        measure(set_name, bytes, runs, sink);
    }
    return 0;
}
