#include "cli.hpp"
#include "reader.hpp"

namespace quarvox {

namespace {

// Whether everything written to `out` reached its destination.
bool flushed(std::FILE* out) {
    return std::fflush(out) == 0 && std::ferror(out) == 0;
}

} // namespace

void print_usage_text(std::FILE* err) {
    std::fputs("Usage: quarvox [options] textfile\n"
               "(Options)\n"
               "  /y : output y command sequence.\n",
               err);
}

int write_outcome(int read_status, const ToneParams& tone, int y_mode, std::FILE* out,
                  std::FILE* err) {
    if (read_status != 0) {
        std::fputs("Error.\n", err);
        print_error_report(out, tone);
        return EXIT_FAILED; // a failed write to `out` changes nothing here
    }

    RegisterImage image;
    pack_registers(tone, image);
    if (y_mode) {
        print_y_commands(out, image);
    } else {
        print_register_list(out, image);
    }
    if (!flushed(out)) {
        std::fputs("Error.\n", err);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    if (argc < 2) {
        print_usage_text(err);
        return EXIT_OK;
    }

    // An argument starting with '-' or '/' is an option, and /y (-y, /yes) is
    // the only one; anything else names the file, the last name winning.
    int y_mode = 0;
    const char* name = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-' || arg[0] == '/') {
            if (arg[1] != 'y') {
                print_usage_text(err);
                return EXIT_FAILED;
            }
            y_mode = 1;
        } else {
            name = arg;
        }
    }

    ToneParams tone = make_tone();
    const int status = read_tone_file(name, tone);
    return write_outcome(status, tone, y_mode, out, err);
}

} // namespace quarvox
