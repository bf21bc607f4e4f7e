// quarvox-rip: VGM logs built here by a small writer, run through the built
// program; and, when they are there, the real logs beside the project.
#include "support.hpp"
#include "vgm_log.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace quarvox::test {
namespace {

const std::string RIP = QUARVOX_RIP_BINARY;
const std::string DECODE = QUARVOX_DECODE_BINARY;

const std::vector<int> PIANO = {0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25};
const std::vector<int> VIOLIN = {0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17};

// The tone text of quarvox-decode for these bytes.
std::string tone_text(const std::vector<int>& bytes) {
    TempDir dir;
    std::string hex;
    char b[4];
    for (int v : bytes) {
        std::snprintf(b, sizeof b, "%02X ", v);
        hex += b;
    }
    return run_program(DECODE, {dir.write("b", hex)}).out;
}

std::string gzip(const std::string& bytes, const std::string& path) {
    gzFile f = gzopen(path.c_str(), "wb9");
    gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(f);
    return path;
}

TEST(Rip, ToneWrittenBeforeOrAfterTheKeyOn) {
    TempDir dir;
    // Before: the tone, then the note. After: the key-on, then in the same
    // instant the tone and the instrument.
    Log before;
    before.tone(PIANO).key_on(0).wait(100).key_off(0).end();
    Log after;
    after.key_on(1).tone(VIOLIN).write(0x31, 0x00).wait(100).end();
    for (const auto& [log, bytes] : {std::pair{before, PIANO}, std::pair{after, VIOLIN}}) {
        const Outcome r = run_program(RIP, {dir.write("song.vgm", log.bytes())});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(tone_text(bytes)), std::string::npos) << r.out;
        EXPECT_EQ(r.err, dir.path() + "/song.vgm: 1 user tone from 1 key-on\n");
    }
}

TEST(Rip, TheInstrumentAtTheNextWaitDecides) {
    TempDir dir;
    Log log;
    log.tone(PIANO)
        .key_on(0, 0)
        .write(0x30, 0x30) // then a built-in instrument in the same instant
        .wait(10)
        .key_off(0)
        .key_on(1, 5)
        .write(0x31, 0x00) // the other way round
        .op({0x80})        // a sample write that waits 0: the same instant
        .tone(VIOLIN)
        .op({0x70})
        .end();
    const Outcome r = run_program(RIP, {dir.write("s.vgm", log.bytes())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(tone_text(PIANO)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(tone_text(VIOLIN)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("; channels: 1\n"), std::string::npos) << r.out;
}

TEST(Rip, EveryWaitFormAdvancesTheClock) {
    TempDir dir;
    // 0x61 60000 + three 0x62 of 735 + 0x63 882 + 0x7F 16 + 0x8F 15 + five
    // 0x61 of 65535 = 390 793 samples, 8.861 s; then the second tone's
    // key-on, a wait of 1 and 200 000 frames in a row, across the reader's
    // buffer: 147 390 794 samples, 55:42.194, and the third.
    Log log;
    log.tone(PIANO).key_on(0).wait(60000).op({0x62, 0x62, 0x62, 0x63, 0x7F, 0x8F});
    for (int i = 0; i < 5; ++i) {
        log.wait(65535);
    }
    log.key_off(0).tone(VIOLIN).key_on(2).wait(1).key_off(2);
    log.commands.append(200000, '\x62');
    log.tone(PIANO).write(0x02, 0x00).key_on(3).end();
    const Outcome r = run_program(RIP, {dir.write("s.vgm", log.bytes())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("; key-ons: 1, the first at 0:00.000\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("; key-ons: 1, the first at 0:08.861\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("; key-ons: 1, the first at 55:42.194\n"), std::string::npos) << r.out;
}

TEST(Rip, OtherChipsAndDataBlocksAreSkipped) {
    TempDir dir;
    Log log;
    log.op({0x50, 0x9F})                       // SN76489
        .op({0xA0, 0x07, 0x38})                // AY-3-8910
        .op({0x52, 0x28, 0xF0})                // YM2612
        .op({0x67, 0x66, 0x00, 6, 0, 0, 0})    // a data block of 6 bytes
        .op({0x51, 0x20, 0x19, 0x66, 0x51, 0}) // ... which look like commands
        .op({0x4F, 0x00, 0x30, 0x01, 0x40, 0x01, 0x02, 0xC0, 1, 2, 3, 0xE0, 1, 2, 3, 4})
        .op({0x90, 0, 0, 0, 0, 0x95, 0, 0, 0, 0, 0x68, 0x66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
        .tone(PIANO)
        .key_on(3)
        .op({0xB4, 0x01, 0x02}) // another chip, between the key-on and the wait
        .wait(10)
        .end();
    const Outcome r = run_program(RIP, {dir.write("s.vgm", log.bytes())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(tone_text(PIANO)), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("1 user tone from 1 key-on"), std::string::npos) << r.err;
}

TEST(Rip, RhythmModeTakesChannels6To8) {
    TempDir dir;
    Log log;
    log.tone(PIANO).write(0x0E, 0x20).key_on(6).key_on(7).key_on(5).wait(10).end();
    const Outcome r = run_program(RIP, {dir.write("s.vgm", log.bytes())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("; key-ons: 1, the first at 0:00.000\n; channels: 5\n"), std::string::npos)
        << r.out;
}

TEST(Rip, TwoChipsAndTheChipOfEachTone) {
    TempDir dir;
    Log log;
    log.clock = 3579545 | 0x40000000;
    log.tone(PIANO).tone(VIOLIN, true).key_on(0);
    log.write2(0x30, 0).write2(0x10, 0x20).write2(0x20, 0x19).wait(10);
    log.key_off(0).write2(0x20, 0).tone(PIANO, true).write2(0x20, 0x19).wait(10).end();
    const Outcome r = run_program(RIP, {dir.write("s.vgm", log.bytes())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("user tone 01\n; chips: 1 and 2\n; key-ons: 2,"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("user tone 02\n; chip: 2\n; key-ons: 1,"), std::string::npos) << r.out;

    // Without bit 30, 0xA1 is another chip's command.
    log.clock = 3579545;
    const Outcome one = run_program(RIP, {dir.write("s.vgm", log.bytes())});
    EXPECT_EQ(one.out.find("chip"), std::string::npos) << one.out;
    EXPECT_NE(one.err.find("1 user tone from 1 key-on"), std::string::npos) << one.err;
}

TEST(Rip, DataOffsetBeforeAndAfterVersion150) {
    TempDir dir;
    Log old;
    old.version = 0x110;
    old.data_offset = 0x40;
    old.write_data_offset = false;
    old.tone(PIANO).key_on(0).wait(1).end();
    std::string bytes = old.bytes();
    bytes[0x34] = 0x10; // ignored before 1.50
    EXPECT_EQ(run_program(RIP, {"-q", dir.write("a.vgm", bytes)}).out,
              run_program(RIP, {"-q", dir.write("a.vgm", old.bytes())}).out);
    EXPECT_NE(run_program(RIP, {"-q", dir.path() + "/a.vgm"}).out.find(tone_text(PIANO)),
              std::string::npos);

    Log zero; // 1.50 and later with 0 at 0x34: data at 0x40
    zero.data_offset = 0x40;
    zero.write_data_offset = false;
    zero.tone(VIOLIN).key_on(0).wait(1).end();
    EXPECT_NE(
        run_program(RIP, {"-q", dir.write("b.vgm", zero.bytes())}).out.find(tone_text(VIOLIN)),
        std::string::npos);
}

TEST(Rip, CompressedLogsReadTheSame) {
    TempDir dir;
    Log log;
    log.tone(PIANO).key_on(0).wait(100).tone(VIOLIN).key_off(0).key_on(0).wait(5).end();
    const Outcome plain = run_program(RIP, {"-q", dir.write("s.vgm", log.bytes())});
    // Recognised by its magic bytes, whatever its name.
    const Outcome packed = run_program(RIP, {"-q", gzip(log.bytes(), dir.path() + "/s.vgm")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.out, plain.out);
    EXPECT_NE(plain.out.find("user tone 02"), std::string::npos);
}

struct DamageCase {
    const char* name;
    std::string bytes;
    const char* message; // after "quarvox-rip: FILE: "
};

std::ostream& operator<<(std::ostream& os, const DamageCase& c) {
    return os << c.name;
}

std::string good_log() {
    Log log;
    log.tone(PIANO).key_on(0).wait(100).end();
    return log.bytes();
}

// A gzip stream whose check of its data (the CRC-32 in its trailer) fails.
std::string corrupt_gzip() {
    TempDir dir;
    std::string packed = read_file(gzip(good_log(), dir.path() + "/x.gz"));
    packed[packed.size() - 8] = static_cast<char>(packed[packed.size() - 8] ^ 0xFF);
    return packed;
}

std::string cut_gzip() {
    TempDir dir;
    const std::string packed = read_file(gzip(good_log(), dir.path() + "/x.gz"));
    return packed.substr(0, packed.size() - 12);
}

class RipDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(RipDamage, OneLineNothingWrittenAndTheOtherFilesStillRead) {
    const DamageCase& c = GetParam();
    TempDir dir;
    const std::string bad = dir.write("bad.vgm", c.bytes);
    const std::string good = dir.write("good.vgm", good_log());
    const Outcome alone = run_program(RIP, {bad});
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.out, "");
    EXPECT_EQ(alone.err.rfind("quarvox-rip: " + bad + ": ", 0), 0u) << alone.err;
    EXPECT_NE(alone.err.find(c.message), std::string::npos) << alone.err;
    EXPECT_EQ(alone.err.find('\n'), alone.err.size() - 1) << "one line";

    const Outcome both = run_program(RIP, {bad, good});
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.out, run_program(RIP, {good}).out);

    const std::string out = dir.path() + "/out";
    std::filesystem::create_directory(out);
    EXPECT_EQ(run_program(RIP, {"-d", out, bad}).status, 1);
    EXPECT_TRUE(std::filesystem::is_empty(out));
}

const std::string GOOD = good_log();

INSTANTIATE_TEST_SUITE_P(
    Rip, RipDamage,
    ::testing::Values(
        DamageCase{"NotAVgm", "RIFF" + GOOD.substr(4),
                   "not a VGM log (it does not start with \"Vgm \")"},
        DamageCase{"Empty", "", "not a VGM log (it does not start with \"Vgm \")"},
        DamageCase{"HeaderCut", GOOD.substr(0, 0x30), "offset 0x30: the header is cut off"},
        DamageCase{"DataOffsetOutside",
                   GOOD.substr(0, 0x34) + std::string("\xF0\x0F\0\0", 4) + GOOD.substr(0x38),
                   "offset 0x34: the data offset 0x1024 is outside the file, which ends at "
                   "0x125"},
        DamageCase{"DataOffsetPastTheEnd",
                   [] {
                       std::string b = GOOD.substr(0, 0x80);
                       b.replace(4, 4, std::string(4, '\0')); // no end-of-file offset
                       return b;
                   }(),
                   "offset 0x80: the data offset 0x100 is outside the file, which ends at 0x80"},
        DamageCase{"CommandCut", GOOD.substr(0, GOOD.size() - 3),
                   "offset 0x121: command 0x61 is cut off by the end of the log"},
        DamageCase{"DataBlockCut",
                   GOOD.substr(0, 0x100) + std::string("\x67\x66\x00\x10\0\0\0ab", 9),
                   "offset 0x100: data block of 16 bytes is cut off by the end of the log"},
        DamageCase{"DataBlockOfOneCut",
                   GOOD.substr(0, 0x100) + std::string("\x67\x66\x00\x01\0\0\0", 7),
                   "offset 0x100: data block of 1 byte is cut off by the end of the log"},
        DamageCase{"NoCommand", GOOD.substr(0, 0x100) + std::string("\x51\x00\x01\x05\x66", 5),
                   "offset 0x103: byte 0x05 is not a VGM command"},
        DamageCase{"CorruptGzip", corrupt_gzip(), "the gzip stream is corrupt"},
        DamageCase{"CutGzip", cut_gzip(), "the gzip stream is corrupt"}),
    CaseName{});

TEST(Rip, NoYm2413OrNoUserToneSaySo) {
    TempDir dir;
    Log none;
    none.clock = 0;
    none.tone(PIANO).key_on(0).wait(1).end();
    Outcome r = run_program(RIP, {dir.write("none.vgm", none.bytes())});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, dir.path() + "/none.vgm: no YM2413 in this log\n");

    Log builtin;
    builtin.tone(PIANO).key_on(0, 3).wait(1).key_off(0).key_on(0, 7).wait(1).end();
    r = run_program(RIP, {dir.write("b.vgm", builtin.bytes())});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              dir.path() +
                  "/b.vgm: no user-tone notes: the YM2413's 2 key-ons play ROM instruments only\n");
    EXPECT_EQ(run_program(RIP, {"-q", dir.path() + "/b.vgm"}).err, "");
}

TEST(Rip, MergeLevelKeepsTheLevelUsedMostOften) {
    TempDir dir;
    std::vector<int> loud = PIANO;
    loud[2] = 0x50; // the same tone at modulator level 16 instead of 32
    Log log;
    log.tone(PIANO).key_on(0).wait(10).key_off(0);
    for (int i = 0; i < 3; ++i) {
        log.tone(loud).key_on(0).wait(10).key_off(0);
    }
    log.tone(VIOLIN).key_on(0).wait(10).end();
    const std::string file = dir.write("s.vgm", log.bytes());
    const Outcome apart = run_program(RIP, {file});
    EXPECT_NE(apart.err.find("3 user tones from 5 key-ons"), std::string::npos) << apart.err;
    const Outcome merged = run_program(RIP, {"--merge-level", file});
    EXPECT_NE(merged.err.find("2 user tones from 5 key-ons"), std::string::npos) << merged.err;
    EXPECT_NE(merged.out.find("user tone 01\n; key-ons: 4,"), std::string::npos) << merged.out;
    EXPECT_NE(merged.out.find(tone_text(loud)), std::string::npos) << merged.out;
    EXPECT_NE(merged.out.find("user tone 02\n; key-ons: 1,"), std::string::npos) << merged.out;
}

TEST(Rip, FilesInADirectoryNeverReplacedWithoutForce) {
    TempDir dir;
    Log log;
    log.tone(PIANO).key_on(0).wait(10).key_off(0).tone(VIOLIN).key_on(0).wait(10).end();
    const std::string file = dir.write("song.vgz", log.bytes());
    const std::string out = dir.path() + "/tones";
    std::filesystem::create_directory(out);
    Outcome r = run_program(RIP, {"-d", out, file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string first = read_file(out + "/song-01.txt");
    EXPECT_NE(first.find(tone_text(PIANO)), std::string::npos) << first;
    EXPECT_NE(read_file(out + "/song-02.txt").find(tone_text(VIOLIN)), std::string::npos);

    // The tone files read back through quarvox unchanged.
    const Outcome list = run_program(QUARVOX_BINARY, {"song-01.txt"}, {.cwd = out});
    EXPECT_EQ(list.out, "$61 $32 $60 $15 $f0 $c3 $47 $25 \n");

    dir.write("tones/song-02.txt", "mine");
    r = run_program(RIP, {"-d", out, file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists; give --force to replace it"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(out + "/song-02.txt"), "mine");
    r = run_program(RIP, {"-d", out, "--force", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(out + "/song-02.txt"), "mine");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out),
                            std::filesystem::directory_iterator{}),
              2);
}

TEST(Rip, ListAndYFormatsDecodeToTheSameBytes) {
    TempDir dir;
    Log log;
    log.tone(VIOLIN).key_on(0).wait(10).end();
    const std::string file = dir.write("s.vgm", log.bytes());
    // The tone text converts back to the bytes; the listings decode to the tone.
    const Outcome text = run_program(RIP, {"-q", "--format", "text", file});
    dir.write("t.txt", text.out);
    EXPECT_EQ(run_program(QUARVOX_BINARY, {"t.txt"}, {.cwd = dir.path()}).out,
              "$71 $61 $1e $17 $d0 $78 $00 $17 \n");
    for (const char* format : {"list", "y"}) {
        const Outcome r = run_program(RIP, {"-q", "--format", format, file});
        ASSERT_EQ(r.status, 0) << format << r.err;
        const Outcome back = run_program(DECODE, {dir.write("t", r.out)});
        EXPECT_EQ(back.status, 0) << format << back.err;
        EXPECT_EQ(back.out, tone_text(VIOLIN)) << format;
    }
    EXPECT_EQ(run_program(RIP, {"-q", "--format", "y", file})
                  .out.substr(run_program(RIP, {"-q", "--format", "y", file}).out.find("y$")),
              "y$9010,$00y$9030,$71\ny$9010,$01y$9030,$61\ny$9010,$02y$9030,$1e\n"
              "y$9010,$03y$9030,$17\ny$9010,$04y$9030,$d0\ny$9010,$05y$9030,$78\n"
              "y$9010,$06y$9030,$00\ny$9010,$07y$9030,$17\n\n");
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Two logs with the same stem in one run: every tone keeps a file of its
// own, also when the run is made again with --force.
TEST(Rip, LogsWithOneStemKeepEveryTone) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/a");
    std::filesystem::create_directories(dir.path() + "/b");
    const std::string a =
        dir.write("a/song.vgm", Log().tone(PIANO).key_on(0).wait(1).end().bytes());
    const std::string b =
        gzip(Log().tone(VIOLIN).key_on(1).wait(1).end().bytes(), dir.path() + "/b/song.vgz");
    const std::string out = dir.path() + "/tones";
    for (const bool force : {false, true}) {
        std::vector<std::string> args = {"-q", "-d", out, a, b};
        if (force) {
            args.insert(args.begin(), "--force");
        }
        const Outcome r = run_program(RIP, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(entries(out), (std::vector<std::string>{"song-01.txt", "song-2-01.txt"}));
        EXPECT_NE(read_file(out + "/song-01.txt").find(tone_text(PIANO)), std::string::npos);
        EXPECT_NE(read_file(out + "/song-2-01.txt").find(tone_text(VIOLIN)), std::string::npos);
    }
}

// A log whose files cannot all be written leaves none of them: every file
// is written before any is put in place.
TEST(Rip, FailedLogLeavesNoFile) {
    TempDir dir;
    Log log;
    for (int i = 0; i < 3; ++i) {
        log.tone({0x61, 0x32, i, 0x15, 0xF0, 0xC3, 0x47, 0x25})
            .key_on(0)
            .wait(1)
            .key_off(0)
            .wait(1);
    }
    const std::string file = dir.write("song.vgm", log.end().bytes());
    const std::string out = dir.path() + "/tones";
    std::filesystem::create_directories(out + "/song-02.txt"); // a directory where a file goes
    const Outcome r = run_program(RIP, {"--force", "-d", out, file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quarvox-rip: " + file + ": " + out + "/song-02.txt: Is a directory\n");
    EXPECT_EQ(entries(out), std::vector<std::string>{"song-02.txt"});
}

// -d makes its folder, parents and all; the numbers of the names are as wide
// as the largest, so that they sort in order; counts take their plural.
TEST(Rip, NamesAndWords) {
    TempDir dir;
    Log log;
    for (int i = 0; i < 100; ++i) {
        log.tone({0x61, 0x32, i, 0x15, 0xF0, 0xC3, 0x47, 0x25})
            .key_on(0)
            .wait(1)
            .key_off(0)
            .wait(1);
    }
    const std::string file = dir.write("many.vgm", log.end().bytes());
    const std::string out = dir.path() + "/new/deeper";
    Outcome r = run_program(RIP, {"-d", out, file});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> names = entries(out);
    ASSERT_EQ(names.size(), 100u);
    EXPECT_EQ(names.front(), "many-001.txt");
    EXPECT_EQ(names[9], "many-010.txt");
    EXPECT_EQ(names.back(), "many-100.txt");
    EXPECT_EQ(r.err, file + ": 100 user tones from 100 key-ons\n");

    const std::string one = dir.write("one.vgm", Log().key_on(0, 3).wait(1).end().bytes());
    r = run_program(RIP, {one});
    EXPECT_EQ(r.err,
              one + ": no user-tone notes: the YM2413's 1 key-on plays ROM instruments only\n");
}

// Every command's length: one of each kind the table knows, and waits of
// every form, before the key-on, with the long wait once in the fast scan
// and once among the log's last twelve bytes.
TEST(Rip, EveryCommandTakesItsLength) {
    TempDir dir;
    Log skipped;
    skipped
        .op({0x64, 0x62, 0x6F, 0x02})             // a wait length override
        .op({0x91, 0x00, 0x01, 0x02, 0x03})       // stream data
        .op({0x92, 0x00, 0x44, 0xAC, 0x00, 0x00}) // stream frequency
        .op({0x94, 0x00});                        // stream stop
    for (int c = 0xD0; c <= 0xDF; ++c) {
        skipped.op({c, 0x51, 0x20, 0x19}); // other chips, with a YM2413 key-on's bytes
    }
    for (int c = 0x70; c <= 0x7F; ++c) {
        skipped.op({c}); // waits of 1 to 16: 136 samples
    }
    for (int c = 0x80; c <= 0x8F; ++c) {
        skipped.op({c}); // the YM2612's DAC and waits of 0 to 15: 120 samples
    }
    skipped.wait(44100 - 256);
    const std::string before = skipped.commands;
    // 136 + 120 + 43844 + 256 = 44356 samples, 1.005 s.
    Log early;
    early.tone(VIOLIN).op({0x61, 0x00, 0x01});
    early.commands += before;
    early.write(0x20, 0x19).wait(1).end();
    Log late;
    late.tone(VIOLIN);
    late.commands += before;
    late.op({0x61, 0x00, 0x01}).write(0x20, 0x19).wait(1).end();
    for (const Log* log : {&early, &late}) {
        const Outcome r = run_program(RIP, {dir.write("s.vgm", log->bytes())});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("; key-ons: 1, the first at 0:01.005\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(tone_text(VIOLIN)), std::string::npos) << r.out;
        // The summary counts the other chips' commands: 0xD2 the SCC's, the
        // other 15 of 0xD0-0xDF, the wait override and the three stream
        // commands no chip's.
        EXPECT_EQ(r.err, dir.path() +
                             "/s.vgm: 1 user tone from 1 key-on; not ripped: 1 command of the "
                             "K051649 (SCC), 19 of the other chips\n");
    }
    // A wait of 0 samples is no wait: the tone written after it is the note's.
    Log zero;
    zero.tone(PIANO).write(0x20, 0x19).wait(0).tone(VIOLIN).op({0x62}).end();
    const Outcome r = run_program(RIP, {"-q", dir.write("z.vgm", zero.bytes())});
    EXPECT_NE(r.out.find(tone_text(VIOLIN)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("user tone 02"), std::string::npos) << r.out;
}

std::string header_with(std::uint32_t version, std::uint32_t relative_offset, std::size_t size) {
    std::string h(size, '\0');
    h.replace(0, 4, "Vgm ");
    const auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            h[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    };
    put(0x08, version);
    put(0x10, 3579545);
    put(0x34, relative_offset);
    return h;
}

struct EdgeCase {
    std::string name;
    std::string bytes;
    int status;
    std::string err; // a part of standard error
};

class RipEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(RipEdges, ReadAsTheFormatSays) {
    const EdgeCase& c = GetParam();
    TempDir dir;
    const Outcome r = run_program(RIP, {dir.write("e.vgm", c.bytes)});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

const std::string NOTE = Log().tone(VIOLIN).key_on(0).wait(1).end().commands;

INSTANTIATE_TEST_SUITE_P(
    Rip, RipEdges,
    ::testing::Values(
        EdgeCase{"LongDataBlock",
                 Log().op({0x67, 0x66, 0x00, 0x70, 0x11, 0x01, 0x00}).op({}).bytes() +
                     std::string(70000, '\x51') + NOTE,
                 0, "1 user tone from 1 key-on"},
        EdgeCase{
            "BlockOfTheSecondChip",
            Log().op({0x67, 0x66, 0x00, 0x04, 0x00, 0x00, 0x80, 0x51, 0x20, 0x19, 0x61}).bytes() +
                NOTE,
            0, "1 user tone from 1 key-on"},
        EdgeCase{"AlmostTheMagic", "Vgmx" + std::string(0x100, '\0'), 1, "not a VGM log"},
        // Data at 0x38 and the whole log 0x3F bytes: a key-on on the zero tone.
        EdgeCase{"DataAt0x38InAShortFile",
                 header_with(0x150, 4, 0x38) + std::string("\x51\x20\x19\x61\x01\x00\x66", 7), 0,
                 "1 user tone from 1 key-on"},
        EdgeCase{"HeaderOf0x3FBytes", header_with(0x150, 0x0C, 0x3F), 1,
                 "the data offset 0x40 is outside the file"},
        EdgeCase{"HeaderOf0x37Bytes", header_with(0x150, 4, 0x37), 1,
                 "offset 0x37: the header is cut off"},
        EdgeCase{"OffsetPastAnyFile", header_with(0x150, 0xFFFFFFF0u, 0x40), 1,
                 "offset 0x34: the data offset 0x34 + 0xfffffff0 is past any file"},
        EdgeCase{"OffsetIntoTheHeader", header_with(0x150, 2, 0x40), 1,
                 "the data offset 0x36 points into the header"},
        EdgeCase{"OffsetIgnoredBefore150", header_with(0x110, 0x4C, 0x40) + NOTE, 0,
                 "1 user tone from 1 key-on"},
        EdgeCase{
            "CommandCutAfterARun",
            Log().op({0x62, 0x62, 0x62, 0x62, 0x62, 0x62, 0x62, 0x62, 0x68, 0x66, 0x00}).bytes(), 1,
            "offset 0x108: command 0x68 is cut off by the end of the log"},
        EdgeCase{"WriteCutAfterARun", Log().op({0x63, 0x63, 0x63, 0x51, 0x20}).bytes(), 1,
                 "offset 0x103: command 0x51 is cut off by the end of the log"}),
    CaseName{});

// The data offset may be the file's end: a log with no data has no notes.
TEST(Rip, DataOffsetAtTheEnd) {
    TempDir dir;
    Log log;
    log.write_data_offset = true;
    const Outcome r = run_program(RIP, {dir.write("e.vgm", log.bytes())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, dir.path() + "/e.vgm: no user-tone notes: the YM2413 plays no note\n");
}

// A .vgz whose gzip trailer (the check of its data) is damaged.
TEST(Rip, CorruptTrailerOfACompressedLog) {
    TempDir dir;
    const std::string path = dir.path() + "/t.vgz";
    gzip(Log().tone(VIOLIN).key_on(0).wait(1).end().bytes(), path);
    std::string bytes = read_file(path);
    bytes[bytes.size() - 6] = static_cast<char>(bytes[bytes.size() - 6] ^ 0x55); // the CRC-32
    const Outcome r = run_program(RIP, {dir.write("t.vgz", bytes)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the gzip stream is corrupt"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// What counts as a note, and what makes tones the same.
TEST(Rip, CountingAndIdentity) {
    TempDir dir;
    // $29 is no channel's key.
    Outcome r = run_program(
        RIP, {dir.write("a.vgm", Log().tone(VIOLIN).write(0x29, 0x19).wait(1).end().bytes())});
    EXPECT_EQ(r.err, dir.path() + "/a.vgm: no user-tone notes: the YM2413 plays no note\n");

    // In rhythm mode channel 6 plays drums; channel 5 still plays the tone.
    Log rhythm;
    rhythm.tone(VIOLIN).write(0x0E, 0x20).key_on(6).wait(1);
    r = run_program(RIP, {dir.write("b.vgm", Log(rhythm).end().bytes())});
    EXPECT_EQ(r.err,
              dir.path() +
                  "/b.vgm: no user-tone notes: the YM2413's 1 key-on plays ROM instruments only\n");
    r = run_program(RIP, {dir.write("c.vgm", rhythm.key_on(5).wait(1).end().bytes())});
    EXPECT_EQ(r.err, dir.path() + "/c.vgm: 1 user tone from 1 key-on\n");
    EXPECT_NE(r.out.find("; channels: 5\n"), std::string::npos) << r.out;

    // Bit 5 of $03 holds no field: the same tone, written without it.
    std::vector<int> marked = VIOLIN;
    marked[3] |= 0x20;
    Log bits;
    bits.tone(VIOLIN).key_on(0).wait(1).key_off(0).tone(marked).key_on(0).wait(1).end();
    r = run_program(RIP, {"--format", "list", dir.write("d.vgm", bits.bytes())});
    EXPECT_EQ(r.err, dir.path() + "/d.vgm: 1 user tone from 2 key-ons\n");
    EXPECT_NE(r.out.find("$71 $61 $1e $17 $d0 $78 $00 $17 \n"), std::string::npos) << r.out;

    // Two channels keyed in one instant are two notes; channel 8 is listed.
    r = run_program(RIP, {dir.write("e.vgm", Log()
                                                 .tone(VIOLIN)
                                                 .key_on(3)
                                                 .key_on(8)
                                                 .wait(1)
                                                 .key_off(3)
                                                 .wait(1)
                                                 .key_on(3)
                                                 .wait(1)
                                                 .end()
                                                 .bytes())});
    EXPECT_EQ(r.err, dir.path() + "/e.vgm: 1 user tone from 3 key-ons\n");
    EXPECT_NE(r.out.find("; key-ons: 3, the first at 0:00.000\n; channels: 3 8\n"),
              std::string::npos)
        << r.out;

    // A note before any tone write plays the all-zero tone.
    r = run_program(
        RIP, {"--format", "list", dir.write("f.vgm", Log().key_on(0).wait(1).end().bytes())});
    EXPECT_NE(r.out.find("$00 $00 $00 $00 $00 $00 $00 $00 \n"), std::string::npos) << r.out;
}

// --merge-level over three levels of one tone on several channels and both
// chips: the level with the most key-ons wins (the first used of those on a
// tie); a tone that differs in a KSL bit stays apart.
TEST(Rip, MergeLevelAcrossChannelsAndChips) {
    TempDir dir;
    const auto level = [](int tl) {
        std::vector<int> t = VIOLIN;
        t[2] = (VIOLIN[2] & 0xC0) | tl;
        return t;
    };
    std::vector<int> ksl = VIOLIN;
    ksl[2] |= 0x40;
    Log log;
    log.clock = 3579545 | 0x40000000;
    log.tone(level(10)).key_on(0).wait(1); // level 10: once
    for (int i = 0; i < 5; ++i) {          // level 20: five times, channels 1-5
        log.tone(level(20)).key_on(1 + i).wait(1);
    }
    log.tone(level(30), true); // level 30: three times, on the second chip
    for (int i = 0; i < 3; ++i) {
        log.write2(0x20 + i, 0x09).write2(0x30 + i, 0x00).write2(0x20 + i, 0x19).wait(1);
    }
    log.tone(ksl).key_on(7).wait(1).end();
    const std::string file = dir.write("m.vgm", log.bytes());
    const Outcome r = run_program(RIP, {"--merge-level", "--format", "list", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, file + ": 2 user tones from 10 key-ons\n");
    EXPECT_NE(r.out.find("user tone 01\n; chips: 1 and 2\n; key-ons: 9, the first at 0:00.000\n"
                         "; channels: 0 1 2 3 4 5\n$71 $61 $14 "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("user tone 02\n; chip: 1\n; key-ons: 1,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("$71 $61 $5e "), std::string::npos) << r.out;

    // A tie: two levels used twice each; the first used wins.
    Log tie;
    tie.tone(level(20)).key_on(0).wait(1).key_off(0).tone(level(10)).key_on(0).wait(1).key_off(0);
    tie.tone(level(10)).key_on(1).wait(1).tone(level(20)).key_on(2).wait(1).end();
    const Outcome t = run_program(
        RIP, {"-q", "--merge-level", "--format", "list", dir.write("t.vgm", tie.bytes())});
    EXPECT_NE(t.out.find("$71 $61 $14 "), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find("user tone 02"), std::string::npos) << t.out;
}

// The text around the tones: the chip, the names of standard input and of
// odd file names, the separators, -q.
TEST(Rip, OutputTextAndNames) {
    TempDir dir;
    Log two;
    two.clock = 3579545 | 0x40000000;
    two.tone(VIOLIN).key_on(0).wait(1).tone(PIANO, true).write2(0x20, 0x19).wait(1).end();
    Outcome r = run_program(RIP, {"-q", dir.write("two.vgm", two.bytes())});
    EXPECT_NE(r.out.find("user tone 01\n; chip: 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("user tone 02\n; chip: 2\n"), std::string::npos) << r.out;
    // One empty line between the tones in text; the y commands end with one.
    EXPECT_NE(r.out.find("  7  8  1  7  0  1  0  1  1  0  1\n\n; "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\n\n\n"), std::string::npos);
    r = run_program(RIP, {"-q", "--format", "y", dir.path() + "/two.vgm"});
    EXPECT_NE(r.out.find("$17\n\n; "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\n\n\n"), std::string::npos);

    const std::string log = Log().tone(VIOLIN).key_on(0).wait(1).end().bytes();
    RunOptions piped;
    piped.stdin_data = nullptr;
    const std::string out = dir.path() + "/tones";
    dir.write("a.b.vgm", log);
    dir.write(".vgm", log);
    const std::string in = dir.write("in.vgm", log);
    RunOptions from_stdin;
    from_stdin.stdin_path = in.c_str();
    r = run_program(RIP, {"-q", "-d", out, dir.path() + "/a.b.vgm", dir.path() + "/.vgm", "-"},
                    from_stdin);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(entries(out),
              (std::vector<std::string>{".vgm-01.txt", "a.b-01.txt", "stdin-01.txt"}));
    EXPECT_EQ(read_file(out + "/stdin-01.txt").rfind("; -, user tone 01\n", 0), 0u);
    EXPECT_EQ(
        read_file(out + "/a.b-01.txt").rfind("; " + dir.path() + "/a.b.vgm, user tone 01\n", 0),
        0u);

    // -q silences the note about a log without a YM2413 too.
    Log none;
    none.clock = 0;
    const std::string other = dir.write("none.vgm", none.end().bytes());
    EXPECT_EQ(run_program(RIP, {other}).err, other + ": no YM2413 in this log\n");
    EXPECT_EQ(run_program(RIP, {"-q", other}).err, "");
    // Bit 30 alone is a second chip of no clock: no YM2413 either.
    none.clock = 0x40000000;
    EXPECT_EQ(run_program(RIP, {dir.write("b30.vgm", none.bytes())}).err,
              dir.path() + "/b30.vgm: no YM2413 in this log\n");
}

TEST(Rip, CommandLine) {
    Outcome r = run_program(RIP, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no VGM log named"), std::string::npos);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--format", "wav", "x"},
                                                 {"--frob", "x"},
                                                 {"-d"},
                                                 {"-d", RIP, "x"}}) {
        r = run_program(RIP, args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("Try 'quarvox-rip --help'."), std::string::npos) << r.err;
    }
    r = run_program(RIP, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: quarvox-rip [options] FILE...\n", 0), 0u);
    EXPECT_EQ(run_program(RIP, {"--version"}).out, "quarvox-rip " QUARVOX_VERSION "\n");
    r = run_program(RIP, {"nothing.vgm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quarvox-rip: nothing.vgm: No such file or directory\n");
    // A log from standard input.
    TempDir dir;
    const std::string file = dir.write("s.vgm", good_log());
    r = run_program(RIP, {"-"}, {.cwd = "", .stdin_path = file.c_str()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("; -, user tone 01"), std::string::npos) << r.out;
    // A full standard output.
    r = run_program(RIP, {file}, {.cwd = "", .stdout_path = "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write standard output"), std::string::npos) << r.err;
}

// The real logs beside the project, when they are there: exactly one user
// tone, in the first.
TEST(Rip, RealLogs) {
    const std::string shared = QUARVOX_SOURCE_DIR "/../shared/real-vgm";
    if (!std::filesystem::exists(shared)) {
        GTEST_SKIP() << "no " << shared;
    }
    struct {
        const char* file;
        const char* summary;
    } const logs[] = {
        {"chipstream-ym2413_fm_a4.vgm", "1 user tone from 1 key-on"},
        {"msx-music-generator-demo_fm.vgm", "no user-tone notes: the YM2413's 27 key-ons play ROM"},
        {"msx-music-generator-title_screen_fm.vgm",
         "no user-tone notes: the YM2413's 363 key-ons play ROM"},
        {"msx-edu-opll-demo.vgm", "no user-tone notes: the YM2413's 240 key-ons play ROM"},
        {"vgm-parser-test.vgm", "no user-tone notes: the YM2413's 2 key-ons play ROM"},
    };
    for (const auto& log : logs) {
        const Outcome r = run_program(RIP, {shared + "/" + log.file});
        EXPECT_EQ(r.status, 0) << log.file << r.err;
        EXPECT_NE(r.err.find(log.summary), std::string::npos) << log.file << ": " << r.err;
    }
    const Outcome tone = run_program(RIP, {"--format", "list", shared + "/" + logs[0].file});
    EXPECT_NE(tone.out.find("$31 $31 $17 $06 $d3 $e1 $bb $eb \n"), std::string::npos) << tone.out;
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// A log's name with a line feed (or another control byte) stays within its
// comment or remark line, in every format that writes the name as text, so
// that the output reads back as the log's tones.
TEST(Rip, AControlByteInTheLogsNameStaysInItsLine) {
    TempDir dir;
    Log log;
    log.tone(VIOLIN).key_on(0).wait(100).key_off(0).tone(PIANO).key_on(1).wait(100).end();
    const std::string path = dir.write("a\nb\x7F.vgm", log.bytes());
    for (const char* format : {"text", "mgsdrv", "bas", "c", "asm"}) {
        const Outcome ripped = run_program(RIP, {"-q", "--format", format, path});
        ASSERT_EQ(ripped.status, 0) << ripped.err;
        const std::string out = dir.write(std::string("out.") + format, ripped.out);
        const Outcome read = run_program(QUARVOX_CONVERT_BINARY, {out, "--to", "c"});
        EXPECT_EQ(read.status, 0) << format << ": " << read.err;
        EXPECT_NE(read.out.find("0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17 }"),
                  std::string::npos)
            << format << ": " << read.out;
        EXPECT_NE(read.out.find("0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25 }"),
                  std::string::npos)
            << format << ": " << read.out;
    }
    // A name field holds no control byte either.
    const TempDir out;
    ASSERT_EQ(run_program(RIP, {"-q", "--format", "fui", "-d", out.path(), path}).status, 0);
    for (const auto& e : std::filesystem::directory_iterator(out.path())) {
        const std::string bytes = read_file(e.path().string());
        EXPECT_NE(bytes.find("a b -0"), std::string::npos) << e.path();
        EXPECT_EQ(bytes.find("a\nb"), std::string::npos) << e.path();
    }
}

} // namespace
} // namespace quarvox::test
