// quarvox-render: plays notes of a user tone on a sample-exact model of the
// chip and writes the sound as WAV, FLAC or the chip's raw output values.
#include "audio.hpp"
#include "chords.hpp"
#include "cli.hpp"
#include "decode.hpp"
#include "formats.hpp"
#include "io.hpp"
#include "plot.hpp"
#include "registers.hpp"
#include "sequence.hpp"
#include "words.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace quarvox;

// The two checking functions, parse_options and check_output, answer -1 for "go on", which no exit
// status here uses, so main can test for status >= 0 and still tell a successful exit, 0, from
// going on.
constexpr int STATUS_OK = 0;
constexpr int STATUS_FAILED = 1;
constexpr int STATUS_USAGE = 2;

const char* const PROGRAM = "quarvox-render";

// The text is itself the printf format, with PROGRAM for its one %s, so a percent sign added to
// the help must be written twice. The stream is a parameter because finish_option gets this
// function as a callback and chooses where the help goes.
void print_usage(std::FILE* to) {
    std::fprintf(
        to,
        "Usage: %s [options] [FILE]\n"
        "Plays notes of a user tone on a sample-exact model of the chip and writes the\n"
        "sound. FILE is a tone file as quarvox reads it, or a tone in any format\n"
        "quarvox-convert reads; - or no FILE reads standard input.\n"
        "\n"
        "The tone:\n"
        "  -r, --registers BYTES  the eight register bytes $00-$07 instead of a file, in\n"
        "                         any form quarvox-decode reads (\"71 61 1E 17 D0 78 00 17\")\n"
        "      --index N          of a file of several tones, the Nth (from 1)\n"
        "      --name NAME        of a file of several tones, the one named NAME\n"
        "Pitch:\n"
        "  -n, --note LIST        notes played one after another, separated by commas:\n"
        "                         names (A4, C#3, Bb2; A4 is 440 Hz) or MIDI numbers, up\n"
        "                         to F#8 (114), the chip's highest; default A4\n"
        "                         a step's notes joined by + make a chord, each note on\n"
        "                         its own channel; bd, sd, tom, tc and hh are the\n"
        "                         rhythm instruments (C4+E4+G4,C4+bd)\n"
        "      --fnum N --block B an exact pitch: F-number 0-511 and block 0-7\n"
        "Timing (DUR is 1.5, 1.5s, 250ms or an exact count of chip samples, 12000smp):\n"
        "  -l, --length DUR       how long each key is held (default 1s)\n"
        "      --release DUR      how long each note sounds after key-off (default 0.5s);\n"
        "                         silent: until the note has died away\n"
        "Channel:\n"
        "  -v, --volume N         channel volume 0-15, 0 loudest (default 0)\n"
        "      --sustain          set the sustain-on bit\n"
        "      --instrument N     play ROM instrument 1-15 instead of the user tone\n"
        "Output:\n"
        "  -o, --output FILE      write to FILE, - for standard output (the default)\n"
        "      --format F         wav, flac, raw or o; by default from FILE's extension,\n"
        "                         wav on standard output\n"
        "      --rate HZ          sample rate of wav and flac, 8000-192000, or native\n"
        "                         (49716, no resampling); default 48000\n"
        "      --gain DB          raise or lower wav and flac by DB decibels, -60 to +40\n"
        "      --dc-block         take the chip's DC offset out of wav and flac\n"
        "      --plot FILE.svg    also draw the envelope and the held waveform\n"
        "  -h, --help             show this help and exit\n"
        "      --version          show the version and exit\n"
        "      --                 end the options; a FILE after it may begin with '-'\n"
        "\n"
        "Every render plays on the whole chip. raw is its output of each frame, MO + RO\n"
        "(36 for silence), signed 16-bit little-endian at its own rate with no header;\n"
        "o is the carrier's output O (-2043..+2042) of a render of one channel, the same\n"
        "way. Every wav and flac sample is six times MO + RO, so one note is as loud\n"
        "whichever way it is played, and a chord louder than one note.\n",
        PROGRAM);
}

// The attribute has the compiler check each call's arguments against its format string: argument 1
// is the format, the values start at 2. The status comes back so that a caller can report and
// leave in one return statement.
__attribute__((format(printf, 1, 2))) int usage_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int status = usage_error_v(PROGRAM, format, args);
    va_end(args);
    return status;
}

// The message goes through %s and not as the format, so a percent sign in a file name prints as it
// is. It returns the failing status for the caller to pass on.
int failure(const char* message) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, message);
    return STATUS_FAILED;
}

// A failed output: its reason, except for a reader that went away.
int output_failure(const OutputError& error) {
    // Only the message is held back for such an error; the status below is still a failure.
    if (!write_error_is_noise(error.err)) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, error.message);
    }
    return STATUS_FAILED;
}

// What parse_options fills and the rest of the program reads. The initial values are the defaults
// of the command line. The pointers are to the argument strings themselves, so nothing here owns
// or frees them.
struct Options {
    const char* tone_file = nullptr;
    const char* registers = nullptr;
    ToneChoice choice;
    const char* notes = nullptr;
    // Both 0s are valid values, so -1 marks "not given". parse_options insists on both or neither,
    // and later code therefore tests fnum alone.
    int fnum = -1;
    int block = -1;
    // Times are counted in chip samples, 49716 to the second, whatever unit the command line used;
    // half a second is 49716 / 2 = 24858.
    std::uint64_t on = 49716;  // 1 s
    std::uint64_t off = 24858; // 0.5 s
    bool release_silent = false;
    int instrument = 0; // 1-15: a ROM instrument on the whole chip
    int volume = 0;
    bool sustain = false;
    std::string output = "-";
    const char* format = nullptr;
    int rate = 48000; // 0: native
    // Kept apart from the rate because a rate of 48000 could be the default or the user's choice,
    // and check_output refuses raw output only for the latter.
    bool rate_given = false;
    const char* plot = nullptr;
    AudioLevel level;
    // choose_format turns both raw and o into AudioFormat::raw, so this flag is what tells them
    // apart afterwards.
    bool carrier_values = false; // --format o
};

// Starting at 256 keeps these values clear of the characters getopt_long returns for the short
// options, so one switch can handle both kinds.
enum LongOnly {
    OPT_FNUM = 256,
    OPT_BLOCK,
    OPT_RELEASE,
    OPT_SUSTAIN,
    OPT_FORMAT,
    OPT_RATE,
    OPT_PLOT,
    OPT_GAIN,
    OPT_INSTRUMENT,
    OPT_DC_BLOCK,
    OPT_INDEX,
    OPT_NAME,
    OPT_VERSION
};

// Parses one numeric option value, or reports why it is wrong.
int integer_option(const char* name, const char* text, int lo, int hi, int& value) {
    const char* reason = nullptr;
    if (parse_integer(text, lo, hi, value, reason) != 0) {
        // The status of usage_error is dropped: the caller only needs to know that the message is
        // out, and parse_options turns the -1 into STATUS_USAGE.
        usage_error("invalid %s '%s': %s (%d to %d)", name, text, reason, lo, hi);
        return -1;
    }
    return 0;
}

// Like integer_option, it prints its own message on failure, so the caller must not print a second
// one. The result is in chip samples.
int duration_option(const char* name, const char* text, std::uint64_t& frames) {
    const char* reason = nullptr;
    if (parse_duration(text, frames, reason) != 0) {
        usage_error("invalid %s '%s': %s", name, text, reason);
        return -1;
    }
    return 0;
}

// The format named by --format or by the file's extension.
int choose_format(const Options& o, AudioFormat& format) {
    std::string_view name;
    // An explicit --format wins over the file name, whatever extension that has.
    if (o.format != nullptr) {
        name = o.format;
    } else if (o.output == "-") {
        name = "wav";
    } else {
        const std::size_t dot = o.output.rfind('.');
        const std::size_t slash = o.output.rfind('/');
        // A name without an extension (/dev/null, a fifo) takes standard
        // output's format.
        name = "wav";
        // The dot must lie in the last part of the path and not be its first character.
        // "out.d/song" has its dot at 3 and its slash at 5, so it stays wav; "dir/.flac" has them
        // at 4 and 3, and 4 > 4 fails, so it stays wav too. "song.flac" yields flac.
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
            name = std::string_view(o.output).substr(dot + 1);
        }
        // An unknown extension is refused here, where the message can speak of the file name. A
        // name such as "song.o" is refused as well, since o has to be asked for by --format.
        if (name != "wav" && name != "flac" && name != "raw") { // o only by --format
            usage_error("cannot tell the format from the name '%s': give --format wav, flac or raw",
                        o.output.c_str());
            return -1;
        }
    }
    if (name == "wav") {
        format = AudioFormat::wav;
    } else if (name == "flac") {
        format = AudioFormat::flac;
    } else if (name == "raw" || name == "o") {
        format = AudioFormat::raw;
    } else {
        // Only a name from --format can get this far, as the other two branches leave wav, flac or
        // raw; o.format is therefore not null here.
        usage_error("invalid format '%s': wav, flac, raw or o", o.format);
        return -1;
    }
    return 0;
}

// Reads the tone into `image`, from the register bytes or the tone file.
int read_tone(const Options& o, RegisterImage& image) {
    char message[400];
    if (o.registers != nullptr) {
        // The argument is wrapped in a stream so that the decoder can read it like a file. The
        // cast only satisfies the signature: a stream opened with "r" does not write to the
        // string.
        std::FILE* in = fmemopen(const_cast<char*>(o.registers), std::strlen(o.registers), "r");
        if (in == nullptr) {
            return failure(std::strerror(errno));
        }
        DecodeError error;
        const int status = decode_register_text(in, image, error);
        std::fclose(in);
        if (status != 0) {
            std::snprintf(message, sizeof message, "--registers: %s", error.message);
            return failure(message);
        }
        return STATUS_OK;
    }
    // No name and "-" both mean standard input; the flag also picks the name that the messages
    // below use.
    const bool from_stdin = o.tone_file == nullptr || std::strcmp(o.tone_file, "-") == 0;
    const char* name = from_stdin ? "standard input" : o.tone_file;
    // The whole input, then its format: a tone file, or any format of one
    // tone that quarvox-convert reads.
    std::vector<unsigned char> data;
    // A result other than 0 is an errno value, which strerror puts into words.
    if (const int err = read_whole(o.tone_file, data, SIZE_MAX)) {
        std::snprintf(message, sizeof message, "%s: %s", name, std::strerror(err));
        return failure(message);
    }
    const std::string path = from_stdin ? "" : o.tone_file;
    Format format = Format::text;
    FormatTone found;
    FormatError error;
    if (read_single_tone(data.data(), data.size(), path, o.choice, format, found, error) != 0) {
        std::snprintf(message, sizeof message, "%s: %s", name, error.message);
        // The status is not returned at once because a detailed report may follow the one-line
        // message; both go to standard error, the short one first.
        failure(message);
        if (error.has_report) {
            print_error_report(stderr, error.report);
        }
        return STATUS_FAILED;
    }
    // Only a warning: the format found by reading the data stands, and the render goes on with it.
    if (const char* said = extension_disagrees(path, format)) {
        std::fprintf(stderr, "%s: warning: %s: read as %s, not as the %s its name says\n", PROGRAM,
                     name, format_info(format).name, said);
    }
    for (int i = 0; i < REGISTER_COUNT; ++i) {
        image.reg[i] = found.reg[i];
    }
    return STATUS_OK;
}

// The notes as the picture's title names them: the note list as the
// command gave it (chords, drums and all), its blanks taken out and a blank
// after each comma, or the F-number and block.
std::string notes_label(const Options& o) {
    char text[64];
    // parse_options refuses --fnum beside --note, so there is no note list to show in this case.
    if (o.fnum >= 0) {
        std::snprintf(text, sizeof text, "F-number %d, block %d", o.fnum, o.block);
        return text;
    }
    constexpr std::size_t LONGEST = 60;
    std::string label;
    for (const char* c = o.notes != nullptr ? o.notes : "A4"; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '\t') {
            continue;
        }
        // The test comes before a character is added, so a list of exactly 60 characters stays
        // whole and the dots appear only when something is really left out. The blank after a
        // comma counts too: "C4 + E4,bd" becomes "C4+E4, bd", 9 characters.
        if (label.size() >= LONGEST) {
            label += " ...";
            break;
        }
        label += *c;
        if (*c == ',') {
            label += ' ';
        }
    }
    return label;
}

// What the note list fills: the first note of each step for one channel,
// and every step for the whole chip.
struct NoteLists {
    std::vector<NotePitch>* pitches;
    std::vector<int>* midi;
    std::vector<ChordStep>* steps;
    bool* whole_chip;
};

// The callback of parse_note_list, called with one step at a time; context is the NoteLists that
// main set up. For "C4+E4,bd" the first step adds C4 to pitches and the second adds nothing there,
// while steps gets both and the whole-chip flag is set.
int take_step(void* context, const ChordStep& step) {
    auto& lists = *static_cast<NoteLists*>(context);
    // A step of drums alone has no notes[0] to take.
    if (step.note_count > 0) {
        lists.pitches->push_back(step.notes[0]);
        lists.midi->push_back(step.first_midi);
    }
    // The flag is only ever set here, never cleared, so the true that main starts with for a ROM
    // instrument survives a list of single notes.
    if (step.note_count > 1 || step.rhythm != 0) {
        *lists.whole_chip = true;
    }
    lists.steps->push_back(step);
    return 0;
}

// --gain: a decimal number of decibels, -60 to +40.
int gain_option(const char* text, double& db) {
    const char* reason = nullptr;
    if (parse_gain(text, db, reason) != 0) {
        usage_error("invalid gain '%s': %s", text, reason);
        return -1;
    }
    return 0;
}

// The title of the picture: the ROM instrument, the file name, the register
// bytes, or the drums alone.
std::string tone_title(const Options& o, const RegisterImage& image, bool melody) {
    // The order of these tests decides which name wins. A ROM instrument comes first even when a
    // tone was also given, since the notes then play the instrument and not that tone.
    if (o.instrument != 0) {
        return "ROM instrument " + std::to_string(o.instrument);
    }
    if (!melody && o.registers == nullptr && o.tone_file == nullptr) {
        return "rhythm";
    }
    if (o.registers == nullptr && o.tone_file != nullptr && std::strcmp(o.tone_file, "-") != 0) {
        return o.tone_file;
    }
    // What is left is --registers or standard input, neither of which has a file name, so the
    // bytes themselves make the title, as in "tone 71 61 1E 17 D0 78 00 17".
    std::string title = "tone";
    // Room for a blank, two hex digits and the closing null.
    char hex[4];
    for (std::int32_t byte : image.reg) {
        std::snprintf(hex, sizeof hex, " %02X", static_cast<unsigned>(byte));
        title += hex;
    }
    return title;
}

// The samples of a render as they come: into the output, and the picture
// alongside.
struct Sink {
    // Shared by both renderers. An empty plot means that no picture is wanted, and the functions
    // below test just that; sample is the position of the next value, which places each block in
    // the picture.
    AudioWriter writer;
    std::vector<PlotData> plot;   // one record when drawn, too large for the stack
    std::int32_t plot_offset = 0; // taken from each value the picture gets
    std::uint64_t sample = 0;
};

// Hands the same values to the picture and the output. It suits render_whole_chip, where both show
// MO + RO; render_one_channel feeds them separately because its two streams can differ.
int sink_put(Sink& sink, const std::int16_t* values, std::size_t count, OutputError& error) {
    if (!sink.plot.empty()) {
        if (sink.plot_offset == 0) {
            plot_add(sink.plot[0], sink.sample, values, count);
        } else {
            // The offset is taken from a copy, since the output still needs the values as they
            // are. The copy has a fixed size, so a longer block goes through it in pieces. With an
            // offset of 36, silence becomes 0 and a value of 40 becomes 4.
            std::int16_t shifted[CHIP_RUN];
            for (std::size_t done = 0; done < count;) {
                const std::size_t n = std::min(count - done, CHIP_RUN);
                for (std::size_t i = 0; i < n; ++i) {
                    shifted[i] = static_cast<std::int16_t>(values[done + i] - sink.plot_offset);
                }
                plot_add(sink.plot[0], sink.sample + done, shifted, n);
                done += n;
            }
        }
    }
    // Moved on only after the picture has used the old position.
    sink.sample += count;
    return audio_write(sink.writer, values, count, error);
}

// Opens the output (and the picture's file, when one is drawn).
int sink_open(Sink& sink, const Options& o, AudioFormat format, std::uint64_t frames,
              OutputFile& out, OutputFile& plot_file, const PlotLayout& layout,
              OutputError& error) {
    // The order matters: audio_open works on the file that output_open has just opened, and the ||
    // skips it when that failed. Either way the reason is in error, for the caller to report.
    if (output_open(out, o.output, PlaceMode::replace, error) != 0 ||
        audio_open(sink.writer, out, format, o.rate, frames, o.level, error) != 0) {
        return -1;
    }
    if (o.plot != nullptr) {
        // The picture's file is opened before any sound is rendered, so a path that cannot be
        // opened ends the program before the long work and not after it.
        if (output_open(plot_file, o.plot, PlaceMode::replace, error) != 0) {
            return -1;
        }
        // From here on plot is no longer empty, which switches the picture on in the functions
        // that feed and finish it.
        sink.plot.resize(1);
        plot_begin(sink.plot[0], layout);
    }
    return 0;
}

// Completes the files: the sound's end, the picture, then both in place.
int sink_finish(Sink& sink, const char* title, const char* notes, OutputFile& out,
                OutputFile& plot_file) {
    OutputError error;
    // The end of the sound must be written before the commit below puts the file in place.
    if (audio_finish(sink.writer, error) != 0) {
        return output_failure(error);
    }
    if (!sink.plot.empty()) {
        plot_write_svg(plot_file.stream, sink.plot[0], title, notes);
    }
    // The sound and the picture go in place together, or neither.
    OutputFile* const both[] = {&out, &plot_file};
    // Without a picture plot_file was never opened, so the count of 1 keeps it out of the commit.
    if (output_commit_all(both, sink.plot.empty() ? 1 : 2, error) != 0) {
        return output_failure(error);
    }
    // A notice and not a failure: the files are already in place and the status stays 0. The
    // endings give "1 sample was held" and "5 samples were held".
    if (sink.writer.clipped > 0) {
        std::fprintf(stderr,
                     "%s: %llu sample%s held at full scale (the resampler or --gain went past "
                     "it); a lower --gain avoids it\n",
                     PROGRAM, static_cast<unsigned long long>(sink.writer.clipped),
                     sink.writer.clipped == 1 ? " was" : "s were");
    }
    return STATUS_OK;
}

// Chords, a ROM instrument or rhythm notes: every channel of the chip that
// the steps use, MO + RO of each frame.
int render_whole_chip(const Options& o, const RegisterImage& image,
                      const std::vector<ChordStep>& steps, AudioFormat format, const char* title,
                      const char* notes) {
    // The braces clear every field, releases included. A null there makes step_release fall back
    // on off for each step, which is what a fixed --release needs.
    ChordPlan chord{};
    for (int i = 0; i < REGISTER_COUNT; ++i) {
        chord.tone[i] = static_cast<std::uint8_t>(image.reg[i]);
    }
    chord.instrument = o.instrument;
    chord.volume = o.volume;
    chord.sustain = o.sustain;
    // The plan only borrows the steps, so the vector must outlive it and must not grow while the
    // plan is in use.
    chord.steps = steps.data();
    chord.step_count = steps.size();
    chord.on = o.on;
    chord.off = o.off;
    // --release silent: each step sounds until the chip is silent again.
    std::vector<std::uint64_t> releases;
    if (o.release_silent) {
        // Sized in full before its address is taken, as growing it later could move the values
        // away from under chord.releases.
        releases.resize(steps.size());
        chord.releases = releases.data();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // The steps must be done in order: the search for step i plays the plan from the start
            // and reads the releases of all steps before it. It runs before any output is opened,
            // so giving up here leaves no file behind.
            if (find_chord_release(chord, i, MAX_DURATION_FRAMES, releases[i]) != 0) {
                return failure("--release silent: the notes do not die away within an hour "
                               "of their key-off (a release rate of 0 holds them)");
            }
        }
    }
    Schedule schedule;
    // Comes after the search because the key times of each step depend on the releases of those
    // before it.
    chord_schedule(chord, schedule);

    OutputError error;
    OutputFile out;
    OutputFile plot_file;
    Sink sink;
    // Puts silence at 0 in the picture, while the sound keeps its offset.
    sink.plot_offset = CHIP_SILENT_OUTPUT;
    if (sink_open(sink, o, format, schedule.count, out, plot_file, chord_plot_layout(chord),
                  error) != 0) {
        return output_failure(error);
    }
    Player player;
    player_start(player, schedule);
    // Counted from reset, not from the first sample of output: the frames before schedule.start
    // carry the set-up writes and the lead to the first key-on. They have to be played but are not
    // put out.
    const std::uint64_t end = schedule.start + schedule.count;
    std::vector<ChipFrame> frames(CHIP_RUN);
    std::int16_t block[CHIP_RUN];
    for (std::uint64_t n = 0; n < end;) {
        const std::size_t have =
            player_run(player, frames.data(), nullptr,
                       static_cast<std::size_t>(std::min<std::uint64_t>(CHIP_RUN, end - n)));
        std::size_t count = 0;
        for (std::size_t i = 0; i < have; ++i, ++n) {
            // n moves on with every frame played and count only with those kept. With a start of
            // 64, frame 64 is the first one stored, and a run that ends before it hands on an
            // empty block.
            if (n >= schedule.start) {
                block[count++] = static_cast<std::int16_t>(frames[i].mo + frames[i].ro);
            }
        }
        if (sink_put(sink, block, count, error) != 0) {
            return output_failure(error);
        }
    }
    return sink_finish(sink, title, notes, out, plot_file);
}

// Notes of the user tone on channel 0, one after another: MO + RO of each
// frame, or with --format o the carrier's output O.
int render_one_channel(const Options& o, const RegisterImage& image,
                       const std::vector<NotePitch>& pitches, AudioFormat format, const char* title,
                       const char* notes) {
    // As in render_whole_chip, the cleared releases pointer stands for one release time shared by
    // all notes.
    RenderPlan plan{};
    for (int i = 0; i < REGISTER_COUNT; ++i) {
        plan.tone[i] = static_cast<std::uint8_t>(image.reg[i]);
    }
    plan.volume = o.volume;
    plan.sustain = o.sustain;
    plan.notes = pitches.data();
    plan.note_count = pitches.size();
    plan.on = o.on;
    plan.off = o.off;

    // --release silent: each note sounds until its carrier has died away.
    std::vector<std::uint64_t> releases;
    if (o.release_silent) {
        releases.resize(pitches.size());
        plan.releases = releases.data();
        for (std::size_t i = 0; i < pitches.size(); ++i) {
            if (find_silent_release(plan, i, MAX_DURATION_FRAMES, releases[i]) != 0) {
                return failure("--release silent: the tone does not die away within an hour "
                               "of its key-off (a release rate of 0 holds it)");
            }
            // main checks a fixed --release against the same minimum but cannot know the times
            // found here, so a note that dies away sooner is given the extra frames. A single note
            // has no successor to make room for and keeps the time found.
            if (pitches.size() > 1) {
                releases[i] = std::max(releases[i], PITCH_LEAD_FRAMES);
            }
        }
    }

    // The picture always shows the carrier's O; the sound is what --format
    // asks for.
    OutputError error;
    OutputFile out;
    OutputFile plot_file;
    Sink sink;
    // The length and the layout are worked out from the plan, so the releases must be in it by
    // now.
    if (sink_open(sink, o, format, plan_length(plan), out, plot_file, plot_layout(plan), error) !=
        0) {
        return output_failure(error);
    }
    Sequencer seq;
    sequencer_start(seq, plan);
    std::vector<std::int16_t> carrier(8192);
    std::vector<std::int16_t> chip(8192);
    // A null mix tells the sequencer that only the carrier's values are wanted; the same test
    // further down then picks the carrier for the output.
    std::int16_t* mix = o.carrier_values ? nullptr : chip.data();
    for (;;) {
        // Gives up to 8192 frames at a time; 0 marks the end of the last note.
        const std::size_t n = sequencer_render(seq, carrier.data(), carrier.size(), mix);
        if (n == 0) {
            break;
        }
        // sink_put is not used here because the picture takes the carrier while the sound may take
        // the mix. The position in the picture must therefore be moved on by hand after each
        // block.
        if (!sink.plot.empty()) {
            plot_add(sink.plot[0], sink.sample, carrier.data(), n);
        }
        sink.sample += n;
        if (audio_write(sink.writer, mix != nullptr ? mix : carrier.data(), n, error) != 0) {
            return output_failure(error);
        }
    }
    return sink_finish(sink, title, notes, out, plot_file);
}

// Reads the command line into `o`. Returns -1 to go on, or the status to
// exit with (help, version, a usage error).
int parse_options(int argc, char** argv, Options& o) {
    // With a null third field getopt_long returns the fourth, so a long option with a letter
    // shares the case of its short form. The entry of zeros ends the table.
    static const option LONG_OPTIONS[] = {
        {"registers", required_argument, nullptr, 'r'},
        {"note", required_argument, nullptr, 'n'},
        {"fnum", required_argument, nullptr, OPT_FNUM},
        {"block", required_argument, nullptr, OPT_BLOCK},
        {"length", required_argument, nullptr, 'l'},
        {"release", required_argument, nullptr, OPT_RELEASE},
        {"volume", required_argument, nullptr, 'v'},
        {"sustain", no_argument, nullptr, OPT_SUSTAIN},
        {"format", required_argument, nullptr, OPT_FORMAT},
        {"rate", required_argument, nullptr, OPT_RATE},
        {"plot", required_argument, nullptr, OPT_PLOT},
        {"gain", required_argument, nullptr, OPT_GAIN},
        {"instrument", required_argument, nullptr, OPT_INSTRUMENT},
        {"dc-block", no_argument, nullptr, OPT_DC_BLOCK},
        {"index", required_argument, nullptr, OPT_INDEX},
        {"name", required_argument, nullptr, OPT_NAME},
        {"output", required_argument, nullptr, 'o'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // Keeps getopt_long from printing messages of its own. The colon that begins the option string
    // makes it return ':' for a missing value and '?' for an unknown option; both land in the
    // default case.
    opterr = 0;
    // integer_option needs an int to fill, while the choice holds a size, hence the detour.
    int index = 0;
    for (int c; (c = getopt_long(argc, argv, ":r:n:l:v:o:h", LONG_OPTIONS, nullptr)) != -1;) {
        int bad = 0;
        switch (c) {
        case 'r':
            o.registers = optarg;
            break;
        case 'n':
            o.notes = optarg;
            break;
        case OPT_FNUM:
            bad = integer_option("F-number", optarg, 0, 511, o.fnum);
            break;
        case OPT_BLOCK:
            bad = integer_option("block", optarg, 0, 7, o.block);
            break;
        case 'l':
            bad = duration_option("length", optarg, o.on);
            break;
        case OPT_RELEASE:
            // Set anew each time, so the last --release wins: "--release silent --release 1s" ends
            // up with a fixed second.
            o.release_silent = std::strcmp(optarg, "silent") == 0;
            bad = o.release_silent ? 0 : duration_option("release", optarg, o.off);
            break;
        case 'v':
            bad = integer_option("volume", optarg, 0, 15, o.volume);
            break;
        case OPT_SUSTAIN:
            o.sustain = true;
            break;
        case 'o':
            o.output = optarg;
            break;
        case OPT_FORMAT:
            o.format = optarg;
            o.carrier_values = std::strcmp(optarg, "o") == 0;
            break;
        case OPT_RATE:
            o.rate_given = true;
            // "native" keeps this 0; any other text has to be a number, which then replaces it.
            o.rate = 0;
            bad = std::strcmp(optarg, "native") == 0
                      ? 0
                      : integer_option("rate", optarg, 8000, 192000, o.rate);
            break;
        case OPT_PLOT:
            o.plot = optarg;
            break;
        case OPT_GAIN:
            bad = gain_option(optarg, o.level.gain_db);
            break;
        case OPT_DC_BLOCK:
            o.level.dc_block = true;
            break;
        case OPT_INSTRUMENT:
            bad = integer_option("instrument", optarg, 1, 15, o.instrument);
            break;
        case OPT_INDEX:
            bad = integer_option("index", optarg, 1, 1000000, index);
            o.choice.index = static_cast<std::size_t>(index);
            break;
        case OPT_NAME:
            o.choice.name = optarg;
            break;
        default: // -h, --version, a missing value, an unknown option
            return finish_option(c, OPT_VERSION, PROGRAM, QUARVOX_VERSION, print_usage, argv,
                                 LONG_OPTIONS);
        }
        if (bad != 0) {
            // The option's own helper has already said what was wrong.
            return STATUS_USAGE;
        }
    }
    // getopt_long has moved the options to the front, so what starts at optind is the file names,
    // a lone "-" among them.
    for (int i = optind; i < argc; ++i) {
        if (o.tone_file != nullptr) {
            return usage_error("only one tone file may be given; also got '%s'", argv[i]);
        }
        o.tone_file = argv[i];
    }
    if (o.registers != nullptr && o.tone_file != nullptr) {
        return usage_error("give the tone as a file or as --registers, not both");
    }
    // --index counts from 1, so an index of 0 can stand for "not given".
    if (o.choice.index > 0 && o.choice.name != nullptr) {
        return usage_error("give --index or --name, not both");
    }
    if (o.registers != nullptr && (o.choice.index > 0 || o.choice.name != nullptr)) {
        return usage_error("--index and --name pick a tone of a file, not of --registers");
    }
    // True when just one of the two was given: --fnum 300 alone compares false with true.
    if ((o.fnum < 0) != (o.block < 0)) {
        return usage_error("--fnum and --block go together");
    }
    if (o.fnum >= 0 && o.notes != nullptr) {
        return usage_error("give --note or --fnum and --block, not both");
    }
    if (o.on == 0) {
        return usage_error("invalid length: a key must be held for at least one sample");
    }
    if (o.plot != nullptr && !name_ends_with(o.plot, ".svg")) {
        return usage_error("--plot draws SVG: name a file that ends in .svg, not '%s'", o.plot);
    }
    return -1;
}

// The checks that need the format and the notes: what the output can hold,
// and which files may not take each other's place.
int check_output(const Options& o, AudioFormat format, bool whole_chip) {
    // Since o is raw underneath, this check and the next cover --format o too.
    if (format == AudioFormat::raw && o.rate_given) {
        return usage_error("--rate does not apply to raw output, which is always the chip's own "
                           "rate");
    }
    if (format == AudioFormat::raw && (o.level.gain_db != 0.0 || o.level.dc_block)) {
        return usage_error("--gain and --dc-block do not apply to raw output, which is the "
                           "chip's own values");
    }
    if (o.carrier_values && whole_chip) {
        return usage_error("--format o is the output O of one channel: chords, --instrument and "
                           "rhythm notes play on several; --format raw gives their MO + RO");
    }
    // Looks at standard output itself for "-", and otherwise at whether the named path is a
    // terminal.
    if ((o.output == "-" && isatty(STDOUT_FILENO)) ||
        (o.output != "-" && names_terminal(o.output.c_str()))) {
        return usage_error("will not write audio to a terminal: name a file with -o, or send "
                           "it to a pipe");
    }
    const bool tone_named = o.tone_file != nullptr && std::strcmp(o.tone_file, "-") != 0;
    // The output is opened to replace what is there, so this would cost the user the tone.
    // tone_named comes first because tone_file may be null, and "-" is not a path to compare.
    if (o.output != "-" && tone_named && same_file(o.output.c_str(), o.tone_file)) {
        return usage_error("the output '%s' is the tone file itself", o.output.c_str());
    }
    if (o.plot != nullptr && tone_named && same_file(o.plot, o.tone_file)) {
        return usage_error("the picture '%s' is the tone file itself", o.plot);
    }
    if (o.plot != nullptr && o.output != "-" && same_file(o.plot, o.output.c_str())) {
        return usage_error("the picture and the sound are both '%s'", o.plot);
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    program_start();
    Options o;
    if (const int status = parse_options(argc, argv, o); status >= 0) {
        return status;
    }

    // The notes: steps one after another, separated by commas; the notes of
    // a step, each on its own channel, joined by '+'; and drum words.
    std::vector<NotePitch> pitches;
    std::vector<int> midi_notes;
    std::vector<ChordStep> steps;
    // Starts out true for a ROM instrument, because render_one_channel passes on only the user
    // tone and would ignore the instrument.
    bool whole_chip = o.instrument != 0;
    if (o.fnum >= 0) {
        pitches.push_back(NotePitch{o.fnum, o.block});
        // One step of one note without rhythm, so both lists agree and either renderer can play
        // it.
        steps.push_back(ChordStep{{NotePitch{o.fnum, o.block}}, 1, 0, 0});
    } else {
        NoteLists lists{&pitches, &midi_notes, &steps, &whole_chip};
        char message[NOTE_LIST_MESSAGE_SIZE];
        if (parse_note_list(o.notes != nullptr ? o.notes : "A4", take_step, &lists, message,
                            sizeof message) != 0) {
            return usage_error("%s", message);
        }
    }
    // The case is narrow: one note has no successor, a silent release is raised to the minimum by
    // render_one_channel, and on the whole chip the Writer behind chord_schedule spaces the writes
    // itself.
    if (!whole_chip && pitches.size() > 1 && !o.release_silent && o.off < PITCH_LEAD_FRAMES) {
        return usage_error("invalid release: with several notes it must be at least 3smp, the "
                           "time the chip needs between two channel writes");
    }
    AudioFormat format = AudioFormat::wav;
    // The format and the output are checked before the tone is read, so a wrong command line is
    // reported without first waiting for standard input.
    if (choose_format(o, format) != 0) {
        return STATUS_USAGE;
    }
    if (const int status = check_output(o, format, whole_chip); status >= 0) {
        return status;
    }

    // The tone. A ROM instrument or drums alone need none: then one is read
    // only when named.
    RegisterImage image{};
    bool melody = false;
    for (const ChordStep& step : steps) {
        melody = melody || step.note_count > 0;
    }
    const bool tone_given = o.registers != nullptr || o.tone_file != nullptr;
    // "--instrument 3 --note C4" and "--note bd" both skip the reading, and the image keeps its
    // zeros; "--note C4+bd" needs a tone for its C4.
    if (tone_given || (o.instrument == 0 && melody)) {
        const bool from_stdin = o.tone_file == nullptr || std::strcmp(o.tone_file, "-") == 0;
        // Without this notice the program would seem to hang at a terminal. It goes to standard
        // error because standard output may be carrying the sound.
        if (o.registers == nullptr && from_stdin && isatty(STDIN_FILENO)) {
            std::fprintf(stderr,
                         "%s: reading a tone from standard input; end it with Ctrl-D, or name "
                         "a tone file\n",
                         PROGRAM);
        }
        if (read_tone(o, image) != STATUS_OK) {
            return STATUS_FAILED;
        }
    }
    // Both strings are kept in variables since the renderers receive bare pointers into them and
    // use those until the picture is written.
    const std::string notes = notes_label(o);
    const std::string title = tone_title(o, image, melody);
    if (whole_chip) {
        return render_whole_chip(o, image, steps, format, title.c_str(), notes.c_str());
    }
    return render_one_channel(o, image, pitches, format, title.c_str(), notes.c_str());
}
