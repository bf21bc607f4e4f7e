// quarvox-decode: reads the eight user-tone register bytes of a two-operator
// FM chip and writes the tone file that quarvox reads.
#include "decode.hpp"
#include "io.hpp"
#include "tone_text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr int STATUS_OK = 0;
constexpr int STATUS_BAD_INPUT = 1;
constexpr int STATUS_USAGE = 2;

const char* const PROGRAM = "quarvox-decode";

void print_usage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: %s [FILE]\n"
                 "Reads the eight user-tone register bytes ($00 to $07) from FILE, or from\n"
                 "standard input when FILE is missing or -, and writes the tone file that\n"
                 "quarvox reads.\n"
                 "\n"
                 "The bytes may be given as quarvox's register list ($61 $32 ...), as its\n"
                 "y commands (y$9010,$00y$9030,$61 ...), or as plain hexadecimal bytes\n"
                 "(71 61 1E ..., 0x71, 0x61, ...). A line whose first character other than\n"
                 "spaces, tabs, commas and carriage returns is ';' or '#' is a comment, and\n"
                 "so is the text after \"//\"; a lone carriage return separates like a space\n"
                 "and does not end a line. A UTF-8 byte-order mark at the start is skipped.\n"
                 "\n"
                 "Options:\n"
                 "  -h, --help     show this help and exit\n"
                 "      --version  show the version and exit\n"
                 "      --         end the options; a FILE after it may begin with '-'\n",
                 PROGRAM);
}

// The status after writing to standard output: a failed write is reported
// (but for a reader that went away).
int finish_output() {
    return quarvox::finish_stdout(PROGRAM) == 0 ? STATUS_OK : STATUS_BAD_INPUT;
}

int usage_error(const char* what, const char* arg) {
    std::fprintf(stderr, "%s: %s '%s'\n", PROGRAM, what, arg);
    std::fprintf(stderr, "Try '%s --help'.\n", PROGRAM);
    return STATUS_USAGE;
}

// Closes a file the program opened, and only such a file.
struct InputFile {
    std::FILE* file = nullptr;
    bool owned = false;
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() {
        if (owned) {
            std::fclose(file);
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    quarvox::program_start();
    const char* name = nullptr;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!options_done && arg[0] == '-' && arg[1] != '\0') {
            if (std::strcmp(arg, "--") == 0) {
                options_done = true;
            } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
                print_usage(stdout);
                return finish_output();
            } else if (std::strcmp(arg, "--version") == 0) {
                std::printf("%s %s\n", PROGRAM, QUARVOX_VERSION);
                return finish_output();
            } else {
                return usage_error("unknown option", arg);
            }
        } else if (name != nullptr) {
            return usage_error("only one file may be given; also got", arg);
        } else {
            name = arg;
        }
    }

    InputFile input;
    if (name == nullptr || std::strcmp(name, "-") == 0) {
        input.file = stdin;
    } else {
        input.file = std::fopen(name, "r");
        if (input.file == nullptr) {
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, name, std::strerror(errno));
            return STATUS_BAD_INPUT;
        }
        input.owned = true;
        struct stat info;
        if (fstat(fileno(input.file), &info) == 0 && S_ISDIR(info.st_mode)) {
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, name, std::strerror(EISDIR));
            return STATUS_BAD_INPUT;
        }
    }

    quarvox::RegisterImage image;
    quarvox::DecodeError error;
    if (quarvox::decode_register_text(input.file, image, error) != 0) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
        return STATUS_BAD_INPUT;
    }
    if (quarvox::has_unused_bit(image)) {
        std::fprintf(stderr,
                     "%s: warning: bit 5 of register $03 is set; no field holds it, so it is "
                     "dropped\n",
                     PROGRAM);
    }

    quarvox::ToneParams tone;
    quarvox::unpack_registers(image, tone);
    quarvox::print_tone_text(stdout, tone);
    return finish_output();
}
