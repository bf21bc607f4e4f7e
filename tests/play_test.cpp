// quarvox-play: the reference write lists through the program, the canonical
// schedule of a VGM log against a write list made by hand, the tone of a log
// replaced, damaged logs, and the WAV's values.
#include "support.hpp"
#include "vgm_log.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarvox::test {
namespace {

const std::string PLAY = QUARVOX_PLAY_BINARY;
const std::string RIP = QUARVOX_RIP_BINARY;
const std::string DATA = QUARVOX_TEST_DATA "/chip-reference/";

std::uint32_t crc_of(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::vector<std::int16_t> values_of(const std::string& bytes) {
    std::vector<std::int16_t> v(bytes.size() / 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    }
    return v;
}

// Every reference case through --format frames: the CRC-32 of the whole
// output, as expected.txt gives it.
TEST(PlayProgram, ReferenceWriteListsFrameForFrame) {
    std::ifstream in(DATA + "expected.txt");
    int cases = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream f(line);
        std::string name, crc;
        std::uint64_t start = 0, count = 0;
        f >> name >> start >> count >> crc;
        const Outcome r = run_program(PLAY, {DATA + name + ".txt", "--format", "frames"});
        ASSERT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(r.out.size(), 26 * count) << name;
        EXPECT_EQ(crc_of(r.out), std::stoul(crc, nullptr, 16)) << name;
        ++cases;
    }
    EXPECT_EQ(cases, 58);
}

// A log and the write list its canonical schedule makes, worked out by
// hand: commands at time 0 are 24 cycles apart; the one after a wait of 735
// samples starts at floor(735 x 3579545 / 176400) = 14914 = cycle 10 of
// frame 828; the render has floor(1470 x 3579545 / 3175200) = 1657 frames.
TEST(PlayProgram, CanonicalScheduleOfALog) {
    TempDir dir;
    Log log;
    log.write(0x30, 0x10).write(0x10, 0xAC).wait(735).write(0x20, 0x19).wait(735).end();
    const std::string vgm = dir.write("s.vgm", log.bytes());
    const std::string list = dir.write("s.txt",
                                       "render 0 1657\n"
                                       "0 30 10 0 3\n"
                                       "1 10 AC 6 9\n" // 24 and 27
                                       "828 20 19 10 13\n");
    const Outcome a = run_program(PLAY, {vgm, "--format", "frames"});
    const Outcome b = run_program(PLAY, {list, "--format", "frames"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out.size(), 26u * 1657);
    EXPECT_TRUE(a.out == b.out);
    // The note sounds: MO leaves silence's 18.
    const std::vector<std::int16_t> v = values_of(a.out);
    bool sounding = false;
    for (std::size_t i = 11; i < v.size(); i += 13) {
        sounding = sounding || v[i] != 18;
    }
    EXPECT_TRUE(sounding);
}

// --tone: the log played as if its tone writes held the tone's bytes.
TEST(PlayProgram, ToneReplacesTheLogsTone) {
    TempDir dir;
    const std::vector<int> violin = {0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17};
    const std::vector<int> piano = {0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25};
    const auto song = [](const std::vector<int>& tone) {
        return Log().tone(tone).key_on(0).wait(2000).key_off(0).wait(500).end().bytes();
    };
    const Outcome edited =
        run_program(PLAY, {dir.write("piano.vgm", song(piano)), "--format", "raw"});
    const Outcome replaced = run_program(PLAY, {dir.write("violin.vgm", song(violin)), "--format",
                                                "raw", "--tone", QUARVOX_EXAMPLES "/piano.txt"});
    const Outcome original = run_program(PLAY, {dir.path() + "/violin.vgm", "--format", "raw"});
    ASSERT_EQ(edited.status, 0) << edited.err;
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_TRUE(replaced.out == edited.out);
    EXPECT_TRUE(replaced.out != original.out);
}

// At the chip's own rate a WAV holds six times MO + RO of each frame.
TEST(PlayProgram, NativeWavIsSixTimesMoPlusRo) {
    TempDir dir;
    const std::string list = DATA + "p16_rhythm_kit.txt";
    const Outcome frames = run_program(PLAY, {list, "--format", "frames"});
    const std::string wav = dir.path() + "/k.wav";
    ASSERT_EQ(run_program(PLAY, {list, "--rate", "native", "-o", wav}).status, 0);
    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames));
    sf_read_short(f, samples.data(), info.frames);
    sf_close(f);
    const std::vector<std::int16_t> v = values_of(frames.out);
    ASSERT_EQ(samples.size() * 13, v.size());
    for (std::size_t n = 0; n < samples.size(); ++n) {
        ASSERT_EQ(samples[n], 6 * (v[13 * n + 11] + v[13 * n + 12])) << n;
    }
}

// Damaged logs: every prefix of a log is a clean render or an error with the
// offset, never a crash; a log without a YM2413 is an error; other chips'
// commands are skipped with one warning.
TEST(PlayProgram, DamagedAndForeignLogs) {
    TempDir dir;
    Log log;
    log.data_offset = 0x40;
    log.op({0x50, 0x9F}) // another chip's command
        .write(0x30, 0x10)
        .write(0x10, 0xAC)
        .write(0x20, 0x19)
        .op({0x67, 0x66, 0x00, 0x03, 0x00, 0x00, 0x00, 1, 2, 3})
        .wait(300)
        .op({0x50, 0x9F})
        .op({0xA0, 0x07, 0x38}) // and one of the AY-3-8910
        .end();
    const std::string whole = log.bytes();
    const Outcome good = run_program(PLAY, {dir.write("g.vgm", whole), "--format", "raw"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(
        good.err,
        "quarvox-play: warning: " + dir.path() +
            "/g.vgm: 2 commands of the SN76489 (the header gives it no clock), 1 command of the "
            "AY-3-8910 (the header gives it no clock) skipped\n");
    Log one;
    one.op({0x50, 0x9F}).write(0x30, 0x10).wait(300).end();
    EXPECT_EQ(run_program(PLAY, {dir.write("one.vgm", one.bytes()), "--format", "raw"}).err,
              "quarvox-play: warning: " + dir.path() +
                  "/one.vgm: 1 command of the SN76489 (the header gives it no clock) skipped\n");
    // A chip quarvox-play does not play (a Y8950); one --chips leaves out is
    // no surprise, and not counted.
    Log y8950;
    y8950.field(0x0C, 3579545).op({0x5C, 0x08, 0x00}).op({0x50, 0x9F}).write(0x30, 0x10);
    y8950.wait(300).end();
    EXPECT_EQ(run_program(PLAY, {dir.write("y.vgm", y8950.bytes()), "--chips", "ym2413", "-o",
                                 dir.path() + "/y.wav"})
                  .err,
              "quarvox-play: warning: " + dir.path() +
                  "/y.vgm: 1 command of the Y8950 (quarvox-play does not play it) skipped\n");
    for (std::size_t n = 0; n < whole.size(); ++n) {
        const Outcome r =
            run_program(PLAY, {dir.write("p.vgm", whole.substr(0, n)), "--format", "raw"});
        EXPECT_EQ(r.signal, 0) << n;
        EXPECT_TRUE(r.status == 0 || r.status == 1) << n;
        if (r.status == 1 && n >= 4) {
            EXPECT_NE(r.err.find("offset 0x"), std::string::npos) << n << r.err;
        }
    }
    // Random damage, a few bytes at a time: a clean render or an error, never
    // a crash.
    std::uint32_t seed = 12345;
    for (int run = 0; run < 60; ++run) {
        std::string damaged = whole;
        for (int k = 0; k < 3; ++k) {
            seed = seed * 1664525u + 1013904223u;
            damaged[(seed >> 8) % damaged.size()] = static_cast<char>(seed >> 24);
        }
        const Outcome r =
            run_program(PLAY, {dir.write("d.vgm", damaged), "--format", "raw", "--length", "1s"});
        EXPECT_EQ(r.signal, 0) << run;
        EXPECT_TRUE(r.status == 0 || r.status == 1) << run << r.err;
    }
    Log none;
    none.clock = 0;
    const Outcome r = run_program(PLAY, {dir.write("n.vgm", none.end().bytes())});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("has no YM2413"), std::string::npos) << r.err;
}

std::vector<std::int16_t> wav_samples(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<std::int16_t> samples(f != nullptr ? static_cast<std::size_t>(info.frames) : 0);
    if (f != nullptr) {
        sf_read_short(f, samples.data(), info.frames);
        sf_close(f);
    }
    return samples;
}

// Stems: one file per channel and rhythm instrument, each alone. A part left
// out reaches the pins as a silent slot's 0 (a code of +1 on each pin), so
// the stems add up to the mix and six times 36 for each of the other 13
// stems.
TEST(PlayProgram, StemsAddUpToTheMix) {
    TempDir dir;
    const std::string list = DATA + "p17_rhythm_melody.txt";
    const std::string mix = dir.path() + "/mix.wav";
    ASSERT_EQ(run_program(PLAY, {list, "--rate", "native", "-o", mix}).status, 0);
    const Outcome r = run_program(PLAY, {list, "--rate", "native", "--stems", dir.path() + "/s"});
    ASSERT_EQ(r.status, 0) << r.err;
    const char* const parts[14] = {"0", "1", "2",  "3",  "4",   "5",  "6",
                                   "7", "8", "bd", "sd", "tom", "tc", "hh"};
    const std::vector<std::int16_t> whole = wav_samples(mix);
    std::vector<std::int32_t> sum(whole.size(), 0);
    for (const char* part : parts) {
        const std::vector<std::int16_t> stem =
            wav_samples(dir.path() + "/s/p17_rhythm_melody-" + part + ".wav");
        ASSERT_EQ(stem.size(), whole.size()) << part;
        for (std::size_t n = 0; n < stem.size(); ++n) {
            sum[n] += stem[n];
        }
    }
    bool differs = false;
    for (std::size_t n = 0; n < whole.size(); ++n) {
        ASSERT_EQ(sum[n], whole[n] + 6 * 36 * 13) << n;
        differs = differs || whole[n] != 6 * 36;
    }
    EXPECT_TRUE(differs) << "the case sounds";
    // --solo is --mute of everything else.
    const Outcome solo = run_program(PLAY, {list, "--format", "raw", "--solo", "2,bd"});
    const Outcome mute =
        run_program(PLAY, {list, "--format", "raw", "--mute", "0,1,3,4,5,6,7,8,sd,tom,tc,hh"});
    ASSERT_EQ(solo.status, 0) << solo.err;
    EXPECT_TRUE(solo.out == mute.out);
    EXPECT_EQ(run_program(PLAY, {list, "--solo", "9"}).status, 2);
    // Given twice, each adds its parts.
    EXPECT_TRUE(run_program(PLAY, {list, "--format", "raw", "--solo", "2", "--solo", "bd"}).out ==
                solo.out);
    EXPECT_TRUE(run_program(PLAY, {list, "--format", "raw", "--mute", "0,1,3,4,5,6,7,8", "--mute",
                                   "sd,tom,tc,hh"})
                    .out == mute.out);
}

// --loops follows the log's loop (0x1C) again after its end, the schedule
// going on from there; --fade brings the last frames down to 0.
TEST(PlayProgram, LoopsAndFade) {
    TempDir dir;
    Log log;
    log.tone({0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25}).key_on(0).wait(735);
    const std::size_t loop_at = log.data_offset + log.commands.size();
    log.key_off(0).wait(735).key_on(0).wait(1470).end();
    std::string bytes = log.bytes();
    const auto relative = static_cast<std::uint32_t>(loop_at - 0x1C);
    for (int i = 0; i < 4; ++i) {
        bytes[0x1C + static_cast<std::size_t>(i)] = static_cast<char>((relative >> (8 * i)) & 0xFF);
    }
    const std::string file = dir.write("loop.vgm", bytes);
    const Outcome once = run_program(PLAY, {file, "--format", "raw"});
    const Outcome twice = run_program(PLAY, {file, "--format", "raw", "--loops", "2"});
    ASSERT_EQ(once.status, 0) << once.err;
    ASSERT_EQ(twice.status, 0) << twice.err;
    // 2940 samples, then the loop's 2205 twice: floor(t x 3579545 / 3175200).
    EXPECT_EQ(once.out.size(), 2u * (2940ull * 3579545 / 3175200));
    EXPECT_EQ(twice.out.size(), 2u * ((2940ull + 2 * 2205) * 3579545 / 3175200));
    EXPECT_TRUE(twice.out.compare(0, once.out.size() - 200, once.out, 0, once.out.size() - 200) ==
                0);

    const Outcome faded = run_program(PLAY, {file, "--format", "raw", "--fade", "1000smp"});
    ASSERT_EQ(faded.status, 0) << faded.err;
    const std::vector<std::int16_t> a = values_of(once.out);
    const std::vector<std::int16_t> b = values_of(faded.out);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t n = 0; n + 1000 < a.size(); ++n) {
        ASSERT_EQ(a[n], b[n]) << n;
    }
    EXPECT_EQ(b.back(), 0);
    // The fade's first frame is scaled by 999/1000, toward zero.
    const std::size_t first = a.size() - 1000;
    EXPECT_EQ(b[first], static_cast<std::int16_t>(a[first] * 999 / 1000)) << a[first];
    const std::size_t mid = a.size() - 500;
    EXPECT_LE(std::abs(b[mid] * 2 - a[mid]), 2) << "half-way down the fade";

    Log plain;
    plain.tone({0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25}).key_on(0).wait(735).end();
    const Outcome none = run_program(
        PLAY, {dir.write("plain.vgm", plain.bytes()), "--format", "raw", "--loops", "1"});
    EXPECT_EQ(none.status, 0);
    EXPECT_NE(none.err.find("the log has no loop"), std::string::npos) << none.err;
}

TEST(PlayProgram, BadWriteLists) {
    TempDir dir;
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"0 20 10\n", "no 'render START COUNT' line"},
        {"render 0 10\n0 20 1X\n", "line 2: a byte is two hexadecimal digits or --"},
        {"render 0 10\nrender 0 10\n", "line 2: a second render line"},
        {"render 0 10\n0 20 10 5 6\n", "less than 2 cycles apart"},
        {"render 0 10\n0 20 -- 5 6\n", "line 2: expected the two cycles AC DC"},
    };
    for (const auto& c : cases) {
        const Outcome r = run_program(PLAY, {dir.write("l.txt", c.text), "--format", "frames"});
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// The command line as users write it: blanks in a part list, the clock
// form of a length, names without an extension, native rate for the native
// formats; and what cannot go together.
TEST(PlayProgram, OptionWordsAndTheirRefusals) {
    TempDir dir;
    const std::string list = DATA + "p17_rhythm_melody.txt";
    const Outcome solo = run_program(PLAY, {list, "--format", "raw", "--solo", "2,bd"});
    ASSERT_EQ(solo.status, 0) << solo.err;
    const Outcome blanks = run_program(PLAY, {list, "--format", "raw", "--solo", " 2 , bd"});
    ASSERT_EQ(blanks.status, 0) << blanks.err;
    EXPECT_TRUE(blanks.out == solo.out);
    // 1:30 is 90 s of chip samples, 0:00.5 half a second.
    Log log;
    log.tone({0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25}).key_on(0);
    for (int i = 0; i < 100; ++i) {
        log.wait(44100);
    }
    const std::string song = dir.write("long.vgm", log.end().bytes());
    for (const auto& [word, frames] : {std::pair{"1:30", 4474431ull}, std::pair{"0:00.5", 24858ull},
                                       std::pair{"0:01:30", 4474431ull}}) {
        const Outcome r = run_program(PLAY, {song, "--format", "raw", "--length", word});
        ASSERT_EQ(r.status, 0) << word << r.err;
        EXPECT_EQ(r.out.size(), 2 * frames) << word;
    }
    EXPECT_EQ(run_program(PLAY, {song, "--format", "raw", "--length", "24:00:00"}).status, 0);
    const Outcome native = run_program(PLAY, {list, "--format", "frames", "--rate", "native"});
    EXPECT_EQ(native.status, 0) << native.err;
    // A name without an extension is standard output's WAV.
    const std::string bare = dir.path() + "/out";
    ASSERT_EQ(run_program(PLAY, {list, "-o", bare}).status, 0);
    EXPECT_EQ(test::read_file(bare).substr(0, 4), "RIFF");
    EXPECT_EQ(run_program(PLAY, {list, "-o", "/dev/null"}).status, 0);
    // A dot before the last part of a path, or in the middle of a stem, is
    // no extension of its own.
    for (const std::string name : {"./out.wav", "song.v1.wav"}) {
        RunOptions in_dir;
        in_dir.cwd = dir.path();
        const Outcome r = run_program(PLAY, {list, "-o", name}, in_dir);
        ASSERT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(test::read_file(dir.path() + "/" + name).substr(0, 4), "RIFF") << name;
    }
    const std::string high = dir.path() + "/high.wav";
    ASSERT_EQ(run_program(PLAY, {list, "--rate", "192000", "-o", high}).status, 0);
    const std::string header = test::read_file(high).substr(24, 4);
    EXPECT_EQ(header, std::string("\x00\xEE\x02\x00", 4)) << "192000 Hz";
    // A length past the song's end stops at its end.
    const Outcome whole = run_program(PLAY, {list, "--format", "raw"});
    const Outcome longer = run_program(PLAY, {list, "--format", "raw", "--length", "1:00"});
    EXPECT_TRUE(longer.out == whole.out);
    dir.write("x.wav", "");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } refused[] = {
        {{"--solo", "1", "--mute", "2"}, "give --solo or --mute, not both"},
        {{"--solo", "1,"}, "invalid parts '1,'"},
        {{"--length", "1:3"}, "a clock is M:SS or H:MM:SS"},
        {{"--length", "1:60"}, "a clock is M:SS or H:MM:SS"},
        {{"--length", "24:00:01"}, "longer than 24 hours"},
        {{"--length", "0"}, "at least one sample"},
        {{"--format", "raw", "--rate", "48000"}, "--rate applies to wav and flac"},
        {{"--format", "raw", "--gain", "3"}, "--gain and --dc-block apply to wav and flac"},
        {{"--gain", "41"}, "invalid gain '41': decibels from -60 to +40"},
        {{"--index", "2"}, "--index and --name pick a tone of the --tone or --replace file"},
        {{DATA + "p01_chord.txt"}, "only one file may be given"},
        {{"--stems", dir.path() + "/s", "--format", "wav"}, "--stems writes WAV files of its own"},
        {{"--tone", dir.path() + "/x.wav"}, "the output '" + dir.path() + "/x.wav' is an input"},
        {{"--tone", DATA + "p01_chord.txt", "--tone", DATA + "p01_chord.txt"},
         "--tone given twice: a run replaces one tone of the log"},
        {{"--replace", "1=a.txt", "--replace", "2=b.txt"}, "--replace given twice"},
        {{"--tone", "a.txt", "--index", "1", "--index", "2"}, "--index given twice"},
        {{"--tone", "a.txt", "--name", "a", "--name", "b"}, "--name given twice"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = {list, "-o", dir.path() + "/x.wav"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run_program(PLAY, args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// --gain scales the resampled sound; --dc-block takes out its mean.
TEST(PlayProgram, GainAndDcBlock) {
    TempDir dir;
    const std::string list = DATA + "p01_chord.txt";
    const std::string plain = dir.path() + "/plain.wav";
    const std::string loud = dir.path() + "/loud.wav";
    const std::string flat = dir.path() + "/flat.wav";
    ASSERT_EQ(run_program(PLAY, {list, "-o", plain}).status, 0);
    ASSERT_EQ(run_program(PLAY, {list, "-o", loud, "--gain", "-6.0206"}).status, 0);
    ASSERT_EQ(run_program(PLAY, {list, "-o", flat, "--dc-block"}).status, 0);
    const std::vector<std::int16_t> a = wav_samples(plain);
    const std::vector<std::int16_t> b = wav_samples(loud);
    const std::vector<std::int16_t> c = wav_samples(flat);
    ASSERT_EQ(a.size(), b.size());
    double mean_a = 0, mean_c = 0;
    for (std::size_t n = 0; n < a.size(); ++n) {
        ASSERT_LE(std::abs(2 * b[n] - a[n]), 2) << n; // half, to rounding
        mean_a += a[n];
        mean_c += c[n];
    }
    const auto count = static_cast<double>(a.size());
    EXPECT_GT(std::abs(mean_a / count), 20.0); // the chip's offset
    EXPECT_LT(std::abs(mean_c / count), std::abs(mean_a / count) / 4);
}

// --stems keeps files that are there unless --force says otherwise.
TEST(PlayProgram, StemsReplaceOnlyWithForce) {
    TempDir dir;
    const std::string list = DATA + "p01_chord.txt";
    const std::string stems = dir.path() + "/s";
    ASSERT_EQ(run_program(PLAY, {list, "--stems", stems}).status, 0);
    for (int i = 0; i < 9; ++i) {
        std::filesystem::remove(stems + "/p01_chord-" + std::to_string(i) + ".wav");
    }
    dir.write("s/p01_chord-3.wav", "mine");
    Outcome r = run_program(PLAY, {list, "--stems", stems});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("p01_chord-3.wav exists; give --force to replace it"), std::string::npos)
        << r.err;
    EXPECT_EQ(test::read_file(stems + "/p01_chord-3.wav"), "mine");
    r = run_program(PLAY, {list, "--stems", stems, "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(stems + "/p01_chord-3.wav").substr(0, 4), "RIFF");
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// A muted part is absent from every frame: frames of every kind (the
// vibrato's step every 1024th frame, rhythm mode) put out the silent chip's
// 36 when everything sounding is muted.
TEST(PlayProgram, MutedPartsLeaveEveryFrame) {
    TempDir dir;
    // Channel 0 with vibrato and tremolo on both operators, held; then
    // rhythm mode with every drum keyed.
    const std::string list = dir.write("v.txt", "render 0 5000\n"
                                                "0 00 E1\n1 01 E1\n2 02 10\n3 04 F0\n4 05 F0\n"
                                                "5 30 00\n6 10 AC\n7 20 19\n"
                                                "2500 16 20\n2501 26 05\n2502 36 00\n2503 0E 3F\n");
    const Outcome all = run_program(PLAY, {list, "--format", "raw"});
    ASSERT_EQ(all.status, 0) << all.err;
    const std::vector<std::int16_t> sounding = values_of(all.out);
    ASSERT_EQ(sounding.size(), 5000u);
    EXPECT_TRUE(std::any_of(sounding.begin(), sounding.begin() + 2500,
                            [](std::int16_t v) { return v != 36; }));
    EXPECT_TRUE(std::any_of(sounding.begin() + 2600, sounding.end(),
                            [](std::int16_t v) { return v != 36; }));
    const Outcome muted =
        run_program(PLAY, {list, "--format", "raw", "--mute", "0,bd,sd,tom,tc,hh"});
    ASSERT_EQ(muted.status, 0) << muted.err;
    const std::vector<std::int16_t> v = values_of(muted.out);
    ASSERT_EQ(v.size(), 5000u);
    for (std::size_t n = 0; n < v.size(); ++n) {
        ASSERT_EQ(v[n], 36) << "frame " << n;
    }
}

// Stems: nine for a song without rhythm mode, fourteen with it, named after
// the input; standard input's are named stdin.
TEST(PlayProgram, StemsOfEveryPart) {
    TempDir dir;
    const auto stems_in = [&](const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    ASSERT_EQ(run_program(PLAY, {DATA + "p01_chord.txt", "--stems", dir.path() + "/a"}).status, 0);
    EXPECT_EQ(stems_in(dir.path() + "/a"),
              (std::vector<std::string>{"p01_chord-0.wav", "p01_chord-1.wav", "p01_chord-2.wav",
                                        "p01_chord-3.wav", "p01_chord-4.wav", "p01_chord-5.wav",
                                        "p01_chord-6.wav", "p01_chord-7.wav", "p01_chord-8.wav"}));
    RunOptions from_stdin;
    const std::string kit = DATA + "p16_rhythm_kit.txt";
    from_stdin.stdin_path = kit.c_str();
    ASSERT_EQ(run_program(PLAY, {"--stems", dir.path() + "/b"}, from_stdin).status, 0);
    EXPECT_EQ(stems_in(dir.path() + "/b"),
              (std::vector<std::string>{"stdin-0.wav", "stdin-1.wav", "stdin-2.wav", "stdin-3.wav",
                                        "stdin-4.wav", "stdin-5.wav", "stdin-6.wav", "stdin-7.wav",
                                        "stdin-8.wav", "stdin-bd.wav", "stdin-hh.wav",
                                        "stdin-sd.wav", "stdin-tc.wav", "stdin-tom.wav"}));
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// A gzip log plays as the plain one does, named or on standard input.
TEST(PlayProgram, GzipLogsNamedAndOnStandardInput) {
    TempDir dir;
    Log log;
    log.tone({0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25}).key_on(0).wait(2000).end();
    const std::string plain = dir.write("s.vgm", log.bytes());
    const std::string packed = dir.path() + "/s.vgz";
    gzFile f = gzopen(packed.c_str(), "wb9");
    ASSERT_NE(f, nullptr);
    const std::string bytes = log.bytes();
    gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(f);
    const Outcome a = run_program(PLAY, {plain, "--format", "raw"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_GT(a.out.size(), 2000u);
    const Outcome b = run_program(PLAY, {packed, "--format", "raw"});
    EXPECT_TRUE(b.out == a.out) << b.err;
    RunOptions in;
    in.stdin_path = packed.c_str();
    const Outcome c = run_program(PLAY, {"-", "--format", "raw"}, in);
    EXPECT_TRUE(c.out == a.out) << c.err;
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// --mute of one drum takes out that drum alone: what it removes from the
// mix is what --solo of it adds to the silent chip's 36, frame for frame.
TEST(PlayProgram, EachDrumMutesAlone) {
    const std::string kit = DATA + "p16_rhythm_kit.txt";
    const std::vector<std::int16_t> full =
        values_of(run_program(PLAY, {kit, "--format", "raw"}).out);
    ASSERT_FALSE(full.empty());
    std::vector<std::vector<std::int16_t>> muted;
    for (const char* drum : {"bd", "sd", "tom", "tc", "hh"}) {
        const std::vector<std::int16_t> without =
            values_of(run_program(PLAY, {kit, "--format", "raw", "--mute", drum}).out);
        const std::vector<std::int16_t> alone =
            values_of(run_program(PLAY, {kit, "--format", "raw", "--solo", drum}).out);
        ASSERT_EQ(without.size(), full.size()) << drum;
        ASSERT_EQ(alone.size(), full.size()) << drum;
        bool sounds = false;
        for (std::size_t n = 0; n < full.size(); ++n) {
            ASSERT_EQ(full[n] - without[n], alone[n] - 36) << drum << ", frame " << n;
            sounds = sounds || alone[n] != 36;
        }
        EXPECT_TRUE(sounds) << drum << " sounds in the kit";
        muted.push_back(without);
    }
    for (std::size_t i = 0; i < muted.size(); ++i) {
        for (std::size_t j = i + 1; j < muted.size(); ++j) {
            EXPECT_TRUE(muted[i] != muted[j]) << i << " and " << j << " take out different parts";
        }
    }
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// Other chips' commands are counted over every pass of a loop.
TEST(PlayProgram, SkippedCommandsCountedOverLoops) {
    TempDir dir;
    Log log;
    log.write(0x30, 0x10).wait(735);
    const std::size_t loop_at = log.data_offset + log.commands.size();
    log.op({0x50, 0x9F}).wait(735).end();
    std::string bytes = log.bytes();
    const auto relative = static_cast<std::uint32_t>(loop_at - 0x1C);
    for (int i = 0; i < 4; ++i) {
        bytes[0x1C + static_cast<std::size_t>(i)] = static_cast<char>((relative >> (8 * i)) & 0xFF);
    }
    const std::string file = dir.write("sn.vgm", bytes);
    const Outcome r = run_program(PLAY, {file, "--format", "raw", "--loops", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "quarvox-play: warning: " + file +
                         ": 3 commands of the SN76489 (the header gives it no clock) skipped\n");
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// The rising swings of a WAV's samples through the middle of their range.
int cycles_of(const std::vector<std::int16_t>& samples) {
    if (samples.empty()) {
        return 0;
    }
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    const int middle = (*low + *high) / 2;
    const int margin = (*high - *low) / 4;
    int cycles = 0;
    bool below = false;
    for (std::int16_t s : samples) {
        if (s < middle - margin) {
            below = true;
        } else if (s > middle + margin && below) {
            below = false;
            ++cycles;
        }
    }
    return cycles;
}

constexpr std::uint32_t MSX_PSG_CLOCK = 1789772;

// An MSX song: a YM2413 note, an A4 on the AY-3-8910's channel A (TP 254:
// 1789772 / (16 x 254) = 440.4 Hz) and on the SCC's channel 1 (P 253: the
// header's 1789772 is half the SCC's clock, 3579544 / (32 x 254) = 440.4
// Hz), a second long.
Log msx_song(bool others = true) {
    Log log;
    log.field(0x74, MSX_PSG_CLOCK).field(0x9C, MSX_PSG_CLOCK);
    log.key_on(0);
    if (others) {
        log.psg(0, 254).psg(1, 0).psg(7, 0x3E).psg(8, 15);
        for (int i = 0; i < 32; ++i) {
            log.scc(0, i, i < 16 ? 0x7F : 0x80);
        }
        log.scc(1, 0, 253).scc(1, 1, 0).scc(2, 0, 15).scc(3, 0, 0x01);
    }
    return log.wait(44100).end();
}

// The whole song: the other chips sound at their pitches, the YM2413's own
// frames stay what they were, and the other chips leave the sound exactly as
// it was when they are muted or never heard.
TEST(PlayProgram, OtherChipsOfAnMsxSong) {
    TempDir dir;
    const std::string song = dir.write("song.vgm", msx_song().bytes());
    const std::string alone = dir.write("alone.vgm", msx_song(false).bytes());
    const Outcome whole = run_program(PLAY, {song, "--rate", "native"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err, ""); // nothing skipped
    EXPECT_EQ(run_program(PLAY, {song, "--format", "frames"}).out,
              run_program(PLAY, {alone, "--format", "frames"}).out);
    EXPECT_EQ(run_program(PLAY, {song, "--format", "raw"}).out,
              run_program(PLAY, {alone, "--format", "raw"}).out);
    const std::string ym = run_program(PLAY, {alone, "--rate", "native"}).out;
    EXPECT_NE(whole.out, ym);
    EXPECT_EQ(run_program(PLAY, {song, "--rate", "native", "--chips", "ym2413"}).out, ym);
    EXPECT_EQ(run_program(PLAY, {song, "--rate", "native", "--mute", "psg,scc"}).out, ym);
    for (const char* part : {"psg", "psg.a", "scc.1", "scc"}) {
        const std::string path = dir.path() + "/" + part + ".wav";
        ASSERT_EQ(run_program(PLAY, {song, "--rate", "native", "--solo", part, "-o", path}).status,
                  0);
        EXPECT_EQ(cycles_of(wav_samples(path)), 440) << part;
    }
    // Set up, never heard: the AY-3-8910's mixer and periods, volume 0.
    Log quiet = msx_song(false);
    quiet.commands.insert(0, "\xA0\x07\x38\xA0\x00\x20\xA0\x08\x00", 9);
    EXPECT_EQ(run_program(PLAY, {dir.write("quiet.vgm", quiet.bytes()), "--rate", "native"}).out,
              ym);
}

// A chip beside the YM2413 whose header clock no such chip has (up to 2^31
// Hz, from a damaged header), or one far faster or slower than the YM2413, is refused
// by name rather than run at that many ticks a frame; the YM2413 alone
// still plays.
TEST(PlayProgram, AnOtherChipsClockPastAnySuchChipIsRefused) {
    TempDir dir;
    const struct {
        std::size_t offset;
        const char* message;
    } cases[] = {
        {0x74, "the AY-3-8910's clock, 1073741823 Hz at offset 0x74, is past the 20 MHz"},
        {0x9C, "the SCC's clock, 2147483647 Hz at offset 0x9C, is past the 20 MHz"},
        {0x0C, "the SN76489's clock, 1073741823 Hz at offset 0x0C, is past the 20 MHz"},
    };
    for (const auto& c : cases) {
        Log log = msx_song();
        log.field(c.offset, 0x7FFFFFFF);
        const std::string song = dir.write("fast.vgm", log.bytes());
        const Outcome r = run_program(PLAY, {song, "--rate", "native", "-o", "-"});
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("--salvage"), std::string::npos) << r.err; // it would not help
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(run_program(PLAY, {song, "--chips", "ym2413", "--format", "raw"}).status, 0);
    }
    // Nor a fraction of a tick to the YM2413's frame.
    Log crawl = msx_song();
    crawl.field(0x9C, 4);
    const Outcome r = run_program(PLAY, {dir.write("slow.vgm", crawl.bytes()), "-o", "-"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("the SCC's clock, 4 Hz at offset 0x9C, is not within a factor of 8 "
                         "of the YM2413's, 3579545 Hz"),
              std::string::npos)
        << r.err;
}

// A YM2413 clock no machine had (a damaged header) is refused and named,
// whichever chips play, before the other chips' clocks are judged against
// it: it sets the song's speed. A PAL machine's clock plays.
TEST(PlayProgram, AYM2413ClockNoMachineHadIsRefused) {
    TempDir dir;
    for (const std::uint32_t clock : {100u, 100000u, 9000000u}) {
        Log log = msx_song();
        log.field(0x10, clock);
        const std::string song = dir.write("song.vgm", log.bytes());
        const std::string message = "the YM2413's clock, " + std::to_string(clock) +
                                    " Hz at offset 0x10, is not one any machine had";
        for (const char* chips : {"ym2413,psg,scc", "ym2413", "psg"}) {
            const Outcome r = run_program(PLAY, {song, "--chips", chips, "-o", "-"});
            EXPECT_EQ(r.status, 1) << clock << " " << chips;
            EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
    Log pal = msx_song();
    pal.field(0x10, 3546893);
    EXPECT_EQ(run_program(PLAY, {dir.write("pal.vgm", pal.bytes()), "--format", "raw"}).status, 0);
}

TEST(PlayProgram, TheFastestOtherClockAllowedPlays) {
    TempDir dir;
    // The fastest allowed plays.
    Log log = msx_song();
    log.field(0x9C, 20000000);
    EXPECT_EQ(run_program(PLAY, {dir.write("allowed.vgm", log.bytes()), "--format", "raw"}).status,
              0);
}

// Stems of every part of every chip that sounds add up to the mix, with a
// silent YM2413 (216) in each stem past the first, to within each stem's
// rounding.
TEST(PlayProgram, StemsOfTheOtherChipsAddUp) {
    TempDir dir;
    const std::string song = dir.write("song.vgm", msx_song().bytes());
    const std::string mix = dir.path() + "/mix.wav";
    ASSERT_EQ(run_program(PLAY, {song, "--rate", "native", "-o", mix}).status, 0);
    const Outcome r = run_program(PLAY, {song, "--rate", "native", "--stems", dir.path() + "/s"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> parts = {"0",     "1",     "2",     "3",     "4",     "5",
                                            "6",     "7",     "8",     "psg.a", "psg.b", "psg.c",
                                            "scc.1", "scc.2", "scc.3", "scc.4", "scc.5"};
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() + "/s"),
                            std::filesystem::directory_iterator()),
              static_cast<std::ptrdiff_t>(parts.size()));
    const std::vector<std::int16_t> whole = wav_samples(mix);
    std::vector<std::int32_t> sum(whole.size(), 0);
    for (const std::string& part : parts) {
        const std::vector<std::int16_t> stem = wav_samples(dir.path() + "/s/song-" + part + ".wav");
        ASSERT_EQ(stem.size(), whole.size()) << part;
        for (std::size_t n = 0; n < stem.size(); ++n) {
            sum[n] += stem[n];
        }
    }
    const auto others = static_cast<std::int32_t>(parts.size() - 1);
    for (std::size_t n = 0; n < whole.size(); ++n) {
        ASSERT_LE(std::abs(sum[n] - (whole[n] + 216 * others)), others + 1) << n;
    }
}

// Resampled to 48 kHz, the stems add up to the mix at the ends as in the
// middle: the resampler starts and ends on the chip's silence (216), so a
// stem of a part that never sounds is flat, and none rings at its ends.
TEST(PlayProgram, ResampledStemsStartAndEndOnTheSilence) {
    TempDir dir;
    Log log = msx_song();
    log.commands.insert(0, "\x61\x00\x10", 3); // a stretch of silence first
    const std::string song = dir.write("song.vgm", log.bytes());
    const std::string mix = dir.path() + "/mix.wav";
    ASSERT_EQ(run_program(PLAY, {song, "-o", mix}).status, 0);
    const Outcome r = run_program(PLAY, {song, "--stems", dir.path() + "/s"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::int16_t> whole = wav_samples(mix);
    ASSERT_GT(whole.size(), 100u);
    for (std::size_t n = 0; n < 20; ++n) {
        EXPECT_EQ(whole[n], 216) << n;
    }
    std::vector<std::int32_t> sum(whole.size(), 0);
    int stems = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/s")) {
        const std::vector<std::int16_t> stem = wav_samples(e.path().string());
        ASSERT_EQ(stem.size(), whole.size()) << e.path();
        for (std::size_t n = 0; n < stem.size(); ++n) {
            sum[n] += stem[n];
        }
        ++stems;
    }
    const std::vector<std::int16_t> quiet = wav_samples(dir.path() + "/s/song-8.wav");
    EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](std::int16_t v) { return v == 216; }));
    for (std::size_t n = 0; n < whole.size(); ++n) {
        ASSERT_LE(std::abs(sum[n] - (whole[n] + 216 * (stems - 1))), stems) << n;
    }
}

// A log of other chips alone plays at the YM2413's usual rate; raw and
// frames, the YM2413's values, are refused. The SN76489 of a Sega log:
// period 254 of its clock 3579545 / 32 is 440.4 Hz.
TEST(PlayProgram, LogsWithoutAYm2413) {
    TempDir dir;
    Log psg;
    psg.clock = 0;
    psg.field(0x74, MSX_PSG_CLOCK).psg(0, 254).psg(7, 0x3E).psg(8, 15).wait(44100).end();
    Log sn;
    sn.clock = 0;
    sn.field(0x0C, 3579545).sn(0x80 | 0x0E).sn(0x0F).sn(0x90).wait(44100).end();
    for (const Log* log : {&psg, &sn}) {
        const std::string path = dir.write("only.vgm", log->bytes());
        const std::string wav = dir.path() + "/only.wav";
        const Outcome r = run_program(PLAY, {path, "--rate", "native", "-o", wav});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::int16_t> samples = wav_samples(wav);
        EXPECT_EQ(samples.size(), 49715u); // 44100 samples of 1/44100 s at 3579545 / 72
        EXPECT_EQ(cycles_of(samples), 440);
        const Outcome raw = run_program(PLAY, {path, "--format", "raw"});
        EXPECT_EQ(raw.status, 1);
        EXPECT_EQ(raw.err, "quarvox-play: " + path +
                               ": the log has no YM2413; raw and frames are its values: write "
                               "wav or flac\n");
    }
    // Only the chips still unsupported are named as skipped: a second
    // AY-3-8910 (bit 7 of its register) among them.
    psg.commands.insert(0, "\xA0\x88\x0F", 3);
    const Outcome r = run_program(PLAY, {dir.write("two.vgm", psg.bytes()), "-o", "/dev/null"});
    EXPECT_EQ(r.err,
              "quarvox-play: warning: " + dir.path() +
                  "/two.vgm: 1 command of the AY-3-8910 (a second one, which quarvox-play does not "
                  "play) skipped\n");
    EXPECT_EQ(run_program(PLAY, {dir.write("x.vgm", psg.bytes()), "--chips", "scc,opl"}).status, 2);
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// --replace N=FILE: the log's Nth tone (as quarvox-rip numbers them)
// replaced while the log holds it. The tone's own bytes change nothing; the
// log's other tone is left alone; a number past the log's tones, a write
// list, or --replace with --tone are refused.
TEST(PlayProgram, ReplaceATonePickedByItsNumber) {
    TempDir dir;
    const std::vector<int> a = {0x61, 0x61, 0x1E, 0x17, 0xF0, 0x7F, 0x00, 0x17};
    const std::vector<int> b = {0x13, 0x41, 0x16, 0x0E, 0xFD, 0xF4, 0x23, 0x23};
    Log log;
    log.tone(a).key_on(0).wait(4000).key_off(0).tone(b).key_on(1).wait(4000).key_off(1);
    log.tone(a).key_on(2).wait(4000).end();
    const std::string song = dir.write("ab.vgm", log.bytes());
    const std::string own = dir.write("a.txt", "$61 $61 $1E $17 $F0 $7F $00 $17\n");
    const std::string other = dir.write("c.txt", "$01 $21 $00 $00 $F8 $F8 $F3 $F3\n");
    const Outcome plain = run_program(PLAY, {song, "--format", "frames"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const Outcome same = run_program(PLAY, {song, "--format", "frames", "--replace", "1=" + own});
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_TRUE(same.out == plain.out);
    const Outcome first =
        run_program(PLAY, {song, "--format", "frames", "--replace", "1=" + other});
    const Outcome second =
        run_program(PLAY, {song, "--format", "frames", "--replace", "2=" + other});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_FALSE(first.out == plain.out);
    EXPECT_FALSE(second.out == plain.out);
    EXPECT_FALSE(first.out == second.out);
    // The whole log given C (--tone) differs from A alone given C.
    EXPECT_FALSE(run_program(PLAY, {song, "--format", "frames", "--tone", other}).out == first.out);
    const Outcome past = run_program(PLAY, {song, "--format", "raw", "--replace", "3=" + other});
    EXPECT_EQ(past.status, 1);
    EXPECT_EQ(past.err,
              "quarvox-play: " + song + ": the log has 2 user tones; --replace takes 1 to 2\n");
    const Outcome list =
        run_program(PLAY, {DATA + "p01_chord.txt", "--format", "raw", "--replace", "1=" + other});
    EXPECT_EQ(list.status, 1);
    EXPECT_NE(list.err.find("--replace takes a tone of a VGM log"), std::string::npos) << list.err;
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{song, "--replace", other},
          {song, "--replace", "0=" + other},
          {song, "--replace", "1="},
          {song, "--replace", "1=" + other, "--tone", other}}) {
        EXPECT_EQ(run_program(PLAY, bad).status, 2) << bad[2];
    }
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// --format vgm: the log again with its user-tone writes as --tone or
// --replace make them. Without either it is the log itself (inflated); with
// one, quarvox-play plays the new log as it plays the old with the option
// (through the log's loop too, so the loop offset moved with the edits);
// the GD3 tag moves along; quarvox-rip finds the new tone in it.
TEST(PlayProgram, FormatVgmWritesTheEditedLog) {
    TempDir dir;
    const std::vector<int> a = {0x61, 0x61, 0x1E, 0x17, 0xF0, 0x7F, 0x00, 0x17};
    const std::vector<int> b = {0x13, 0x41, 0x16, 0x0E, 0xFD, 0xF4, 0x23, 0x23};
    Log log;
    log.tone(a).key_on(0).wait(3000).key_off(0).tone(b).key_on(1).wait(3000).key_off(1);
    const std::size_t loop_at = log.data_offset + log.commands.size();
    log.tone(a).key_on(2).wait(3000).key_off(2).end();
    const std::string gd3 = std::string("Gd3 \x00\x01\x00\x00\x00\x00\x00\x00", 12);
    std::string bytes = log.bytes() + gd3;
    const auto put = [&bytes](std::size_t at, std::size_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    };
    put(0x04, bytes.size() - 4);
    put(0x14, bytes.size() - gd3.size() - 0x14);
    put(0x1C, loop_at - 0x1C);
    const std::string song = dir.write("ab.vgm", bytes);
    const std::string other = dir.write("c.txt", "$01 $21 $00 $00 $F8 $F8 $F3 $F3\n");

    EXPECT_EQ(run_program(PLAY, {song, "--format", "vgm"}).out, bytes);
    const std::string vgz = dir.path() + "/ab.vgz";
    gzFile z = gzopen(vgz.c_str(), "wb");
    gzwrite(z, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(z);
    EXPECT_EQ(run_program(PLAY, {vgz, "-o", dir.path() + "/plain.vgm"}).status, 0);
    EXPECT_EQ(read_file(dir.path() + "/plain.vgm"), bytes);

    for (const std::vector<std::string>& option :
         {std::vector<std::string>{"--replace", "1=" + other}, {"--tone", other}}) {
        const std::string edited = dir.path() + "/edited.vgm";
        std::vector<std::string> args = {song, "-o", edited};
        args.insert(args.end(), option.begin(), option.end());
        const Outcome r = run_program(PLAY, args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Through the loop only with --tone: --replace's edits follow what the
        // log held before, which a second pass of the loop does not repeat.
        const std::string loops = option[0] == "--tone" ? "1" : "0";
        std::vector<std::string> played = {song, "--format", "frames", "--loops", loops};
        played.insert(played.end(), option.begin(), option.end());
        EXPECT_TRUE(run_program(PLAY, {edited, "--format", "frames", "--loops", loops}).out ==
                    run_program(PLAY, played).out)
            << option[0];
        const std::string out = read_file(edited);
        const auto field = [&out](std::size_t at) {
            std::size_t v = 0;
            for (int i = 3; i >= 0; --i) {
                v = v << 8 | static_cast<unsigned char>(out[at + static_cast<std::size_t>(i)]);
            }
            return v;
        };
        EXPECT_EQ(field(0x04), out.size() - 4);
        EXPECT_EQ(out.substr(0x14 + field(0x14)), gd3) << option[0];
        // Before the loop, --replace added 7 writes when A was complete and 7
        // when B's first byte ended it: 42 bytes; --tone none.
        EXPECT_EQ(0x1C + field(0x1C), loop_at + (option[0] == "--tone" ? 0 : 42)) << option[0];
    }
    // (edited.vgm is the --tone one now: every tone of it is C.)
    const Outcome ripped = run_program(RIP, {dir.path() + "/edited.vgm"});
    const Outcome c = run_program(QUARVOX_DECODE_BINARY, {other});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NE(ripped.out.find(c.out.substr(c.out.find(";TL FB"))), std::string::npos)
        << ripped.out << c.out;
    EXPECT_EQ(run_program(PLAY, {song, "--format", "vgm", "--loops", "1"}).status, 2);
    EXPECT_EQ(run_program(PLAY, {DATA + "p01_chord.txt", "--format", "vgm"}).status, 1);
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// --merge-level numbers the tones as quarvox-rip --merge-level does, and a
// merged tone's number replaces every member of its group, each keeping the
// level byte $02 the log writes: ripped, edited, played back and ripped
// again, the log holds the new tone at each of the old levels.
TEST(PlayProgram, ReplaceAMergedToneKeepsEachLevel) {
    TempDir dir;
    const std::vector<int> a = {0x61, 0x61, 0x1E, 0x17, 0xF0, 0x7F, 0x00, 0x17};
    const std::vector<int> b = {0x13, 0x41, 0x16, 0x0E, 0xFD, 0xF4, 0x23, 0x23};
    Log log;
    log.tone(a).key_on(0).wait(3000).key_off(0);
    log.write(0x02, 0x25).key_on(1).wait(3000).key_off(1); // a at another level
    log.tone(b).key_on(2).wait(3000).key_off(2).end();
    const std::string song = dir.write("song.vgm", log.bytes());
    const Outcome merged = run_program(RIP, {"-q", "--merge-level", "--format", "list", song});
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_NE(merged.out.find("$61 $61 $1e $17 $f0 $7f $00 $17"), std::string::npos) << merged.out;
    EXPECT_NE(merged.out.find("$13 $41 $16 $0e $fd $f4 $23 $23"), std::string::npos) << merged.out;
    const std::string tone = dir.write("c.txt", "$01 $21 $00 $00 $F8 $F8 $F3 $F3\n");
    const std::string edited = dir.path() + "/edited.vgm";
    const Outcome r = run_program(
        PLAY, {song, "--replace", "1=" + tone, "--merge-level", "--format", "vgm", "-o", edited});
    ASSERT_EQ(r.status, 0) << r.err;
    const Outcome again = run_program(RIP, {"-q", "--format", "list", edited});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("$01 $21 $1e $00 $f8 $f8 $f3 $f3"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("$01 $21 $25 $00 $f8 $f8 $f3 $f3"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("$13 $41 $16 $0e $fd $f4 $23 $23"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("$61 $61"), std::string::npos) << again.out;
    // Without --merge-level the second level is a tone of its own, left alone.
    const Outcome plain =
        run_program(PLAY, {song, "--replace", "1=" + tone, "--format", "vgm", "-o", edited});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(run_program(RIP, {"-q", "--format", "list", edited}).out.find("$61 $61 $25"),
              std::string::npos);
    EXPECT_EQ(run_program(PLAY, {song, "--merge-level", "-o", edited}).status, 2);
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// --stems with --solo or --mute writes the stems of the parts heard only,
// each the same as without them.
TEST(PlayProgram, StemsOfTheSoloedPartsOnly) {
    TempDir dir;
    const std::string song = dir.write("song.vgm", msx_song().bytes());
    ASSERT_EQ(run_program(PLAY, {song, "--stems", dir.path() + "/all"}).status, 0);
    const auto names = [](const std::string& folder) {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            found.push_back(e.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> stems;
    } cases[] = {
        {{"--solo", "1", "--solo", "psg.b"}, {"song-1.wav", "song-psg.b.wav"}},
        {{"--mute", "0,2,3,4,5,6,7,8,psg,scc.1,scc.2,scc.3,scc.4"},
         {"song-1.wav", "song-scc.5.wav"}},
    };
    for (const auto& c : cases) {
        TempDir out;
        std::vector<std::string> args = {song, "--stems", out.path() + "/s"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run_program(PLAY, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(names(out.path() + "/s"), c.stems);
        for (const std::string& stem : c.stems) {
            EXPECT_TRUE(read_file(out.path() + "/s/" + stem) ==
                        read_file(dir.path() + "/all/" + stem))
                << stem;
        }
    }
    const Outcome none = run_program(PLAY, {song, "--stems", dir.path() + "/none", "--solo", "sn"});
    EXPECT_EQ(none.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/none"));
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// --chips or --solo that leaves a log silent says so, naming what the log
// has; what plays something says nothing.
TEST(PlayProgram, ChipsOrSoloThatLeaveNothingWarn) {
    TempDir dir;
    Log log;
    log.tone({0x61, 0x61, 0x1E, 0x17, 0xF0, 0x7F, 0x00, 0x17}).key_on(0).wait(2000).end();
    const std::string song = dir.write("ym.vgm", log.bytes());
    const struct {
        std::vector<std::string> args;
        std::string warning; // empty for none
    } cases[] = {
        {{"--chips", "sn"},
         "warning: " + song + ": --chips sn: the log has no SN76489; it has ym2413\n"},
        {{"--chips", "ym2413,scc"},
         "warning: " + song + ": --chips scc: the log has no SCC; it has ym2413\n"},
        {{"--solo", "psg"},
         "warning: " + song + ": --solo leaves nothing of the log heard; it has ym2413\n"},
        {{"--solo", "psg,0"}, ""},
        {{"--chips", "ym2413"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {song, "--format", "wav", "-o", dir.path() + "/out.wav"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run_program(PLAY, args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.warning.empty()) {
            EXPECT_EQ(r.err, "") << c.args[1];
        } else {
            EXPECT_EQ(r.err, "quarvox-play: " + c.warning);
        }
    }
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// A tone file or a sound given to quarvox-play is named as what it is, with
// the program that takes it; a damaged write list keeps its line's message.
TEST(PlayProgram, ATonesOrASoundIsNamedAsWhatItIs) {
    TempDir dir;
    const std::string fui = dir.path() + "/lead.fui";
    ASSERT_EQ(
        run_program(QUARVOX_CONVERT_BINARY, {QUARVOX_EXAMPLES "/piano.txt", "-o", fui}).status, 0);
    const std::string wav = dir.path() + "/a.wav";
    ASSERT_EQ(
        run_program(QUARVOX_RENDER_BINARY, {QUARVOX_EXAMPLES "/piano.txt", "-l", "0.1", "-o", wav})
            .status,
        0);
    const struct {
        std::string file;
        std::string message;
    } cases[] = {
        {QUARVOX_EXAMPLES "/piano.txt",
         "this is a tone (text), not a VGM log or a write list: quarvox-render plays it, and "
         "--tone or --replace give it to a log\n"},
        {fui, "this is a tone (fui), not a VGM log or a write list"},
        {wav, "a RIFF file (a WAV sound?), not a VGM log or a write list\n"},
        {dir.write("list.txt", "render 0 10\n0 10 20\nnot a write\n"), ": line 3: "},
        {dir.write("words.txt", "hello\n"), ": line 1: expected 'F AA DD [AC DC]'\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = run_program(PLAY, {c.file, "-o", dir.path() + "/out.wav"});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_NE(r.err.find(c.file + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace quarvox::test
