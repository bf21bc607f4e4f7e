// Behaviours of the song room, the log header and quarvox-fit's options that
// a planted fault got past: each through quarvox-play or quarvox-fit, as a
// user meets it, against a second log that says the same thing another way.
#include "support.hpp"
#include "vgm_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quarvox::test {
namespace {

const std::string PLAY = QUARVOX_PLAY_BINARY;
const std::string RENDER = QUARVOX_RENDER_BINARY;

constexpr std::uint32_t MSX_CLOCK = 1789773;

// A second of the three other chips, every channel sounding at a pitch of
// its own: the AY-3-8910's three, the SCC's five, the SN76489's four (its
// noise on channel 3). `level` gives each channel's level, by part name.
template <typename Level> Log all_channels(Level level) {
    Log log;
    log.clock = 0; // the other chips alone
    log.field(0x74, MSX_CLOCK).field(0x9C, MSX_CLOCK).field(0x0C, 3579545);
    log.field(0x28, 0x0009).field(0x2A, 16);
    const char* const psg[] = {"psg.a", "psg.b", "psg.c"};
    for (int c = 0; c < 3; ++c) {
        log.psg(2 * c, 100 + 37 * c).psg(2 * c + 1, 0).psg(8 + c, level(psg[c], 15));
    }
    log.psg(7, 0x38); // tones on, noise off
    for (int i = 0; i < 32; ++i) {
        log.scc(0, i, i < 16 ? 0x60 : 0xA0)
            .scc(0, 32 + i, i * 8 - 128)
            .scc(0, 64 + i, 120 - i * 7)
            .scc(0, 96 + i, (i % 8) * 30 - 100);
    }
    const char* const scc[] = {"scc.1", "scc.2", "scc.3", "scc.4", "scc.5"};
    for (int c = 0; c < 5; ++c) {
        log.scc(1, 2 * c, 200 + 41 * c).scc(1, 2 * c + 1, 0).scc(2, c, level(scc[c], 15));
    }
    log.scc(3, 0, 0x1F);
    const char* const sn[] = {"sn.0", "sn.1", "sn.2", "sn.3"};
    for (int c = 0; c < 3; ++c) {
        const int n = 150 + 53 * c;
        log.sn(0x80 | (c << 5) | (n & 15)).sn(n >> 4);
        log.sn(0x90 | (c << 5) | (15 - level(sn[c], 15)));
    }
    log.sn(0xE4); // white noise at rate 0
    log.sn(0xF0 | (15 - level(sn[3], 15)));
    return log.wait(22050).end();
}

// Each part mutes alone, and each group all of its chip's: muted, it plays
// as the same log with that part's level at 0.
TEST(Pins, EachPartMutesAloneAndEachGroupAll) {
    TempDir dir;
    const std::string song =
        dir.write("all.vgm", all_channels([](const char*, int full) { return full; }).bytes());
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"psg.a", {"psg.a"}},
        {"psg.c", {"psg.c"}},
        {"scc.1", {"scc.1"}},
        {"scc.5", {"scc.5"}},
        {"sn.0", {"sn.0"}},
        {"sn.3", {"sn.3"}},
        {"psg", {"psg.a", "psg.b", "psg.c"}},
        {"scc", {"scc.1", "scc.2", "scc.3", "scc.4", "scc.5"}},
        {"sn", {"sn.0", "sn.1", "sn.2", "sn.3"}},
    };
    const std::string whole = run_program(PLAY, {song, "--rate", "native"}).out;
    for (const auto& [mute, silent] : cases) {
        const Log quiet = all_channels([&silent = silent](const char* part, int full) {
            for (const std::string& s : silent) {
                if (s == part) {
                    return 0;
                }
            }
            return full;
        });
        const Outcome muted = run_program(PLAY, {song, "--rate", "native", "--mute", mute});
        ASSERT_EQ(muted.status, 0) << mute << ": " << muted.err;
        const Outcome as_quiet =
            run_program(PLAY, {dir.write("quiet.vgm", quiet.bytes()), "--rate", "native"});
        EXPECT_TRUE(muted.out == as_quiet.out) << "--mute " << mute;
        EXPECT_FALSE(muted.out == whole) << "--mute " << mute << " takes something out";
    }
    // --solo sn.0 is channel 0 alone, not channel 1.
    const Log only_zero = all_channels(
        [](const char* part, int full) { return std::string(part) == "sn.0" ? full : 0; });
    EXPECT_TRUE(
        run_program(PLAY, {song, "--rate", "native", "--solo", "sn.0"}).out ==
        run_program(PLAY, {dir.write("zero.vgm", only_zero.bytes()), "--rate", "native"}).out);
}

// A log with the AY-3-8910's envelope, its header's type byte at 0x78.
std::string envelope_log(int type) {
    Log log;
    log.field(0x74, MSX_CLOCK).field(0x78, static_cast<std::uint32_t>(type));
    log.psg(0, 50).psg(7, 0x3E).psg(8, 0x10).psg(11, 0x40).psg(12, 0).psg(13, 0x0E);
    return log.wait(8000).end().bytes();
}

// The header decides the chip: a YM2149 (32 envelope steps) for the type
// bytes 0x10-0x1F and no other; the SCC+ by bit 31 of its clock; the
// SN76489's noise feedback at 0x28 and width at 0x2A.
TEST(Pins, TheHeaderDecidesTheChipsKind) {
    TempDir dir;
    const auto play = [&](const std::string& log) {
        return run_program(PLAY, {dir.write("h.vgm", log), "--rate", "native"}).out;
    };
    const std::string ay = play(envelope_log(0x00));
    EXPECT_FALSE(play(envelope_log(0x10)) == ay);
    EXPECT_TRUE(play(envelope_log(0x1F)) == play(envelope_log(0x10)));
    EXPECT_TRUE(play(envelope_log(0x20)) == ay);
    EXPECT_TRUE(play(envelope_log(0x0F)) == ay);

    const auto scc_log = [](std::uint32_t clock) {
        Log log;
        log.field(0x9C, clock);
        log.scc(0, 0x60, 100).scc(4, 0x80, 0xC0).scc(1, 8, 200).scc(1, 9, 0).scc(2, 4, 15);
        return log.scc(3, 0, 0x10).wait(8000).end().bytes();
    };
    EXPECT_FALSE(play(scc_log(MSX_CLOCK | 0x80000000u)) == play(scc_log(MSX_CLOCK)));

    const auto sn_log = [](std::uint32_t feedback, std::uint32_t width) {
        Log log;
        log.field(0x0C, 3579545).field(0x28, feedback).field(0x2A, width);
        return log.sn(0xE4).sn(0xF0).wait(8000).end().bytes();
    };
    const std::string sega = play(sn_log(0x0009, 16));
    EXPECT_FALSE(play(sn_log(0x0003, 16)) == sega);
    EXPECT_FALSE(play(sn_log(0x0009, 15)) == sega);
    // The width is the byte at 0x2A: a value at 0x2B (the flags) is not it.
    EXPECT_TRUE(play(sn_log(0x0009 | (15u << 24), 16)) == sega);
}

// A header field is read only from the version that has it, and only
// before the data: a log of version 1.50 plays no AY-3-8910 whatever stands
// at 0x74, nor does a log whose data starts before 0x74.
TEST(Pins, HeaderFieldsOfLaterVersionsAreNotRead) {
    TempDir dir;
    const auto log = [](std::uint32_t version, std::uint32_t data_offset) {
        Log l;
        l.version = version;
        l.data_offset = data_offset;
        if (data_offset >= 0x78) {
            l.field(0x74, MSX_CLOCK);
        }
        l.key_on(0).psg(0, 254).psg(7, 0x3E).psg(8, 15).wait(4000);
        return l.end().bytes();
    };
    const auto play = [&](const std::string& bytes) {
        return run_program(PLAY, {dir.write("v.vgm", bytes), "--rate", "native"});
    };
    const Outcome ym_alone = play(log(0x150, 0x40));
    const Outcome with_ay = play(log(0x151, 0x100));
    ASSERT_EQ(with_ay.status, 0) << with_ay.err;
    EXPECT_FALSE(with_ay.out == ym_alone.out);
    const Outcome old_version = play(log(0x150, 0x100));
    EXPECT_TRUE(old_version.out == ym_alone.out);
    EXPECT_NE(old_version.err.find("AY-3-8910 (the header gives it no clock)"), std::string::npos)
        << old_version.err;
    // The clock's bytes in the data, past the data offset, are commands.
    std::string stray = log(0x151, 0x40);
    EXPECT_TRUE(play(stray).out == ym_alone.out);
}

// The commands of other chips with operands of their own lengths (0x4F
// one, 0x5E and 0x5F two) are stepped over whole: the log plays on past
// each as without it.
TEST(Pins, CommandsOfOtherLengthsAreSteppedOver) {
    TempDir dir;
    Log plain;
    plain.key_on(0).wait(2000).key_off(0).wait(1000);
    const std::string expected =
        run_program(PLAY, {dir.write("p.vgm", plain.end().bytes()), "--format", "raw"}).out;
    for (const std::vector<int>& command :
         {std::vector<int>{0x4F, 0xFF}, {0x5E, 0x20, 0x19}, {0x5F, 0x22, 0x17}}) {
        Log log;
        for (const int b : command) {
            log.op({b});
        }
        log.key_on(0).wait(2000).key_off(0).wait(1000).end();
        const Outcome r = run_program(PLAY, {dir.write("c.vgm", log.bytes()), "--format", "raw"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == expected) << "command 0x" << std::hex << command[0];
    }
}

// quarvox-play's durations: a clock takes seconds up to 59, and every form
// holds to the 24 hours, at exactly 24 hours too (in frames of the chip,
// 3579545 / 72 a second: 4295454000).
TEST(Pins, DurationsAndTheirBound) {
    const std::string list = QUARVOX_TEST_DATA "/chip-reference/p01_chord.txt";
    const struct {
        const char* length;
        bool taken;
    } cases[] = {
        {"1:59", true},          {"1:60", false},          {"1:30", true},
        {"24:00:00", true},      {"24:00:01", false},      {"86400", true},
        {"86401", false},        {"86400000ms", true},     {"86400001ms", false},
        {"4295454000smp", true}, {"4295454001smp", false}, {"0:00.5", true},
        {"1:5", false},
    };
    for (const auto& c : cases) {
        const Outcome r =
            run_program(PLAY, {list, "--format", "raw", "--length", c.length, "-o", "/dev/null"});
        EXPECT_EQ(r.status, c.taken ? 0 : 2) << c.length << ": " << r.err;
        if (!c.taken) {
            EXPECT_NE(r.err.find(std::string("invalid length '") + c.length + "'"),
                      std::string::npos)
                << r.err;
        }
    }
}

// The other chips' clocks are held within a factor of 8 of the YM2413's:
// exactly 8 times either way is taken, a hertz past it refused. And
// --chips leaves each chip not named out, the SN76489 too.
TEST(Pins, TheFactorOfEightAndChipsLeftOut) {
    TempDir dir;
    const auto log = [](std::uint32_t sn_clock) {
        Log l;
        l.clock = 2000000; // a slow YM2413, so that 8 times it lies under 20 MHz
        l.field(0x0C, sn_clock).field(0x28, 0x0009).field(0x2A, 16);
        l.key_on(0).sn(0x80 | 0x0E).sn(0x0F).sn(0x90).wait(4000);
        return l.end().bytes();
    };
    for (const auto& [clock, taken] : {std::pair{16000000u, true}, std::pair{16000001u, false},
                                       std::pair{250000u, true}, std::pair{249999u, false}}) {
        const Outcome r =
            run_program(PLAY, {dir.write("c.vgm", log(clock)), "-o", dir.path() + "/c.wav"});
        EXPECT_EQ(r.status, taken ? 0 : 1) << clock << ": " << r.err;
        if (!taken) {
            EXPECT_NE(r.err.find("is not within a factor of 8"), std::string::npos) << r.err;
        }
    }
    // --chips ym2413 plays the log as the same log without its SN76489.
    Log without;
    without.clock = 2000000;
    without.key_on(0).wait(4000).end();
    const std::string alone =
        run_program(PLAY, {dir.write("w.vgm", without.bytes()), "--rate", "native"}).out;
    const std::string with = dir.write("s.vgm", log(2000000));
    EXPECT_TRUE(run_program(PLAY, {with, "--rate", "native", "--chips", "ym2413"}).out == alone);
    EXPECT_FALSE(run_program(PLAY, {with, "--rate", "native"}).out == alone);
}

// A damaged log played up to the damage still knows its header: the
// warning of a chip it lacks names what it has.
TEST(Pins, ASalvagedLogsWarningsKnowItsHeader) {
    TempDir dir;
    Log cut;
    cut.key_on(0).wait(2000).op({0x61, 0x10}); // a wait cut off by the end
    const Outcome r = run_program(PLAY, {dir.write("cut.vgm", cut.bytes()), "--salvage", "--chips",
                                         "sn", "-o", dir.path() + "/cut.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("--chips sn: the log has no SN76489; it has ym2413\n"), std::string::npos)
        << r.err;
}

// The other chips' registers, each pinned by two logs that must sound the
// same, or must not: a register bit lost or misplaced shows as a pair gone
// the wrong way.
TEST(Pins, TheOtherChipsRegisterBits) {
    TempDir dir;
    const auto play = [&](Log& log, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {dir.write("r.vgm", log.end().bytes()), "--rate", "native"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome r = run_program(PLAY, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    // The AY-3-8910's noise period has five bits: bit 4 counts, bit 5 does not.
    const auto noise = [&](int period) {
        Log log;
        log.clock = 0;
        log.field(0x74, MSX_CLOCK);
        log.psg(6, period).psg(7, 0x37).psg(8, 15).wait(6000);
        return play(log);
    };
    EXPECT_FALSE(noise(0x10) == noise(0x00));
    EXPECT_TRUE(noise(0x30) == noise(0x10));
    // A write to R13 starts the envelope again, even a held one.
    const auto held = [&](bool again) {
        Log log;
        log.clock = 0;
        log.field(0x74, MSX_CLOCK);
        log.psg(0, 50).psg(7, 0x3E).psg(8, 0x10).psg(11, 0x10).psg(12, 0).psg(13, 0x0D);
        log.wait(3000);
        if (again) {
            log.psg(13, 0x0D);
        }
        return play(log.wait(3000));
    };
    EXPECT_FALSE(held(true) == held(false));
    // The SCC's channel 5 takes bits 11-8 of its period from port 1's
    // register 9, and plays channel 4's waveform: solo, it is channel 1 with
    // the same waveform and period. Bit 7 of a period's low byte counts.
    const auto scc = [&](int channel, int low, int high) {
        Log log;
        log.clock = 0;
        log.field(0x9C, MSX_CLOCK);
        for (int i = 0; i < 32; ++i) {
            log.scc(0, i, i * 8 - 128).scc(0, 96 + i, i * 8 - 128);
        }
        log.scc(1, 2 * (channel - 1), low).scc(1, 2 * (channel - 1) + 1, high);
        log.scc(2, channel - 1, 15).scc(3, 0, 1 << (channel - 1)).wait(6000);
        return play(log, {"--solo", "scc." + std::to_string(channel)});
    };
    EXPECT_TRUE(scc(5, 0x10, 0x01) == scc(1, 0x10, 0x01));
    EXPECT_FALSE(scc(5, 0x10, 0x01) == scc(5, 0x10, 0x00));
    EXPECT_FALSE(scc(1, 0xFE, 0x00) == scc(1, 0x7E, 0x00));
    // The SN76489 of a log from before version 1.10 (no feedback or width
    // in its header, whatever stands there) is Sega's: feedback 0x0009,
    // 16 bits. A write to the noise register starts its shift register again.
    const auto sn = [&](std::uint32_t version, bool again) {
        Log log;
        log.clock = 0;
        log.version = version;
        log.data_offset = 0x40; // where a log before version 1.50 has its data
        log.field(0x0C, 3579545);
        log.field(0x28, version >= 0x110 ? 0x0009 : 0x0003).field(0x2A, version >= 0x110 ? 16 : 15);
        log.sn(0xE4).sn(0xF0).wait(3000);
        if (again) {
            log.sn(0xE4);
        }
        return play(log.wait(3000));
    };
    EXPECT_TRUE(sn(0x101, false) == sn(0x110, false));
    EXPECT_FALSE(sn(0x110, true) == sn(0x110, false));
}

const std::string CONVERT = QUARVOX_CONVERT_BINARY;

constexpr const char* VALUES = "15 5 15 3 2 5 0 1 0 0 1 0 0 15 4 0 6 0 1 0 0 1 0 0\n";

// What the formats' readers take as a tone's name, and what the writers make
// of a name, through quarvox-convert: each file, converted, gives the text
// expected (its first lines) or names what it is.
TEST(Pins, NamesAsTheFormatsReadAndWriteThem) {
    TempDir dir;
    const std::string db = " db $61,$32,$60,$15,$F0,$C3,$47,$25\n";
    const std::string v = VALUES;
    const struct {
        const char* file;
        std::string text;
        const char* to;
        std::string expected; // the start of standard output, or of standard error
    } cases[] = {
        // Assembler: a directive alone on its line names nothing; a label
        // names the tone after it; `.local` and `@name` without a colon are
        // no labels.
        {"a.asm", "\tcseg\n\torg 100h\npiano:" + db + "\tend\n", "text", "; piano\n"},
        {"b.asm", "lead:\n" + db + "bass:\n" + db, "asm", "lead:\n\tdb $61"},
        {"local.asm", ".local\n" + db, "text", "; local\n"},
        {"at.asm", "@name\n" + db, "text", "; at\n"},
        // Tone text: the name on the line after the last tone's numbers is
        // the next tone's; a comment on the last number's line is the last
        // tone's own; "; TL, piano" is a name, not a column header; a
        // quarvox-rip header of a .vgz names the tone without the .vgz.
        {"next.txt", "; one\n" + v + "; two\n" + v, "mgsdrv", "; one\n@v0"},
        {"same.txt", "; one\n" + v.substr(0, v.size() - 1) + " ; one's own\n" + v, "bas",
         "10 REM one\n20 DATA"},
        {"header.txt", "; TL, piano\n" + v, "bas", "10 REM TL, piano\n"},
        {"ripped.txt", "; songs/x.vgz, user tone 01\n" + v, "bas", "10 REM x user tone 01\n"},
        // C: a comma after the last value is read; a tone named main is
        // written under another identifier (the assembler keeps it).
        {"comma.c",
         "static const unsigned char x[8] = {0x61,0x32,0x60,0x15,0xF0,0xC3,0x47,0x25,};\n", "list",
         "$61 $32 $60 $15 $f0 $c3 $47 $25 \n"},
        {"m.txt", "; main\n" + v, "c", "static const unsigned char main_tone[8]"},
        {"m2.txt", "; main\n" + v, "asm", "main:\n"},
        // BASIC: ":rem" in lower case names the tone.
        {"rem.bas", "10 DATA &H61,&H32,&H60,&H15,&HF0,&HC3,&H47,&H25:rem piano\n", "text",
         "; piano\n"},
        // Identifiers: a two-byte letter transliterated, a character with no
        // Latin letter as its code point between separators, a Latin-1 byte
        // and a stray continuation byte as '_'; a control byte as a blank in
        // a REM line.
        {"cafe.txt", "; caf\xC3\xA9\n" + v, "c", "static const unsigned char cafe[8]"},
        {"han.txt",
         "; a\xE4\xB8\xAD"
         "b\n" +
             v,
         "c", "static const unsigned char a_u4E2D_b[8]"},
        {"latin.txt", "; x\xE9y\n" + v, "c", "static const unsigned char x_y[8]"},
        {"stray.txt", "; x\x80y\n" + v, "c", "static const unsigned char x_y[8]"},
        {"tab.txt", "; a\tb\n" + v, "bas", "10 REM a b\n"},
        // Detection: a tone text under a binary format's name, ending in a
        // DOS end-of-file byte, is read as the text it is.
        {"dos.fui", "; dos\n" + v + "\x1A", "bas", "10 REM dos\n"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write(c.file, c.text);
        const Outcome r = run_program(CONVERT, {path, "--to", c.to});
        EXPECT_EQ(r.status, 0) << c.file << ": " << r.err;
        EXPECT_EQ(r.out.substr(0, c.expected.size()), c.expected) << c.file << ":\n" << r.out;
    }
    // A file of nothing but a signature is named as that kind of file.
    for (const auto& [bytes, kind] :
         {std::pair<std::string, std::string>{"%PDF", "(a PDF document)"},
          {"GIF8", "(a GIF picture)"},
          {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "(a RIFF file (a WAV sound?))"}}) {
        const Outcome r = run_program(CONVERT, {dir.write("kind.bin", bytes)});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("not a tone in any format this program reads " + kind),
                  std::string::npos)
            << r.err;
    }
}

// The mains: quarvox-render refuses --index and --name with -r, and index
// 0; a name in a folder with a dot takes its format from its own ending;
// quarvox-play's fade longer than the song fades the whole song, as one of
// exactly its length does.
TEST(Pins, TheMainsOptions) {
    TempDir dir;
    const std::string organ = QUARVOX_EXAMPLES "/organ.txt";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-r", "00 00 00 00 00 00 00 00", "--index", "1"},
          std::vector<std::string>{"-r", "00 00 00 00 00 00 00 00", "--name", "x"}}) {
        const Outcome r = run_program(RENDER, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("--index and --name pick a tone of a file, not of --registers"),
                  std::string::npos)
            << r.err;
    }
    const Outcome zero = run_program(RENDER, {organ, "--index", "0"});
    EXPECT_EQ(zero.status, 2);
    EXPECT_NE(zero.err.find("invalid index '0'"), std::string::npos) << zero.err;
    std::filesystem::create_directory(dir.path() + "/out.d");
    for (const auto& [name, magic] :
         {std::pair<std::string, std::string>{"x", "RIFF"}, {"x.flac", "fLaC"}}) {
        const std::string path = dir.path() + "/out.d/" + name;
        ASSERT_EQ(run_program(RENDER, {organ, "-l", "0.1", "-o", path}).status, 0) << name;
        EXPECT_EQ(read_file(path).substr(0, 4), magic) << name;
    }

    Log log;
    log.key_on(0).wait(22050).end(); // half a second: 24857 frames
    const std::string song = dir.write("fade.vgm", log.bytes());
    const auto faded = [&](const char* fade) {
        return run_program(PLAY, {song, "--format", "raw", "--fade", fade}).out;
    };
    const std::string whole = faded("24857smp");
    EXPECT_EQ(whole.size(), 2u * 24857);
    EXPECT_TRUE(faded("100") == whole);
    EXPECT_FALSE(faded("0.25") == whole);
}

// Picking a tone of a file of several: a name is matched whole, never by
// its start; --index 1 is the first; MIDI note numbers end at 127.
TEST(Pins, PickingATone) {
    TempDir dir;
    const std::string v = VALUES;
    const std::string two = dir.write("two.txt", "; piano\n" + v + "\n; pin\n3" + v.substr(2));
    const auto raw = [&](const std::vector<std::string>& pick) {
        std::vector<std::string> args = {two, "--format", "raw", "-l", "100smp", "--release", "0"};
        args.insert(args.end(), pick.begin(), pick.end());
        return run_program(RENDER, args);
    };
    const Outcome prefix = raw({"--name", "pi"});
    EXPECT_EQ(prefix.status, 1);
    EXPECT_NE(prefix.err.find("no tone named 'pi' among the 2 tones of this text file: 'piano', "
                              "'pin'"),
              std::string::npos)
        << prefix.err;
    const Outcome first = raw({"--index", "1"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(first.out == raw({"--name", "piano"}).out);
    EXPECT_FALSE(first.out == raw({"--name", "pin"}).out);
    const Outcome high = run_program(RENDER, {two, "-n", "128"});
    EXPECT_EQ(high.status, 2);
    EXPECT_NE(high.err.find("a MIDI note number is 0 to 127"), std::string::npos) << high.err;
    // 127 is a MIDI note, above the chip's highest: refused as that.
    const Outcome top = run_program(RENDER, {two, "-n", "127"});
    EXPECT_NE(top.err.find("above the chip's highest note, F#8 (MIDI 114)"), std::string::npos)
        << top.err;
}

// The log header and its commands: a data block's length leaves out bit 31
// (the second chip's flag), and the commands of chips the header gives no
// clock are counted chip by chip.
TEST(Pins, DataBlocksAndSkippedCommands) {
    TempDir dir;
    const auto with_block = [](std::uint32_t size) {
        Log log;
        log.op({0x67, 0x66, 0x00, static_cast<int>(size & 0xFF), static_cast<int>(size >> 8 & 0xFF),
                static_cast<int>(size >> 16 & 0xFF), static_cast<int>(size >> 24 & 0xFF)});
        log.op({1, 2, 3, 4}); // the block's bytes
        return log.key_on(0).wait(4000).end().bytes();
    };
    const Outcome plain = run_program(PLAY, {dir.write("a.vgm", with_block(4)), "--format", "raw"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const Outcome flagged =
        run_program(PLAY, {dir.write("b.vgm", with_block(4 | 0x80000000u)), "--format", "raw"});
    ASSERT_EQ(flagged.status, 0) << flagged.err;
    EXPECT_TRUE(flagged.out == plain.out);

    Log log;
    log.key_on(0).sn(0x90).sn(0x9F).psg(8, 15).wait(4000).end();
    const std::string path = dir.write("c.vgm", log.bytes());
    const Outcome r = run_program(PLAY, {path, "--format", "raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(": 2 commands of the SN76489 (the header gives it no clock), 1 command "
                         "of the AY-3-8910 (the header gives it no clock) skipped\n"),
              std::string::npos)
        << r.err;
}

} // namespace
} // namespace quarvox::test
