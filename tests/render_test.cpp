// quarvox-render: the words of its command line, the note schedule, and runs
// of the built program against the reference renders and the ways a render
// can fail.
#include "audio.hpp"
#include "chords.hpp"
#include "sequence.hpp"
#include "support.hpp"
#include "words.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quarvox {
namespace {

using test::CaseName;
using test::Outcome;
using test::run_program;
using test::RunOptions;
using test::TempDir;

const std::string RENDER = QUARVOX_RENDER_BINARY;
const std::string PIANO = QUARVOX_EXAMPLES "/piano.txt";

// --- notes, durations, numbers ---

struct NoteCase {
    std::string name;
    std::string text;
    int midi; // -1: rejected
};

class NoteWords : public ::testing::TestWithParam<NoteCase> {};

TEST_P(NoteWords, ReadAsMidiNumbers) {
    const NoteCase& c = GetParam();
    int midi = -99;
    const char* reason = nullptr;
    const int status = parse_note(c.text, midi, reason);
    if (c.midi < 0) {
        EXPECT_EQ(status, -1);
        EXPECT_NE(reason, nullptr);
    } else {
        ASSERT_EQ(status, 0) << reason;
        EXPECT_EQ(midi, c.midi);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Render, NoteWords,
    ::testing::Values(NoteCase{"A4", "A4", 69}, NoteCase{"D4", "D4", 62}, NoteCase{"E4", "E4", 64},
                      NoteCase{"F4", "F4", 65}, NoteCase{"LowerCaseG4", "g4", 67},
                      NoteCase{"G7", "G7", 103}, NoteCase{"FSharp8", "F#8", 114},
                      NoteCase{"Sharp", "C#3", 49}, NoteCase{"Flat", "Bb2", 46},
                      NoteCase{"LowerCase", "a4", 69}, NoteCase{"Lowest", "C-1", 0},
                      NoteCase{"Highest", "G9", 127}, NoteCase{"FlatAcrossOctave", "Cb4", 59},
                      NoteCase{"Midi", "60", 60}, NoteCase{"MidiZero", "0", 0},
                      NoteCase{"Midi127", "127", 127}, NoteCase{"Midi128", "128", -1},
                      NoteCase{"AboveG9", "G#9", -1}, NoteCase{"BelowCMinus1", "Cb-1", -1},
                      NoteCase{"NoOctave", "A", -1}, NoteCase{"NotALetter", "H4", -1},
                      NoteCase{"Empty", "", -1}, NoteCase{"TrailingText", "A4x", -1},
                      NoteCase{"DoubleSharp", "C##4", -1}),
    CaseName());

TEST(Render, MidiPitchFollowsTheFormula) {
    // Worked out by hand from f = 440 * 2^((m - 69) / 12) and
    // fnum = round(f * 2^(19 - b) * 72 / 3579545) in the lowest block that fits.
    struct {
        int midi;
        int fnum;
        int block;
    } const cases[] = {{69, 290, 4},  {60, 345, 3},  {0, 86, 0},    {36, 345, 1}, {81, 290, 5},
                       {48, 345, 2},  {62, 387, 3},  {64, 435, 3},  {65, 460, 3}, {67, 258, 4},
                       {103, 258, 7}, {104, 274, 7}, {110, 387, 7}, {114, 488, 7}};
    for (const auto& c : cases) {
        NotePitch p{-1, -1};
        ASSERT_EQ(midi_pitch(c.midi, p), 0) << c.midi;
        EXPECT_EQ(p.fnum, c.fnum) << c.midi;
        EXPECT_EQ(p.block, c.block) << c.midi;
    }
    // Above F#8 no F-number of block 7 reaches the pitch.
    for (int midi : {115, 120, 127}) {
        NotePitch p{};
        EXPECT_EQ(midi_pitch(midi, p), -1) << midi;
    }
    EXPECT_EQ(highest_playable_midi(), 114);
}

struct DurationCase {
    std::string name;
    std::string text;
    long long frames; // -1: rejected
};

class Durations : public ::testing::TestWithParam<DurationCase> {};

TEST_P(Durations, CountChipSamples) {
    const DurationCase& c = GetParam();
    std::uint64_t frames = 0;
    const char* reason = nullptr;
    const int status = parse_duration(c.text, frames, reason);
    if (c.frames < 0) {
        EXPECT_EQ(status, -1);
    } else {
        ASSERT_EQ(status, 0) << reason;
        EXPECT_EQ(frames, static_cast<std::uint64_t>(c.frames));
    }
}

// One second is 3579545 / 72 = 49715.9 samples.
INSTANTIATE_TEST_SUITE_P(
    Render, Durations,
    ::testing::Values(
        DurationCase{"Seconds", "1", 49716}, DurationCase{"SecondsUnit", "1.5s", 74574},
        DurationCase{"Fraction", "0.5", 24858}, DurationCase{"NoLeadingDigit", ".25", 12429},
        DurationCase{"Milliseconds", "250ms", 12429}, DurationCase{"Samples", "12000smp", 12000},
        DurationCase{"ZeroSamples", "0smp", 0}, DurationCase{"AnHour", "3600", 178977250},
        DurationCase{"AnHourOfSamples", "178977250smp", 178977250},
        DurationCase{"AnHourInMilliseconds", "3600000ms", 178977250},
        DurationCase{"OverAnHour", "3600.001", -1},
        DurationCase{"SamplesOverAnHour", "178977251smp", -1},
        DurationCase{"HugeNumber", "99999999999999999999", -1},
        DurationCase{"FractionalSamples", "1.5smp", -1}, DurationCase{"Empty", "", -1},
        DurationCase{"UnitAlone", "ms", -1}, DurationCase{"TrailingDot", "1.", -1},
        DurationCase{"Negative", "-1", -1}, DurationCase{"Exponent", "1e3", -1},
        DurationCase{"OtherUnit", "2min", -1}, DurationCase{"TenDecimals", "0.0000000001", -1}),
    CaseName());

TEST(Render, IntegersWithinRange) {
    int value = -1;
    const char* reason = nullptr;
    EXPECT_EQ(parse_integer("15", 0, 15, value, reason), 0);
    EXPECT_EQ(value, 15);
    EXPECT_EQ(parse_integer("16", 0, 15, value, reason), -1);
    EXPECT_STREQ(reason, "out of range");
    EXPECT_EQ(parse_integer("99999999999999", 0, 15, value, reason), -1);
    EXPECT_STREQ(reason, "out of range");
    for (const char* bad : {"", "-1", "1.0", "x", " 1"}) {
        EXPECT_EQ(parse_integer(bad, 0, 15, value, reason), -1) << bad;
        EXPECT_STREQ(reason, "not a whole number") << bad;
    }
}

// --- the schedule ---

TEST(Render, LaterNotesFollowTheRelease) {
    const NotePitch pitches[3] = {{290, 4}, {345, 3}, {100, 2}};
    RenderPlan plan{};
    plan.notes = pitches;
    plan.note_count = 3;
    plan.on = 100;
    plan.off = 50;
    const NoteSpan first = note_span(plan, 0);
    EXPECT_EQ(first.start, 0u);
    EXPECT_EQ(first.key_on, 0u);
    EXPECT_EQ(first.key_off, 100u);
    EXPECT_EQ(first.end, 150u);
    const NoteSpan third = note_span(plan, 2);
    EXPECT_EQ(third.start, 150u + 153u);
    EXPECT_EQ(third.key_on, 306u);
    EXPECT_EQ(third.key_off, 406u);
    EXPECT_EQ(third.end, 456u);
    EXPECT_EQ(plan_length(plan), 456u);
}

// Rendering in small pieces, which end right at the writes, gives what one
// piece gives: no write is lost or made twice.
TEST(Render, PiecesAgreeWithOneRender) {
    const NotePitch pitches[3] = {{290, 4}, {345, 3}, {290, 4}};
    RenderPlan plan{
        {0x21, 0x21, 0x18, 0x00, 0xF0, 0xF0, 0x07, 0x07}, 0, false, pitches, 3, 300, 120, nullptr};
    const std::uint64_t total = plan_length(plan);
    std::vector<std::int16_t> whole(total + 10);
    Sequencer seq;
    sequencer_start(seq, plan);
    ASSERT_EQ(sequencer_render(seq, whole.data(), whole.size()), total);
    EXPECT_EQ(sequencer_render(seq, whole.data(), whole.size()), 0u);

    for (std::size_t piece : {1u, 3u, 7u, 120u}) {
        Sequencer pieces;
        sequencer_start(pieces, plan);
        std::vector<std::int16_t> got;
        std::vector<std::int16_t> buffer(piece);
        for (std::size_t n; (n = sequencer_render(pieces, buffer.data(), piece)) > 0;) {
            got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
        }
        ASSERT_EQ(got.size(), total) << piece;
        for (std::size_t i = 0; i < total; ++i) {
            ASSERT_EQ(got[i], whole[i]) << "piece " << piece << ", sample " << i;
        }
    }
    // Every note sounds: each key-on is followed by sound.
    for (std::size_t note = 0; note < 3; ++note) {
        const NoteSpan span = note_span(plan, note);
        bool sounding = false;
        for (std::uint64_t i = span.key_on; i < span.key_off; ++i) {
            sounding = sounding || whole[i] != 0;
        }
        EXPECT_TRUE(sounding) << note;
    }
}

// --- the program ---

struct ReferenceCase {
    std::string name;
    std::string tone; // spaced hex bytes
    std::string fnum, block, volume, on, off;
};

std::vector<ReferenceCase> reference_cases() {
    std::ifstream in(QUARVOX_TEST_DATA "/render-reference/cases.txt");
    std::vector<ReferenceCase> cases;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        ReferenceCase c;
        std::string hex;
        fields >> c.name >> hex >> c.fnum >> c.block >> c.volume >> c.on >> c.off;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            c.tone += (i == 0 ? "" : " ") + hex.substr(i, 2);
        }
        cases.push_back(c);
    }
    return cases;
}

class RawOutput : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(RawOutput, ReproducesTheReferenceFile) {
    const ReferenceCase& c = GetParam();
    TempDir dir;
    const std::string out = dir.path() + "/x.raw";
    const Outcome r = run_program(RENDER, {"-r", c.tone, "--fnum", c.fnum, "--block", c.block, "-v",
                                           c.volume, "-l", c.on + "smp", "--release", c.off + "smp",
                                           "--format", "o", "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string expected =
        test::read_file(QUARVOX_TEST_DATA "/render-reference/" + c.name + ".raw");
    ASSERT_EQ(expected.size(), 2 * (std::stoul(c.on) + std::stoul(c.off)));
    EXPECT_TRUE(test::read_file(out) == expected) << "differs from " << c.name << ".raw";
}

INSTANTIATE_TEST_SUITE_P(Render, RawOutput, ::testing::ValuesIn(reference_cases()), CaseName());

// What libsndfile reads back from a file.
struct Sound {
    int rate = 0;
    int format = 0;
    std::vector<short> samples;
};

Sound read_sound(const std::string& path) {
    Sound s;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        return s;
    }
    s.rate = info.samplerate;
    s.format = info.format;
    s.samples.resize(static_cast<std::size_t>(info.frames));
    sf_read_short(f, s.samples.data(), info.frames);
    sf_close(f);
    return s;
}

// At the chip's own rate a WAV holds six times each raw value, in order.
TEST(RenderProgram, NativeWavIsSixTimesTheRawOutput) {
    TempDir dir;
    const std::vector<std::string> tone = {
        "-r", "71 61 1E 17 D0 78 00 17", "-n", "A4,C5", "-l", "3000smp", "--release", "2000smp"};
    std::vector<std::string> raw_args = tone;
    raw_args.insert(raw_args.end(), {"-o", dir.path() + "/x.raw"});
    std::vector<std::string> wav_args = tone;
    wav_args.insert(wav_args.end(), {"--rate", "native", "-o", dir.path() + "/x.wav"});
    ASSERT_EQ(run_program(RENDER, raw_args).status, 0);
    ASSERT_EQ(run_program(RENDER, wav_args).status, 0);

    const std::string raw = test::read_file(dir.path() + "/x.raw");
    const Sound wav = read_sound(dir.path() + "/x.wav");
    EXPECT_EQ(wav.rate, 49716);
    EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(raw.size(), 2 * (5000 + 3 + 5000));
    ASSERT_EQ(wav.samples.size(), raw.size() / 2);
    for (std::size_t i = 0; i < wav.samples.size(); ++i) {
        const auto o = static_cast<std::int16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                                 static_cast<unsigned char>(raw[2 * i + 1]) << 8);
        ASSERT_EQ(wav.samples[i], 6 * o) << "sample " << i;
    }
}

TEST(RenderProgram, ResampledFlacAndWavHaveTheRateAndLength) {
    TempDir dir;
    for (const char* name : {"/a.wav", "/a.flac"}) {
        const Outcome r = run_program(RENDER, {PIANO, "-l", "0.25s", "--release", "250ms", "--rate",
                                               "44100", "-o", dir.path() + name});
        ASSERT_EQ(r.status, 0) << r.err;
        const Sound s = read_sound(dir.path() + name);
        EXPECT_EQ(s.rate, 44100) << name;
        // 0.5 s of chip samples, 24858, at 44100 Hz.
        EXPECT_NEAR(static_cast<double>(s.samples.size()), 24858 * 44100 / 49715.9, 2) << name;
        short peak = 0;
        for (short v : s.samples) {
            peak = std::max<short>(peak, static_cast<short>(std::abs(v)));
        }
        EXPECT_GT(peak, 1000) << name; // six times the chip's MO + RO
    }
    EXPECT_EQ(read_sound(dir.path() + "/a.flac").format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
}

// A resampled WAV is libsoxr's high-quality recipe without dither over six
// times the raw values less the first (the chip's silence, added back after),
// rounded to the nearest: the same samples come out of one call of the
// library, made here, over the whole of the raw render.
TEST(RenderProgram, ResampledWavIsTheHighQualityRecipe) {
    TempDir dir;
    const std::vector<std::string> note = {PIANO, "-l", "0.2s", "--release", "100ms"};
    std::vector<std::string> raw_args = note;
    raw_args.insert(raw_args.end(), {"--format", "raw"});
    const Outcome raw = run_program(RENDER, raw_args);
    ASSERT_EQ(raw.status, 0) << raw.err;
    std::vector<std::string> wav_args = note;
    wav_args.insert(wav_args.end(), {"--rate", "48000", "-o", dir.path() + "/a.wav"});
    ASSERT_EQ(run_program(RENDER, wav_args).status, 0);
    const Sound wav = read_sound(dir.path() + "/a.wav");
    std::vector<float> in;
    for (std::size_t i = 0; i + 1 < raw.out.size(); i += 2) {
        in.push_back(6.0f *
                     static_cast<std::int16_t>(static_cast<unsigned char>(raw.out[i]) |
                                               static_cast<unsigned char>(raw.out[i + 1]) << 8));
    }
    const float silence = in[0];
    EXPECT_EQ(silence, 216.0f);
    for (float& v : in) {
        v -= silence;
    }
    std::vector<float> out(in.size() * 48000 / 49716 + 64);
    std::size_t produced = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    ASSERT_EQ(soxr_oneshot(3579545.0 / 72.0, 48000, 1, in.data(), in.size(), nullptr, out.data(),
                           out.size(), &produced, &io, &quality, nullptr),
              nullptr);
    ASSERT_EQ(wav.samples.size(), produced);
    int differ = 0;
    for (std::size_t i = 0; i < produced; ++i) {
        differ += wav.samples[i] != static_cast<short>(std::nearbyint(out[i] + silence)) ? 1 : 0;
    }
    EXPECT_EQ(differ, 0);
}

TEST(RenderProgram, WritesWavToAPipeOrFile) {
    TempDir dir;
    const std::string out = dir.path() + "/stdout";
    RunOptions to_file;
    to_file.stdout_path = out.c_str();
    const Outcome r = run_program(RENDER, {PIANO, "-o", "-"}, to_file);
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound s = read_sound(out);
    EXPECT_EQ(s.rate, 48000);
    EXPECT_NEAR(static_cast<double>(s.samples.size()), 1.5 * 48000, 2);

    // The tone from standard input, the sound to standard output by default.
    RunOptions from_stdin;
    from_stdin.stdin_path = PIANO.c_str();
    const Outcome piped = run_program(RENDER, {"-l", "100ms", "--release", "0"}, from_stdin);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out.substr(0, 4), "RIFF");

    // A device is written in place, never replaced by a renamed file.
    for (const char* format : {"wav", "raw"}) {
        EXPECT_EQ(run_program(RENDER, {PIANO, "--format", format, "-o", "/dev/null"}).status, 0);
        EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    }
}

TEST(RenderProgram, PlotShowsEveryKeyOnAndOff) {
    TempDir dir;
    const std::string svg = dir.path() + "/p.svg";
    const Outcome r = run_program(RENDER, {PIANO, "-n", "C4,E4,G4", "-l", "0.2", "--release", "0.1",
                                           "-o", dir.path() + "/p.wav", "--plot", svg});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = test::read_file(svg);
    EXPECT_EQ(text.rfind("<svg ", 0), 0u);
    EXPECT_NE(text.find("</svg>"), std::string::npos);
    std::size_t on = 0;
    std::size_t off = 0;
    for (std::size_t p = 0; (p = text.find(">key on<", p)) != std::string::npos; ++p) {
        ++on;
    }
    for (std::size_t p = 0; (p = text.find(">key off<", p)) != std::string::npos; ++p) {
        ++off;
    }
    EXPECT_EQ(on, 3u);
    EXPECT_EQ(off, 3u);
    EXPECT_NE(text.find("piano.txt: C4, E4, G4, 0.900 s at 49716 Hz<"), std::string::npos);
}

struct FailureCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string message; // a part of standard error
};

class RenderFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RenderFailures, SayWhyAndWriteNothing) {
    const FailureCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
        if (a == "OUT") {
            a = dir.path() + "/out.wav";
        } else if (a == "BAD") {
            a = dir.write("bad.txt", "32 5 16 0 0");
        } else if (a == "SHORT") {
            a = dir.write("short.txt", "32 5 15 0 4 7 1 1");
        } else if (a == "EMPTY") {
            a = dir.write("empty.txt", "");
        } else if (a == "TL64") {
            a = dir.write("tl64.txt", "64 5 15 0 4 7 1 1 0 1 1 0 0 12 3 2 5 0 2 0 0 1 1 1");
        }
    }
    RunOptions options;
    const std::string sink = dir.path() + "/stdout";
    options.stdout_path = sink.c_str();
    const Outcome r = run_program(RENDER, args, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // One line that says what is wrong; a usage error adds a pointer to the help.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.status == 2 ? 2 : 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out.wav"));
    EXPECT_EQ(test::read_file(sink), "");
}

INSTANTIATE_TEST_SUITE_P(
    Render, RenderFailures,
    ::testing::Values(
        FailureCase{"OutOfRangeField",
                    {"BAD", "-o", "OUT"},
                    1,
                    "bad.txt: modulator AR is 16, outside 0 to 15"},
        FailureCase{"MissingField", {"SHORT", "-o", "OUT"}, 1, "no value for modulator AM"},
        FailureCase{"MissingFile", {"nothing.txt", "-o", "OUT"}, 1, "nothing.txt: No such file"},
        FailureCase{"DirectoryAsTone", {"/", "-o", "OUT"}, 1, "quarvox-render: /: "},
        FailureCase{"SevenBytes",
                    {"-r", "71 61 1E 17 D0 78 00", "-o", "OUT"},
                    1,
                    "--registers: line 1: expected 8 bytes, found 7"},
        FailureCase{"BadNote", {PIANO, "-n", "A4,H2", "-o", "OUT"}, 2, "invalid note 'H2'"},
        FailureCase{"DrumTwice",
                    {PIANO, "-n", "C4+bd, bd + sd+bd", "-o", "OUT"},
                    2,
                    "invalid note list: 'bd' twice in a step"},
        FailureCase{"BadLength", {PIANO, "-l", "2min", "-o", "OUT"}, 2, "invalid length '2min'"},
        FailureCase{"ZeroLength", {PIANO, "-l", "0", "-o", "OUT"}, 2, "at least one sample"},
        FailureCase{"ShortReleaseSeveralNotes",
                    {PIANO, "-n", "A4,B4", "--release", "2smp", "-o", "OUT"},
                    2,
                    "at least 3smp"},
        FailureCase{"VolumeRange", {PIANO, "-v", "16", "-o", "OUT"}, 2, "invalid volume '16'"},
        FailureCase{"FnumAlone", {PIANO, "--fnum", "290", "-o", "OUT"}, 2, "go together"},
        FailureCase{"BlockAlone", {PIANO, "--block", "4", "-o", "OUT"}, 2, "go together"},
        FailureCase{"LongerThanAnHour",
                    {PIANO, "-l", "99999999999", "-o", "OUT"},
                    2,
                    "invalid length '99999999999': longer than an hour"},
        FailureCase{"EmptyTone", {"EMPTY", "-o", "OUT"}, 1, "no value for modulator TL"},
        FailureCase{"FirstValueOutOfRange",
                    {"TL64", "-o", "OUT"},
                    1,
                    "modulator TL is 64, outside 0 to 63"},
        FailureCase{"FnumRange",
                    {PIANO, "--fnum", "512", "--block", "4", "-o", "OUT"},
                    2,
                    "invalid F-number '512'"},
        FailureCase{"NoteAndFnum",
                    {PIANO, "-n", "A4", "--fnum", "1", "--block", "1", "-o", "OUT"},
                    2,
                    "not both"},
        FailureCase{"FileAndRegisters",
                    {PIANO, "-r", "00 00 00 00 00 00 00 00", "-o", "OUT"},
                    2,
                    "not both"},
        FailureCase{"TwoFiles", {PIANO, PIANO, "-o", "OUT"}, 2, "only one tone file"},
        FailureCase{"UnknownOption", {PIANO, "--loud", "-o", "OUT"}, 2, "unknown option '--loud'"},
        FailureCase{"MissingValue", {PIANO, "-o"}, 2, "needs a value"},
        FailureCase{"UnknownExtension", {PIANO, "-o", "out.mp3"}, 2, "--format wav, flac or raw"},
        FailureCase{"UnknownFormat", {PIANO, "--format", "ogg", "-o", "OUT"}, 2, "invalid format"},
        FailureCase{"RateWithRaw",
                    {PIANO, "--format", "raw", "--rate", "48000", "-o", "OUT"},
                    2,
                    "--rate does not apply"},
        FailureCase{"RateRange", {PIANO, "--rate", "100", "-o", "OUT"}, 2, "invalid rate '100'"},
        FailureCase{"NoSuchDirectory",
                    {PIANO, "-o", "/nonexistent/dir/x.wav"},
                    1,
                    "/nonexistent/dir/x.wav: No such file or directory"}),
    CaseName());

// The ways the output can fail: a full disk, a closed standard output, a pipe
// nobody reads, a file that may not grow. Each is status 1 with a message,
// and no file is left behind.
TEST(RenderProgram, FailedWritesAreReported) {
    RunOptions full;
    full.stdout_path = "/dev/full";
    Outcome r = run_program(RENDER, {PIANO, "-o", "-"}, full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quarvox-render: standard output: No space left on device\n");

    RunOptions closed;
    closed.close_stdout = true;
    r = run_program(RENDER, {PIANO, "--format", "raw"}, closed);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quarvox-render: standard output: Bad file descriptor\n");

    RunOptions broken;
    broken.broken_pipe = true;
    r = run_program(RENDER, {PIANO, "-o", "-"}, broken);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "") << "a reader that went away is no news";

    TempDir dir;
    RunOptions small;
    small.file_size_limit = 10000;
    for (const char* name : {"/x.wav", "/x.raw", "/x.flac"}) {
        r = run_program(RENDER, {PIANO, "-o", dir.path() + name}, small);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find(dir.path() + name + ": "), std::string::npos) << r.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a partial or temporary file is left";
}

TEST(RenderProgram, ReplacesAnExistingFileOnlyWhenDone) {
    TempDir dir;
    const std::string out = dir.write("x.wav", "old");
    RunOptions small;
    small.file_size_limit = 10000;
    EXPECT_EQ(run_program(RENDER, {PIANO, "-o", out}, small).status, 1);
    EXPECT_EQ(test::read_file(out), "old");
    EXPECT_EQ(run_program(RENDER, {PIANO, "-o", out}).status, 0);
    EXPECT_EQ(read_sound(out).rate, 48000);
}

TEST(RenderProgram, HelpAndVersion) {
    Outcome r = run_program(RENDER, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: quarvox-render [options] [FILE]\n", 0), 0u);
    r = run_program(RENDER, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("quarvox-render ") + QUARVOX_VERSION + "\n");
    RunOptions full;
    full.stdout_path = "/dev/full";
    EXPECT_EQ(run_program(RENDER, {"--help"}, full).status, 1);
}

std::vector<std::int16_t> raw_values(const std::string& bytes);

struct AcceptCase {
    std::string name;
    std::vector<std::string> args;
    std::size_t samples; // in the output, at the chip's rate for raw
};

class RenderAccepts : public ::testing::TestWithParam<AcceptCase> {};

// The ends of each option's range are taken.
TEST_P(RenderAccepts, TheEndsOfTheRanges) {
    const AcceptCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args = {PIANO, "-l", "100smp", "--release", "50smp"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const bool raw = std::find(args.begin(), args.end(), "raw") != args.end();
    const std::string out = dir.path() + (raw ? "/x.raw" : "/x.wav");
    args.insert(args.end(), {"-o", out});
    const Outcome r = run_program(RENDER, args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (raw) {
        EXPECT_EQ(test::read_file(out).size(), 2 * c.samples);
    } else {
        EXPECT_EQ(read_sound(out).samples.size(), c.samples);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Render, RenderAccepts,
    ::testing::Values(
        AcceptCase{"TopFnumAndBlock", {"--fnum", "511", "--block", "7", "--format", "raw"}, 150},
        AcceptCase{"QuietestVolume", {"-v", "15", "--format", "raw"}, 150},
        AcceptCase{"ShortestReleaseOfSeveralNotes",
                   {"-n", "A4,C5", "--release", "3smp", "--format", "raw"},
                   2 * 103 + 3},
        AcceptCase{"OneSample", {"-l", "1smp", "--release", "0smp", "--rate", "native"}, 1},
        // 150 chip samples resampled: 150 x rate / 49715.9, rounded.
        AcceptCase{"LowestRate", {"--rate", "8000"}, 24},
        AcceptCase{"HighestRate", {"--rate", "192000"}, 579}),
    CaseName());

// The defaults: the key is held 1 s (49716 samples) and released 0.5 s
// (24858), the same render as saying so. The tone releases at once, so the
// moment of the key-off shows in the output.
TEST(RenderProgram, DefaultLengthAndRelease) {
    const std::string sine = "21 21 3F 00 F0 F0 0F 0F";
    const Outcome plain = run_program(RENDER, {"-r", sine, "--format", "raw"});
    const Outcome said = run_program(
        RENDER, {"-r", sine, "--format", "raw", "-l", "49716smp", "--release", "24858smp"});
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out.size(), 2u * 74574);
    EXPECT_TRUE(plain.out == said.out);
    const Outcome earlier = run_program(
        RENDER, {"-r", sine, "--format", "raw", "-l", "49715smp", "--release", "24859smp"});
    EXPECT_TRUE(plain.out != earlier.out) << "the key-off comes at 1 s exactly";
}

// The rate of rising zero crossings of raw values [from, to), in Hz.
double crossing_rate(const std::vector<std::int16_t>& v, std::size_t from, std::size_t to) {
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        crossings += v[i - 1] < 0 && v[i] >= 0 ? 1 : 0;
    }
    return crossings * 49715.9 / static_cast<double>(to - from);
}

// Each note of a list plays at its own pitch: the second of A4,C5 at C5's.
TEST(RenderProgram, LaterNotesPlayAtTheirPitch) {
    // A plain sine: the modulator silent, the carrier full.
    const Outcome r = run_program(RENDER, {"-r", "21 21 3F 00 F0 F0 0F 0F", "-n", "A4,C5", "-l",
                                           "20000smp", "--release", "100smp", "--format", "raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::int16_t> v = raw_values(r.out);
    ASSERT_EQ(v.size(), 2u * 20100 + 3);
    EXPECT_NEAR(crossing_rate(v, 1000, 20000), 440.0, 5.0);
    EXPECT_NEAR(crossing_rate(v, 21200, 40100), 523.25, 5.0);
}

// --sustain changes the release (rate 5), for a sustained carrier and for a
// percussive one.
TEST(RenderProgram, SustainBitChangesTheRelease) {
    for (const char* tone : {"21 21 18 00 F0 F0 07 0F", "21 01 18 00 F0 F0 07 02"}) {
        const std::vector<std::string> args = {"-r",        tone,      "-l",       "2000smp",
                                               "--release", "5000smp", "--format", "raw"};
        std::vector<std::string> with = args;
        with.push_back("--sustain");
        const Outcome plain = run_program(RENDER, args);
        const Outcome sustained = run_program(RENDER, with);
        ASSERT_EQ(plain.status, 0);
        ASSERT_EQ(sustained.status, 0);
        ASSERT_EQ(plain.out.size(), sustained.out.size());
        // The same while the key is held, different after the key-off.
        EXPECT_TRUE(plain.out.substr(0, 2 * 2000) == sustained.out.substr(0, 2 * 2000)) << tone;
        EXPECT_TRUE(plain.out.substr(2 * 2010) != sustained.out.substr(2 * 2010)) << tone;
    }
}

// New files get the mode 0666 less the umask; the temporary file sits beside
// the target, so that a file on another file system is written too.
TEST(RenderProgram, ModesAndPlacesOfOutputFiles) {
    TempDir dir;
    for (const int mask : {0, 022, 077}) {
        RunOptions options;
        options.umask_value = mask;
        const std::string out = dir.path() + "/m" + std::to_string(mask) + ".wav";
        ASSERT_EQ(run_program(RENDER, {PIANO, "-o", out}, options).status, 0);
        struct stat info;
        ASSERT_EQ(stat(out.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0666u & ~static_cast<unsigned>(mask)) << mask;
    }
    if (std::filesystem::is_directory("/dev/shm")) {
        TempDir other; // under TMPDIR or /tmp
        const std::string shm = "/dev/shm/quarvox-render-test-" + std::to_string(getpid()) + ".wav";
        const Outcome r = run_program(RENDER, {PIANO, "-o", shm});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(test::read_file(shm).substr(0, 4), "RIFF");
        std::filesystem::remove(shm);
    }
}

// Standard input as the tone file; a file named by -o while standard output
// is a terminal; --version to a full standard output.
TEST(RenderProgram, StandardStreams) {
    RunOptions piped;
    const std::string text = test::read_file(PIANO);
    piped.stdin_data = text.c_str();
    const Outcome from_stdin = run_program(RENDER, {"-", "--format", "raw"}, piped);
    ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_TRUE(from_stdin.out == run_program(RENDER, {PIANO, "--format", "raw"}).out);

    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    TempDir dir;
    RunOptions terminal;
    const std::string tty = ttyname(slave);
    terminal.stdout_path = tty.c_str();
    const Outcome to_file = run_program(RENDER, {PIANO, "-o", dir.path() + "/x.wav"}, terminal);
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    close(master);
    close(slave);

    RunOptions full;
    full.stdout_path = "/dev/full";
    EXPECT_EQ(run_program(RENDER, {"--version"}, full).status, 1);
    const Outcome wav = run_program(RENDER, {PIANO, "-l", "10smp", "--release", "0"}, full);
    EXPECT_EQ(wav.status, 1);
    EXPECT_NE(wav.err.find("No space left on device"), std::string::npos) << wav.err;
}

// The picture's parts for a few renders: the title escaped, the envelope
// trace over the whole render, the waveform window, the last time tick and
// the key-on labels (drawn for up to eight notes).
TEST(RenderProgram, PictureParts) {
    TempDir dir;
    const std::string tone = dir.write("a&b.txt", test::read_file(PIANO));
    auto picture = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {tone,     "--format",           "raw", "-o", "/dev/null",
                                         "--plot", dir.path() + "/p.svg"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome r = run_program(RENDER, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return test::read_file(dir.path() + "/p.svg");
    };
    auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t p = 0; (p = text.find(part, p)) != std::string::npos; ++p) {
            ++n;
        }
        return n;
    };
    // Longer than one block of the render loop (8192 samples): 1.5 s.
    std::string svg = picture({});
    EXPECT_NE(svg.find(">" + dir.path() + "/a&amp;b.txt: A4, 1.500 s at 49716 Hz<"),
              std::string::npos);
    EXPECT_EQ(count(svg, "&b.txt"), 0u) << "an unescaped ampersand";
    EXPECT_NE(svg.find(">1.4 s</text>"), std::string::npos) << "the last tick";
    EXPECT_EQ(svg.find(">1.6 s</text>"), std::string::npos);
    // The trace: 800 columns up and back; the held note is drawn to the end
    // of the key (column 533 of 800) and the release falls to silence.
    const std::size_t d = svg.find(" d=\"M");
    ASSERT_NE(d, std::string::npos);
    const std::string path = svg.substr(d, svg.find('"', d + 4) - d);
    EXPECT_EQ(count(path, "L"), 1599u);
    const std::size_t held = path.find("L600 ");
    ASSERT_NE(held, std::string::npos);
    const double y_held = std::stod(path.substr(held + 5));
    EXPECT_LT(y_held, 175.0 - 20.0) << "the held note has height at 530 columns in";
    // Four periods of A4 (113 samples each), from the loudest part.
    EXPECT_NE(svg.find("Held waveform: 452 samples from "), std::string::npos);
    // The piano's carrier is half-wave: its low trace stays at the middle
    // line (y 175), where the sine's comes back below it.
    const auto lowest_of = [](const std::string& drawn) {
        const std::size_t start = drawn.find(" d=\"M");
        const std::string trace = drawn.substr(start, drawn.find('"', start + 4) - start);
        double lowest = 0.0;
        for (std::size_t at = trace.find("L870 "); at != std::string::npos;
             at = trace.find('L', at + 1)) {
            lowest = std::max(lowest, std::stod(trace.substr(trace.find(' ', at) + 1)));
        }
        return lowest;
    };
    EXPECT_NEAR(lowest_of(svg), 175.0, 0.5);
    ASSERT_EQ(run_program(RENDER, {"-r", "21 21 20 00 00 F0 07 07", "-o", "/dev/null", "--plot",
                                   dir.path() + "/sine.svg"})
                  .status,
              0);
    EXPECT_GT(lowest_of(test::read_file(dir.path() + "/sine.svg")), 175.0 + 100.0);
    // The key-off mark at 1 s of 1.5 s: 70 + 800 x 49716 / 74574.
    EXPECT_NE(svg.find("<line x1=\"603.3\" y1=\"60\" x2=\"603.3\" y2=\"290\" "
                       "stroke=\"#c0392b\""),
              std::string::npos);

    // The bytes of a tone given with -r name it, in capitals.
    ASSERT_EQ(run_program(RENDER, {"-r", "71 61 1e 17 d0 78 00 17", "-o", "/dev/null", "--plot",
                                   dir.path() + "/bytes.svg"})
                  .status,
              0);
    EXPECT_NE(
        test::read_file(dir.path() + "/bytes.svg").find(">tone 71 61 1E 17 D0 78 00 17: A4, "),
        std::string::npos);
    // 100 samples held: the window is all of it.
    svg = picture({"-l", "100smp"});
    EXPECT_NE(svg.find("Held waveform: 100 samples from 0.000 s after the first key-on"),
              std::string::npos);
    EXPECT_NE(svg.find(">0.5 s</text>"), std::string::npos);

    // Eight notes are labelled, nine are only marked.
    svg = picture({"-n", "C4,D4,E4,F4,G4,A4,B4,C5", "-l", "0.1", "--release", "0.05"});
    EXPECT_EQ(count(svg, ">key on<"), 8u);
    EXPECT_EQ(count(svg, "stroke=\"#1b8a3a\""), 8u);
    svg = picture({"-n", "C4,D4,E4,F4,G4,A4,B4,C5,D5", "-l", "0.1", "--release", "0.05"});
    EXPECT_EQ(count(svg, ">key on<"), 0u);
    EXPECT_EQ(count(svg, "stroke=\"#1b8a3a\""), 9u);
    EXPECT_NE(svg.find(": C4, D4, E4, F4, G4, A4, B4, C5, D5, 1.351 s"), std::string::npos);
}

// Chords, ROM instruments and drums play on the whole chip: raw holds MO + RO
// of each frame, 36 for a silent chip.
TEST(RenderProgram, WholeChipRenders) {
    const std::vector<std::string> timing = {"-l",      "3000smp",  "--release",
                                             "1000smp", "--format", "raw"};
    const auto render = [&](std::vector<std::string> args) {
        args.insert(args.begin(), timing.begin(), timing.end());
        return run_program(RENDER, args);
    };
    // ROM instrument 1 is the user tone holding its bytes, on every channel.
    const Outcome rom = render({"--instrument", "1", "-n", "A4+C5+E5"});
    const Outcome user = render({"-r", "71 61 1E 17 D0 78 00 17", "-n", "A4+C5+E5"});
    ASSERT_EQ(rom.status, 0) << rom.err;
    ASSERT_EQ(user.status, 0) << user.err;
    EXPECT_EQ(rom.out.size(), 2u * 4000);
    EXPECT_TRUE(rom.out == user.out);
    // A chord is more than its first note; two steps are twice as long.
    const Outcome one = render({"--instrument", "1", "-n", "A4"});
    EXPECT_TRUE(one.out != rom.out);
    EXPECT_EQ(render({"--instrument", "1", "-n", "A4+C5,E5"}).out.size(), 2u * 8000);
    // The drums sound over the silence of the rest of the chip.
    for (const char* drum : {"bd", "sd", "tom", "tc", "hh"}) {
        const Outcome r = render({"-n", drum});
        ASSERT_EQ(r.status, 0) << drum << r.err;
        const std::vector<std::int16_t> v = raw_values(r.out);
        EXPECT_EQ(v.front(), 36) << drum;
        EXPECT_TRUE(std::any_of(v.begin(), v.end(), [](std::int16_t x) { return x != 36; }))
            << drum;
    }
    EXPECT_TRUE(render({"-n", "bd"}).out != render({"-n", "hh"}).out);
    // What the whole chip cannot take.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--instrument", "16"},
          {"--instrument", "1", "-n", "A4+A4", "--format", "o"},
          {"--instrument", "1", "-n", "C4+D4+E4+F4+G4+A4+B4+C5+D5+E5"},
          {"--instrument", "1", "-n", "C4+D4+E4+F4+G4+A4+B4+bd"},
          {"--instrument", "1", "-n", "A4,,C5"}}) {
        EXPECT_EQ(render(bad).status, 2) << bad.back();
    }
}

// The chip's output values of a raw render, in order.
std::vector<std::int16_t> raw_values(const std::string& bytes) {
    std::vector<std::int16_t> v(bytes.size() / 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    }
    return v;
}

// A render of one channel's carrier output O, on standard output.
Outcome render_o(std::vector<std::string> args) {
    args.insert(args.end(), {"--format", "o", "-o", "-"});
    return run_program(RENDER, args);
}

// Everything a command writes to a pipe.
std::string through_pipe(const std::string& command) {
    std::FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buffer[1 << 14];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) {
        out.append(buffer, n);
    }
    pclose(p);
    return out;
}

// The same command gives the same bytes, at every rate and in both formats.
TEST(RenderProgram, SameBytesEveryRun) {
    TempDir dir;
    for (const char* name : {"/a.wav", "/a.flac"}) {
        for (const char* rate : {"44100", "48000", "96000"}) {
            const std::string out = dir.path() + name;
            ASSERT_EQ(run_program(RENDER, {PIANO, "--rate", rate, "-o", out}).status, 0);
            const std::string first = test::read_file(out);
            for (int run = 0; run < 2; ++run) {
                ASSERT_EQ(run_program(RENDER, {PIANO, "--rate", rate, "-o", out}).status, 0);
                EXPECT_EQ(test::read_file(out), first) << name << " at " << rate;
            }
        }
    }
}

// A WAV on a pipe is streamed: its sizes say "unknown" and the rest is the
// file's, byte for byte; a FLAC on a pipe is spooled in TMPDIR.
TEST(RenderProgram, PipesGetAStreamedWav) {
    TempDir dir;
    const std::string file = dir.path() + "/a.wav";
    ASSERT_EQ(run_program(RENDER, {PIANO, "-o", file}).status, 0);
    const std::string whole = test::read_file(file);
    const std::string streamed = through_pipe(RENDER + " " + PIANO + " 2>/dev/null");
    ASSERT_EQ(streamed.size(), whole.size());
    EXPECT_EQ(streamed.substr(0, 4), "RIFF");
    EXPECT_EQ(streamed.substr(4, 4), std::string(4, '\xFF'));
    EXPECT_EQ(streamed.substr(36, 4), "data");
    EXPECT_EQ(streamed.substr(40, 4), std::string(4, '\xFF'));
    EXPECT_EQ(streamed.substr(8, 28), whole.substr(8, 28));
    EXPECT_EQ(streamed.substr(44), whole.substr(44));

    const std::string flac = through_pipe(RENDER + " " + PIANO + " --format flac 2>/dev/null");
    ASSERT_EQ(run_program(RENDER, {PIANO, "-o", dir.path() + "/a.flac"}).status, 0);
    EXPECT_EQ(flac, test::read_file(dir.path() + "/a.flac"));
    const std::string err = dir.path() + "/err";
    through_pipe("TMPDIR=" + dir.path() + "/missing " + RENDER + " " + PIANO + " --format flac 2>" +
                 err);
    EXPECT_NE(test::read_file(err).find("cannot make a temporary file in " + dir.path() +
                                        "/missing: No such file or directory"),
              std::string::npos)
        << test::read_file(err);
    // A spool that fills is named as the spool, not as standard output.
    const std::string out =
        through_pipe("TMPDIR=" + dir.path() + " sh -c \"trap '' XFSZ; ulimit -f 20; exec " +
                     RENDER + " " + PIANO + " --format flac 2>" + err + "\"");
    EXPECT_EQ(out, "");
    EXPECT_EQ(test::read_file(err),
              "quarvox-render: the temporary file in " + dir.path() + ": File too large\n");
}

// A tone file that cannot be read says why, with its name.
TEST(RenderProgram, UnreadableToneFileSaysWhy) {
    TempDir dir;
    const Outcome r = run_program(RENDER, {dir.path(), "-o", "/dev/null", "--format", "raw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quarvox-render: " + dir.path() + ": Is a directory\n");
}

// Blanks around the notes of a list are no part of them; a note above the
// chip's range is refused with the highest it plays.
TEST(RenderProgram, NoteListWords) {
    const Outcome tight = render_o({PIANO, "-n", "A4,C5", "-l", "200smp", "--release", "9smp"});
    const Outcome loose = render_o({PIANO, "-n", " A4 ,\tC5", "-l", "200smp", "--release", "9smp"});
    ASSERT_EQ(tight.status, 0) << tight.err;
    ASSERT_EQ(loose.status, 0) << loose.err;
    EXPECT_TRUE(loose.out == tight.out);
    for (const char* note : {"127", "G9", "A8", "G8", "115"}) {
        const Outcome r = render_o({PIANO, "-n", note});
        EXPECT_EQ(r.status, 2) << note;
        EXPECT_NE(r.err.find("above the chip's highest note, F#8 (MIDI 114)"), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(render_o({PIANO, "-n", "F#8", "-l", "10smp"}).status, 0);
}

// --release silent: each note sounds until its output is the silence of a
// fully attenuated carrier, and no longer.
TEST(RenderProgram, ReleaseUntilSilent) {
    const Outcome one = render_o({PIANO, "-l", "2000smp", "--release", "silent"});
    ASSERT_EQ(one.status, 0) << one.err;
    const std::vector<std::int16_t> v = raw_values(one.out);
    ASSERT_GT(v.size(), 2000u);
    EXPECT_EQ(v.back(), 0);
    // The note was still sounding a few samples before the end.
    EXPECT_TRUE(std::any_of(v.end() - 40, v.end() - 1, [](std::int16_t x) { return x != 0; }));
    // A much longer release adds nothing but silence after that point.
    const Outcome longer = render_o({PIANO, "-l", "2000smp", "--release", "20000smp"});
    const std::vector<std::int16_t> w = raw_values(longer.out);
    ASSERT_GT(w.size(), v.size());
    EXPECT_TRUE(std::equal(v.begin(), v.end(), w.begin()));
    EXPECT_TRUE(std::all_of(w.begin() + static_cast<long>(v.size()), w.end(),
                            [](std::int16_t x) { return x == 0; }));

    // Several notes: each ends in silence before the next.
    const Outcome three =
        render_o({PIANO, "-n", "A4,C5,E5", "-l", "1000smp", "--release", "silent"});
    ASSERT_EQ(three.status, 0) << three.err;
    EXPECT_EQ(raw_values(three.out).back(), 0);

    // Release rate 0 holds the note for ever: said at once, nothing written.
    const Outcome held =
        render_o({"-r", "21 21 18 00 F0 C0 07 00", "-l", "100smp", "--release", "silent"});
    EXPECT_EQ(held.status, 1);
    EXPECT_NE(held.err.find("does not die away"), std::string::npos) << held.err;
    EXPECT_EQ(held.out, "");
}

// The levels of WAV and FLAC: --gain scales, --dc-block centres silence on
// 0, and samples held at full scale are counted on standard error.
TEST(RenderProgram, LevelsOfTheSound) {
    TempDir dir;
    const std::string plain = dir.path() + "/plain.wav";
    const std::string half = dir.path() + "/half.wav";
    const std::string centred = dir.path() + "/centred.wav";
    // The piano has died away after a second of its release.
    const std::vector<std::string> tone = {PIANO, "--rate",    "native", "-l",
                                           "0.1", "--release", "1.5"};
    auto with = [&](std::vector<std::string> extra, const std::string& out) {
        std::vector<std::string> args = tone;
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-o", out});
        return run_program(RENDER, args);
    };
    ASSERT_EQ(with({}, plain).status, 0);
    ASSERT_EQ(with({"--gain", "-6.0206"}, half).status, 0);
    ASSERT_EQ(with({"--dc-block"}, centred).status, 0);
    const Sound p = read_sound(plain);
    const Sound h = read_sound(half);
    const Sound c = read_sound(centred);
    ASSERT_EQ(h.samples.size(), p.samples.size());
    for (std::size_t i = 0; i < p.samples.size(); ++i) {
        ASSERT_LE(std::abs(h.samples[i] - p.samples[i] / 2.0), 1.0) << i;
    }
    // The plain render's silence is six times the chip's 36; the blocked
    // one's settles on 0, and starts there: no click of 216 at the start.
    ASSERT_EQ(c.samples.size(), p.samples.size());
    EXPECT_EQ(p.samples[0], 216);
    EXPECT_EQ(c.samples[0], 0);
    for (std::size_t i = p.samples.size() - 2000; i < p.samples.size(); ++i) {
        ASSERT_EQ(p.samples[i], 216) << i;
        ASSERT_LE(std::abs(c.samples[i]), 2) << i;
    }

    Outcome r = run_program(RENDER, {PIANO, "-o", dir.path() + "/loud.wav", "--gain", "30"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(" samples were held at full scale"), std::string::npos) << r.err;
    r = with({}, plain);
    EXPECT_EQ(r.err, "") << "the exact levels at the chip's rate never clip";
    for (const char* bad : {"x", "61", "-61", "nan", "1e999", ""}) {
        EXPECT_EQ(run_program(RENDER, {PIANO, "-o", plain, "--gain", bad}).status, 2) << bad;
    }
    EXPECT_EQ(
        run_program(RENDER, {PIANO, "--format", "raw", "--dc-block", "-o", "/dev/null"}).status, 2);
}

} // namespace
} // namespace quarvox

namespace quarvox {
namespace {

// Audio is never written to a terminal: standard output a pseudo-terminal.
TEST(RenderProgram, RefusesATerminal) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    test::TempDir dir;
    const std::string err_path = dir.path() + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(slave, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        close(master);
        execl(QUARVOX_RENDER_BINARY, QUARVOX_RENDER_BINARY, QUARVOX_EXAMPLES "/piano.txt",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(slave);
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_NE(test::read_file(err_path).find("will not write audio to a terminal"),
              std::string::npos);
}

// A tone awaited from a terminal: said on standard error, then read to the
// end of the input (Ctrl-D) and rendered.
TEST(RenderProgram, SaysItWaitsForATone) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    test::TempDir dir;
    const std::string err_path = dir.path() + "/err";
    const std::string out = dir.path() + "/a.raw";
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(slave, STDIN_FILENO);
        dup2(err, STDERR_FILENO);
        close(master);
        execl(QUARVOX_RENDER_BINARY, QUARVOX_RENDER_BINARY, "-l", "10smp", "--release", "10smp",
              "-o", out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(slave);
    const std::string tone = test::read_file(QUARVOX_EXAMPLES "/piano.txt");
    for (std::size_t at = 0; at < tone.size();) { // line by line, as typed
        const std::size_t end = std::min(tone.find('\n', at), tone.size() - 1) + 1;
        ASSERT_EQ(write(master, tone.data() + at, end - at), static_cast<ssize_t>(end - at));
        at = end;
    }
    ASSERT_EQ(write(master, "\x04", 1), 1);
    // One Ctrl-D must do: a program still waiting after 10 s is stopped.
    int status = 0;
    for (int tenths = 0; waitpid(pid, &status, WNOHANG) == 0; ++tenths) {
        if (tenths == 100) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(100000);
    }
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test::read_file(err_path), "quarvox-render: reading a tone from standard input; end "
                                         "it with Ctrl-D, or name a tone file\n");
    EXPECT_EQ(test::read_file(out).size(), 2u * 20);
}

} // namespace
} // namespace quarvox

namespace quarvox {
namespace {

std::vector<std::int16_t> sound_of(const test::TempDir& dir, const std::string& name) {
    return read_sound(dir.path() + "/" + name).samples;
}

// One level for every kind of render: a note is the same sound whether it
// plays on channel 0 alone, as ROM instrument 1 (which holds these bytes) on
// the whole chip, or through quarvox-play as a write list; a chord of two is
// louder than either note.
TEST(RenderProgram, OneLevelForEveryKindOfRender) {
    test::TempDir dir;
    const std::string tone = "71 61 1E 17 D0 78 00 17";
    const std::vector<std::string> timing = {"-l", "3000smp", "--release", "2000smp"};
    const auto render = [&](std::vector<std::string> args, const std::string& out) {
        args.insert(args.end(), timing.begin(), timing.end());
        args.insert(args.end(), {"-o", dir.path() + "/" + out});
        const Outcome r = run_program(RENDER, args);
        EXPECT_EQ(r.status, 0) << out << ": " << r.err;
    };
    render({"-r", tone, "-n", "A4"}, "one.raw");
    render({"--instrument", "1", "-n", "A4"}, "rom.raw");
    render({"-r", tone, "-n", "A4"}, "one.wav");
    render({"--instrument", "1", "-n", "A4"}, "rom.wav");
    render({"-r", tone, "-n", "A4+E5"}, "chord.wav");
    render({"-r", tone, "-n", "E5"}, "e5.wav");

    // The write list of the one-channel render: setup write k before frame
    // 3k + 1, the key-on before frame 64 (A4: F-number 290, block 4).
    const char* const bytes[8] = {"71", "61", "1E", "17", "D0", "78", "00", "17"};
    std::string list = "render 64 5000\n";
    for (int k = 0; k < 8; ++k) {
        list += std::to_string(3 * k) + " 0" + std::to_string(k) + " " + bytes[k] + " 15 18\n";
    }
    list += "24 30 00 15 18\n27 10 22 15 18\n30 20 09 15 18\n63 20 19 15 18\n3063 20 09 15 18\n";
    const std::string a4 = dir.write("a4.txt", list);
    ASSERT_EQ(run_program(QUARVOX_PLAY_BINARY, {a4, "-o", dir.path() + "/play.raw"}).status, 0);
    ASSERT_EQ(run_program(QUARVOX_PLAY_BINARY, {a4, "-o", dir.path() + "/play.wav"}).status, 0);

    const std::string one = test::read_file(dir.path() + "/one.raw");
    ASSERT_EQ(one.size(), 2u * 5000);
    EXPECT_TRUE(one == test::read_file(dir.path() + "/rom.raw"));
    EXPECT_TRUE(one == test::read_file(dir.path() + "/play.raw"));
    const std::vector<std::int16_t> wav = sound_of(dir, "one.wav");
    EXPECT_EQ(wav, sound_of(dir, "rom.wav"));
    EXPECT_EQ(wav, sound_of(dir, "play.wav"));

    // The held part's mean square about its mean: the chord's is near the
    // sum of its notes', well above either.
    const auto power = [](const std::vector<std::int16_t>& v) {
        double mean = 0.0;
        for (std::size_t i = 500; i < 2500; ++i) {
            mean += v[i] / 2000.0;
        }
        double sum = 0.0;
        for (std::size_t i = 500; i < 2500; ++i) {
            sum += (v[i] - mean) * (v[i] - mean) / 2000.0;
        }
        return sum;
    };
    const double low = power(wav);
    const double high = power(sound_of(dir, "e5.wav"));
    const double chord = power(sound_of(dir, "chord.wav"));
    EXPECT_GT(low, 10000.0) << "the note sounds";
    EXPECT_GT(chord, 1.5 * std::max(low, high));
}

} // namespace
} // namespace quarvox

namespace quarvox {
namespace {

// Chords and drums take --release silent (each step until the chip is
// silent again) and --plot (the picture of the whole chip's output).
TEST(RenderProgram, ChordsReleaseUntilSilentAndDraw) {
    test::TempDir dir;
    const auto raw = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"-r", "71 61 1E 17 D0 78 00 17", "-l", "2000smp", "--format",
                                 "raw", "-o", "-"});
        const Outcome r = run_program(RENDER, args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::int16_t> v(r.out.size() / 2);
        std::memcpy(v.data(), r.out.data(), 2 * v.size());
        return v;
    };
    const std::vector<std::int16_t> silent = raw({"-n", "C4+E4+G4", "--release", "silent"});
    const std::vector<std::int16_t> longer = raw({"-n", "C4+E4+G4", "--release", "60000smp"});
    ASSERT_GT(silent.size(), 2100u);
    ASSERT_LT(silent.size(), longer.size());
    // The same sound up to its end, sounding a few samples before it, then
    // nothing but the silent chip's 36.
    EXPECT_TRUE(std::equal(silent.begin(), silent.end(), longer.begin()));
    EXPECT_TRUE(std::any_of(silent.end() - 40, silent.end() - 1, [](int x) { return x != 36; }));
    EXPECT_EQ(silent.back(), 36);
    EXPECT_TRUE(std::all_of(longer.begin() + static_cast<long>(silent.size()), longer.end(),
                            [](int x) { return x == 36; }));
    // Two steps: the second starts where the first fell silent.
    const std::vector<std::int16_t> two = raw({"-n", "C4+E4,bd", "--release", "silent"});
    EXPECT_EQ(two.back(), 36);

    const std::string svg = dir.path() + "/chord.svg";
    const Outcome r =
        run_program(RENDER, {"-r", "71 61 1E 17 D0 78 00 17", "-n", "C4+E4+G4,D4+F4+A4", "-l",
                             "0.2", "--release", "0.1", "--plot", svg, "-o", "/dev/null"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string picture = test::read_file(svg);
    EXPECT_NE(picture.find("Amplitude over the whole render (MO + RO of the whole chip, less its "
                           "silence)"),
              std::string::npos);
    // Titled with what was played, as the command named it.
    EXPECT_NE(picture.find(">tone 71 61 1E 17 D0 78 00 17: C4+E4+G4, D4+F4+A4, 0.600 s at 49716 "
                           "Hz<"),
              std::string::npos)
        << picture.substr(0, 800);
    const struct {
        std::vector<std::string> args;
        std::string title;
    } titled[] = {
        {{"--instrument", "3", "-n", "C4 + E4", "-l", "0.2"}, ">ROM instrument 3: C4+E4, "},
        {{"-n", "bd, sd+hh", "-l", "0.2", "--release", "1smp"}, ">rhythm: bd, sd+hh, "},
        {{"-r", "71 61 1E 17 D0 78 00 17", "-n", "C4+bd", "--release", "1smp"},
         ">tone 71 61 1E 17 D0 78 00 17: C4+bd, "},
    };
    for (const auto& t : titled) {
        std::vector<std::string> args = t.args;
        args.insert(args.end(), {"--plot", svg, "-o", "/dev/null"});
        ASSERT_EQ(run_program(RENDER, args).status, 0) << t.title;
        const std::string drawn = test::read_file(svg);
        EXPECT_NE(drawn.find(t.title), std::string::npos) << drawn.substr(0, 800);
        // Every label lies within the frame (70 to 70 + 800).
        for (std::size_t at = 0; (at = drawn.find("class=\"mark\"", at)) != std::string::npos;
             ++at) {
            const std::size_t x = drawn.rfind("x=\"", at) + 3;
            const double left = std::stod(drawn.substr(x));
            const bool anchored_end =
                drawn.substr(at, 80).find("text-anchor=\"end\"") != std::string::npos;
            EXPECT_LE(anchored_end ? left : left + 48.0, 870.0) << drawn.substr(at - 40, 120);
        }
    }
    std::size_t marks = 0;
    for (std::size_t at = 0; (at = picture.find(">key on<", at)) != std::string::npos; ++at) {
        ++marks;
    }
    EXPECT_EQ(marks, 2u);
}

} // namespace
} // namespace quarvox

namespace quarvox {
namespace {

int collect_step(void* context, const ChordStep& step) {
    static_cast<std::vector<ChordStep>*>(context)->push_back(step);
    return 0;
}

// The data written to each register by the render of a note list, in bus
// order.
struct ChordWrites {
    Schedule schedule;
    std::vector<std::pair<int, int>> writes; // (register, value)
    std::vector<int> operator()(int reg) const {
        std::vector<int> values;
        for (const auto& [r, v] : writes) {
            if (r == reg) {
                values.push_back(v);
            }
        }
        return values;
    }
};

ChordWrites chord_writes(const char* notes, int volume, bool sustain) {
    std::vector<ChordStep> steps;
    char message[NOTE_LIST_MESSAGE_SIZE];
    EXPECT_EQ(parse_note_list(notes, collect_step, &steps, message, sizeof message), 0) << message;
    ChordPlan plan{};
    plan.volume = volume;
    plan.sustain = sustain;
    plan.steps = steps.data();
    plan.step_count = steps.size();
    plan.on = 1000;
    plan.off = 500;
    ChordWrites w;
    chord_schedule(plan, w.schedule);
    int selected = -1;
    for (const BusEvent& e : w.schedule.events[0]) {
        if (!e.data) {
            selected = e.value;
        } else {
            w.writes.emplace_back(selected, e.value);
        }
    }
    return w;
}

// The writes of a render with drums, in bus order: the drum pitches and
// volumes drivers use, rhythm mode, and each step's keys in $0E.
TEST(Chords, DrumWritesAndKeys) {
    const ChordWrites value_of = chord_writes("C4+bd,E4+sd+hh,G4+tom+tc", 3, false);
    const Schedule& schedule = value_of.schedule;
    EXPECT_EQ(value_of(0x16), std::vector<int>{0x20});
    EXPECT_EQ(value_of(0x17), std::vector<int>{0x50});
    EXPECT_EQ(value_of(0x18), std::vector<int>{0xC0});
    EXPECT_EQ(value_of(0x26), std::vector<int>{0x05});
    EXPECT_EQ(value_of(0x27), std::vector<int>{0x05});
    EXPECT_EQ(value_of(0x28), std::vector<int>{0x01});
    EXPECT_EQ(value_of(0x36), std::vector<int>{0x03}); // BD's volume, the low nibble
    EXPECT_EQ(value_of(0x37), std::vector<int>{0x33}); // HH and SD
    EXPECT_EQ(value_of(0x38), std::vector<int>{0x33}); // TOM and TC
    // Rhythm mode on, then each step's keys and their release.
    EXPECT_EQ(value_of(0x0E), (std::vector<int>{0x20, 0x30, 0x20, 0x29, 0x20, 0x26, 0x20}));
    // The melody keys on channel 0 with each step's note: C4, E4, G4 (F-numbers
    // 345, 435 and 258 in blocks 3, 3 and 4), after the setup's key-off.
    EXPECT_EQ(value_of(0x20), (std::vector<int>{0x07, 0x17, 0x07, 0x17, 0x07, 0x19, 0x09}));
    EXPECT_EQ(value_of(0x10), (std::vector<int>{0x59, 0x59, 0xB3, 0x02}));
    EXPECT_TRUE(value_of(0x21).empty()) << "one melody channel";
    // All in the bus's order, the writes spaced.
    for (std::size_t i = 1; i < schedule.events[0].size(); ++i) {
        EXPECT_GE(schedule.events[0][i].position, schedule.events[0][i - 1].position + 3) << i;
    }
}

} // namespace
} // namespace quarvox

namespace quarvox {
namespace {

// Chords of F-numbers of 256 and more: bit 8 in each channel's $20, the low
// bits in $10; --sustain sets bit 5 of every $20 write. C4, E4, G4 are 345,
// 435 (block 3) and 258 (block 4); D4, F4, A4 387, 460 (block 3) and 290
// (block 4).
TEST(Chords, HighFnumbersOnEveryChannel) {
    for (const bool sustain : {false, true}) {
        const ChordWrites w = chord_writes("C4+E4+G4,D4+F4+A4", 0, sustain);
        const int sus = sustain ? 0x20 : 0;
        EXPECT_EQ(w(0x10), (std::vector<int>{0x59, 0x59, 0x83}));
        EXPECT_EQ(w(0x11), (std::vector<int>{0xB3, 0xB3, 0xCC}));
        EXPECT_EQ(w(0x12), (std::vector<int>{0x02, 0x02, 0x22}));
        // Setup, then each step's key-on and key-off.
        EXPECT_EQ(w(0x20),
                  (std::vector<int>{sus | 0x07, sus | 0x17, sus | 0x07, sus | 0x17, sus | 0x07}));
        EXPECT_EQ(w(0x21),
                  (std::vector<int>{sus | 0x07, sus | 0x17, sus | 0x07, sus | 0x17, sus | 0x07}));
        EXPECT_EQ(w(0x22),
                  (std::vector<int>{sus | 0x09, sus | 0x19, sus | 0x09, sus | 0x19, sus | 0x09}));
        EXPECT_EQ(w(0x30), std::vector<int>{0x00});
        EXPECT_TRUE(w(0x0E).empty()) << "no rhythm mode without drums";
    }
}

} // namespace
} // namespace quarvox

namespace quarvox {
namespace {

// The sound of chords and drums, sample for sample at the chip's own rate:
// recordings of this build made once the writes above and the chip's
// reference lists held, so that any change to what a chord sounds like, in
// its writes or in the chip, shows.
struct ChordSound {
    std::string name;
    std::vector<std::string> args;
    std::string file;
};

class ChordSounds : public ::testing::TestWithParam<ChordSound> {};

TEST_P(ChordSounds, AreTheRecordedSamples) {
    std::vector<std::string> args = {
        "-r", "71 61 1E 17 D0 78 00 17", "-l", "0.04", "--release", "0.03", "--format", "raw", "-o",
        "-"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const Outcome r = test::run_program(RENDER, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string want = test::read_file(QUARVOX_TEST_DATA "/chords/" + GetParam().file);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(r.out.size(), want.size());
    const auto [got_at, want_at] = std::mismatch(r.out.begin(), r.out.end(), want.begin());
    EXPECT_EQ(got_at, r.out.end()) << "first differing sample " << (got_at - r.out.begin()) / 2;
}

INSTANTIATE_TEST_SUITE_P(
    Chords, ChordSounds,
    ::testing::Values(ChordSound{"Triads", {"-n", "C4+E4+G4,D4+F4+A4"}, "triads.raw"},
                      ChordSound{"TriadsSustained",
                                 {"-n", "C4+E4+G4,D4+F4+A4", "--sustain"},
                                 "triads-sustain.raw"},
                      ChordSound{"DrumsAtVolume3",
                                 {"-n", "C4+bd,E4+sd+hh,G4+tom+tc", "-v", "3"},
                                 "drums-v3.raw"}),
    CaseName());

// "-" names standard input as the tone file.
TEST(RenderProgram, DashIsStandardInput) {
    const std::vector<std::string> args = {"-l",       "200smp", "--release", "100smp",
                                           "--format", "o",      "-o",        "-"};
    std::vector<std::string> named = {PIANO};
    named.insert(named.end(), args.begin(), args.end());
    std::vector<std::string> dash = {"-"};
    dash.insert(dash.end(), args.begin(), args.end());
    test::RunOptions in;
    in.stdin_path = PIANO.c_str();
    const Outcome a = run_program(RENDER, named);
    const Outcome b = run_program(RENDER, dash, in);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(a.out == b.out);
    EXPECT_EQ(a.out.size(), 2u * 300);
}

} // namespace
} // namespace quarvox
