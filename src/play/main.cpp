// quarvox-play: VGM logs and write lists played on a sample-exact model of
// the whole chip.
#include "audio.hpp"
#include "bus.hpp"
#include "cli.hpp"
#include "formats.hpp"
#include "io.hpp"
#include "rip.hpp"
#include "song.hpp"
#include "song_ahead.hpp"
#include "vgm.hpp"
#include "words.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <span>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace quarvox;

// Exit statuses of the process. parse_options hands them back too, with -1 meaning "go on", and
// main exits on any status of 0 or more, so none of these may become negative.
constexpr int STATUS_OK = 0;
constexpr int STATUS_FAILED = 1;
constexpr int STATUS_USAGE = 2;

// Starts the messages on standard error. render_into also takes its length to work out how many
// columns to blank when it wipes the progress line.
const char* const PROGRAM = "quarvox-play";

// Passed as a callback to finish_option, which is why the stream is a parameter. The text is
// itself a printf format with one %s for the program's name, so a percent sign added to it has to
// be written as %%.
void print_usage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: %s [options] FILE\n"
                 "Plays a VGM or VGZ log, or a write list, on a sample-exact model of the whole\n"
                 "YM2413, with the AY-3-8910, SCC and SN76489 of the log beside it, and writes\n"
                 "the sound. - or no FILE reads standard input.\n"
                 "\n"
                 "Options:\n"
                 "  -o, --output FILE  write to FILE, - for standard output (the default)\n"
                 "      --format F     wav, flac, raw (the YM2413's MO + RO at its rate), frames\n"
                 "                     (its 13 values of each output frame) or vgm (the log\n"
                 "                     itself, its user tone as --tone or --replace make it); by\n"
                 "                     default from FILE's extension, wav on standard output\n"
                 "      --chips LIST   play only these chips of a log: ym2413, psg (the\n"
                 "                     AY-3-8910), scc, sn (the SN76489), separated by commas\n"
                 "      --rate HZ      sample rate of wav and flac, 8000-192000, or native\n"
                 "                     (no resampling); default 48000\n"
                 "      --gain DB      raise or lower wav and flac by DB decibels, -60 to +40\n"
                 "      --dc-block     take the chip's DC offset out of wav and flac\n"
                 "      --length DUR   play this long at most (1.5, 1.5s, 250ms, 12000smp, 1:30,\n"
                 "                     1:02:03.5), up to 24 hours\n"
                 "      --loops N      follow the log's loop N more times (0-99)\n"
                 "      --fade DUR     fade out over the last DUR (no longer exact)\n"
                 "      --solo PARTS   play only these parts, separated by commas: the YM2413's\n"
                 "                     channels 0-8 and bd, sd, tom, tc, hh; psg (psg.a, psg.b,\n"
                 "                     psg.c), scc (scc.1 .. scc.5), sn (sn.0 .. sn.3)\n"
                 "      --mute PARTS   leave these parts out\n"
                 "      --stems DIR    one WAV file a part in DIR, each that part alone\n"
                 "      --force        with --stems, replace files that exist already\n"
                 "      --tone FILE    every write to $00-$07 takes this tone's bytes (any\n"
                 "                     format quarvox-convert reads)\n"
                 "      --replace N=FILE  while the log's user tone is its Nth (as quarvox-rip\n"
                 "                     numbers them), the chip gets FILE's tone instead\n"
                 "      --merge-level  --replace numbers the tones as quarvox-rip --merge-level\n"
                 "                     does, and replaces every tone of the group, each with its\n"
                 "                     own level ($02)\n"
                 "      --index N      of a --tone or --replace file of several tones, the Nth\n"
                 "                     (from 1)\n"
                 "      --name NAME    of such a file, the tone named NAME\n"
                 "      --salvage      of a damaged log (cut short, bad bytes part way), play\n"
                 "                     what comes before the damage, with a warning\n"
                 "  -h, --help         show this help and exit\n"
                 "      --version      show the version and exit\n"
                 "      --             end the options\n"
                 "\n"
                 "Every wav and flac sample is six times the chip's MO + RO, at any rate, the\n"
                 "same scale as quarvox-render's; a full-scale square of the other chips has\n"
                 "about the power of a full-scale YM2413 channel.\n",
                 PROGRAM);
}

// The attribute lets the compiler check the arguments against the format at each call. The message
// and the status both come from usage_error_v, so callers can return this call's result directly.
__attribute__((format(printf, 1, 2))) int usage_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int status = usage_error_v(PROGRAM, format, args);
    va_end(args);
    return status;
}

enum class PlayFormat { wav, flac, raw, frames, vgm };

// The command line once parsed. The char pointers are not copies: they point into argv, which
// lasts as long as the process. Null, 0 and false stand for "not given", and the checks at the end
// of parse_options rely on that to tell which options were used.
struct Options {
    const char* input = nullptr;
    std::string output = "-";
    const char* format = nullptr;
    // Frames a second of wav and flac; 0 means native, with no resampling.
    int rate = 48000;
    // Needed because a rate of 48000 may be the default or may have been asked for, and --format
    // vgm, raw and frames have to tell the two apart.
    bool rate_given = false;
    std::uint64_t length = 0; // 0: the whole
    const char* tone = nullptr;
    const char* replace = nullptr; // --replace's FILE
    int replace_index = 0;         // --replace's N
    ToneChoice choice;             // of a --tone or --replace file of several
    // One bit a part: the low YM2413_PARTS bits are the YM2413's and the bits above them the other
    // chips'. --solo is stored here too, turned into the parts it leaves out, so later code mostly
    // needs just this mask.
    std::uint32_t mute = 0;        // parts left out
    const char* stems = nullptr;
    int loops = 0;          // the log's loop played this many more times
    std::uint64_t fade = 0; // frames of fade-out at the end
    bool solo = false;
    bool muted = false;
    bool force = false;       // --stems replaces files that exist
    AudioLevel level;         // --gain and --dc-block
    bool salvage = false;     // a damaged log plays up to the damage
    bool merge_level = false; // --replace numbers tones as quarvox-rip --merge-level
    unsigned chips = PLAY_ALL_CHIPS;
};

// Reads a file, or standard input when the path is null or "-", with no size limit of its own
// (SIZE_MAX). It prints the error itself, so callers just return a failure status and add no
// message.
int read_all(const char* path, std::vector<unsigned char>& data) {
    const int err = read_whole(path, data, SIZE_MAX);
    if (err != 0) {
        const bool from_stdin = path == nullptr || std::strcmp(path, "-") == 0;
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, from_stdin ? "standard input" : path,
                     std::strerror(err));
        return -1;
    }
    return 0;
}

// An explicit --format wins over the extension of the output's name. The comparison is exact and
// in lower case, so song.WAV needs a --format. Returns 0, or the status of a usage error already
// printed.
int choose_format(const Options& o, PlayFormat& format) {
    std::string name;
    if (o.format != nullptr) {
        name = o.format;
    } else if (o.output == "-") {
        name = "wav";
    } else {
        // A name without an extension (/dev/null) takes standard output's wav.
        const std::size_t slash = o.output.rfind('/');
        // The dot counts only inside the last path component and not as its first character.
        // out/song.flac gives "flac"; out.d/song has its dot before the slash and out/.hidden has
        // it right after, so both fall back to wav.
        const std::size_t dot = o.output.rfind('.');
        const bool extension =
            dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
        name = extension ? o.output.substr(dot + 1) : std::string("wav");
    }
    if (name == "wav") {
        format = PlayFormat::wav;
    } else if (name == "flac") {
        format = PlayFormat::flac;
    } else if (name == "raw") {
        format = PlayFormat::raw;
    } else if (name == "frames") {
        format = PlayFormat::frames;
    } else if (name == "vgm") {
        format = PlayFormat::vgm;
    } else {
        return usage_error("cannot tell the format from '%s': give --format wav, flac, raw, "
                           "frames or vgm",
                           o.format != nullptr ? o.format : o.output.c_str());
    }
    return 0;
}

// The song room numbers the other chips' parts as the words do.
static_assert(PART_PSG == YM2413_PARTS + static_cast<int>(OTHER_PSG_SHIFT));
// These equalities are what let render_into pass the other chips' mute bits on with one right
// shift by YM2413_PARTS, and write_stems build a part number by adding a chip's shift to
// YM2413_PARTS.
static_assert(PART_SCC == YM2413_PARTS + static_cast<int>(OTHER_SCC_SHIFT));
static_assert(PART_SN == YM2413_PARTS + static_cast<int>(OTHER_SN_SHIFT));
static_assert(SONG_PARTS == YM2413_PARTS + static_cast<int>(OTHER_PARTS));

// The chips --chips names.
constexpr WordBits CHIP_NAMES[] = {
    {"ym2413", PLAY_YM2413}, {"psg", PLAY_PSG}, {"scc", PLAY_SCC}, {"sn", PLAY_SN}};

// Renders the schedule in `format` into `out`, open and still to be put in
// place, leaving out of the pins what `mute` says. Returns a status.
int render_into(const Schedule& schedule, const Options& o, PlayFormat format, OutputFile& out,
                std::uint32_t mute) {
    // Only wav and flac get the resampling rate and the other chips. raw also goes through the
    // AudioWriter but with rate 0, and frames skips the writer and writes straight to the stream.
    const bool audio = format == PlayFormat::wav || format == PlayFormat::flac;
    OutputError error;
    AudioWriter writer;
    const AudioLevel level = o.level;
    if (format != PlayFormat::frames &&
        audio_open(writer, out,
                   format == PlayFormat::flac  ? AudioFormat::flac
                   : format == PlayFormat::raw ? AudioFormat::raw
                                               : AudioFormat::wav,
                   audio ? o.rate : 0, schedule.count, level, error) != 0) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
        return STATUS_FAILED;
    }
    Player player;
    player_start(player, schedule);
    // The low YM2413_PARTS bits, without those of the other chips. Both YM2413s get the same mask,
    // so muting channel 3 silences it on each of them.
    player.chip[0].mute = mute & ((1u << YM2413_PARTS) - 1);
    player.chip[1].mute = player.chip[0].mute;
    // The other chips sound in wav and flac; raw and frames are the
    // YM2413's own values.
    SongPlayer song;
    SongError song_error;
    // The shift drops the YM2413's bits, so that bit 0 becomes the first part of the other chips,
    // the numbering the song room uses.
    if (audio && song_start(song, schedule, mute >> YM2413_PARTS, song_error) != 0) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, song_error.message);
        return STATUS_FAILED;
    }
    // Chooses between two sample paths: floats when another chip has to be added in, 16-bit
    // integers when the YM2413 is alone. A log without a YM2413 also takes the float path,
    // starting from silence, because the integer path has only the YM2413's values to write.
    const bool mixed = audio && (song_active(song) || !schedule.ym2413);
    // Counted from frame 0 of the song, not from the first frame put out: the loop below plays
    // start + count frames and writes the last count of them.
    const std::uint64_t end = schedule.start + schedule.count;
    // The other chips computed on a thread of their own while the YM2413
    // computes the same frames; the sum is the same to the bit.
    SongAhead ahead;
    // If the thread cannot be started, the flag stays false and the loop calls song_run on this
    // thread instead. `ahead` is declared after `song`, so on every return it is destroyed first,
    // while the song it was started on still exists.
    const bool ahead_running =
        mixed && song_active(song) && song_ahead_start(ahead, song, end) == 0;
    // A progress line on a terminal, once the render has taken a second.
    const bool progress = isatty(STDERR_FILENO) != 0;
    const auto began = std::chrono::steady_clock::now();
    auto shown = began;
    bool showing = false;
    // A fade longer than the piece is cut to the piece, so that it starts no earlier than the
    // first frame put out. With 300 frames to write and a fade of 1000, the fade covers those 300.
    const std::uint64_t fade = std::min(o.fade, schedule.count);
    // Frames come from the player a run at a time, and go out a run at a
    // time: the samples, or the frames' 13 values.
    std::vector<ChipFrame> frames(2 * CHIP_RUN, ChipFrame{});
    // One buffer split in two halves of CHIP_RUN frames, one for each YM2413. It starts zeroed, so
    // the second half can be added in without asking whether a second chip is there.
    ChipFrame* const firsts = frames.data();
    ChipFrame* const seconds = frames.data() + CHIP_RUN; // all zero with one chip
    std::vector<std::int16_t> block(CHIP_RUN);
    std::vector<float> mix(CHIP_RUN);
    // 13 values of 2 bytes make 26 bytes a frame, so the buffer holds a full run of the frames
    // format.
    std::vector<unsigned char> bytes(26 * CHIP_RUN);
    for (std::uint64_t n = 0; n < end;) {
        // Reads the clock only when this run crosses a multiple of 16384 frames (2 to the 14th),
        // which keeps the cost off most passes when runs are short. The line then appears after
        // the first second and is redrawn at most every 200 ms.
        if (progress && (n >> 14) != ((n + CHIP_RUN) >> 14)) {
            const auto now = std::chrono::steady_clock::now();
            if (now - began > std::chrono::seconds(1) &&
                now - shown > std::chrono::milliseconds(200)) {
                // The carriage return redraws the line in place. The percentage counts the frames
                // played and dropped before the start as well, since they take time too.
                std::fprintf(stderr, "\r%s: %3d%%", PROGRAM,
                             static_cast<int>(100 * n / std::max<std::uint64_t>(end, 1)));
                shown = now;
                showing = true;
            }
        }
        // A full run, or what is left before the end, so the last run never goes past `end`.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(CHIP_RUN, end - n));
        // Without a YM2413 the player is not run at all and the whole run counts as had: the other
        // chips alone carry the song forward, and `firsts` and `seconds` stay zero.
        const std::size_t have = schedule.ym2413 ? player_run(player, firsts, seconds, want) : want;
        // The frames before the first put out are played and dropped.
        const std::size_t skip = static_cast<std::size_t>(
            std::min<std::uint64_t>(have, n < schedule.start ? schedule.start - n : 0));
        // Frames of this run that are written. With a start of 100 and runs of, say, 64 frames,
        // the first run skips 64 and writes 0, the second skips 36 and writes 28, and later ones
        // skip none.
        const std::size_t count = have - skip;
        if (format == PlayFormat::frames) {
            unsigned char* at = bytes.data();
            for (std::size_t i = skip; i < have; ++i) {
                const ChipFrame& f = firsts[i];
                // The order is the layout of the frames format: the nine carriers, slot 13, slot
                // 14, then MO and RO. Changing it changes the output that readers of the format
                // expect.
                const std::int16_t values[13] = {
                    f.carrier[0], f.carrier[1], f.carrier[2], f.carrier[3], f.carrier[4],
                    f.carrier[5], f.carrier[6], f.carrier[7], f.carrier[8], f.slot13,
                    f.slot14,     f.mo,         f.ro};
                // Each value goes out low byte first, whatever the host's byte order. The cast to
                // unsigned makes the shift and the mask work on the two's complement bits, so -2
                // becomes FE FF.
                for (std::int16_t v : values) {
                    *at++ = static_cast<unsigned char>(static_cast<std::uint16_t>(v) & 0xFF);
                    *at++ = static_cast<unsigned char>(static_cast<std::uint16_t>(v) >> 8);
                }
            }
            const auto size = static_cast<std::size_t>(at - bytes.data());
            // Cleared first because a short fwrite need not set errno. If it is still 0 after a
            // failure, EIO stands in, so the message does not report an older error or "Success".
            errno = 0;
            if (std::fwrite(bytes.data(), 1, size, out.stream) != size) {
                const int err = errno != 0 ? errno : EIO;
                // Some write errors are not worth a message, and write_error_is_noise picks them
                // out. Only the message is dropped: the run still ends with STATUS_FAILED.
                if (!write_error_is_noise(err)) {
                    std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, output_name(out).c_str(),
                                 std::strerror(err));
                }
                return STATUS_FAILED;
            }
        } else if (mixed) {
            // Fills the whole run, skipped frames included, because the other chips are added to
            // all of it next. Leaving the start out would shift them against the YM2413.
            for (std::size_t i = 0; i < have; ++i) {
                mix[i] = !schedule.ym2413 ? 0.0f
                                          : static_cast<float>(firsts[i].mo + firsts[i].ro +
                                                               seconds[i].mo + seconds[i].ro);
            }
            // Takes `have` frames, not `count`, so that the other chips also advance through the
            // dropped frames and stay in step with the YM2413. Either call adds into `mix`, on top
            // of the YM2413's sum already there.
            if ((ahead_running ? song_ahead_add(ahead, mix.data(), have, song_error)
                               : song_run(song, mix.data(), have, song_error)) != 0) {
                std::fprintf(stderr, "%s: %s\n", PROGRAM, song_error.message);
                return STATUS_FAILED;
            }
            for (std::size_t i = skip; i < have; ++i) {
                const std::uint64_t at = n + i;
                // The fade comes after the other chips are added, so it applies to the whole mix.
                // The factor is (end - at - 1) / fade: a fade of 4 frames gives 3/4, 2/4, 1/4 and
                // 0, and the last frame is silent.
                if (fade > 0 && end - at <= fade) {
                    mix[i] = static_cast<float>(static_cast<double>(mix[i]) *
                                                static_cast<double>(end - at - 1) /
                                                static_cast<double>(fade));
                }
            }
            if (audio_write_levels(writer, mix.data() + skip, count, error) != 0) {
                if (!write_error_is_noise(error.err)) {
                    std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
                }
                return STATUS_FAILED;
            }
        } else {
            for (std::size_t i = skip; i < have; ++i) {
                // Kept in 32 bits while up to four 16-bit outputs are added and the fade is
                // applied, and narrowed only when stored in the block.
                std::int32_t sample = firsts[i].mo + firsts[i].ro;
                if (schedule.two_chips) {
                    sample += seconds[i].mo + seconds[i].ro;
                }
                const std::uint64_t at = n + i;
                if (fade > 0 && end - at <= fade) {
                    // A straight line down to silence over the last frames.
                    sample = static_cast<std::int32_t>(static_cast<std::int64_t>(sample) *
                                                       static_cast<std::int64_t>(end - at - 1) /
                                                       static_cast<std::int64_t>(fade));
                }
                // The block holds only frames that are put out, so its index starts at 0 even when
                // the run's first `skip` frames were dropped.
                block[i - skip] = static_cast<std::int16_t>(sample);
            }
            if (audio_write(writer, block.data(), count, error) != 0) {
                if (!write_error_is_noise(error.err)) {
                    std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
                }
                return STATUS_FAILED;
            }
        }
        // Advances by the frames actually had, skipped ones included, not by the number written.
        n += have;
    }
    if (showing) {
        // Blanks the line and returns to column 0. The 6 is the ": ", three digits and the percent
        // sign printed after the program's name, so a change to the progress text needs a change
        // here.
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(std::strlen(PROGRAM)) + 6, "");
    }
    // Has to succeed before the caller commits the file, so an error at the end of the stream is
    // caught while the output is still not in place. The frames format opened no writer and has
    // nothing to finish.
    if (format != PlayFormat::frames && audio_finish(writer, error) != 0) {
        if (!write_error_is_noise(error.err)) {
            std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
        }
        return STATUS_FAILED;
    }
    // Clipping only warns. The file is kept and the status stays STATUS_OK.
    if (writer.clipped > 0) {
        std::fprintf(stderr, "%s: %s: %llu sample%s held at full scale; a lower --gain avoids it\n",
                     PROGRAM, output_name(out).c_str(),
                     static_cast<unsigned long long>(writer.clipped),
                     writer.clipped == 1 ? "" : "s");
    }
    return STATUS_OK;
}

// Puts a set of rendered outputs in place together. Returns a status.
int commit_outputs(OutputFile* const* files, std::size_t count) {
    OutputError error;
    if (output_commit_all(files, count, error) != 0) {
        if (!write_error_is_noise(error.err)) {
            std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
        }
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

// Renders the schedule into `path` in `format`, leaving out of the pins
// what `mute` says. Returns a status.
int render(const Schedule& schedule, const Options& o, PlayFormat format, const std::string& path,
           std::uint32_t mute) {
    OutputError error;
    OutputFile out;
    if (output_open(out, path, PlaceMode::replace, error) != 0) {
        if (!write_error_is_noise(error.err)) {
            std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
        }
        return STATUS_FAILED;
    }
    if (const int status = render_into(schedule, o, format, out, mute); status != STATUS_OK) {
        return status;
    }
    OutputFile* const one[] = {&out};
    return commit_outputs(one, 1);
}

// The values start at 256, above any character, so an option with a long name only cannot collide
// with 'o' or 'h', nor with the ':' and '?' that getopt_long returns for errors.
enum LongOnly {
    OPT_FORMAT = 256,
    OPT_RATE,
    OPT_LENGTH,
    OPT_TONE,
    OPT_SOLO,
    OPT_MUTE,
    OPT_STEMS,
    OPT_LOOPS,
    OPT_FADE,
    OPT_INDEX,
    OPT_NAME,
    OPT_FORCE,
    OPT_GAIN,
    OPT_DC_BLOCK,
    OPT_SALVAGE,
    OPT_CHIPS,
    OPT_REPLACE,
    OPT_MERGE,
    OPT_VERSION
};

// Reads the command line into `o` and the output's format. Returns -1 to go
// on, or the status to exit with (help, version, a usage error).
int parse_options(int argc, char** argv, Options& o, PlayFormat& format) {
    static const option LONG_OPTIONS[] = {
        {"output", required_argument, nullptr, 'o'},
        {"format", required_argument, nullptr, OPT_FORMAT},
        {"rate", required_argument, nullptr, OPT_RATE},
        {"length", required_argument, nullptr, OPT_LENGTH},
        {"tone", required_argument, nullptr, OPT_TONE},
        {"solo", required_argument, nullptr, OPT_SOLO},
        {"mute", required_argument, nullptr, OPT_MUTE},
        {"stems", required_argument, nullptr, OPT_STEMS},
        {"loops", required_argument, nullptr, OPT_LOOPS},
        {"fade", required_argument, nullptr, OPT_FADE},
        {"index", required_argument, nullptr, OPT_INDEX},
        {"name", required_argument, nullptr, OPT_NAME},
        {"force", no_argument, nullptr, OPT_FORCE},
        {"gain", required_argument, nullptr, OPT_GAIN},
        {"dc-block", no_argument, nullptr, OPT_DC_BLOCK},
        {"salvage", no_argument, nullptr, OPT_SALVAGE},
        {"chips", required_argument, nullptr, OPT_CHIPS},
        {"replace", required_argument, nullptr, OPT_REPLACE},
        {"merge-level", no_argument, nullptr, OPT_MERGE},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // Stops getopt from printing its own messages. Together with the leading ':' of the option
    // string, which makes a missing value come back as ':' rather than '?', it leaves the wording
    // to finish_option.
    opterr = 0;
    std::uint32_t soloed = 0; // the parts --solo names, every time it is given
    std::uint32_t muted = 0;
    for (int c; (c = getopt_long(argc, argv, ":o:h", LONG_OPTIONS, nullptr)) != -1;) {
        const char* reason = nullptr;
        // One tone replaces the log's in a run: a second is no silent swap.
        const bool again =
            (c == OPT_TONE && o.tone != nullptr) || (c == OPT_REPLACE && o.replace != nullptr) ||
            (c == OPT_INDEX && o.choice.index > 0) || (c == OPT_NAME && o.choice.name != nullptr);
        if (again) {
            return usage_error("--%s given twice: a run replaces one tone of the log; run once "
                               "for each",
                               c == OPT_TONE      ? "tone"
                               : c == OPT_REPLACE ? "replace"
                               : c == OPT_INDEX   ? "index"
                                                  : "name");
        }
        switch (c) {
        case 'o':
            o.output = optarg;
            break;
        case OPT_FORMAT:
            o.format = optarg;
            break;
        case OPT_RATE:
            o.rate_given = true;
            if (std::strcmp(optarg, "native") == 0) {
                o.rate = 0;
            } else if (parse_integer(optarg, 8000, 192000, o.rate, reason) != 0) {
                return usage_error("invalid rate '%s': %s (8000 to 192000, or native)", optarg,
                                   reason);
            }
            break;
        case OPT_LENGTH:
            // Zero is refused because a length of 0 in Options means the whole song. In that case
            // the parse itself may have succeeded and left no reason, hence the text supplied
            // below.
            if (parse_duration(optarg, o.length, reason, MAX_PLAY_FRAMES) != 0 || o.length == 0) {
                return usage_error("invalid length '%s': %s", optarg,
                                   reason != nullptr ? reason : "at least one sample");
            }
            break;
        case OPT_TONE:
            o.tone = optarg;
            break;
        case OPT_SOLO:
        case OPT_MUTE: {
            std::uint32_t parts = 0;
            if (parse_parts(optarg, parts) != 0) {
                return usage_error("invalid parts '%s': channels 0-8, bd, sd, tom, tc, hh, psg, "
                                   "psg.a-c, scc, scc.1-5, sn, sn.0-3, separated by commas",
                                   optarg);
            }
            (c == OPT_SOLO ? soloed : muted) |= parts;
            (c == OPT_SOLO ? o.solo : o.muted) = true;
            // Rebuilt from everything named so far, so --solo 0 --solo bd plays both parts. A
            // command line that gives both --solo and --mute overwrites the mask here, but it is
            // refused after the loop.
            o.mute = c == OPT_SOLO ? ALL_PARTS & ~soloed : muted;
            break;
        }
        case OPT_STEMS:
            o.stems = optarg;
            break;
        case OPT_LOOPS:
            if (parse_integer(optarg, 0, 99, o.loops, reason) != 0) {
                return usage_error("invalid loops '%s': %s (0 to 99)", optarg, reason);
            }
            break;
        case OPT_FADE:
            // Unlike --length, 0 is accepted and simply means no fade.
            if (parse_duration(optarg, o.fade, reason, MAX_PLAY_FRAMES) != 0) {
                return usage_error("invalid fade '%s': %s", optarg, reason);
            }
            break;
        case OPT_INDEX: {
            int index = 0;
            if (parse_integer(optarg, 1, 1000000, index, reason) != 0) {
                return usage_error("invalid index '%s': %s (from 1)", optarg, reason);
            }
            o.choice.index = static_cast<std::size_t>(index);
            break;
        }
        case OPT_NAME:
            o.choice.name = optarg;
            break;
        case OPT_FORCE:
            o.force = true;
            break;
        case OPT_GAIN:
            if (parse_gain(optarg, o.level.gain_db, reason) != 0) {
                return usage_error("invalid gain '%s': %s", optarg, reason);
            }
            break;
        case OPT_DC_BLOCK:
            o.level.dc_block = true;
            break;
        case OPT_SALVAGE:
            o.salvage = true;
            break;
        case OPT_MERGE:
            o.merge_level = true;
            break;
        case OPT_REPLACE: {
            // Splits at the first '=', so the file's name may hold others: 3=a=b.bin is tone 3 and
            // the file a=b.bin. Without an '=' the number is an empty string, but that case is
            // refused before it is parsed.
            const char* equals = std::strchr(optarg, '=');
            const std::string number(
                optarg, equals != nullptr ? static_cast<std::size_t>(equals - optarg) : 0);
            if (equals == nullptr || equals[1] == '\0' ||
                parse_integer(number, 1, 1000000, o.replace_index, reason) != 0) {
                return usage_error("invalid replace '%s': give N=FILE, N a tone of the log as "
                                   "quarvox-rip numbers them (from 1)",
                                   optarg);
            }
            o.replace = equals + 1;
            break;
        }
        case OPT_CHIPS: {
            std::uint32_t chips = 0;
            if (parse_word_list(optarg, CHIP_NAMES, std::size(CHIP_NAMES), chips) != 0) {
                return usage_error("invalid chips '%s': ym2413, psg, scc, sn, separated by commas",
                                   optarg);
            }
            // Assigned, not added: a second --chips replaces the first list.
            o.chips = chips;
            break;
        }
        default: // -h, --version, a missing value, an unknown option
            // 'h', OPT_VERSION, ':' and '?' all end up here, and the status finish_option returns
            // ends the parse.
            return finish_option(c, OPT_VERSION, PROGRAM, QUARVOX_VERSION, print_usage, argv,
                                 LONG_OPTIONS);
        }
    }
    // getopt_long has moved the operands behind the options by now, so everything from optind on
    // is a file name. A lone "-" is an operand as well and means standard input.
    for (int i = optind; i < argc; ++i) {
        if (o.input != nullptr) {
            return usage_error("only one file may be given; also got '%s'", argv[i]);
        }
        o.input = argv[i];
    }
    if (o.solo && o.muted) {
        return usage_error("give --solo or --mute, not both");
    }
    if (o.choice.index > 0 && o.choice.name != nullptr) {
        return usage_error("give --index or --name, not both");
    }
    if (o.tone != nullptr && o.replace != nullptr) {
        return usage_error("give --tone or --replace, not both");
    }
    if (o.merge_level && o.replace == nullptr) {
        return usage_error("--merge-level numbers the tones --replace takes: give --replace");
    }
    if (o.tone == nullptr && o.replace == nullptr &&
        (o.choice.index > 0 || o.choice.name != nullptr)) {
        return usage_error("--index and --name pick a tone of the --tone or --replace file");
    }
    // With -o and --format ruled out, choose_format sees the output "-" and no format name and
    // settles on wav. That is how stems come to be WAV files, to match the .wav that write_stems
    // puts in their names.
    if (o.stems != nullptr && (o.output != "-" || o.format != nullptr)) {
        return usage_error("--stems writes WAV files of its own: no -o or --format with it");
    }
    if (choose_format(o, format) != 0) {
        // choose_format has printed its message already, so only the status is left to pass on.
        return STATUS_USAGE;
    }
    const bool audio = format == PlayFormat::wav || format == PlayFormat::flac;
    // The log is rewritten without being played, so options that shape the sound or its length
    // would have no effect. They are refused rather than ignored.
    if (format == PlayFormat::vgm &&
        (o.stems != nullptr || o.loops > 0 || o.length > 0 || o.fade > 0 || o.solo || o.muted ||
         o.rate_given || o.level.gain_db != 0.0 || o.level.dc_block || o.chips != PLAY_ALL_CHIPS)) {
        return usage_error("--format vgm writes the log itself, its user tone as --tone or "
                           "--replace make it: no other option changes it");
    }
    if (format == PlayFormat::frames && o.fade > 0) {
        return usage_error("--fade changes the sound; the frames are the chip's own values");
    }
    if (!audio && (o.level.gain_db != 0.0 || o.level.dc_block)) {
        return usage_error("--gain and --dc-block apply to wav and flac; raw and frames are the "
                           "chip's own values");
    }
    // --rate native is let through, since rate 0 asks for what raw and frames do anyway.
    if (!audio && o.rate_given && o.rate != 0) {
        return usage_error("--rate applies to wav and flac; raw and frames are the chip's own "
                           "rate");
    }
    // Also covers a terminal named with -o, such as /dev/tty, and not just standard output. With
    // --stems nothing goes to the output, so the test is left out.
    if (o.stems == nullptr && ((o.output == "-" && isatty(STDOUT_FILENO)) ||
                               (o.output != "-" && names_terminal(o.output.c_str())))) {
        return usage_error("will not write sound to a terminal: name a file with -o, or send it "
                           "to a pipe");
    }
    const bool input_named = o.input != nullptr && std::strcmp(o.input, "-") != 0;
    // Compares files, not spellings, against each input that was named. The output would otherwise
    // take the place of the log or tone it was made from.
    if (o.output != "-" && ((input_named && same_file(o.output.c_str(), o.input)) ||
                            (o.tone != nullptr && same_file(o.output.c_str(), o.tone)) ||
                            (o.replace != nullptr && same_file(o.output.c_str(), o.replace)))) {
        return usage_error("the output '%s' is an input", o.output.c_str());
    }
    return -1;
}

// The bytes of the --tone or --replace file, the tone that replaces the log's.
int read_tone_option(const Options& o, const char* path, std::uint8_t (&bytes)[8]) {
    std::vector<unsigned char> data;
    if (read_all(path, data) != 0) {
        return STATUS_FAILED;
    }
    Format tone_format;
    FormatTone tone;
    FormatError why;
    if (read_single_tone(data.data(), data.size(), path, o.choice, tone_format, tone, why) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, path, why.message);
        if (why.has_report) {
            print_error_report(stderr, why.report);
        }
        return STATUS_FAILED;
    }
    // A name that does not fit the content only warns: the tone as it was read is still used.
    if (const char* said = extension_disagrees(path, tone_format)) {
        std::fprintf(stderr, "%s: warning: %s: read as %s, not as the %s its name says\n", PROGRAM,
                     path, format_info(tone_format).name, said);
    }
    std::memcpy(bytes, tone.reg, sizeof bytes);
    return STATUS_OK;
}

// "12 commands of the SN76489, 3 of the YM2612 skipped"
// The warning of the commands skipped, each chip's with why: a chip that
// quarvox-play plays beside the YM2413 but that --chips left out or that
// the header gives no clock, a second one, or a chip it does not play.
void warn_other_chips(const Schedule& schedule, const Options& o, const VgmHeader& header,
                      const char* name) {
    // Ties a chip's index in other_by_chip and VGM_CHIP_NAMES to its --chips bit and to its clock
    // in the header. The three indices must follow the order of VGM_CHIP_NAMES.
    const struct {
        std::size_t index;
        unsigned chip;
        std::uint32_t clock;
    } played[] = {{1, PLAY_SN, header.sn_clock},
                  {12, PLAY_PSG, header.psg_clock},
                  {13, PLAY_SCC, header.scc_clock}};
    static_assert(std::size(VGM_CHIP_NAMES) > 13);
    std::string list;
    for (std::size_t i = 0; i < VGM_CHIP_COUNT; ++i) {
        const std::uint64_t n = schedule.other_by_chip[i];
        if (n == 0) {
            continue;
        }
        const char* why =
            i == 16 ? "the header's clock says one YM2413" : "quarvox-play does not play it";
        for (const auto& p : played) {
            if (p.index == i) {
                // The order of the tests decides the reason given: --chips comes first, then a
                // missing clock, and only when neither applies is it a second chip. A log with an
                // SN76489 clock played with --chips psg reports "--chips leaves it out".
                why = (o.chips & p.chip) == 0 ? "--chips leaves it out"
                      : p.clock == 0          ? "the header gives it no clock"
                                              : "a second one, which quarvox-play does not play";
            }
        }
        char part[160];
        std::snprintf(part, sizeof part, "%s%llu %s of the %s (%s)", list.empty() ? "" : ", ",
                      static_cast<unsigned long long>(n), n == 1 ? "command" : "commands",
                      VGM_CHIP_NAMES[i], why);
        list += part;
    }
    std::fprintf(stderr, "%s: warning: %s: %s skipped\n", PROGRAM, name, list.c_str());
}

// A log read again as often as its readers need: a named file from its
// name; standard input's bytes, already read to tell the kind of input,
// through a descriptor over memory.
struct LogSource {
    // At most one of `path` and `fd` is used. `name` and `path` borrow their text from argv or a
    // literal and are not freed.
    const char* path = nullptr; // null: standard input's bytes, in `fd`
    const char* name = "standard input";
    int fd = -1;

    LogSource() = default;
    // No copies, because the destructor closes `fd` and a copy would close the same descriptor a
    // second time.
    LogSource(const LogSource&) = delete;
    LogSource& operator=(const LogSource&) = delete;
    ~LogSource() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// A named file is only noted down and opened again by each reader. Standard input can be read just
// once, so its bytes go into an anonymous memory file that can be rewound. A short write counts as
// failure, since the log would be cut.
int log_source(const Options& o, const std::vector<unsigned char>& data, LogSource& source) {
    if (o.input != nullptr && std::strcmp(o.input, "-") != 0) {
        source.path = o.input;
        source.name = o.input;
        return STATUS_OK;
    }
    source.fd = memfd_create("log", 0);
    if (source.fd < 0 ||
        write(source.fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        std::fprintf(stderr, "%s: cannot keep standard input: %s\n", PROGRAM, std::strerror(errno));
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

// Opens the log from its start and reads its header. Returns 0 or -1.
int open_log(const LogSource& source, VgmReader& reader, VgmHeader& header, VgmError& error) {
    int fd = -1;
    if (source.path == nullptr) {
        // The reader gets a duplicate, so source.fd stays open for the next pass. A duplicate
        // shares its file offset with the original, hence the seek back to the start; for the same
        // reason two readers of standard input must not be in use at the same time.
        fd = dup(source.fd);
        lseek(fd, 0, SEEK_SET);
    }
    return vgm_open(reader, source.path, fd, error) != 0 ||
                   vgm_read_header(reader, header, error) != 0
               ? -1
               : 0;
}

// The bytes of the log's tone that --replace picks, as quarvox-rip finds
// the log's tones.
int pick_tone(const Options& o, const LogSource& source, std::uint8_t (&picked)[8]) {
    const char* name = source.name;
    VgmReader reader;
    VgmError error;
    VgmHeader header;
    Ripper ripper;
    ripper_reset(ripper);
    // -2 marks a log that would not open or whose header is bad, apart from a failure part way
    // through the scan. --salvage forgives only the second kind, as there is nothing to play
    // without a header.
    const int ripped =
        open_log(source, reader, header, error) != 0 ? -2 : ripper_scan(ripper, reader, error);
    if (ripped == -2 || (ripped != 0 && !o.salvage)) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, name, error.message);
        return STATUS_FAILED;
    }
    if (ripped != 0) {
        ripper_finish(ripper); // the notes before the damage
    }
    // The numbering must match what the user saw in quarvox-rip, so --merge-level has to count the
    // merged groups and not the single tones.
    const std::vector<RippedTone> tones = o.merge_level ? merge_levels(ripper.tones) : ripper.tones;
    const std::size_t count = tones.size();
    if (static_cast<std::size_t>(o.replace_index) > count) {
        std::fprintf(stderr, "%s: %s: the log has %zu user tone%s; --replace takes %s\n", PROGRAM,
                     name, count, count == 1 ? "" : "s",
                     count == 0   ? "none"
                     : count == 1 ? "1"
                                  : ("1 to " + std::to_string(count)).c_str());
        return STATUS_FAILED;
    }
    // parse_options accepts no N below 1 and the test above none beyond the count, so the index
    // stays within the list: N = 3 takes tones[2].
    std::memcpy(picked, tones[static_cast<std::size_t>(o.replace_index) - 1].bytes, sizeof picked);
    return STATUS_OK;
}

// What --format vgm makes of each YM2413 write of the log.
struct LogEdit {
    const std::uint8_t* tone;   // --tone's or --replace's bytes
    const std::uint8_t* picked; // --replace's tone of the log
    // One state for each YM2413 of the log, so that the writes of one chip do not disturb what is
    // remembered of the other.
    ToneSwapState swap[2];
};

// Callback of vgm_edit. One write of the log may turn into several, for which `out` has room for
// eight pairs; the result of tone_writes is passed straight on. Masking the chip with 1 keeps the
// index within the two states.
int edit_write(void* context, unsigned chip, unsigned reg, unsigned value,
               std::uint8_t (&out)[8][2]) {
    auto& e = *static_cast<LogEdit*>(context);
    return tone_writes(e.swap[chip & 1], e.tone, e.picked, reg, value, out);
}

// --format vgm: the log again, its user-tone writes as --tone or --replace
// make them, every other byte as it was.
int write_log(const Options& o, const std::uint8_t* tone) {
    const bool input_named = o.input != nullptr && std::strcmp(o.input, "-") != 0;
    const char* name = input_named ? o.input : "standard input";
    std::vector<unsigned char> data;
    if (read_all(o.input, data) != 0) {
        return STATUS_FAILED;
    }
    if (!looks_like_vgm(data.data(), data.size())) {
        std::fprintf(stderr,
                     "%s: %s: --format vgm writes a VGM log again, and this is a write "
                     "list\n",
                     PROGRAM, name);
        return STATUS_FAILED;
    }
    LogEdit edit{tone, nullptr, {}};
    edit.swap[0].merge_level = edit.swap[1].merge_level = o.merge_level;
    std::uint8_t picked[8] = {};
    if (o.replace != nullptr) {
        // Needed only while the tone is looked up. It closes at the end of this block, and
        // `picked`, declared outside it, keeps the bytes for the edit.
        LogSource source;
        if (log_source(o, data, source) != STATUS_OK || pick_tone(o, source, picked) != STATUS_OK) {
            return STATUS_FAILED;
        }
        edit.picked = picked;
    }
    std::vector<unsigned char> plain;
    std::vector<unsigned char> edited;
    VgmError why;
    // The edit works on the uncompressed log, so a VGZ is unpacked first. The || stops at the
    // first failure, and `why` then holds the message of the step that failed.
    if (vgm_inflate(data.data(), data.size(), plain, why) != 0 ||
        vgm_edit(plain.data(), plain.size(), edit_write, &edit, edited, why) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, name, why.message);
        return STATUS_FAILED;
    }
    OutputFile out;
    OutputError error;
    if (output_open(out, o.output, PlaceMode::replace, error) != 0) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
        return STATUS_FAILED;
    }
    errno = 0;
    if (std::fwrite(edited.data(), 1, edited.size(), out.stream) != edited.size()) {
        const int err = errno != 0 ? errno : EIO;
        if (!write_error_is_noise(err)) {
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, output_name(out).c_str(),
                         std::strerror(err));
        }
        return STATUS_FAILED;
    }
    OutputFile* const one[] = {&out};
    return commit_outputs(one, 1);
}

// A warning when --chips names a chip the log does not have, or when --solo
// leaves nothing of the log heard: the song would be silence without a word.
void warn_unheard(const Options& o, const VgmHeader& header, const char* name) {
    const struct {
        unsigned chip;
        bool present;
        std::uint32_t parts;
        const char* word;
        const char* full;
    } chips[] = {
        {PLAY_YM2413, header.ym2413_clock != 0, (1u << YM2413_PARTS) - 1, "ym2413", "YM2413"},
        {PLAY_PSG, header.psg_clock != 0, 7u << PART_PSG, "psg", "AY-3-8910"},
        {PLAY_SCC, header.scc_clock != 0, 31u << PART_SCC, "scc", "SCC"},
        {PLAY_SN, header.sn_clock != 0, 15u << PART_SN, "sn", "SN76489"},
    };
    std::string has;
    std::uint32_t present = 0;
    for (const auto& c : chips) {
        if (c.present) {
            // `has` names every chip of the log for the messages, even one that --chips leaves
            // out, while `present` gathers the parts of only those chips that are both in the log
            // and played.
            has += (has.empty() ? "" : ", ") + std::string(c.word);
            present |= (o.chips & c.chip) != 0 ? c.parts : 0;
        }
    }
    for (const auto& c : chips) {
        if (o.chips != PLAY_ALL_CHIPS && (o.chips & c.chip) != 0 && !c.present) {
            std::fprintf(stderr, "%s: warning: %s: --chips %s: the log has no %s; it has %s\n",
                         PROGRAM, name, c.word, c.full, has.empty() ? "no chip" : has.c_str());
        }
    }
    // With --solo, ~o.mute is the set of parts asked for. For a log with only a YM2413 and --solo
    // psg, `present` holds YM2413 bits alone, the two sets do not meet, and the warning appears.
    if (o.solo && (present & ~o.mute) == 0) {
        std::fprintf(stderr, "%s: warning: %s: --solo leaves nothing of the log heard; it has %s\n",
                     PROGRAM, name, has.empty() ? "no chip" : has.c_str());
    }
}

// The canonical schedule of a log, with --loops more passes from its loop
// point. `data` is the log as read, for standard input.
int schedule_log(const Options& o, const std::vector<unsigned char>& data, const std::uint8_t* tone,
                 Schedule& schedule) {
    LogSource source;
    if (log_source(o, data, source) != STATUS_OK) {
        return STATUS_FAILED;
    }
    const char* name = source.name;
    int status = STATUS_OK;
    std::uint8_t picked[8] = {};
    // A failure here keeps the loop below from starting. The tone is looked up once, before the
    // first pass, so the later passes swap the same bytes.
    if (o.replace != nullptr && pick_tone(o, source, picked) != STATUS_OK) {
        status = STATUS_FAILED;
    }
    std::uint64_t loop_offset = 0;
    VgmHeader first_header{}; // the header, as the first pass read it
    for (int pass = 0; pass <= o.loops && status == STATUS_OK; ++pass) {
        VgmReader reader;
        VgmError error;
        VgmHeader header;
        // Later passes read the header as well, since the reader starts from the beginning each
        // time, and only then skip to the loop point that the pass before noted.
        if (open_log(source, reader, header, error) != 0 ||
            (pass > 0 && vgm_skip_to(reader, loop_offset, error) != 0)) {
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, name, error.message);
            status = STATUS_FAILED;
            break;
        }
        if (pass == 0) {
            first_header = header;
        }
        PlayError why;
        // Three outcomes: negative is a refusal or an error, zero a log read to its end, positive
        // a damaged log of which --salvage kept the first part. The message mentions --salvage
        // only where it could help, so not for SCHEDULE_REFUSED.
        const int scheduled = schedule_vgm(reader, header, tone, schedule, why, o.salvage,
                                           o.replace != nullptr ? picked : nullptr);
        if (scheduled < 0) {
            std::fprintf(stderr, "%s: %s: %s%s\n", PROGRAM, name, why.message,
                         scheduled != SCHEDULE_REFUSED ? " (--salvage plays what comes before it)"
                                                       : "");
            status = STATUS_FAILED;
            break;
        }
        if (scheduled > 0) {
            std::fprintf(stderr, "%s: warning: %s: %s; played what comes before it\n", PROGRAM,
                         name, why.message);
            break; // no loop to follow past the damage
        }
        loop_offset = header.loop_offset;
        // Asking for loops of a log that has none is not an error: it plays once, with a warning.
        if (pass == 0 && o.loops > 0 && loop_offset == 0) {
            std::fprintf(stderr, "%s: warning: %s: the log has no loop\n", PROGRAM, name);
            break;
        }
    }
    // The warnings come after the last pass, so they appear once however many loops are played,
    // and not at all after a failure.
    if (status == STATUS_OK && schedule.other_commands > 0) {
        warn_other_chips(schedule, o, first_header, name);
    }
    if (status == STATUS_OK) {
        warn_unheard(o, first_header, name);
    }
    return status;
}

// The schedule of the input: a log, or a write list.
int read_schedule(const Options& o, const std::uint8_t* tone, Schedule& schedule) {
    const bool input_named = o.input != nullptr && std::strcmp(o.input, "-") != 0;
    std::vector<unsigned char> data;
    if (read_all(o.input, data) != 0) {
        return STATUS_FAILED;
    }
    if (looks_like_vgm(data.data(), data.size())) {
        return schedule_log(o, data, tone, schedule);
    }
    PlayError why;
    if (read_write_list(reinterpret_cast<const char*>(data.data()), data.size(), schedule, why) !=
        0) {
        const char* name = input_named ? o.input : "standard input";
        // Refused at its first line, a file of another kind is named as
        // what it is, with the program that takes it.
        Format format;
        std::vector<FormatTone> tones;
        FormatError unread;
        if (std::strncmp(why.message, "line 1:", 7) == 0 &&
            detect_format(data.data(), data.size(), input_named ? o.input : "", format) == 0 &&
            read_tones(format, data.data(), data.size(), tones, unread) == 0 && !tones.empty()) {
            std::fprintf(stderr,
                         "%s: %s: this is a tone (%s), not a VGM log or a write list: "
                         "quarvox-render plays it, and --tone or --replace give it to a log\n",
                         PROGRAM, name, format_info(format).name);
        } else if (std::strncmp(why.message, "line 1:", 7) == 0 &&
                   std::memchr(data.data(), 0, data.size()) != nullptr) {
            std::fprintf(stderr, "%s: %s: %s, not a VGM log or a write list\n", PROGRAM, name,
                         describe_content(data.data(), data.size()).c_str());
        } else {
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, name, why.message);
        }
        return STATUS_FAILED;
    }
    if (o.replace != nullptr) {
        std::fprintf(stderr,
                     "%s: %s: --replace takes a tone of a VGM log, and this is a write "
                     "list\n",
                     PROGRAM, input_named ? o.input : "standard input");
        return STATUS_FAILED;
    }
    if (tone != nullptr) {
        // In a write list, data written while $00-$07 is selected.
        int selected = 0x40;
        // The events alternate between selecting a register and giving it data, so the register in
        // force has to be tracked. After an address event of 3, a data event takes tone[3]. The
        // initial 0x40 is outside $00-$07, so data before the first address is left alone.
        for (BusEvent& e : schedule.events[0]) {
            if (!e.data) {
                selected = e.value;
            } else if (selected < 8) {
                e.value = tone[selected];
            }
        }
    }
    return STATUS_OK;
}

// One file a part, each that part alone: the YM2413's channels, its rhythm
// instruments too when the song switches rhythm mode on, and the channels
// of the other chips that sound; with --solo or --mute, only the parts
// heard. The files are put in place together, all or none.
int write_stems(const Schedule& schedule, const Options& o, PlayFormat format) {
    bool rhythm = false;
    // Looks for any write to register $0E with bit $20 set, on either chip. One such write
    // anywhere is enough to give the rhythm instruments their files.
    for (const std::vector<BusEvent>& events : schedule.events) {
        int selected = 0x40;
        for (const BusEvent& e : events) {
            if (!e.data) {
                selected = e.value;
            } else if (selected == 0x0E && (e.value & 0x20) != 0) {
                rhythm = true;
            }
        }
    }
    const bool input_named = o.input != nullptr && std::strcmp(o.input, "-") != 0;
    std::string stem = input_named ? o.input : "stdin";
    // Cuts the directory: without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps
    // the whole name.
    stem = stem.substr(stem.rfind('/') + 1);
    // Cuts at the first dot, so songs/tune.vgm.gz becomes "tune". A name that begins with a dot is
    // kept whole, as it would otherwise become empty.
    stem = stem.substr(0, stem.find('.') == 0 ? stem.size() : stem.find('.'));
    std::vector<int> parts;
    // Without rhythm mode just the nine melody channels get files; with it the instruments,
    // numbered after them, follow. A log without a YM2413 adds none of these.
    for (int i = 0; schedule.ym2413 && i < (rhythm ? YM2413_PARTS : 9); ++i) {
        parts.push_back(i);
    }
    const unsigned others = song_sounding_chips(schedule.others, 0);
    const struct {
        unsigned chip;
        unsigned shift;
        unsigned count;
    } chips[] = {{PLAY_PSG, OTHER_PSG_SHIFT, PSG_CHANNELS},
                 {PLAY_SCC, OTHER_SCC_SHIFT, SCC_CHANNELS},
                 {PLAY_SN, OTHER_SN_SHIFT, SN_CHANNELS}};
    for (const auto& chip : chips) {
        for (unsigned c = 0; (others & chip.chip) != 0 && c < chip.count; ++c) {
            // The part number has the same layout as the bits of o.mute, which the filter below
            // and the mask given to render_into both depend on.
            parts.push_back(YM2413_PARTS + static_cast<int>(chip.shift + c));
        }
    }
    std::erase_if(parts, [&o](int part) { return (o.mute & (1u << part)) != 0; });
    if (parts.empty()) {
        std::fprintf(stderr, "%s: %s: no part that %s leaves heard sounds in the log\n", PROGRAM,
                     input_named ? o.input : "standard input", o.solo ? "--solo" : "--mute");
        return STATUS_FAILED;
    }
    std::vector<std::string> paths;
    // All names are checked before a directory is made or a sound is rendered, so a file in the
    // way is reported at once and not after a long run. lstat looks at the name itself, so a
    // symbolic link counts as existing even if its target is gone.
    for (int i : parts) {
        paths.push_back(std::string(o.stems) + "/" + stem + "-" + PART_NAMES[i] + ".wav");
        struct stat info;
        if (!o.force && lstat(paths.back().c_str(), &info) == 0) {
            std::fprintf(stderr, "%s: %s exists; give --force to replace it\n", PROGRAM,
                         paths.back().c_str());
            return STATUS_FAILED;
        }
    }
    // Must stay declared before `files`: destructors run in reverse order, so those of the output
    // files finish first, and a directory can be removed only once it is empty.
    MadeDirectories made; // removed again when nothing is written in it
    if (make_directories(o.stems, &made) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, o.stems, std::strerror(errno));
        return STATUS_FAILED;
    }
    // Given its full size at once, because `set` keeps pointers to its elements and a vector that
    // grew would move them.
    std::vector<OutputFile> files(parts.size());
    std::vector<OutputFile*> set;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        OutputError error;
        if (output_open(files[k], paths[k], o.force ? PlaceMode::replace : PlaceMode::keep_old,
                        error) != 0) {
            std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
            return STATUS_FAILED;
        }
        const int status =
            render_into(schedule, o, format, files[k], ALL_PARTS & ~(1u << parts[k]));
        if (status != STATUS_OK) {
            return status;
        }
        set.push_back(&files[k]);
    }
    // Reached only when every stem has been rendered. A failure at any part returns earlier, with
    // none of the files put in place.
    return commit_outputs(set.data(), set.size());
}

} // namespace

int main(int argc, char** argv) {
    program_start();
    Options o;
    PlayFormat format = PlayFormat::wav;
    // -1 means the options are complete; 0 and above end the program here, including 0 after
    // --help or --version.
    if (const int status = parse_options(argc, argv, o, format); status >= 0) {
        return status;
    }
    std::uint8_t tone[8];
    // At most one of the two is set, as parse_options refuses both together. `tone` has no
    // contents when neither is given, which is why the calls below pass null then and not the
    // array.
    const char* tone_file = o.tone != nullptr ? o.tone : o.replace;
    if (tone_file != nullptr && read_tone_option(o, tone_file, tone) != STATUS_OK) {
        return STATUS_FAILED;
    }
    // Handled before a schedule is built: writing the log again needs no playing.
    if (format == PlayFormat::vgm) {
        return write_log(o, tone_file != nullptr ? tone : nullptr);
    }
    Schedule schedule;
    // The chips and the merge setting have to be in place before read_schedule, which decides from
    // them what goes into the schedule as it reads the log.
    schedule.chips = o.chips;
    schedule.swap[0].merge_level = schedule.swap[1].merge_level = o.merge_level;
    if (read_schedule(o, tone_file != nullptr ? tone : nullptr, schedule) != STATUS_OK) {
        return STATUS_FAILED;
    }
    // raw and frames hold only the YM2413's values, so without that chip there would be nothing to
    // write. This can be told only after the log and --chips are both known.
    if (!schedule.ym2413 && (format == PlayFormat::raw || format == PlayFormat::frames)) {
        std::fprintf(stderr, "%s: %s: %s; raw and frames are its values: write wav or flac\n",
                     PROGRAM, o.input != nullptr ? o.input : "standard input",
                     (o.chips & PLAY_YM2413) == 0 ? "--chips leaves the YM2413 out"
                                                  : "the log has no YM2413");
        return STATUS_FAILED;
    }
    // --length only shortens: 480 frames of a song of 1000 leaves 480, but a song of 300 stays at
    // 300. The cut comes before rendering, so that --fade ends at the new end and not at the
    // song's own.
    if (o.length > 0 && o.length < schedule.count) {
        schedule.count = o.length;
    }
    if (o.stems != nullptr) {
        return write_stems(schedule, o, format);
    }
    return render(schedule, o, format, o.output, o.mute);
}
