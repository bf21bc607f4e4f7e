// quarvox-convert: user tones between quarvox's text, register bytes, and the
// formats of trackers and drivers.
#include "cli.hpp"
#include "formats.hpp"
#include "io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace quarvox;

// A run can write its output and still end with STATUS_FAILED: main keeps going when one input
// fails, and remembers the failure in the exit status. STATUS_USAGE is for a request that cannot
// be met as given, such as several tones for a one-tone format without -d.
constexpr int STATUS_OK = 0;
constexpr int STATUS_FAILED = 1;
constexpr int STATUS_USAGE = 2;

const char* const PROGRAM = "quarvox-convert";

// Inputs larger than this are no tone files of any kind.
constexpr std::size_t MAX_INPUT = std::size_t{256} << 20;

// Takes the stream as a parameter because parse_options hands this function to finish_option as a
// callback, so its signature has to stay in step with that call.
void print_usage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: %s [options] FILE...\n"
                 "Reads the user tones of every FILE (- is standard input) and writes them in one\n"
                 "format. The format of each FILE is told from its content.\n"
                 "\n"
                 "Reads: quarvox tone files, register bytes in any form quarvox-decode reads,\n"
                 "Furnace instruments (.fui, both generations) and songs (.fur), DefleMask\n"
                 "presets (.dmp, versions 8-11), MGSDRV @v voices, and C, assembler and\n"
                 "MSX-BASIC tables of register bytes.\n"
                 "\n"
                 "Options:\n"
                 "  -o, --output FILE  write to FILE (the format from its extension); standard\n"
                 "                     output by default\n"
                 "      --to FORMAT    text, list, y, fui, dmp, mgsdrv, c, asm or bas (default:\n"
                 "                     from -o, else text)\n"
                 "  -d, --dir DIR      one file per tone in DIR, for the formats of one tone\n"
                 "      --force        with -d, replace files that exist already\n"
                 "      --asm WORD     the assembler directive: db (default), defb or .db\n"
                 "      --hex FORM     the assembler's hex bytes: $ (default), #, h or 0x\n"
                 "      --rom          take a ROM instrument as the user tone of the same sound\n"
                 "                     (the YM2413's set) instead of skipping it\n"
                 "      --strict       every warning is an error (a value wider than its\n"
                 "                     field, a skipped instrument, a dropped extra)\n"
                 "  -h, --help         show this help and exit\n"
                 "      --version      show the version and exit\n"
                 "      --             end the options; a FILE after it may begin with '-'\n",
                 PROGRAM);
}

// Returns the status so that a caller can print and leave in one statement. The format attribute
// lets the compiler check the arguments against the format string.
__attribute__((format(printf, 1, 2))) int usage_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int status = usage_error_v(PROGRAM, format, args);
    va_end(args);
    return status;
}

// The pointers are borrowed from argv through optarg, so nothing here frees them. When an option
// is repeated, the last one wins. With both output and dir null, the tones go to standard output.
struct Options {
    const char* output = nullptr;
    const char* dir = nullptr;
    // Tells an explicit --to text from the default text; without it the extension of -o would
    // override what the user asked for.
    bool to_given = false;
    Format to = Format::text;
    bool force = false;
    bool rom = false;
    bool strict = false;
    WriteOptions write;
};

// The whole of an input, or -1 with the message printed.
int read_input(const std::string& path, std::vector<unsigned char>& data) {
    // The result is 0 or an errno value, which is why it can go to strerror below. MAX_INPUT is
    // 256 << 20, or 268435456 bytes.
    const int err = read_whole(path.c_str(), data, MAX_INPUT);
    if (err == 0) {
        return 0;
    }
    const char* name = path == "-" ? "standard input" : path.c_str();
    // The size limit gets its own wording, since the system text for EFBIG would not tell the user
    // what the limit is.
    if (err == EFBIG) {
        std::fprintf(stderr, "%s: %s: larger than any tone file (over 256 MiB)\n", PROGRAM, name);
    } else {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, name, std::strerror(err));
    }
    return -1;
}

// A warning, counted: under --strict every warning fails the run.
__attribute__((format(printf, 2, 3))) void warn(int& warnings, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "%s: warning: ", PROGRAM);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    ++warnings;
}

// Reads one input's tones and judges each: skipped, turned or kept, with the
// warnings and errors said. Returns 0, or -1 when the input or one of its
// tones failed.
int take_input(const std::string& path, const Options& o, std::vector<FormatTone>& out,
               int& warnings) {
    std::vector<unsigned char> data;
    if (read_input(path, data) != 0) {
        return -1;
    }
    const bool stdin_input = path == "-";
    // Standard input has no file name to show in messages or to name a tone after, so fixed words
    // take both places.
    const ImportInput input{path, stdin_input ? "standard input" : path,
                            stdin_input ? "tone" : file_stem(path)};
    ImportResult result;
    const int status = import_tones(data.data(), data.size(), input, {o.rom, o.strict}, result);
    // Only warnings are counted here. An error note is printed but reaches the caller through the
    // returned status, so it fails the run with or without --strict.
    for (const ImportNote& n : result.notes) {
        std::fprintf(stderr, "%s: %s%s\n", PROGRAM, n.error ? "" : "warning: ", n.text.c_str());
        warnings += n.error ? 0 : 1;
    }
    // The report goes to stderr, because stdout may be carrying the converted tones.
    if (result.read_failed && result.read_error.has_report) {
        print_error_report(stderr, result.read_error.report);
    }
    // Appended even when status is -1, so tones that did import from a partly bad input are still
    // written. Order follows the command line, and with -d it decides which of two equal names
    // gets the suffix.
    out.insert(out.end(), result.tones.begin(), result.tones.end());
    return status;
}

// A name for a file: the tone's name without '/' and without a leading dot.
std::string file_base(const std::string& name) {
    std::string base;
    for (char c : name) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative, compare
        // below 0x20, and turn every UTF-8 name into underscores.
        base.push_back(c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ? '_' : c);
    }
    // Removes all leading dots, after the separators are already replaced: "../x" becomes ".._x"
    // and then "_x", while ".." becomes empty and falls back to "tone". The result therefore
    // cannot climb out of the -d directory.
    while (!base.empty() && base[0] == '.') {
        base.erase(0, 1);
    }
    return base.empty() ? std::string("tone") : base;
}

// Writes all the tones through one stream in three steps: open, write, commit. A failure in any
// step returns before the later ones, so a half-written result is never committed. Errors that
// count as noise go unprinted but still return -1.
int write_one(const std::string& path, const FormatTone* tones, std::size_t count, const Options& o,
              PlaceMode mode) {
    OutputFile file;
    OutputError error;
    if (output_open(file, path, mode, error) != 0) {
        if (!write_error_is_noise(error.err)) {
            std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
        }
        return -1;
    }
    FormatError why;
    if (write_tones(o.to, tones, count, o.write, file.stream, why) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, output_name(file).c_str(), why.message);
        return -1;
    }
    if (output_commit(file, error) != 0) {
        if (!write_error_is_noise(error.err)) {
            std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
        }
        return -1;
    }
    return 0;
}

// Values start at 256, above any character code, so they cannot collide with the short options or
// with the ':' and '?' that getopt_long returns for errors.
enum LongOnly { OPT_TO = 256, OPT_FORCE, OPT_ASM, OPT_HEX, OPT_ROM, OPT_STRICT, OPT_VERSION };

// The command line into `o`. Returns -1 to go on, else the exit status.
int parse_options(int argc, char** argv, Options& o) {
    // getopt_long finds the end of this table by the all-zero last entry, so new options go before
    // it.
    static const option LONG_OPTIONS[] = {
        {"output", required_argument, nullptr, 'o'},
        {"dir", required_argument, nullptr, 'd'},
        {"to", required_argument, nullptr, OPT_TO},
        {"force", no_argument, nullptr, OPT_FORCE},
        {"asm", required_argument, nullptr, OPT_ASM},
        {"hex", required_argument, nullptr, OPT_HEX},
        {"rom", no_argument, nullptr, OPT_ROM},
        {"strict", no_argument, nullptr, OPT_STRICT},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    static const struct {
        const char* word;
        AsmDirective directive;
    } DIRECTIVES[] = {
        {"db", AsmDirective::db}, {"defb", AsmDirective::defb}, {".db", AsmDirective::dot_db}};
    static const struct {
        const char* word;
        AsmHex hex;
    } HEX_FORMS[] = {{"$", AsmHex::dollar},
                     {"#", AsmHex::hash},
                     {"h", AsmHex::h_suffix},
                     {"0x", AsmHex::zero_x}};
    // Silences getopt's own messages. The leading ':' in the option string below makes a missing
    // value come back as ':' rather than '?', so the two mistakes can be told apart.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":o:d:h", LONG_OPTIONS, nullptr)) != -1;) {
        bool known = false;
        switch (c) {
        case 'o':
            o.output = optarg;
            break;
        case 'd':
            o.dir = optarg;
            break;
        case OPT_TO:
            // The order of the tests matters: format_info is asked about o.to only once
            // format_by_name has set it. Formats that can only be read are refused here too.
            if (format_by_name(optarg, o.to) != 0 || !format_info(o.to).writable) {
                return usage_error("invalid format '%s': %s", optarg, writable_formats().c_str());
            }
            o.to_given = true;
            break;
        case OPT_FORCE:
            o.force = true;
            break;
        case OPT_ASM:
            for (const auto& d : DIRECTIVES) {
                if (std::strcmp(optarg, d.word) == 0) {
                    o.write.directive = d.directive;
                    known = true;
                }
            }
            if (!known) {
                return usage_error("invalid --asm '%s': db, defb or .db", optarg);
            }
            break;
        case OPT_HEX:
            for (const auto& h : HEX_FORMS) {
                if (std::strcmp(optarg, h.word) == 0) {
                    o.write.hex = h.hex;
                    known = true;
                }
            }
            if (!known) {
                return usage_error("invalid --hex '%s': $, #, h or 0x", optarg);
            }
            break;
        case OPT_ROM:
            o.rom = true;
            break;
        case OPT_STRICT:
            o.strict = true;
            break;
        // Returns at once, so options are judged left to right: "--help --to nonsense" never looks
        // at the bad format, while the reverse order stops at it.
        default: // -h, --version, a missing value, an unknown option
            return finish_option(c, OPT_VERSION, PROGRAM, QUARVOX_VERSION, print_usage, argv,
                                 LONG_OPTIONS);
        }
    }
    // getopt_long has left optind at the first file name. The input check below, main's reading
    // loop and the list given to write_directory all start from there.
    if (optind == argc) {
        return usage_error("no file named");
    }
    if (o.output != nullptr && o.dir != nullptr) {
        return usage_error("give -o or -d, not both");
    }
    // The format comes from --to first, then from the extension of -o, and is otherwise text. "-o
    // -" names no file, so it has no extension to judge and keeps the default.
    if (!o.to_given && o.output != nullptr && std::strcmp(o.output, "-") != 0) {
        if (format_by_extension(o.output, o.to) != 0) {
            return usage_error("cannot tell the format from the name '%s': give --to (%s)",
                               o.output, writable_formats().c_str());
        }
        // An extension can belong to a format that is only read. A format from --to has passed
        // this test already.
        if (!format_info(o.to).writable) {
            return usage_error("%s files are read, not written: give another name or --to "
                               "(%s)",
                               format_info(o.to).name, writable_formats().c_str());
        }
    }
    const FormatInfo& to = format_info(o.to);
    const bool to_stdout =
        o.dir == nullptr && (o.output == nullptr || std::strcmp(o.output, "-") == 0);
    // Binary output is refused only when stdout really is a terminal; a pipe or a redirection
    // passes. The next test covers a terminal reached through the name given to -o.
    if (to.binary && to_stdout && isatty(STDOUT_FILENO)) {
        return usage_error("will not write a %s file to a terminal: name a file with -o", to.name);
    }
    if (o.output != nullptr && std::strcmp(o.output, "-") != 0 && to.binary &&
        names_terminal(o.output)) {
        return usage_error("will not write a %s file to a terminal", to.name);
    }
    // Writing would replace one of the user's own sources. "-" is left out on both sides, as it is
    // a stream and not a path. With -d the names are not known until the tones are read, so
    // write_directory makes the same check itself.
    for (int i = optind; i < argc; ++i) {
        if (o.output != nullptr && std::strcmp(argv[i], "-") != 0 &&
            std::strcmp(o.output, "-") != 0 && same_file(o.output, argv[i])) {
            return usage_error("the output '%s' is the input itself", o.output);
        }
    }
    if (o.dir != nullptr) {
        struct stat info;
        // A failing stat is no error here, because write_directory creates a directory that does
        // not exist yet.
        if (stat(o.dir, &info) == 0 && !S_ISDIR(info.st_mode)) {
            return usage_error("-d '%s' is not a directory", o.dir);
        }
    }
    // No exit status is negative, so main can tell "go on" from a finished run, including a
    // successful one with status 0.
    return -1;
}

// One warning for what the output has no place for.
void warn_dropped(const Options& o, const std::vector<FormatTone>& tones, int& warnings) {
    // A set, so that an extra shared by many tones is named once, and the list comes out sorted.
    std::set<std::string> lost;
    for (const FormatTone& tone : tones) {
        const std::string what = dropped_extras(o.to, tone);
        // Splits at each ", ". For "a, bc" the first pass finds the comma at 1, takes "a" and
        // moves to 3; the second finds none, and substr stops at the end of the string with "bc".
        // An empty string skips the loop.
        for (std::size_t start = 0; start < what.size();) {
            const std::size_t comma = what.find(", ", start);
            lost.insert(what.substr(start, comma - start));
            start = comma == std::string::npos ? what.size() : comma + 2;
        }
    }
    if (!lost.empty()) {
        std::string list;
        for (const std::string& what : lost) {
            list += (list.empty() ? "" : ", ") + what;
        }
        // However many extras are lost, this adds one to the count, which main tests against
        // --strict right afterwards.
        warn(warnings, "a %s file has no place for %s; dropped", format_info(o.to).name,
             list.c_str());
    }
}

// One file per tone in -d's directory: names from the tones, each once,
// checked before any is written, and the files put in place all or none.
int write_directory(const Options& o, const std::vector<FormatTone>& tones,
                    const std::vector<std::string>& inputs) {
    MadeDirectories made; // removed again when nothing is written in it
    if (make_directories(o.dir, &made) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, o.dir, std::strerror(errno));
        return -1;
    }
    std::vector<std::string> paths;
    std::set<std::string> used;
    for (const FormatTone& tone : tones) {
        const std::string base = file_base(tone.name);
        std::string path = std::string(o.dir) + "/" + base + file_extension(o.to);
        // Equal names get a number from 2 up: three tones called "lead" become lead, lead-2 and
        // lead-3, each with the extension. The whole path is tested again each time, so a tone
        // really named "lead-2" cannot be given a path already taken.
        for (int n = 2; used.count(path) != 0; ++n) {
            path = std::string(o.dir) + "/" + base + "-" + std::to_string(n) + file_extension(o.to);
        }
        used.insert(path);
        // Applies even with --force, which allows replacing old results but not the files being
        // converted.
        for (const std::string& input : inputs) {
            if (input != "-" && same_file(path.c_str(), input.c_str())) {
                std::fprintf(stderr, "%s: %s is the input itself; give another -d\n", PROGRAM,
                             path.c_str());
                return -1;
            }
        }
        struct stat info;
        if (!o.force && stat(path.c_str(), &info) == 0) {
            std::fprintf(stderr, "%s: %s exists; give --force to replace it\n", PROGRAM,
                         path.c_str());
            return -1;
        }
        paths.push_back(path);
    }
    // Sized once and never grown: set keeps pointers to these elements, and a reallocation would
    // leave them dangling.
    std::vector<OutputFile> files(tones.size());
    std::vector<OutputFile*> set;
    OutputError error;
    for (std::size_t i = 0; i < tones.size(); ++i) {
        set.push_back(&files[i]);
        // The mode carries the --force choice on to the placing of the file, since one may appear
        // after the stat above.
        if (output_open(files[i], paths[i], o.force ? PlaceMode::replace : PlaceMode::keep_old,
                        error) != 0) {
            std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
            return -1;
        }
        FormatError why;
        if (write_tones(o.to, &tones[i], 1, o.write, files[i].stream, why) != 0) {
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, paths[i].c_str(), why.message);
            return -1;
        }
    }
    // Reached only when every tone has been written in full, so one that cannot be expressed in
    // the format stops the whole set before any commit.
    if (output_commit_all(set.data(), set.size(), error) != 0) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
        return -1;
    }
    return 0;
}

} // namespace

// Works in phases: parse the options, read every input, check the tones as a whole, then write.
// Nothing is opened for output until the checks have passed, so a refused run leaves existing
// files as they were.
int main(int argc, char** argv) {
    program_start();
    Options o;
    if (const int status = parse_options(argc, argv, o); status >= 0) {
        return status;
    }

    // Every input's tones.
    int status = STATUS_OK;
    int warnings = 0;
    std::vector<FormatTone> tones;
    for (int i = optind; i < argc; ++i) {
        // A failed input does not end the loop, so one run reports the problems of all inputs and
        // still converts the rest.
        if (take_input(argv[i], o, tones, warnings) != 0) {
            status = STATUS_FAILED;
        }
    }
    // Also a failure when no input failed but all their tones were skipped, as there is nothing to
    // write.
    if (tones.empty()) {
        std::fprintf(stderr, "%s: no tone converted\n", PROGRAM);
        return STATUS_FAILED;
    }
    const FormatInfo& to = format_info(o.to);
    // This can only be judged now, because a single input may hold many tones.
    if (tones.size() > 1 && !to.many && o.dir == nullptr) {
        std::fprintf(stderr, "%s: %zu tones, and a %s file holds one: give -d DIR\n", PROGRAM,
                     tones.size(), to.name);
        return STATUS_USAGE;
    }
    // Has to come before the --strict test, or a dropped extra would not count as a warning.
    warn_dropped(o, tones, warnings);
    if (o.strict && warnings > 0) {
        std::fprintf(stderr, "%s: --strict: %d warning%s; nothing written\n", PROGRAM, warnings,
                     warnings == 1 ? "" : "s");
        return STATUS_FAILED;
    }

    if (o.dir != nullptr) {
        // Success returns status and not STATUS_OK: with one bad input out of three, the tones of
        // the other two are written and the exit status is still 1.
        return write_directory(o, tones, std::vector<std::string>(argv + optind, argv + argc)) == 0
                   ? status
                   : STATUS_FAILED;
    }
    const std::string path = o.output != nullptr ? o.output : "-";
    if (write_one(path, tones.data(), tones.size(), o, PlaceMode::replace) != 0) {
        return STATUS_FAILED;
    }
    // A failure in finishing stdout overrides an otherwise good status, so the caller is not told
    // that lost output succeeded.
    return finish_stdout(PROGRAM) == 0 ? status : STATUS_FAILED;
}
