// quarvox-fit: from a recorded note to the user tone whose sound on the chip
// comes closest to it.
#include "audio.hpp"
#include "cli.hpp"
#include "fit.hpp"
#include "formats.hpp"
#include "io.hpp"
#include "words.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace quarvox;

// The two values the helper functions and main pass around as exit status. parse_options alone
// adds a third meaning, -1, for "go on", so a status must never be negative.
constexpr int STATUS_OK = 0;
constexpr int STATUS_FAILED = 1;

const char* const PROGRAM = "quarvox-fit";

// The part of the note that is compared: its first seconds.
constexpr double LONGEST_NOTE_SECONDS = 3.0;
// The part of a recording that is read: the note must start within it.
constexpr double LONGEST_READ_SECONDS = 60.0;
// The shortest note there is a pitch and a spectrum of.
constexpr double SHORTEST_NOTE_SECONDS = 0.1;

// Takes the stream as an argument because it is handed to finish_option as a callback, which picks
// where the text goes. The defaults and ranges in the text are written by hand: seed 1 and 220
// generations repeat Options, and 1-10000 repeats the check in parse_options, so a change there
// needs one here.
void print_usage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: %s [options] FILE\n"
                 "       %s --compare A B\n"
                 "Finds the user tone whose sound on the chip comes closest to the recorded note\n"
                 "in FILE (any audio file libsndfile reads), and writes it. On standard error:\n"
                 "the note found, the volume, the distance and the time taken. --compare prints\n"
                 "the distance between two recordings.\n"
                 "\n"
                 "Options:\n"
                 "  -o, --output FILE  write the tone to FILE (the format from its extension);\n"
                 "                     standard output by default\n"
                 "      --to FORMAT    text, list, y, fui, dmp, mgsdrv, c, asm or bas (default:\n"
                 "                     text, or -o's extension)\n"
                 "  -d, --dir DIR      write DIR/STEM.EXT, STEM the recording's\n"
                 "      --force        with -d, replace a file that exists already\n"
                 "  -n, --note NOTE    the pitch is that note (A4, C#3, a MIDI number), not\n"
                 "                     found, and the tone is fitted to be played at it\n"
                 "      --held DUR     the key goes up DUR after the onset (1.5, 250ms,\n"
                 "                     12000smp) instead of finding when\n"
                 "      --seed N       the search's seed (default 1): the same command gives\n"
                 "                     the same tone\n"
                 "      --generations N  the length of each of the search's three\n"
                 "                     islands, 1-10000 (default 220); --time bounds the run\n"
                 "      --time DUR     end the search after DUR at most (then it is no longer\n"
                 "                     repeatable)\n"
                 "      --threads N    threads to search with (default: every core)\n"
                 "      --plot FILE.svg  draw the recording's and the fit's envelopes and spectra\n"
                 "      --render FILE  write the fitted tone's sound, WAV or FLAC\n"
                 "      --compare A B  print the distance between two recordings and exit\n"
                 "      --any-note     also tones heard at another note than the one played (a\n"
                 "                     multiple of 3, 5, 6 ... heard over the note); by default\n"
                 "                     the tone plays in tune at the recorded note\n"
                 "      --summary      end standard error with one line for scripts:\n"
                 "                     note= fnum= block= volume= key_up= distance= seconds=\n"
                 "  -h, --help         show this help and exit\n"
                 "      --version      show the version and exit\n"
                 "\n"
                 "The distance is in dB: 0 for the same sound, at any level (see the manual).\n"
                 "Ctrl-C ends the search and writes the best tone found so far.\n",
                 PROGRAM, PROGRAM);
}

// Formats a message about a wrong command line and returns the status to exit with, so that
// parse_options can report and leave in one statement. The attribute makes the compiler check each
// call's arguments against its format string, which a variadic function would otherwise not get.
__attribute__((format(printf, 1, 2))) int usage_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int status = usage_error_v(PROGRAM, format, args);
    va_end(args);
    return status;
}

// What the command line asked for; each default is what holds when its option is absent. The plain
// char pointers point into argv and own nothing, which is enough because argv lives as long as the
// program.
struct Options {
    const char* input = nullptr;
    // Set as a pair, and only for --compare. main tells that mode from a fit by compare[0] not
    // being null.
    const char* compare[2] = {nullptr, nullptr};
    // "-" stands for standard output, and is also how the later checks see that no -o file was
    // named.
    std::string output = "-";
    const char* dir = nullptr;
    bool force = false;
    Format to = Format::text;
    // Tells an explicit "--to text" from the default text. Without it, -o's extension would
    // override a format the user had asked for.
    bool to_given = false;
    // -1 for a pitch to be found from the recording. 0 could not serve for that, as it is a MIDI
    // number itself.
    int midi = -1; // --note
    // In samples at SYNTH_NATIVE_RATE. 0 means the option was not given; parse_options refuses a
    // typed 0, so the two cannot be confused.
    std::uint64_t held = 0;
    std::uint64_t seed = 1;
    int generations = 220;
    double seconds = 0.0;
    // 0 until --threads is given, when it is 1 to 1024; main turns 0 into the number of cores.
    int threads = 0;
    const char* plot = nullptr;
    const char* render = nullptr;
    bool summary = false;  // the last line of standard error for scripts
    bool any_note = false; // tones heard at other notes than the one played too
};

// Values getopt_long returns for options without a short letter. They start at 256, above every
// value a char can have, so none can be taken for a short option such as 'o' or 'd' in the switch.
enum LongOnly {
    OPT_TO = 256,
    OPT_FORCE,
    OPT_HELD,
    OPT_SEED,
    OPT_GENERATIONS,
    OPT_TIME,
    OPT_THREADS,
    OPT_PLOT,
    OPT_RENDER,
    OPT_COMPARE,
    OPT_SUMMARY,
    OPT_ANY_NOTE,
    OPT_VERSION
};

// Why an output at `path` could not be written, or nullptr: its folder is
// missing (unless `made`, when the nearest folder there must be writable),
// is not writable, or the path is a folder.
const char* unwritable(const std::string& path, bool made) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return "a folder";
    }
    // The folder part of the path: "tone.txt" gives ".", "/tone.txt" gives "/" and
    // "out/a/tone.txt" gives "out/a". The slash at position 0 needs its own case, since substr(0,
    // 0) would leave an empty name.
    const std::size_t last = path.rfind('/');
    std::string dir = last == std::string::npos ? std::string(".")
                      : last == 0               ? std::string("/")
                                                : path.substr(0, last);
    // With `made`, climbs to the nearest folder that exists, as that is where the missing ones
    // would be created. For "out/a/tone.txt" with neither folder there, dir goes from "out/a" to
    // "out" to ".". Stopping at "." and "/" guarantees an end, since neither has a parent to climb
    // to.
    while (made && stat(dir.c_str(), &info) != 0 && dir != "." && dir != "/") {
        const std::size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    }
    if (stat(dir.c_str(), &info) != 0) {
        return "its folder is not there";
    }
    if (!S_ISDIR(info.st_mode)) {
        return "its folder is no folder";
    }
    // Creating a file in a folder takes both rights: W_OK to add the entry and X_OK to pass
    // through the folder to it.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        return "its folder is not writable";
    }
    return nullptr;
}

// Reads the command line into `o`. Returns -1 to go on, or the status to
// exit with.
int parse_options(int argc, char** argv, Options& o) {
    static const option LONG_OPTIONS[] = {
        {"output", required_argument, nullptr, 'o'},
        {"to", required_argument, nullptr, OPT_TO},
        {"dir", required_argument, nullptr, 'd'},
        {"force", no_argument, nullptr, OPT_FORCE},
        {"note", required_argument, nullptr, 'n'},
        {"held", required_argument, nullptr, OPT_HELD},
        {"seed", required_argument, nullptr, OPT_SEED},
        {"generations", required_argument, nullptr, OPT_GENERATIONS},
        {"time", required_argument, nullptr, OPT_TIME},
        {"threads", required_argument, nullptr, OPT_THREADS},
        {"plot", required_argument, nullptr, OPT_PLOT},
        {"render", required_argument, nullptr, OPT_RENDER},
        {"compare", no_argument, nullptr, OPT_COMPARE},
        {"summary", no_argument, nullptr, OPT_SUMMARY},
        {"any-note", no_argument, nullptr, OPT_ANY_NOTE},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    bool compare = false;
    // Silences getopt's own messages. Together with the ':' that opens the short option string,
    // which makes a missing argument come back as ':' and not as '?', this leaves the wording of
    // errors to finish_option.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":o:d:n:h", LONG_OPTIONS, nullptr)) != -1;) {
        const char* reason = nullptr;
        switch (c) {
        case 'o':
            o.output = optarg;
            break;
        case OPT_TO:
            // A format can be known and still only be readable, so the name and the writable flag
            // are both tested before it is accepted.
            if (format_by_name(optarg, o.to) != 0 || !format_info(o.to).writable) {
                return usage_error("cannot write '%s': give text, list, y, fui, dmp, mgsdrv, c, "
                                   "asm or bas",
                                   optarg);
            }
            o.to_given = true;
            break;
        case 'd':
            o.dir = optarg;
            break;
        case OPT_FORCE:
            o.force = true;
            break;
        case 'n':
            if (parse_note(optarg, o.midi, reason) != 0) {
                return usage_error("invalid note '%s': %s", optarg, reason);
            }
            break;
        case OPT_HELD:
            // A duration of 0 parses without error and so leaves `reason` null, hence the text
            // given in its place. 0 has to be refused here because Options uses it for "not
            // given".
            if (parse_duration(optarg, o.held, reason) != 0 || o.held == 0) {
                return usage_error("invalid held '%s': %s", optarg,
                                   reason != nullptr ? reason : "at least one sample");
            }
            break;
        case OPT_SEED: {
            int seed = 0;
            if (parse_integer(optarg, 0, 2147483647, seed, reason) != 0) {
                return usage_error("invalid seed '%s': %s", optarg, reason);
            }
            o.seed = static_cast<std::uint64_t>(seed);
            break;
        }
        case OPT_GENERATIONS:
            if (parse_integer(optarg, 1, 10000, o.generations, reason) != 0) {
                return usage_error("invalid generations '%s': %s (1 to 10000)", optarg, reason);
            }
            break;
        case OPT_TIME: {
            std::uint64_t frames = 0;
            if (parse_duration(optarg, frames, reason) != 0 || frames == 0) {
                return usage_error("invalid time '%s': %s", optarg,
                                   reason != nullptr ? reason : "more than 0");
            }
            // parse_duration counts in samples at SYNTH_NATIVE_RATE, also for a time that has
            // nothing to do with sound. Dividing by the same rate gives the seconds back, so
            // "250ms" becomes 0.25.
            o.seconds = static_cast<double>(frames) / SYNTH_NATIVE_RATE;
            break;
        }
        case OPT_THREADS:
            if (parse_integer(optarg, 1, 1024, o.threads, reason) != 0) {
                return usage_error("invalid threads '%s': %s (1 to 1024)", optarg, reason);
            }
            break;
        case OPT_PLOT:
            o.plot = optarg;
            break;
        case OPT_RENDER:
            o.render = optarg;
            break;
        case OPT_SUMMARY:
            o.summary = true;
            break;
        case OPT_ANY_NOTE:
            o.any_note = true;
            break;
        case OPT_COMPARE:
            compare = true;
            break;
        // Takes -h, --version, unknown options and missing arguments alike; whatever finish_option
        // returns becomes the exit status.
        default:
            return finish_option(c, OPT_VERSION, PROGRAM, QUARVOX_VERSION, print_usage, argv,
                                 LONG_OPTIONS);
        }
    }
    // getopt_long has moved past the options by now, so what remains from optind on are the file
    // names. --compare takes no argument of its own: its A and B are counted here, wherever the
    // option stood.
    const int files = argc - optind;
    // Leaves before the checks of the outputs, as a comparison writes only to standard output.
    // Options that belong to a fit are still parsed, so a bad value is an error, but they have no
    // effect on it.
    if (compare) {
        if (files != 2) {
            return usage_error("--compare takes two recordings");
        }
        o.compare[0] = argv[optind];
        o.compare[1] = argv[optind + 1];
        return -1;
    }
    if (files != 1) {
        return usage_error(
            files == 0 ? "give a recording of one note" : "give one recording, not %d", files);
    }
    o.input = argv[optind];
    if (o.dir != nullptr && o.output != "-") {
        return usage_error("give -o or -d, not both");
    }
    // The tone's format follows -o's name, as quarvox-convert's does.
    if (o.output != "-" && !o.to_given) {
        const std::size_t dot = o.output.rfind('.');
        const std::string ext = dot == std::string::npos ? "" : o.output.substr(dot);
        // Sound and picture names get their own message ahead of the general one, because they
        // point to a mix-up with --render or --plot. With --to given this whole block is passed
        // over and the name may have any extension.
        if (ext == ".wav" || ext == ".flac" || ext == ".svg") {
            return usage_error("'%s' names a %s, and -o writes the tone: --render FILE writes "
                               "the fitted sound, --plot FILE.svg its picture",
                               o.output.c_str(), ext == ".svg" ? "picture" : "sound");
        }
        if (format_by_extension(o.output, o.to) != 0) {
            return usage_error("cannot tell the tone's format from the name '%s': give --to (%s)",
                               o.output.c_str(), writable_formats().c_str());
        }
        if (!format_info(o.to).writable) {
            return usage_error("%s files are read, not written: the tone goes to a tone file; "
                               "give another name or --to (%s)",
                               format_info(o.to).name, writable_formats().c_str());
        }
    }
    // Every output is checked before the search, which it would otherwise
    // lose: none is the recording or another output, the picture is SVG,
    // and each one's folder is there and writable (or, for -d, can be made).
    if (o.plot != nullptr && !name_ends_with(o.plot, ".svg")) {
        return usage_error("--plot writes SVG: give a name that ends in .svg, not '%s'", o.plot);
    }
    std::vector<std::pair<std::string, const char*>> outputs;
    if (o.output != "-") {
        outputs.emplace_back(o.output, "-o");
    }
    if (o.dir != nullptr) {
        // Must be built exactly as prepare_tone builds it, or the checks below would look at
        // another file than the one written.
        outputs.emplace_back(std::string(o.dir) + "/" + file_stem(o.input) + file_extension(o.to),
                             "-d");
    }
    if (o.render != nullptr) {
        outputs.emplace_back(o.render, "--render");
    }
    if (o.plot != nullptr) {
        outputs.emplace_back(o.plot, "--plot");
    }
    // Each output is compared with the recording and with the outputs listed before it, so every
    // pair is looked at once. With -o, --render and --plot given, the third is held against the
    // first two. An input of "-" is not compared with the outputs.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& [path, option] = outputs[i];
        if (std::strcmp(o.input, "-") != 0 && same_file(path.c_str(), o.input)) {
            return usage_error("the output '%s' of %s is the recording", path.c_str(), option);
        }
        for (std::size_t k = 0; k < i; ++k) {
            if (same_file(path.c_str(), outputs[k].first.c_str())) {
                return usage_error("%s and %s name one file, '%s'", outputs[k].second, option,
                                   path.c_str());
            }
        }
        // Only -d creates missing folders, so only its path may lie in one that is not there yet.
        // For the others a missing folder is an error now.
        if (const char* why = unwritable(path, std::strcmp(option, "-d") == 0)) {
            return usage_error("%s '%s': %s", option, path.c_str(), why);
        }
    }
    // Runs last, when the format is settled, whether by --to or by default. Only standard output
    // can be a terminal here, so -o with a file name and -d are left out.
    if (o.output == "-" && o.dir == nullptr && format_info(o.to).binary && isatty(STDOUT_FILENO)) {
        return usage_error("will not write a %s file to a terminal: name a file with -o",
                           format_info(o.to).name);
    }
    return -1;
}

// The recording, from its onset, at most LONGEST_NOTE_SECONDS of it.
struct Note {
    std::vector<float> all;
    std::size_t onset = 0;
    std::size_t length = 0;
    const float* samples() const { return all.data() + onset; }
};

// Reads up to 60 seconds, finds where the note starts and cuts the buffer down to it. With
// `one_note`, a silent recording or a second note is an error; without it, as in compare(),
// silence is accepted and a second note is not looked at. Whichever way it succeeds, onset is 0
// and length is at most 3 seconds.
int read_note(const char* path, Note& note, bool one_note) {
    std::string why;
    if (audio_read(path, note.all, why, LONGEST_READ_SECONDS) != 0) {
        std::fprintf(stderr, "%s: %s: cannot read it as audio: %s\n", PROGRAM, path, why.c_str());
        return STATUS_FAILED;
    }
    const std::size_t n = note.all.size();
    note.onset = find_onset(note.all.data(), n);
    // An onset at or past the end means none was found. The loudness test is separate, so that a
    // recording with an onset but hardly any sound is treated as silent too.
    if (note.onset >= n || fit_loudest(note.all.data(), n) < FIT_SILENT_RMS) {
        if (!one_note) { // compared whole: silence is as far from a sound as it gets
            note.onset = 0;
            note.length =
                std::min(n, static_cast<std::size_t>(LONGEST_NOTE_SECONDS * SYNTH_NATIVE_RATE));
            return STATUS_OK;
        }
        std::fprintf(stderr, "%s: %s: the recording is silent\n", PROGRAM, path);
        return STATUS_FAILED;
    }
    // Searches everything that was read, not just the 3 seconds that will be kept. A result of n
    // or more means there is no second note.
    const std::size_t second = find_second_note(note.all.data(), n, note.onset);
    if (one_note && second < n) {
        std::fprintf(stderr,
                     "%s: %s: a second note starts at %.2f s; give a recording of one note\n",
                     PROGRAM, path, static_cast<double>(second) / SYNTH_NATIVE_RATE);
        return STATUS_FAILED;
    }
    // What is left after the onset, or 3 seconds if that is less: an onset at 2 s in a recording
    // of 10 s leaves 8 s, so length is 3 s, while one of 4 s leaves 2 s and keeps them all. The
    // subtraction cannot wrap, as onset < n was settled above.
    note.length = std::min(n - note.onset,
                           static_cast<std::size_t>(LONGEST_NOTE_SECONDS * SYNTH_NATIVE_RATE));
    // Only the note is kept.
    note.all.erase(note.all.begin() + static_cast<std::ptrdiff_t>(note.onset + note.length),
                   note.all.end());
    note.all.erase(note.all.begin(), note.all.begin() + static_cast<std::ptrdiff_t>(note.onset));
    note.all.shrink_to_fit();
    note.onset = 0;
    // Tested after the cut, so it measures what follows the onset and not the length of the file.
    // A long recording whose note starts just before its end is refused here.
    if (static_cast<double>(note.length) < SHORTEST_NOTE_SECONDS * SYNTH_NATIVE_RATE) {
        std::fprintf(stderr, "%s: %s: the note lasts %.0f ms; at least %.0f ms are needed\n",
                     PROGRAM, path, 1000.0 * static_cast<double>(note.length) / SYNTH_NATIVE_RATE,
                     1000.0 * SHORTEST_NOTE_SECONDS);
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

// Both recordings are lined up at their onsets and measured over the shorter of the two, so
// leading silence does not count, nor does what the longer one has beyond the other's end.
// finish_stdout is asked last, so that a distance that could not be written gives a failed status.
int compare(const Options& o) {
    Note a;
    Note b;
    if (read_note(o.compare[0], a, false) != STATUS_OK ||
        read_note(o.compare[1], b, false) != STATUS_OK) {
        return STATUS_FAILED;
    }
    FitAnalyzer analyzer;
    const double d = fit_distance(analyzer, a.samples(), b.samples(), std::min(a.length, b.length));
    std::printf("%.2f dB\n", d);
    return finish_stdout(PROGRAM) == 0 ? STATUS_OK : STATUS_FAILED;
}

// Set by the signal handler and handed to the search by address as its stop flag. It is global
// because a signal handler gets no context pointer, and atomic because the search may run on
// several threads.
std::atomic<bool> interrupted{false};

// Does nothing but store the flag: very little is allowed inside a signal handler, and printing or
// allocating is not. The C linkage matches what sigaction expects of a handler.
extern "C" void on_interrupt(int) {
    interrupted.store(true);
}

// What show_progress needs beyond the FitProgress it is given: the totals to print behind "of",
// and in return whether a line was ever drawn, so that main knows there is one to wipe.
struct Progress {
    bool shown = false;
    int islands = 0;
    int generations = 0;
};

// Redraws one line in place. The carriage return goes back to its start and the escape sequence at
// the end clears whatever a longer line before it left behind. No newline is written, so main has
// to clear the line before printing anything else.
void show_progress(void* context, const FitProgress& now) {
    auto& p = *static_cast<Progress*>(context);
    char where[64];
    if (std::strcmp(now.stage, "islands") == 0) {
        std::snprintf(where, sizeof where, "island %d of %d, generation %d of %d", now.island + 1,
                      p.islands, now.generation, p.generations);
    } else if (std::strcmp(now.stage, "first look") == 0) {
        std::snprintf(where, sizeof where, "island %d of %d, first look", now.island + 1,
                      p.islands);
    } else {
        std::snprintf(where, sizeof where, "%s", now.stage);
    }
    char best[32] = "";
    // Shown only for a value under 999, so that a search that has nothing to report yet does not
    // print a meaningless distance.
    if (now.best < 999.0) {
        std::snprintf(best, sizeof best, ", best %.2f dB", now.best);
    }
    std::fprintf(stderr, "\r%s: %s%s, %.0f s, about %.0f s left\033[K", PROGRAM, where, best,
                 now.elapsed, now.left);
    p.shown = true;
}

// Opens the fitted tone's output as the options ask and writes the tone
// into it, to be put in place with the others. Returns a status.
int prepare_tone(const Options& o, const FitResult& r, const char* comment, MadeDirectories& made,
                 OutputFile& file) {
    FormatTone tone;
    std::memcpy(tone.reg, r.reg, sizeof tone.reg);
    const std::string stem = file_stem(o.input);
    // The tone is named after the recording; snprintf cuts a long stem to the size of the field
    // and still ends it with a null.
    std::snprintf(tone.name, sizeof tone.name, "%s", stem.c_str());
    std::string path = o.output;
    PlaceMode mode = PlaceMode::replace;
    if (o.dir != nullptr) {
        if (make_directories(o.dir, &made) != 0) {
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, o.dir, std::strerror(errno));
            return STATUS_FAILED;
        }
        path = std::string(o.dir) + "/" + stem + file_extension(o.to);
        struct stat info;
        if (!o.force && stat(path.c_str(), &info) == 0) {
            std::fprintf(stderr, "%s: %s exists; give --force to replace it\n", PROGRAM,
                         path.c_str());
            return STATUS_FAILED;
        }
        // Without --force the mode carries the rule not to replace a file along to the moment the
        // output is put in place, as the stat above only tells how things stood before the tone
        // was written.
        mode = o.force ? PlaceMode::replace : PlaceMode::keep_old;
    }
    OutputError error;
    FormatError why;
    if (output_open(file, path, mode, error) != 0) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
        return STATUS_FAILED;
    }
    WriteOptions options;
    options.comment = comment;
    if (write_tones(o.to, &tone, 1, options, file.stream, why) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, output_name(file).c_str(), why.message);
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

// The fitted sound, as quarvox-render writes a note, made ready in `file`.
int prepare_render(const char* path, const FitSetup& setup, const FitResult& r, OutputFile& file) {
    std::vector<float> sound;
    fit_render(setup, r.best, r.volume, setup.length, sound);
    std::vector<std::int16_t> values(sound.size());
    for (std::size_t i = 0; i < sound.size(); ++i) {
        values[i] = static_cast<std::int16_t>(sound[i] + CHIP_SILENT_OUTPUT);
    }
    const std::string name = path;
    // Any name that does not end in a lower-case ".flac" becomes WAV. The size must exceed 5, so a
    // file called just ".flac" counts as a name without extension.
    const bool flac = name.size() > 5 && name.compare(name.size() - 5, 5, ".flac") == 0;
    OutputError error;
    AudioWriter writer;
    // The four steps depend on each other, and || stops at the first that fails, so `error` holds
    // the message of that step and no later one runs on a broken writer.
    if (output_open(file, name, PlaceMode::replace, error) != 0 ||
        audio_open(writer, file, flac ? AudioFormat::flac : AudioFormat::wav, 48000, values.size(),
                   AudioLevel{}, error) != 0 ||
        audio_write(writer, values.data(), values.size(), error) != 0 ||
        audio_finish(writer, error) != 0) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

// The envelopes (10 ms windows) and the average spectra (4096 samples) of
// the recording and the fit, side by side, made ready in `file`.
int prepare_plot(const char* path, const float* target, const std::vector<float>& fit,
                 std::size_t n, const std::string& title, OutputFile& file) {
    const auto envelope = [n](const float* x) {
        std::vector<double> level;
        // Only whole windows count: with n = 1700 there are three and the last 200 samples are
        // dropped. Writing start + 500 <= n avoids n - 500, which would wrap for a shorter n.
        for (std::size_t start = 0; start + 500 <= n; start += 500) {
            double sum = 0.0;
            for (std::size_t j = 0; j < 500; ++j) {
                sum += static_cast<double>(x[start + j]) * x[start + j];
            }
            // The mean square in dB: a steady 0.5 gives 0.25, about -6 dB. The small term keeps
            // the logarithm finite, so pure silence comes out at -90 dB and not at minus infinity.
            level.push_back(10.0 * std::log10(sum / 500.0 + 1e-9));
        }
        return level;
    };
    FitAnalyzer analyzer;
    const auto spectrum = [&](const float* x) {
        FitSpectra s;
        fit_spectra(analyzer, x, n, false, s);
        const std::size_t bins = fit_bins(FIT_SIZES[2]);
        const std::size_t first = fit_first_bin(FIT_SIZES[2]); // the bins under it do not count
        std::vector<double> mean(first + bins, 0.0);
        // The levels lie frame after frame, `bins` values each, so the size gives the number of
        // frames. A silent sound counts as 0 frames, which skips the loop and with it the
        // division, and its mean stays flat at 0.
        const std::size_t frames = s.silent ? 0 : s.level[2].size() / bins;
        for (std::size_t k = 0; k < frames; ++k) {
            for (std::size_t b = 0; b < bins; ++b) {
                mean[first + b] += s.level[2][k * bins + b] / static_cast<double>(frames);
            }
        }
        // s.level starts at bin `first`, but `mean` is indexed by the true bin number so that the
        // curve fits the frequency axis. The bins below get the first real value and draw as a
        // level line, where their zeros could otherwise be taken for the peak.
        std::fill(mean.begin(), mean.begin() + static_cast<std::ptrdiff_t>(first), mean[first]);
        return mean;
    };
    const std::vector<double> env[2] = {envelope(target), envelope(fit.data())};
    const std::vector<double> spectra[2] = {spectrum(target), spectrum(fit.data())};
    const char* const colours[2] = {"#1f5fa8", "#d2691e"};
    // Two panels, 420 by 280: each curve against its own peak, 80 dB down
    // to the bottom; the axes' values beside them, the title above.
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"960\" height=\"400\" "
        "font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"960\" height=\"400\" "
        "fill=\"white\"/>\n";
    const auto text = [&svg](double x, double y, const char* anchor, const std::string& words) {
        char head[96];
        std::snprintf(head, sizeof head, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\">", x, y,
                      anchor);
        svg += head;
        for (const char c : words) { // the file's name may hold markup's characters
            svg += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
        }
        svg += "</text>\n";
    };
    text(40, 18, "start", title);
    text(40, 34, "start", "envelope (10 ms windows)");
    text(520, 34, "start", "average spectrum");
    constexpr double TOP = 44.0;
    constexpr double HEIGHT = 280.0;
    const double seconds = static_cast<double>(n) / SYNTH_NATIVE_RATE;
    // The step between time labels grows with the length so that they do not run into each other:
    // 3 s takes steps of 0.5 and shows seven labels, 1.5 s takes steps of 0.2 and shows eight, 0.0
    // to 1.4.
    const double step = seconds > 4 ? 1.0 : seconds > 2 ? 0.5 : seconds > 0.8 ? 0.2 : 0.1;
    for (const double x0 : {40.0, 520.0}) {
        char frame[160];
        std::snprintf(frame, sizeof frame,
                      "<rect x=\"%.0f\" y=\"%.0f\" width=\"420\" height=\"%.0f\" fill=\"none\" "
                      "stroke=\"#c9ced6\"/>\n",
                      x0, TOP, HEIGHT);
        svg += frame;
        // The labels use the same scale as the curves, 80 dB over HEIGHT, with 4 added to centre
        // the text on its level: -40 dB is written at 44 + 140 + 4 = 188, and a curve 40 dB under
        // its peak passes at 184.
        for (int db = 0; db <= 80; db += 20) {
            text(x0 - 4, TOP + HEIGHT * db / 80.0 + 4, "end",
                 db == 0 ? "0 dB" : std::to_string(-db));
        }
    }
    // The 1e-9 lets the last label appear although adding up steps such as 0.1 may land a hair
    // beyond the end.
    for (double t = 0.0; t <= seconds + 1e-9; t += step) {
        char label[32];
        std::snprintf(label, sizeof label, step < 1 ? "%.1f s" : "%.0f s", t);
        text(40 + 420.0 * t / std::max(seconds, 1e-9), TOP + HEIGHT + 16, "middle", label);
    }
    for (int khz = 0; khz <= 12; khz += 2) {
        text(520 + 420.0 * khz / 12.0, TOP + HEIGHT + 16, "middle", std::to_string(khz) + " kHz");
    }
    const auto polyline = [&svg](const std::vector<double>& v, double x0, double width,
                                 std::size_t count, const char* colour) {
        // The peak is taken among the points that are drawn, and each curve has its own. The
        // picture therefore compares shapes and not levels, as the two sounds need not be equally
        // loud.
        double top = -1e9;
        for (std::size_t i = 0; i < count && i < v.size(); ++i) {
            top = std::max(top, v[i]);
        }
        svg += "<polyline fill=\"none\" stroke-width=\"1.5\" stroke=\"";
        svg += colour;
        svg += "\" points=\"";
        for (std::size_t i = 0; i < count && i < v.size(); ++i) {
            // Spaced by `count` and not by the size of v, so a curve cut off at `count` points
            // still fills the panel's width. With count 0 the loop does not run, and nothing is
            // divided by it.
            const double x = x0 + width * static_cast<double>(i) / static_cast<double>(count);
            // A point 80 dB or more under the peak is held on the bottom line and does not leave
            // the frame. The top needs no such limit, because v[i] is never above `top`.
            const double y = TOP + HEIGHT * std::min(1.0, (top - v[i]) / 80.0);
            char point[48];
            std::snprintf(point, sizeof point, "%.1f,%.1f ", x, y);
            svg += point;
        }
        svg += "\"/>\n";
    };
    // The spectrum's points up to 12 kHz, where the labels of its axis end; the bins above are not
    // drawn.
    const auto shown_bins = static_cast<std::size_t>(12000.0 / (SYNTH_NATIVE_RATE / FIT_SIZES[2]));
    for (int k = 0; k < 2; ++k) {
        polyline(env[k], 40.0, 420.0, env[k].size(), colours[k]);
        polyline(spectra[k], 520.0, 420.0, shown_bins, colours[k]);
    }
    svg += "<text x=\"40\" y=\"385\" fill=\"#1f5fa8\">the recording</text>\n<text x=\"160\" "
           "y=\"385\" fill=\"#d2691e\">the fitted tone</text>\n</svg>\n";
    OutputError error;
    if (output_open(file, path, PlaceMode::replace, error) != 0) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
        return STATUS_FAILED;
    }
    // fwrite may come up short without setting errno. Clearing it first keeps an old, unrelated
    // error out of the message, and EIO stands in when there is no reason to show.
    errno = 0;
    if (std::fwrite(svg.data(), 1, svg.size(), file.stream) != svg.size()) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, path,
                     std::strerror(errno != 0 ? errno : EIO));
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

} // namespace

// Runs in a fixed order: options and output checks, the recording, its pitch, the search, the
// report on standard error, then the files. All that can be refused from the command line is
// refused before the search, and every output is prepared completely before the first is put in
// place, so a failure on the way leaves no half-written set.
int main(int argc, char** argv) {
    program_start();
    Options o;
    if (const int status = parse_options(argc, argv, o); status >= 0) {
        return status;
    }
    if (o.compare[0] != nullptr) {
        return compare(o);
    }
    Note note;
    if (read_note(o.input, note, true) != STATUS_OK) {
        return STATUS_FAILED;
    }
    FitSetup setup;
    // Points into `note`, which must therefore stay alive and unchanged through the search and the
    // plot.
    setup.target = note.samples();
    setup.length = note.length;
    if (o.midi >= 0) {
        // Equal temperament from A4, MIDI 69, at 440 Hz: 60 gives 440 * 2^(-9/12), about 261.6 Hz.
        // Dividing by 12.0 matters, as a whole-number division would drop everything between
        // octaves.
        setup.hz = 440.0 * std::pow(2.0, (o.midi - 69) / 12.0);
        setup.note_given = true;
    } else {
        setup.hz = find_pitch(note.all.data(), note.all.size(), note.onset);
        if (setup.hz <= 0.0) {
            std::fprintf(stderr,
                         "%s: %s: no pitch found (is it noise?); give the note with --note\n",
                         PROGRAM, o.input);
            return STATUS_FAILED;
        }
    }
    setup.held = o.held;
    setup.in_tune = !o.any_note;
    setup.seed = o.seed;
    setup.generations = o.generations;
    setup.seconds = o.seconds;
    setup.threads = o.threads > 0
                        ? o.threads
                        : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    setup.stop = &interrupted;
    Progress progress{false, setup.islands, o.generations};
    // Drawn only on a terminal. In a log or a pipe, the carriage returns and escape sequences
    // would end up in the text.
    if (isatty(STDERR_FILENO) != 0) {
        setup.progress = show_progress;
        setup.context = &progress;
    }

    // Ctrl-C ends the search, not the program; nothing is being written yet.
    struct sigaction action = {};
    struct sigaction before = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Keeps the earlier handling in `before`. It is put back as soon as the search returns, so
    // Ctrl-C ends the program as usual while files are being written.
    sigaction(SIGINT, &action, &before);
    const auto began = std::chrono::steady_clock::now();
    FitResult result;
    const int searched = fit_search(setup, result);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    sigaction(SIGINT, &before, nullptr);
    if (progress.shown) {
        std::fprintf(stderr, "\r\033[K");
    }
    if (searched != 0) {
        std::fprintf(stderr, "%s: %s: no tone the chip can play was found\n", PROGRAM, o.input);
        return STATUS_FAILED;
    }

    // The formula for --note turned round, rounded to the nearest semitone: 442 Hz gives 69.08 and
    // so 69, A4. It starts from the note of the result, not from setup.hz, so the name fits the
    // F-number and block printed with it.
    const int midi = static_cast<int>(std::lround(69.0 + 12.0 * std::log2(result.note_hz / 440.0)));
    char name[8];
    note_name(midi, name, sizeof name);
    char released[64] = "";
    if (result.released) {
        std::snprintf(released, sizeof released, ", key up after %.2f s",
                      static_cast<double>(result.held) / SYNTH_NATIVE_RATE);
    }
    std::fprintf(stderr,
                 "%s: note %s (%.1f Hz: F-number %d, block %d), volume %d%s\n"
                 "%s: distance %.2f dB after %d generation%s (%llu tones tried) in %.1f s%s\n",
                 PROGRAM, name, result.note_hz, result.pitch.fnum, result.pitch.block,
                 result.volume, released, PROGRAM, result.distance, result.generations,
                 result.generations == 1 ? "" : "s",
                 static_cast<unsigned long long>(result.evaluations), took,
                 result.stopped     ? "; interrupted, the best so far"
                 : result.timed_out ? "; ended by --time"
                                    : "");
    // Only --any-note can lead here, since in_tune is set whenever that option is absent. The
    // warning matters because the name printed above is the note to play, which is then not the
    // one heard.
    if (o.any_note && !fit_in_tune(result.best)) {
        std::fprintf(stderr,
                     "%s: --any-note: the tone is heard at another note than %s, the one it is "
                     "played at\n",
                     PROGRAM, name);
    }
    // How to play the tone, in the tone file: the note, volume and key-up
    // the distance was measured at.
    std::string recording = o.input;
    // Keeps the name without its folders: "takes/a4.wav" becomes "a4.wav". Without a slash, rfind
    // returns npos, and npos + 1 wraps to 0, so nothing is erased.
    recording.erase(0, recording.rfind('/') + 1);
    char key_up[48] = "key held";
    if (result.released) {
        std::snprintf(key_up, sizeof key_up, "key up %.2f s",
                      static_cast<double>(result.held) / SYNTH_NATIVE_RATE);
    }
    char comment[512];
    std::snprintf(comment, sizeof comment,
                  "fitted to %s: %s, F-number %d block %d, volume %d, %s, %.2f dB",
                  recording.c_str(), name, result.pitch.fnum, result.pitch.block, result.volume,
                  key_up, result.distance);
    // The tone, the sound and the picture are put in place together. When
    // the sound or the picture cannot be made, the tone still is (a search
    // is not lost to an optional output), and the status says what failed.
    MadeDirectories made; // removed again when nothing is written in it
    // files[0] is the tone; the optional outputs follow without gaps, `ready` being both the
    // number prepared and the next free place. output_commit_all relies on this, as it takes the
    // first `ready` entries.
    OutputFile files[3];
    if (prepare_tone(o, result, comment, made, files[0]) != STATUS_OK) {
        return STATUS_FAILED;
    }
    int status = STATUS_OK;
    std::size_t ready = 1;
    if (o.render != nullptr) {
        if (prepare_render(o.render, setup, result, files[ready]) == STATUS_OK) {
            ++ready;
        } else {
            // `ready` stays as it is, so the picture, if one is asked for, uses this place again.
            output_discard(files[ready]); // its space for the tone
            status = STATUS_FAILED;
        }
    }
    if (o.plot != nullptr) {
        std::vector<float> fit;
        // Rendered afresh for the picture, with the same volume and length as --render uses, so
        // --plot works without it. The length equals setup.length, which prepare_plot relies on
        // when it reads both sounds.
        fit_render(setup, result.best, result.volume, setup.length, fit);
        char title[256];
        std::snprintf(title, sizeof title, "%s: %s, F-number %d block %d, volume %d, %.2f dB",
                      o.input, name, result.pitch.fnum, result.pitch.block, result.volume,
                      result.distance);
        if (prepare_plot(o.plot, setup.target, fit, setup.length, title, files[ready]) ==
            STATUS_OK) {
            ++ready;
        } else {
            output_discard(files[ready]);
            status = STATUS_FAILED;
        }
    }
    if (status != STATUS_OK) {
        // If the sound failed and the picture did not, the picture sits in files[1] and ready is
        // 2: the loop drops it, and ready = 1 leaves the tone alone to be committed.
        for (std::size_t k = 1; k < ready; ++k) {
            output_discard(files[k]); // all of the set but the tone, or none
        }
        ready = 1;
    }
    OutputFile* set[3] = {&files[0], &files[1], &files[2]};
    OutputError error;
    if (output_commit_all(set, ready, error) != 0) {
        // Some write errors are classed as not worth a message; the status is a failure all the
        // same.
        if (!write_error_is_noise(error.err)) {
            std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
        }
        return STATUS_FAILED;
    }
    // Reached when the tone was committed but an optional output failed. Its own error is already
    // printed, so this tells the user that the search was not lost, while the exit status still
    // reports the failure.
    if (status != STATUS_OK) {
        std::fprintf(stderr, "%s: the tone is written: %s\n", PROGRAM,
                     output_name(files[0]).c_str());
    }
    if (o.summary) {
        // Words and numbers only, in a fixed order, for scripts; key_up is
        // 0 for a key held to the end.
        std::fprintf(stderr,
                     "%s: summary note=%s fnum=%d block=%d volume=%d key_up=%.3f distance=%.2f "
                     "seconds=%.1f\n",
                     PROGRAM, name, result.pitch.fnum, result.pitch.block, result.volume,
                     result.released ? static_cast<double>(result.held) / SYNTH_NATIVE_RATE : 0.0,
                     result.distance, took);
    }
    // The condition covers the whole && chain: only when the tone went to standard output is
    // finish_stdout asked whether it arrived, and a failure there gives a failed status. In all
    // other cases `status` stands, including a failure kept from --render or --plot.
    return o.output == "-" && o.dir == nullptr && finish_stdout(PROGRAM) != 0 ? STATUS_FAILED
                                                                              : status;
}
