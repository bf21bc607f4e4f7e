// quarvox-decode: reads the eight user-tone register bytes of a two-operator
// FM chip and writes the tone file that quarvox reads.
#include "decode.hpp"
#include "formats.hpp"
#include "io.hpp"
#include "tone_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int STATUS_OK = 0;
// Also the exit status when a file cannot be opened and when standard output cannot be written,
// not just for bytes that do not parse.
constexpr int STATUS_BAD_INPUT = 1;
constexpr int STATUS_USAGE = 2;

const char* const PROGRAM = "quarvox-decode";

void print_usage(std::FILE* to) {
    // The text is a printf format whose one conversion takes PROGRAM, so a literal percent sign
    // added to it has to be doubled.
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
                 "FILE may also hold one tone in any format quarvox-convert reads: a Furnace\n"
                 "instrument (.fui) or song (.fur), a DefleMask preset (.dmp), MGSDRV voices,\n"
                 "or a C, assembler or MSX-BASIC table, told from its content.\n"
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

// Writes to stderr only and returns the status for main to return; it does not exit by itself.
int usage_error(const char* what, const char* arg) {
    std::fprintf(stderr, "%s: %s '%s'\n", PROGRAM, what, arg);
    std::fprintf(stderr, "Try '%s --help'.\n", PROGRAM);
    return STATUS_USAGE;
}

// Closes a file the program opened, and only such a file.
struct InputFile {
    std::FILE* file = nullptr;
    // Stays false for stdin, which the destructor must leave open.
    bool owned = false;
    InputFile() = default;
    // A copy would close the same stream a second time.
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() {
        if (owned) {
            std::fclose(file);
        }
    }
};

// How much of the input tells its format.
constexpr std::size_t PEEK_SIZE = 1 << 16;

// An input whose first bytes were read ahead: they come first, then the rest.
struct Prefixed {
    // Borrowed: the stream belongs to the InputFile in main, which has to outlive this.
    std::FILE* in;
    std::vector<unsigned char> head;
    // How many bytes of head have been handed out; it never passes head.size().
    std::size_t pos;
};

// The read function for fopencookie: a count above 0 is data, 0 the end, -1 an error. One call
// never mixes the two sources. With 100 bytes in head and a size of 4096, the first call returns
// 100, and the next one reads from the stream; a short count does not mean the end.
ssize_t prefixed_read(void* cookie, char* buffer, std::size_t size) {
    auto* p = static_cast<Prefixed*>(cookie);
    if (p->pos < p->head.size()) {
        const std::size_t n = std::min(size, p->head.size() - p->pos);
        std::memcpy(buffer, p->head.data() + p->pos, n);
        p->pos += n;
        return static_cast<ssize_t>(n);
    }
    const std::size_t n = std::fread(buffer, 1, size, p->in);
    // Bytes that arrived before an error are delivered first. The stream's error flag stays set,
    // so a later call that gets nothing returns -1 rather than passing for the end.
    return n == 0 && std::ferror(p->in) ? -1 : static_cast<ssize_t>(n);
}

// Whether the input is in a format other than register text: a tracker's
// instrument, MGSDRV voices, or a table of C, assembler or BASIC (where a
// word like "db" is the directive, never a byte).
bool foreign_format(const std::vector<unsigned char>& head, const char* name,
                    quarvox::Format& format) {
    if (quarvox::detect_format(head.data(), head.size(), name != nullptr ? name : "", format) !=
        0) {
        return false;
    }
    // Tone text is not counted as foreign: it goes to decode_register_text, and main recognises it
    // only after that has failed.
    return format != quarvox::Format::regs && format != quarvox::Format::text;
}

} // namespace

int main(int argc, char** argv) {
    quarvox::program_start();
    const char* name = nullptr;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // A lone "-" is no option and falls through to become the name. After "--", an argument
        // such as "-x" does the same.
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
    // This holds after "--" too, so a file really called "-" needs a path such as "./-".
    if (name == nullptr || std::strcmp(name, "-") == 0) {
        input.file = stdin;
    } else {
        input.file = std::fopen(name, "r");
        if (input.file == nullptr) {
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, name, std::strerror(errno));
            return STATUS_BAD_INPUT;
        }
        // Set before the directory check, so that its early return closes the file.
        input.owned = true;
        struct stat info;
        // On Linux, opening a directory for reading succeeds and only the reads fail, so it is
        // caught here, with the file's name in the message.
        if (fstat(fileno(input.file), &info) == 0 && S_ISDIR(info.st_mode)) {
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, name, std::strerror(EISDIR));
            return STATUS_BAD_INPUT;
        }
    }

    // The first bytes tell a tracker's or a driver's format; anything else is
    // register text, read as a stream with those bytes given back first.
    Prefixed prefixed{input.file, {}, 0};
    prefixed.head.resize(PEEK_SIZE);
    // Cut down to what was read, so no zero padding reaches the format detection or the decoder.
    // An input shorter than PEEK_SIZE is wholly in head.
    prefixed.head.resize(std::fread(prefixed.head.data(), 1, PEEK_SIZE, input.file));
    quarvox::RegisterImage image;
    quarvox::Format format = quarvox::Format::regs;
    if (foreign_format(prefixed.head, name, format)) {
        std::vector<unsigned char> all = prefixed.head;
        unsigned char buffer[1 << 16];
        // A count of 0 means the end or an error alike; the ferror test below tells them apart.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, input.file)) > 0;) {
            all.insert(all.end(), buffer, buffer + n);
        }
        quarvox::FormatTone tone;
        quarvox::FormatError error;
        // The stream is tested first, so an input cut short by a read error is never parsed, and
        // error.message is used only when read_single_tone has run.
        if (std::ferror(input.file) ||
            quarvox::read_single_tone(all.data(), all.size(), name != nullptr ? name : "-",
                                      quarvox::ToneChoice{0, nullptr, false}, format, tone,
                                      error) != 0) {
            std::fprintf(stderr, "%s: %s\n", PROGRAM,
                         std::ferror(input.file) ? "cannot read the input" : error.message);
            return STATUS_BAD_INPUT;
        }
        for (int i = 0; i < quarvox::REGISTER_COUNT; ++i) {
            image.reg[i] = tone.reg[i];
        }
    } else {
        // With no close function, closing the wrapper leaves input.file open for its owner.
        static const cookie_io_functions_t PREFIXED = {prefixed_read, nullptr, nullptr, nullptr};
        // The stream keeps a pointer to prefixed, which must stay in place until the fclose below.
        std::FILE* text = fopencookie(&prefixed, "r", PREFIXED);
        if (text == nullptr) {
            std::fprintf(stderr, "%s: %s\n", PROGRAM, std::strerror(errno));
            return STATUS_BAD_INPUT;
        }
        quarvox::DecodeError error;
        const int status = quarvox::decode_register_text(text, image, error);
        // Closed before the status is looked at, so that success and failure both release it.
        std::fclose(text);
        if (status != 0) {
            // A tone text holds the fields already: say so rather than
            // where its numbers stop being register bytes.
            std::vector<quarvox::FormatTone> tones;
            // Its message is not shown: if this attempt fails too, the reason from
            // decode_register_text is printed.
            quarvox::FormatError unread;
            // Reading through the wrapper moved only pos, so head still holds the first bytes, and
            // they can be parsed again. Input past PEEK_SIZE is not looked at here.
            if (quarvox::read_tones(quarvox::Format::text, prefixed.head.data(),
                                    prefixed.head.size(), tones, unread) == 0 &&
                !tones.empty()) {
                std::fprintf(stderr,
                             "%s: %s: this is a tone text, the tone's fields already: quarvox "
                             "turns it into register bytes, quarvox-convert into other formats\n",
                             PROGRAM, name != nullptr ? name : "standard input");
            } else {
                std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
            }
            return STATUS_BAD_INPUT;
        }
    }
    // Only a warning, on stderr: the tone is still written. For example, $35 in register $03 has
    // the bit (0x35 & 0x20 is 0x20), $15 has not.
    if (quarvox::has_unused_bit(image)) {
        std::fprintf(stderr,
                     "%s: warning: bit 5 of register $03 is set; no field holds it, so it is "
                     "dropped\n",
                     PROGRAM);
    }

    quarvox::ToneParams tone;
    quarvox::unpack_registers(image, tone);
    // The tone goes to standard output only once the whole input has been accepted, so a failed
    // decode leaves no partial tone file there.
    quarvox::print_tone_text(stdout, tone);
    return finish_output();
}
