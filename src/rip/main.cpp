// quarvox-rip: every user tone in VGM music logs, as tone files.
#include "rip.hpp"
#include "vgm.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace quarvox;

constexpr int STATUS_OK = 0;
constexpr int STATUS_FAILED = 1;
constexpr int STATUS_USAGE = 2;

const char* const PROGRAM = "quarvox-rip";

void print_usage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: %s [options] FILE...\n"
                 "Finds every user tone that the YM2413 notes of VGM music logs (.vgm, or\n"
                 "gzip-compressed .vgz) play, and writes each as a tone file that quarvox and\n"
                 "quarvox-render read, in order of first use. A FILE of - is standard input.\n"
                 "\n"
                 "Options:\n"
                 "  -d DIR            write one file per tone, DIR/STEM-NN.txt, instead of all\n"
                 "                    to standard output\n"
                 "      --force       replace files that exist already\n"
                 "      --format F    text (a tone file, the default), list (quarvox's register\n"
                 "                    list) or y (its y commands)\n"
                 "      --merge-level tones that differ only in the modulator's total level\n"
                 "                    are one, with the level used most often\n"
                 "  -q                no summary on standard error\n"
                 "  -h, --help        show this help and exit\n"
                 "      --version     show the version and exit\n",
                 PROGRAM);
}

__attribute__((format(printf, 1, 2))) int usage_error(const char* format, ...) {
    std::fprintf(stderr, "%s: ", PROGRAM);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\nTry '%s --help'.\n", PROGRAM);
    return STATUS_USAGE;
}

int finish_output() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", PROGRAM,
                     std::strerror(errno != 0 ? errno : EIO));
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

struct Options {
    const char* dir = nullptr;
    bool force = false;
    RipFormat format = RipFormat::text;
    bool merge_level = false;
    bool quiet = false;
};

// The input's name without its directory and extension.
std::string stem_of(const std::string& path) {
    if (path == "-") {
        return "stdin";
    }
    const std::size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        base.erase(dot);
    }
    return base;
}

// Writes one tone to `path` through a temporary file beside it: linked into
// place, so an existing file is never replaced, or renamed over it with
// --force. Returns 0, or -1 with the reason in `why`.
int write_tone_file(const std::string& path, const RippedTone& tone, const Options& o,
                    const std::string& source, std::size_t number, bool two_chips,
                    std::string& why) {
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return -1;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    std::FILE* out = fdopen(fd, "w");
    if (out == nullptr) {
        why = path + ": " + std::strerror(errno);
        close(fd);
        unlink(temp.c_str());
        return -1;
    }
    write_ripped_tone(out, tone, o.format, source, number, two_chips);
    errno = 0;
    const bool written = std::fflush(out) == 0 && !std::ferror(out);
    const int write_errno = errno != 0 ? errno : EIO;
    if (std::fclose(out) != 0 || !written) {
        why = path + ": " + std::strerror(written ? errno : write_errno);
        unlink(temp.c_str());
        return -1;
    }
    const int placed =
        o.force ? std::rename(temp.c_str(), path.c_str()) : link(temp.c_str(), path.c_str());
    const int place_errno = errno;
    if (!o.force) {
        unlink(temp.c_str());
    }
    if (placed != 0) {
        why = path + (place_errno == EEXIST ? std::string(" exists; give --force to replace it")
                                            : ": " + std::string(std::strerror(place_errno)));
        if (o.force) {
            unlink(temp.c_str());
        }
        return -1;
    }
    return 0;
}

// Rips one log. Returns its status; prints its messages.
int rip_file(const std::string& path, const Options& o, bool& first_on_stdout) {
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
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, name, error.message);
        return STATUS_FAILED;
    }

    const std::vector<RippedTone> tones = o.merge_level ? merge_levels(ripper.tones) : ripper.tones;
    if (tones.empty()) {
        if (!o.quiet) {
            std::fprintf(stderr, "%s: no user-tone notes (%llu key-ons, none on the user tone)\n",
                         name, static_cast<unsigned long long>(ripper.key_ons));
        }
        return STATUS_OK;
    }

    if (o.dir != nullptr) {
        // Nothing is written when any file would be replaced without --force.
        const std::string stem = std::string(o.dir) + "/" + stem_of(path);
        std::vector<std::string> targets;
        char suffix[32];
        for (std::size_t i = 0; i < tones.size(); ++i) {
            std::snprintf(suffix, sizeof suffix, "-%02zu.txt", i + 1);
            targets.push_back(stem + suffix);
            struct stat info;
            if (!o.force && stat(targets.back().c_str(), &info) == 0) {
                std::fprintf(stderr, "%s: %s: %s exists; give --force to replace it\n", PROGRAM,
                             name, targets.back().c_str());
                return STATUS_FAILED;
            }
        }
        for (std::size_t i = 0; i < tones.size(); ++i) {
            std::string why;
            if (write_tone_file(targets[i], tones[i], o, path, i + 1, header.two_ym2413, why) !=
                0) {
                std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, name, why.c_str());
                return STATUS_FAILED;
            }
        }
    } else {
        for (std::size_t i = 0; i < tones.size(); ++i) {
            if (!first_on_stdout && o.format != RipFormat::y) {
                std::fputc('\n', stdout); // the y commands end with an empty line already
            }
            first_on_stdout = false;
            write_ripped_tone(stdout, tones[i], o.format, path, i + 1, header.two_ym2413);
        }
    }
    if (!o.quiet) {
        std::fprintf(stderr, "%s: %zu user tone%s from %llu key-on%s\n", name, tones.size(),
                     tones.size() == 1 ? "" : "s",
                     static_cast<unsigned long long>(ripper.user_key_ons),
                     ripper.user_key_ons == 1 ? "" : "s");
    }
    return STATUS_OK;
}

enum LongOnly { OPT_FORCE = 256, OPT_FORMAT, OPT_MERGE, OPT_VERSION };

} // namespace

int main(int argc, char** argv) {
    static const option LONG_OPTIONS[] = {
        {"force", no_argument, nullptr, OPT_FORCE},
        {"format", required_argument, nullptr, OPT_FORMAT},
        {"merge-level", no_argument, nullptr, OPT_MERGE},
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
            } else {
                return usage_error("invalid format '%s': text, list or y", optarg);
            }
            break;
        case OPT_MERGE:
            o.merge_level = true;
            break;
        case 'q':
            o.quiet = true;
            break;
        case 'h':
            print_usage(stdout);
            return finish_output();
        case OPT_VERSION:
            std::printf("%s %s\n", PROGRAM, QUARVOX_VERSION);
            return finish_output();
        case ':':
            return usage_error("option '%s' needs a value", argv[optind - 1]);
        default:
            return usage_error("unknown option '%s'", argv[optind - 1]);
        }
    }
    if (optind == argc) {
        return usage_error("no VGM log named");
    }
    if (o.dir != nullptr) {
        struct stat info;
        if (stat(o.dir, &info) != 0 || !S_ISDIR(info.st_mode)) {
            return usage_error("-d '%s' is not a directory", o.dir);
        }
    }

    int status = STATUS_OK;
    bool first_on_stdout = true;
    for (int i = optind; i < argc; ++i) {
        if (rip_file(argv[i], o, first_on_stdout) != STATUS_OK) {
            status = STATUS_FAILED;
        }
    }
    if (finish_output() != STATUS_OK) {
        return STATUS_FAILED;
    }
    return status;
}
