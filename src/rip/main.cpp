// quarvox-rip: every user tone in VGM music logs, as tone files.
#include "formats.hpp"
#include "io.hpp"
#include "rip.hpp"
#include "vgm.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace quarvox;

// These are the exit statuses, and also what rip_file returns for one log. A log without a YM2413
// or without user-tone notes counts as OK; one that can't be read, or whose tones can't be
// written, counts as failed.
constexpr int STATUS_OK = 0;
constexpr int STATUS_FAILED = 1;

const char* const PROGRAM = "quarvox-rip";

// The whole text is one printf format whose single %s takes PROGRAM, so a percent sign added to it
// must be doubled. main hands this function to finish_option as a callback.
void print_usage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: %s [options] FILE...\n"
                 "Finds every user tone that the YM2413 notes of VGM music logs (.vgm, or\n"
                 "gzip-compressed .vgz) play, and writes each as a tone file that quarvox and\n"
                 "quarvox-render read, in order of first use. A FILE of - is standard input.\n"
                 "\n"
                 "Options:\n"
                 "  -d, --dir DIR     write one file per tone, DIR/STEM-NN.txt, instead of all\n"
                 "                    to standard output; DIR is made when missing\n"
                 "      --force       replace files that exist already\n"
                 "      --format F    text (a tone file, the default), list (quarvox's register\n"
                 "                    list), y (its y commands), or a format of trackers and\n"
                 "                    drivers: fui, dmp, mgsdrv, c, asm or bas\n"
                 "      --merge-level tones that differ only in the modulator's total level\n"
                 "                    are one, with the level used most often\n"
                 "      --salvage     of a damaged log (cut short, bad bytes part way), rip what\n"
                 "                    comes before the damage, with a warning\n"
                 "  -q, --quiet       no summary on standard error\n"
                 "  -h, --help        show this help and exit\n"
                 "      --version     show the version and exit\n"
                 "      --            end the options; a FILE after it may begin with '-'\n",
                 PROGRAM);
}

// Returns the status it gets from usage_error_v, so that main can return the call directly. The
// attribute makes the compiler check the arguments against the format string. The status is held
// in a local because va_end has to run before the return.
__attribute__((format(printf, 1, 2))) int usage_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int status = usage_error_v(PROGRAM, format, args);
    va_end(args);
    return status;
}

// `foreign` decides which of the two format fields counts: `format` is read while it is false,
// `to` while it is true. A `dir` of null means that the tones go to standard output.
struct Options {
    const char* dir = nullptr;
    bool force = false;
    RipFormat format = RipFormat::text;
    bool foreign = false; // a tracker's or a driver's format instead
    Format to = Format::text;
    bool merge_level = false;
    bool quiet = false;
    bool salvage = false; // a damaged log gives what comes before the damage
};

// The names of a log's tone files, DIR/STEM-NN.txt with the numbers padded
// to the width of the largest (two digits at least), so that they sort in
// order. A stem that an earlier log of this run used already takes a
// suffix, -2, -3 ..., so that no two logs share a name.
std::vector<std::string> target_names(const std::string& dir, const std::string& path,
                                      std::size_t count, const char* extension,
                                      std::set<std::string>& used) {
    std::size_t width = 2;
    // Adds a digit for each power of ten from 100 up: 99 tones keep width 2, 100 give 3, and 1000
    // give 4 (n runs 1000, 100, 10).
    for (std::size_t n = count; n >= 100; n /= 10) {
        ++width;
    }
    const std::string stem = file_stem(path);
    for (int suffix = 1;; ++suffix) {
        std::string base = dir + "/" + stem;
        if (suffix > 1) {
            base += '-';
            base += std::to_string(suffix);
        }
        std::vector<std::string> names;
        bool clash = false;
        // Whole names are compared, so only a real collision costs a suffix. With the stem song, a
        // log of 100 tones takes song-001 and on, and a later one of 5 tones can still have
        // song-01 to song-05. After a clash the partial list is dropped and every name is built
        // again with the next suffix, so one log's files share one base.
        for (std::size_t i = 0; i < count && !clash; ++i) {
            std::string number = std::to_string(i + 1);
            number.insert(0, width - std::min(number.size(), width), '0');
            names.push_back(base + "-" + number + extension);
            clash = used.count(names.back()) != 0;
        }
        if (!clash) {
            // The names are claimed here, before anything is written, and stay claimed even if
            // writing this log fails later.
            used.insert(names.begin(), names.end());
            return names;
        }
    }
}

// A ripped tone for the formats of trackers and drivers, named after its
// file (or its place in the log).
FormatTone format_tone(const RippedTone& ripped, const std::string& name) {
    FormatTone tone;
    std::memcpy(tone.reg, ripped.bytes, sizeof tone.reg);
    std::string base = name;
    const std::size_t slash = base.rfind('/');
    // The directory goes first, so that a dot in it can't be taken for the start of the extension:
    // out/song-01.txt becomes song-01.txt, then song-01. A dot in first place is kept, since
    // cutting there would leave no name.
    if (slash != std::string::npos) {
        base.erase(0, slash + 1);
    }
    const std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        base.erase(dot);
    }
    // A name too long for the field is cut to fit, with its closing zero. Going through "%s" keeps
    // percent signs in a file name from being read as conversions.
    std::snprintf(tone.name, sizeof tone.name, "%s", base.c_str());
    return tone;
}

// Writes a log's tones to their files, all or none: every file is made
// first, and only when all are whole are they put in place (linked, so that
// nothing is replaced, or renamed over the old one with --force). When any
// step fails, every old file is as it was. Returns 0, or -1 with the reason
// in `why`.
int write_tone_files(const std::vector<std::string>& targets, const std::vector<RippedTone>& tones,
                     const Options& o, const std::string& source, bool two_chips,
                     std::string& why) {
    std::vector<std::unique_ptr<OutputFile>> files;
    std::vector<OutputFile*> set;
    OutputError error;
    const PlaceMode mode = o.force ? PlaceMode::replace : PlaceMode::keep_old;
    for (std::size_t i = 0; i < tones.size(); ++i) {
        files.push_back(std::make_unique<OutputFile>());
        set.push_back(files.back().get());
        if (output_open(*files.back(), targets[i], mode, error) != 0) {
            why = error.message;
            return -1;
        }
        if (o.foreign) {
            FormatError why_not;
            const FormatTone tone = format_tone(tones[i], targets[i]);
            write_tones(o.to, &tone, 1, WriteOptions{}, files.back()->stream, why_not);
        } else {
            write_ripped_tone(files.back()->stream, tones[i], o.format, source, i + 1, two_chips);
        }
    }
    if (output_commit_all(set.data(), set.size(), error) != 0) {
        why = error.message;
        return -1;
    }
    return 0;
}

// Rips one log. Returns its status; prints its messages.
// The other chips' commands of a log, for the summary: "; not ripped: 677
// commands of the AY-3-8910".
std::string other_chips(const VgmReader& reader) {
    // An empty string stays empty, so callers can append the result to their line unconditionally.
    const std::string counts = vgm_chip_counts(reader.skipped_by);
    return counts.empty() ? counts : "; not ripped: " + counts;
}

int rip_file(const std::string& path, const Options& o, bool& first_on_stdout,
             std::set<std::string>& used_names) {
    const char* name = path.c_str();
    VgmReader reader;
    VgmError error;
    const int opened = path == "-" ? vgm_open(reader, nullptr, dup(STDIN_FILENO), error)
                                   : vgm_open(reader, name, -1, error);
    VgmHeader header;
    if (opened != 0 || vgm_read_header(reader, header, error) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, name, error.message);
        return STATUS_FAILED;
    }
    if (header.ym2413_clock == 0) {
        if (!o.quiet) {
            std::fprintf(stderr, "%s: no YM2413 in this log\n", name);
        }
        return STATUS_OK;
    }

    Ripper ripper;
    ripper_reset(ripper);
    if (ripper_scan(ripper, reader, error) != 0) {
        if (!o.salvage) {
            std::fprintf(stderr, "%s: %s: %s (--salvage rips what comes before it)\n", PROGRAM,
                         name, error.message);
            return STATUS_FAILED;
        }
        ripper_finish(ripper);
        std::fprintf(stderr, "%s: warning: %s: %s; ripped what comes before it\n", PROGRAM, name,
                     error.message);
    }

    const std::vector<RippedTone> tones = o.merge_level ? merge_levels(ripper.tones) : ripper.tones;
    if (tones.empty()) {
        if (!o.quiet) {
            // Which it is: no YM2413 notes at all (the music may be the
            // other chips'), or notes of the ROM instruments and drums only.
            if (ripper.key_ons == 0) {
                std::fprintf(stderr, "%s: no user-tone notes: the YM2413 plays no note%s\n", name,
                             other_chips(reader).c_str());
            } else {
                std::fprintf(stderr,
                             "%s: no user-tone notes: the YM2413's %llu key-on%s play%s ROM "
                             "instruments only%s\n",
                             name, static_cast<unsigned long long>(ripper.key_ons),
                             ripper.key_ons == 1 ? "" : "s", ripper.key_ons == 1 ? "s" : "",
                             other_chips(reader).c_str());
            }
        }
        return STATUS_OK;
    }

    if (o.dir != nullptr) {
        // Nothing is written when any file would be replaced without --force,
        // or when a file would take the place of a log of this run.
        const std::vector<std::string> targets = target_names(
            o.dir, path, tones.size(), o.foreign ? file_extension(o.to) : ".txt", used_names);
        for (const std::string& target : targets) {
            struct stat info;
            if (!o.force && stat(target.c_str(), &info) == 0) {
                std::fprintf(stderr, "%s: %s: %s exists; give --force to replace it\n", PROGRAM,
                             name, target.c_str());
                return STATUS_FAILED;
            }
            if (path != "-" && same_file(target.c_str(), name)) {
                std::fprintf(stderr, "%s: %s: %s would replace the log itself\n", PROGRAM, name,
                             target.c_str());
                return STATUS_FAILED;
            }
        }
        std::string why;
        if (write_tone_files(targets, tones, o, path, header.two_ym2413, why) != 0) {
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, name, why.c_str());
            return STATUS_FAILED;
        }
    } else if (o.foreign) {
        if (tones.size() > 1 && !format_info(o.to).many) {
            std::fprintf(stderr, "%s: %s: %zu tones, and a %s file holds one: give -d DIR\n",
                         PROGRAM, name, tones.size(), format_info(o.to).name);
            return STATUS_FAILED;
        }
        std::vector<FormatTone> out;
        const std::vector<std::string> names =
            target_names(file_stem(path), path, tones.size(), "", used_names);
        for (std::size_t i = 0; i < tones.size(); ++i) {
            out.push_back(format_tone(tones[i], names[i]));
        }
        FormatError why_not;
        write_tones(o.to, out.data(), out.size(), WriteOptions{}, stdout, why_not);
        if (finish_stdout(PROGRAM) != 0) {
            return STATUS_FAILED;
        }
    } else {
        for (std::size_t i = 0; i < tones.size(); ++i) {
            if (!first_on_stdout && o.format != RipFormat::y) {
                std::fputc('\n', stdout); // the y commands end with an empty line already
            }
            first_on_stdout = false;
            write_ripped_tone(stdout, tones[i], o.format, path, i + 1, header.two_ym2413);
        }
        // The summary speaks of tones that were written.
        if (finish_stdout(PROGRAM) != 0) {
            return STATUS_FAILED;
        }
    }
    if (!o.quiet) {
        std::fprintf(stderr, "%s: %zu user tone%s from %llu key-on%s%s\n", name, tones.size(),
                     tones.size() == 1 ? "" : "s",
                     static_cast<unsigned long long>(ripper.user_key_ons),
                     ripper.user_key_ons == 1 ? "" : "s", other_chips(reader).c_str());
    }
    return STATUS_OK;
}

// Values from 256 up lie above every character code, so a long-only option can't be mistaken for a
// short one in main's switch.
enum LongOnly { OPT_FORCE = 256, OPT_FORMAT, OPT_MERGE, OPT_SALVAGE, OPT_VERSION };

} // namespace

int main(int argc, char** argv) {
    program_start();
    static const option LONG_OPTIONS[] = {
        {"dir", required_argument, nullptr, 'd'},
        {"quiet", no_argument, nullptr, 'q'},
        {"force", no_argument, nullptr, OPT_FORCE},
        {"format", required_argument, nullptr, OPT_FORMAT},
        {"merge-level", no_argument, nullptr, OPT_MERGE},
        {"salvage", no_argument, nullptr, OPT_SALVAGE},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":d:qh", LONG_OPTIONS, nullptr)) != -1;) {
        switch (c) {
        case 'd':
            o.dir = optarg;
            break;
        case OPT_FORCE:
            o.force = true;
            break;
        case OPT_FORMAT:
            if (std::strcmp(optarg, "text") == 0) {
                o.format = RipFormat::text;
            } else if (std::strcmp(optarg, "list") == 0) {
                o.format = RipFormat::list;
            } else if (std::strcmp(optarg, "y") == 0) {
                o.format = RipFormat::y;
            } else if (format_by_name(optarg, o.to) == 0 && format_info(o.to).writable) {
                o.foreign = true;
            } else {
                return usage_error("invalid format '%s': text, list, y, fui, dmp, mgsdrv, c, asm "
                                   "or bas",
                                   optarg);
            }
            break;
        case OPT_MERGE:
            o.merge_level = true;
            break;
        case OPT_SALVAGE:
            o.salvage = true;
            break;
        case 'q':
            o.quiet = true;
            break;
        default: // -h, --version, a missing value, an unknown option
            return finish_option(c, OPT_VERSION, PROGRAM, QUARVOX_VERSION, print_usage, argv,
                                 LONG_OPTIONS);
        }
    }
    if (optind == argc) {
        return usage_error("no VGM log named");
    }
    if (o.foreign && format_info(o.to).binary && o.dir == nullptr && isatty(STDOUT_FILENO)) {
        return usage_error("will not write a %s file to a terminal: give -d DIR",
                           format_info(o.to).name);
    }
    MadeDirectories made; // removed again when nothing is written in it
    if (o.dir != nullptr) {
        struct stat info;
        if (stat(o.dir, &info) == 0 && !S_ISDIR(info.st_mode)) {
            return usage_error("-d '%s' is not a directory", o.dir);
        }
        if (make_directories(o.dir, &made) != 0) {
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, o.dir, std::strerror(errno));
            return STATUS_FAILED;
        }
    }

    int status = STATUS_OK;
    bool first_on_stdout = true;
    std::set<std::string> used_names;
    for (int i = optind; i < argc; ++i) {
        if (rip_file(argv[i], o, first_on_stdout, used_names) != STATUS_OK) {
            status = STATUS_FAILED;
        }
    }
    if (finish_stdout(PROGRAM) != 0) {
        return STATUS_FAILED;
    }
    return status;
}
