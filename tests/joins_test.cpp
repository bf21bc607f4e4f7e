// The joins between the programs: tone text of several tones as quarvox-rip
// and quarvox-convert write it and every companion reads it, names that
// travel through the formats, and what the formats' readers now say of
// files that are no tone.
#include "formats.hpp"
#include "support.hpp"
#include "vgm_log.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace quarvox::test {
namespace {

const std::string CONVERT = QUARVOX_CONVERT_BINARY;
const std::string RIP = QUARVOX_RIP_BINARY;

const std::vector<int> PIANO = {0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25};
const std::vector<int> VIOLIN = {0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17};

// Two tones one after another, as a user writes them: names, column
// headers, CR LF line ends and a byte-order mark.
const std::string TWO_TONES = "\xEF\xBB\xBF; piano\r\n"
                              ";TL FB\r\n"
                              " 32 05\r\n"
                              ";AR DR SL RR KL ML AM PM EG KR WF\r\n"
                              " 15 00 04 07 01 01 00 01 01 00 00\r\n"
                              " 12 03 02 05 00 02 00 00 01 01 01 ; carrier\r\n"
                              "\r\n"
                              ";; TL FB\r\n"
                              "; second: a bell\r\n"
                              "; not the name\r\n"
                              "33 6 15 2 15 0 0 7 0 0 0 0 1\r\n"
                              "15 4 2 3 0 1 0 0 0 0 0\r\n";

std::vector<FormatTone> read_text(const std::string& text, int expect = 0,
                                  FormatError* why = nullptr) {
    std::vector<FormatTone> tones;
    FormatError error;
    EXPECT_EQ(read_tones(Format::text, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), tones, error),
              expect)
        << error.message;
    if (why != nullptr) {
        *why = error;
    }
    return tones;
}

std::string hex(const FormatTone& t) {
    std::string out;
    char b[4];
    for (std::uint8_t v : t.reg) {
        std::snprintf(b, sizeof b, "%02X ", v);
        out += b;
    }
    return out;
}

TEST(SeveralTones, EachReadAndNamedByItsFirstCommentThatIsNoHeader) {
    const std::vector<FormatTone> tones = read_text(TWO_TONES);
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(hex(tones[0]), "61 32 60 15 F0 C3 47 25 ");
    EXPECT_STREQ(tones[0].name, "piano");
    EXPECT_EQ(tones[0].where, 3u);
    // TL 33 FB 6; the modulator AR 15 DR 2 SL 15 RR 0 KL 0 ML 7, EG 0, WF 1:
    // $00 = $07, $02 = $21, $03 = $0E, $04 = $F2, $06 = $F0; the carrier
    // AR 15 DR 4 SL 2 RR 3 ML 1: $01 = $01, $05 = $F4, $07 = $23.
    EXPECT_EQ(hex(tones[1]), "07 01 21 0E F2 F4 F0 23 ");
    EXPECT_STREQ(tones[1].name, "second: a bell");
    EXPECT_EQ(tones[1].where, 11u);
}

TEST(SeveralTones, ATextCutShortFailsAtThatToneWithItsReport) {
    FormatError why;
    const std::vector<FormatTone> tones =
        read_text(TWO_TONES.substr(0, TWO_TONES.size() - 14), -1, &why);
    EXPECT_EQ(tones.size(), 1u);
    EXPECT_EQ(std::string(why.message),
              "tone 2 (line 11): no value for carrier ML (the file ends early or holds "
              "something else there)");
    ASSERT_TRUE(why.has_report);
    EXPECT_EQ(capture([&](std::FILE* f) {
                  // The report of what was read: the values up to C.KL.
                  const Values v = values_of(why.report);
                  for (int i = 0; i < VALUE_COUNT; ++i) {
                      std::fprintf(f, "%d ", v[static_cast<std::size_t>(i)]);
                  }
              }),
              "33 6 15 2 15 0 0 7 0 0 0 0 1 15 4 2 3 0 -1 -1 -1 -1 -1 -1 ");
    // Nothing but blanks and comments after the last tone is fine; a word is not.
    EXPECT_EQ(read_text(TWO_TONES + "\n; the end\n\n").size(), 2u);
    read_text(TWO_TONES + "end\n", -1, &why);
    EXPECT_EQ(std::string(why.message).substr(0, 17), "tone 3 (line 13):");
}

TEST(SeveralTones, ConvertWritesEveryToneAndReadsItBack) {
    TempDir dir;
    const std::string two = dir.write("two.txt", TWO_TONES);
    Outcome r = run_program(CONVERT, {two, "--to", "list"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("2 tones, and a list file holds one"), std::string::npos) << r.err;
    r = run_program(CONVERT, {two});
    ASSERT_EQ(r.status, 0) << r.err;
    // Text holds several: each under its name, an empty line between.
    EXPECT_EQ(r.out, "; piano\n"
                     ";TL FB\n"
                     " 32 05\n"
                     ";AR DR SL RR KL ML AM PM EG KR WF\n"
                     " 15  0  4  7  1  1  0  1  1  0  0\n"
                     " 12  3  2  5  0  2  0  0  1  1  1\n"
                     "\n"
                     "; second: a bell\n"
                     ";TL FB\n"
                     " 33 06\n"
                     ";AR DR SL RR KL ML AM PM EG KR WF\n"
                     " 15  2 15  0  0  7  0  0  0  0  1\n"
                     " 15  4  2  3  0  1  0  0  0  0  0\n");
    const std::vector<FormatTone> again = read_text(r.out);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_STREQ(again[1].name, "second: a bell");
    // Names travel text -> fui -> text.
    r = run_program(CONVERT, {two, "--to", "fui", "-d", dir.path() + "/fui"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_program(CONVERT, {dir.path() + "/fui/second: a bell.fui"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 17), "; second: a bell\n");
}

// The pipeline users try first: the tones of a log into a C table, every
// one of them, named after the log.
TEST(SeveralTones, RipIntoConvertKeepsEveryTone) {
    TempDir dir;
    Log log;
    log.tone(PIANO).key_on(0).wait(100).key_off(0).tone(VIOLIN).key_on(1).wait(100).end();
    const std::string song = dir.write("song.vgm", log.bytes());
    const Outcome ripped = run_program(RIP, {song});
    ASSERT_EQ(ripped.status, 0) << ripped.err;
    RunOptions pipe;
    pipe.stdin_data = ripped.out.c_str();
    Outcome r = run_program(CONVERT, {"-", "--to", "c"}, pipe);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("song_user_tone_01"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("song_user_tone_02"), std::string::npos) << r.out;
    // And as text, the rip's header names each tone.
    r = run_program(CONVERT, {"-"}, pipe);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<FormatTone> tones = read_text(r.out);
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_STREQ(tones[0].name, "song user tone 01");
    EXPECT_EQ(hex(tones[1]), "71 61 1E 17 D0 78 00 17 ");
}

// The piano's bytes as a .fui, named `name`.
std::vector<unsigned char> piano_fui(const char* name = "") {
    FormatTone tone;
    const unsigned char bytes[8] = {0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25};
    std::memcpy(tone.reg, bytes, 8);
    std::snprintf(tone.name, sizeof tone.name, "%s", name);
    std::FILE* f = std::tmpfile();
    FormatError error;
    EXPECT_EQ(write_tones(Format::fui, &tone, 1, {}, f, error), 0);
    std::vector<unsigned char> fui;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) {
        fui.push_back(static_cast<unsigned char>(c));
    }
    std::fclose(f);
    return fui;
}

// A Furnace instrument with a macro on the patch (code 3).
std::vector<unsigned char> fui_with_patch_macro(std::initializer_list<unsigned char> values,
                                                int preset) {
    std::vector<unsigned char> fui = piano_fui();
    fui[15] = static_cast<unsigned char>(preset); // the FM body's preset byte
    fui.resize(fui.size() - 2);                   // before "EN"
    std::vector<unsigned char> macros = {
        8, 0, 3, static_cast<unsigned char>(values.size()), 0xFF, 0xFF, 0, 0, 0, 1};
    macros.insert(macros.end(), values.begin(), values.end());
    macros.push_back(255);
    fui.insert(fui.end(), {'M', 'A', static_cast<unsigned char>(macros.size()), 0});
    fui.insert(fui.end(), macros.begin(), macros.end());
    fui.insert(fui.end(), {'E', 'N'});
    return fui;
}

// A Furnace song (plain, version 230) holding these .fui instruments as INS2
// blocks, their FM features stretched to the four operators songs store.
std::string furnace_song(const std::vector<std::vector<unsigned char>>& instruments) {
    std::string song = "-Furnace module-";
    song += std::string("\xE6\x00", 2); // version 230
    song += std::string(40, '\x55');
    for (const std::vector<unsigned char>& fui : instruments) {
        std::vector<unsigned char> features(fui.begin() + 8, fui.end());
        std::size_t fm = 0; // the FM feature, after NA
        while (!(features[fm] == 'F' && features[fm + 1] == 'M')) {
            fm += 4u + (features[fm + 2] | static_cast<std::size_t>(features[fm + 3]) << 8);
        }
        features[fm + 2] = static_cast<unsigned char>(features[fm + 2] + 16);
        features[fm + 4] = static_cast<unsigned char>((features[fm + 4] & 0xF0) | 4);
        features.insert(features.begin() + static_cast<long>(fm + 4 + 5 + 16), 16, 0);
        const auto size = static_cast<std::uint32_t>(4 + features.size());
        song += "INS2";
        for (int i = 0; i < 4; ++i) {
            song += static_cast<char>(size >> (8 * i));
        }
        song += std::string("\xE6\x00\x0D\x00", 4); // version 230, OPLL
        song.append(features.begin(), features.end());
    }
    return song;
}

// Instruments of one name are told apart by their place in the song.
TEST(Formats, RepeatedFurnaceNamesAreNumbered) {
    TempDir dir;
    std::vector<std::vector<unsigned char>> instruments;
    for (int preset : {0, 16, 0}) {
        std::vector<unsigned char> fui = piano_fui("lead");
        std::size_t fm = 8; // the FM feature, after the header and NA
        while (!(fui[fm] == 'F' && fui[fm + 1] == 'M')) {
            fm += 4u + (fui[fm + 2] | static_cast<std::size_t>(fui[fm + 3]) << 8);
        }
        fui[fm + 4 + 3] = static_cast<unsigned char>(preset); // the FM body's preset byte
        instruments.push_back(fui);
    }
    const std::string song = dir.write("song.fur", furnace_song(instruments));
    const Outcome r = run_program(CONVERT, {song, "--to", "text"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::size_t named = 0;
    for (std::size_t at = 0; (at = r.out.find("; lead\n", at)) != std::string::npos; ++at) {
        ++named;
    }
    EXPECT_EQ(named, 2u) << r.out;
    EXPECT_EQ(r.err, "quarvox-convert: warning: " + song +
                         ": 'lead' (#2) plays the drum kit; "
                         "skipped\n");
}

TEST(Formats, PatchMacroOfZerosKeepsTheUserTone) {
    TempDir dir;
    const auto zeros = fui_with_patch_macro({0, 0, 0}, 0);
    const std::string file = dir.write("z.fui", std::string(zeros.begin(), zeros.end()));
    const Outcome r = run_program(CONVERT, {file, "--to", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "$61 $32 $60 $15 $f0 $c3 $47 $25 \n");
    EXPECT_EQ(r.err, "");
}

TEST(Formats, RomTakesAPatchMacroInstrumentsOwnPreset) {
    TempDir dir;
    const auto switching = fui_with_patch_macro({0, 3, 5}, 3);
    const std::string file = dir.write("m.fui", std::string(switching.begin(), switching.end()));
    Outcome r = run_program(CONVERT, {file, "--to", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("switches ROM presets with a patch macro; skipped (--rom takes its own "
                         "preset's tone)"),
              std::string::npos)
        << r.err;
    r = run_program(CONVERT, {"--rom", file, "--to", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "$13 $01 $99 $00 $f2 $c4 $11 $23 \n"); // ROM instrument 3
    EXPECT_NE(r.err.find("the patch macro's later presets are dropped"), std::string::npos);
    // --strict fails on that warning, and writes nothing.
    r = run_program(CONVERT, {"--rom", "--strict", file, "--to", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--strict: 1 warning; nothing written"), std::string::npos) << r.err;
}

TEST(Formats, ContentBeforeExtensionAndWhatAnUnknownFileLooksLike) {
    TempDir dir;
    const std::string text = dir.write("piano.fui", TWO_TONES.substr(0, 175));
    Outcome r = run_program(CONVERT, {text, "--to", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "$61 $32 $60 $15 $f0 $c3 $47 $25 \n");
    EXPECT_EQ(r.err, "quarvox-convert: warning: " + text +
                         ": read as text, not as the fui its name says\n");
    struct Unknown {
        const char* name;
        std::string bytes;
        const char* said;
    };
    Log log;
    log.end();
    const Unknown UNKNOWN[] = {
        {"a.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "(a PNG picture)"},
        {"a.vgm", log.bytes(), "(a VGM log: quarvox-rip takes its tones)"},
        {"a.bin", std::string("\x01\x02\0\x03", 4), "(binary data of 4 bytes)"},
        // Cut short before its first NUL: still a picture, not a tone text.
        {"b.png", "\x89PNG\r\n\x1a\nIHDR", "(a PNG picture)"},
        {"a.gif", "GIF89a 1 2 3", "(a GIF picture)"},
    };
    for (const Unknown& u : UNKNOWN) {
        r = run_program(CONVERT, {dir.write(u.name, u.bytes)});
        EXPECT_EQ(r.status, 1) << u.name;
        EXPECT_NE(r.err.find(std::string("not a tone in any format this program reads ") + u.said),
                  std::string::npos)
            << r.err;
    }
    // An output name of no format names those there are.
    r = run_program(CONVERT, {text, "-o", dir.path() + "/x.sav"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("give --to (text, list, y, fui, dmp, mgsdrv, c, asm, bas)"),
              std::string::npos)
        << r.err;
}

// Tables as people write them: every common label form names the tone
// after it, a remark after BASIC's values, a comment before a C row.
TEST(Formats, NamesInTheTablesOfEachLanguage) {
    struct Table {
        const char* name;
        Format format;
        const char* text;
        std::vector<const char*> names;
    };
    const Table TABLES[] = {
        {"labels",
         Format::assembly,
         "\torg $4000\n"
         "piano:\n\tdb $61,$32,$60,$15,$F0,$C3,$47,$25\n"
         ".local: db $61,$32,$60,$15,$F0,$C3,$47,$25\n"
         "@at: db $61,$32,$60,$15,$F0,$C3,$47,$25\n"
         "wide:: db $61,$32,$60,$15,$F0,$C3,$47,$25\n"
         "bare\n\tdb $61,$32,$60,$15,$F0,$C3,$47,$25\n"
         "nocolon db $61,$32,$60,$15,$F0,$C3,$47,$25\n",
         {"piano", ".local", "@at", "wide", "bare", "nocolon"}},
        {"basic",
         Format::basic,
         "10 DATA &H61,&H32,&H60,&H15,&HF0,&HC3,&H47,&H25:REM grand piano\n"
         "20 data &h61,&h32,&h60,&h15,&hf0,&hc3,&h47,&h25 : ' soft\n",
         {"grand piano", "soft"}},
        {"c",
         Format::c,
         "const unsigned char bank[][8] = {\n"
         "    /* piano */ {0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25},\n"
         "    /* organ */\n"
         "    {0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25}, /* not this */\n"
         "    {0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25}, // bell\n"
         "};\n",
         {"piano", "organ", "bell"}},
    };
    for (const Table& t : TABLES) {
        std::vector<FormatTone> tones;
        FormatError error;
        ASSERT_EQ(read_tones(t.format, reinterpret_cast<const unsigned char*>(t.text),
                             std::strlen(t.text), tones, error),
                  0)
            << t.name << ": " << error.message;
        ASSERT_EQ(tones.size(), t.names.size()) << t.name;
        for (std::size_t i = 0; i < tones.size(); ++i) {
            EXPECT_STREQ(tones[i].name, t.names[i]) << t.name;
            EXPECT_EQ(hex(tones[i]), "61 32 60 15 F0 C3 47 25 ") << t.name;
        }
    }
    // A line with bytes that no db holds is an error naming it.
    const char* bad = "piano:\n\tdw $61,$32,$60,$15\n\tdb $61,$32,$60,$15,$F0,$C3,$47,$25\n";
    std::vector<FormatTone> tones;
    FormatError error;
    EXPECT_EQ(read_tones(Format::assembly, reinterpret_cast<const unsigned char*>(bad),
                         std::strlen(bad), tones, error),
              -1);
    EXPECT_EQ(std::string(error.message), "line 2: bytes, but not in a db line ('dw')");
}

// What quarvox-convert writes in C compiles, and its assembler assembles,
// whatever the tones are called.
TEST(Formats, WrittenTablesBuild) {
    TempDir dir;
    const std::string names = dir.write("names.txt", [] {
        std::string text;
        for (const char* name :
             {"int", "stdin", "for", "_Bool", "hl", "org", "Straße", "日本", "9 lives", "a\\b"}) {
            text += std::string("; ") + name + "\n" + TWO_TONES.substr(3, 172) + "\n";
        }
        return text;
    }());
    Outcome r = run_program(CONVERT, {names, "--to", "c"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Every array used, so that -Wall finds nothing unused.
    std::string uses = "const unsigned char* const every[] = {";
    for (std::size_t at = 0; (at = r.out.find("char ", at)) != std::string::npos; at += 5) {
        uses += r.out.substr(at + 5, r.out.find('[', at) - at - 5) + ", ";
    }
    const std::string c =
        dir.write("t.c", "#include <stdio.h>\n#include <stdint.h>\n" + r.out + uses + "0};\n");
    const Outcome cc =
        run_program("/bin/sh", {"-c", "cc -std=c11 -Wall -Wextra -Werror -c -o /dev/null " + c});
    EXPECT_EQ(cc.status, 0) << cc.err << r.out;
    if (access("/usr/bin/pasmo", X_OK) != 0) {
        GTEST_SKIP() << "pasmo is not installed: the assembler output was not assembled";
    }
    for (const char* form : {"$", "#", "h", "0x"}) {
        r = run_program(CONVERT, {names, "--to", "asm", "--hex", form});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string source = dir.write("t.asm", r.out);
        const Outcome as = run_program("/usr/bin/pasmo", {source, dir.path() + "/t.bin"});
        EXPECT_EQ(as.status, 0) << form << ": " << as.err << as.out << r.out;
        // Ten tones of eight bytes.
        EXPECT_EQ(test::read_file(dir.path() + "/t.bin").size(), 80u) << form;
    }
}

// Every companion's --help lists the options its manual page lists, each
// once: the long names of the option lines of both.
std::set<std::string> long_options(const std::string& text, bool manual) {
    std::set<std::string> names;
    std::istringstream lines(text);
    bool next_is_option = false;
    for (std::string line; std::getline(lines, line);) {
        if (manual) {
            if (!next_is_option) {
                next_is_option = line == ".TP";
                continue;
            }
            next_is_option = false;
            std::string plain;
            for (std::size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') {
                    continue; // roff's \- is a hyphen
                }
                plain.push_back(line[i]);
            }
            line = plain;
        } else if (line.empty() || (line[0] != ' ' && line[0] != '\t')) {
            continue;
        } else {
            // The options that start a help line: "-x, --name ARG", "--name",
            // and a second one beside the first ("--fnum N --block B").
            std::istringstream words(line);
            std::string kept;
            std::string word;
            words >> word;
            if (word.size() == 3 && word[0] == '-' && word[2] == ',') {
                words >> word;
            }
            std::vector<std::string> rest;
            for (std::string w; words >> w;) {
                rest.push_back(w);
            }
            // The option, its argument if any, and perhaps a second option.
            if (word.rfind("--", 0) == 0) {
                kept = word;
                const std::size_t second = !rest.empty() && rest[0].rfind("--", 0) != 0 ? 1 : 0;
                if (rest.size() > second && rest[second].rfind("--", 0) == 0) {
                    kept += " " + rest[second];
                }
            }
            line = kept;
        }
        for (std::size_t at = 0; (at = line.find("--", at)) != std::string::npos; at += 2) {
            std::size_t end = at + 2;
            while (end < line.size() && (std::islower(static_cast<unsigned char>(line[end])) ||
                                         (line[end] == '-' && end > at + 2))) {
                ++end;
            }
            if (end > at + 2) {
                names.insert(line.substr(at + 2, end - at - 2));
            }
        }
    }
    return names;
}

TEST(Manuals, HelpListsEveryOptionOfTheManualPage) {
    std::vector<std::pair<std::string, std::string>> programs = {
        {"quarvox-decode", QUARVOX_DECODE_BINARY},
        {"quarvox-rip", RIP},
        {"quarvox-convert", CONVERT},
    };
#ifdef QUARVOX_RENDER_BINARY
    programs.emplace_back("quarvox-render", QUARVOX_RENDER_BINARY);
    programs.emplace_back("quarvox-play", QUARVOX_PLAY_BINARY);
#endif
#ifdef QUARVOX_FIT_BINARY
    programs.emplace_back("quarvox-fit", QUARVOX_FIT_BINARY);
#endif
    for (const auto& [name, binary] : programs) {
        const Outcome help = run_program(binary, {"--help"});
        ASSERT_EQ(help.status, 0) << name;
        const std::set<std::string> in_help = long_options(help.out, false);
        const std::set<std::string> in_manual = long_options(
            test::read_file(std::string(QUARVOX_SOURCE_DIR) + "/docs/" + name + ".1.in"), true);
        EXPECT_GE(in_help.size(), 2u) << name;
        EXPECT_EQ(in_help, in_manual) << name;
    }
}

#ifdef QUARVOX_RENDER_BINARY
// quarvox-render's tone and quarvox-play's --tone: one tone of several,
// picked by its place or its name.
TEST(SeveralTones, RenderAndPlayPickOne) {
    const std::string RENDER = QUARVOX_RENDER_BINARY;
    const std::string PLAY = QUARVOX_PLAY_BINARY;
    TempDir dir;
    const std::string two = dir.write("two.txt", TWO_TONES);
    const std::vector<std::string> raw = {"--format", "raw", "-l", "200smp", "--release", "100smp"};
    auto render = [&](std::vector<std::string> args) {
        args.insert(args.end(), raw.begin(), raw.end());
        return run_program(RENDER, args);
    };
    Outcome r = render({two});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quarvox-render: " + two +
                         ": 2 tones in this text file; pick one with --index N or --name NAME\n");
    const Outcome bell = render({"-r", "07 01 21 0E F2 F4 F0 23"});
    ASSERT_EQ(bell.status, 0) << bell.err;
    for (const std::vector<std::string>& pick :
         {std::vector<std::string>{two, "--index", "2"},
          std::vector<std::string>{"--name", "second: a bell", two}}) {
        r = render(pick);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == bell.out);
    }
    r = render({two, "--index", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no tone 3: this text file has 2 tones"), std::string::npos) << r.err;
    r = render({two, "--name", "organ"});
    EXPECT_NE(r.err.find("no tone named 'organ' among the 2 tones"), std::string::npos) << r.err;
    EXPECT_EQ(render({two, "--index", "1", "--name", "piano"}).status, 2);

    // The log plays its notes with the tone picked.
    Log log;
    log.tone(PIANO).key_on(0).wait(2000).end();
    const std::string song = dir.write("song.vgm", log.bytes());
    Log with_bell;
    with_bell.tone({0x07, 0x01, 0x21, 0x0E, 0xF2, 0xF4, 0xF0, 0x23}).key_on(0).wait(2000).end();
    const Outcome want =
        run_program(PLAY, {dir.write("bell.vgm", with_bell.bytes()), "--format", "raw"});
    r = run_program(PLAY, {song, "--tone", two, "--format", "raw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("2 tones in this text file"), std::string::npos) << r.err;
    r = run_program(PLAY, {song, "--tone", two, "--name", "second: a bell", "--format", "raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want.out);
}
#endif

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// A log damaged part way: an error by default, naming the offset and
// --salvage; with --salvage, quarvox-rip and quarvox-play take what comes
// before the damage, exactly as from the log ended there, with a warning.
TEST(DamagedLogs, SalvageKeepsWhatComesBeforeTheDamage) {
    TempDir dir;
    Log good;
    good.tone({0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17})
        .key_on(0)
        .wait(4410)
        .key_off(0)
        .tone({0x21, 0x21, 0x18, 0x00, 0xF0, 0xF0, 0x07, 0x07})
        .key_on(1)
        .wait(2205);
    Log ended = good;
    ended.end();
    Log cut = good;
    cut.op({0x61, 0x10}); // a wait cut off by the end of the file
    Log bad = good;
    bad.op({0x21, 0x00}).wait(100).end(); // a byte that is no command
    const Log between = good;             // cut between two commands: no 0x66
    Log short_of_header = ended;          // cut after 0x66, short of its header's end
    short_of_header.field(0x04, static_cast<std::uint32_t>(ended.bytes().size() + 200 - 4));
    // Whole logs, however their ends look: a header that says less than the
    // file holds, and bytes after the end-of-data command.
    Log says_less = ended;
    says_less.field(0x04, 0x100 + 10 - 4);
    Log trailing = ended;
    trailing.op({0x00, 0x11, 0x22});
    const std::string clean = dir.write("song.vgm", ended.bytes());
    const Outcome rip_clean = run_program(RIP, {clean});
    ASSERT_EQ(rip_clean.status, 0) << rip_clean.err;
    std::vector<std::string> programs = {RIP};
#ifdef QUARVOX_PLAY_BINARY
    const Outcome play_clean = run_program(QUARVOX_PLAY_BINARY, {clean, "--format", "raw"});
    ASSERT_EQ(play_clean.status, 0) << play_clean.err;
    ASSERT_GT(play_clean.out.size(), 2u * 7000);
    programs.push_back(QUARVOX_PLAY_BINARY);
#endif
    for (const Log* whole : std::vector<const Log*>{&says_less, &trailing}) {
        const std::string path = dir.write("song.vgm", whole->bytes());
        const Outcome ripped = run_program(RIP, {path});
        EXPECT_EQ(ripped.status, 0) << ripped.err;
        EXPECT_EQ(ripped.out, rip_clean.out);
#ifdef QUARVOX_PLAY_BINARY
        const Outcome played = run_program(QUARVOX_PLAY_BINARY, {path, "--format", "raw"});
        EXPECT_EQ(played.status, 0) << played.err;
        EXPECT_TRUE(played.out == play_clean.out);
#endif
    }
    for (const Log* damaged : std::vector<const Log*>{&cut, &bad, &between, &short_of_header}) {
        const std::string path = dir.write("song.vgm", damaged->bytes());
        for (const std::string& program : programs) {
            const bool rip = program == RIP;
            std::vector<std::string> args = {path};
            if (!rip) {
                args.insert(args.end(), {"--format", "raw"});
            }
            const Outcome failed = run_program(program, args);
            EXPECT_EQ(failed.status, 1) << program;
            EXPECT_EQ(failed.out, "") << program;
            EXPECT_NE(failed.err.find(": offset 0x"), std::string::npos) << failed.err;
            EXPECT_NE(failed.err.find("(--salvage " + std::string(rip ? "rips" : "plays") +
                                      " what comes before it)\n"),
                      std::string::npos)
                << failed.err;

            args.push_back("--salvage");
            const Outcome saved = run_program(program, args);
            EXPECT_EQ(saved.status, 0) << program << saved.err;
#ifdef QUARVOX_PLAY_BINARY
            EXPECT_TRUE(saved.out == (rip ? rip_clean.out : play_clean.out)) << program;
#else
            EXPECT_TRUE(saved.out == rip_clean.out) << program;
#endif
            EXPECT_NE(saved.err.find("warning: " + path + ": offset 0x"), std::string::npos)
                << saved.err;
            EXPECT_NE(saved.err.find(std::string(rip ? "; ripped" : "; played") +
                                     " what comes before it\n"),
                      std::string::npos)
                << saved.err;
        }
    }
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// A full standard output is told once, with its reason, however many logs
// write to it, and the status says so.
TEST(FullOutput, RipSaysItOnce) {
    TempDir dir;
    Log log;
    log.tone({0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17}).key_on(0).wait(100).end();
    const std::string a = dir.write("a.vgm", log.bytes());
    const std::string b = dir.write("b.vgm", log.bytes());
    RunOptions full;
    full.stdout_path = "/dev/full";
    const Outcome r = run_program(RIP, {"-q", a, b}, full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quarvox-rip: cannot write standard output: No space left on device\n");
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// Stems of logs with dots in their names; a tone both chips of a log play
// is one tone, first used when the earlier chip used it.
TEST(RipNames, StemsAndBothChips) {
    TempDir dir;
    Log log;
    log.tone({0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17}).key_on(0).wait(100).end();
    const std::string plain = log.bytes();
    dir.write("song.v1.vgm", plain);
    dir.write(".hidden.vgm", plain);
    const Outcome r = run_program(RIP, {"-q", "-d", dir.path() + "/out",
                                        dir.path() + "/song.v1.vgm", dir.path() + "/.hidden.vgm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(test::read_file(dir.path() + "/out/song.v1-01.txt").empty());
    EXPECT_FALSE(test::read_file(dir.path() + "/out/.hidden-01.txt").empty());

    Log two;
    two.clock = 3579545 | 1u << 30;
    two.tone({0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17}, true)
        .write2(0x30, 0x00)
        .write2(0x10, 0x20)
        .write2(0x20, 0x19)
        .wait(44100)
        .tone({0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17})
        .key_on(0)
        .wait(100)
        .end();
    const Outcome both = run_program(RIP, {"-q", dir.write("two.vgm", two.bytes())});
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_NE(both.out.find("; key-ons: 2, the first at 0:00.000"), std::string::npos) << both.out;
    EXPECT_EQ(both.out.find("user tone 02"), std::string::npos) << both.out;
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// What quarvox-convert makes of inputs whose kind is not plain at a glance:
// the register list it reads, or the first line of its refusal.
TEST(Detection, InputsOfUnclearKind) {
    TempDir dir;
    const std::vector<unsigned char> dmp_bytes = [&] {
        const Outcome w = run_program(
            CONVERT, {QUARVOX_EXAMPLES "/piano.txt", "--to", "dmp", "-o", dir.path() + "/p.dmp"});
        EXPECT_EQ(w.status, 0) << w.err;
        const std::string b = test::read_file(dir.path() + "/p.dmp");
        return std::vector<unsigned char>(b.begin(), b.end());
    }();
    const struct {
        const char* name;
        std::string bytes;
        const char* out; // the list, or nothing
        const char* err; // the first message, or nothing
    } cases[] = {
        {"onlyf", "1f 21 20 00 00 f0 07 07\n", "$1f $21 $20 $00 $00 $f0 $07 $07 \n", ""},
        {"hexdecimal", "0x21 0x21 0x20 0x00 0x00 0x10 0x07 0x07\n",
         "$21 $21 $20 $00 $00 $10 $07 $07 \n", ""},
        // A CR alone is no separator, as quarvox reads it.
        {"cr", "\r;TL FB\r\n 32 05\r\n", "",
         "no value for modulator TL (the file ends early or holds something else there)"},
        {"main.c", "#include <stdio.h>\nint main(void) { return 0; }\n", "",
         "line 2: 'return 0;' is not a number"},
        {"header.c", "#include <stdio.h>\n", "", "line 1: no brace list of eight bytes"},
        {"remarks.bas", "10 REM piano\n20 REM nothing\n", "", "line 1: no DATA line"},
        {"fake.fui", "garbage bytes here", "", "read as text, not as the fui its name says"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write(c.name, c.bytes);
        const Outcome r = run_program(CONVERT, {path, "--to", "list"});
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.status, std::string(c.out).empty() ? 1 : 0) << c.name;
    }
    // A version-11 .dmp on standard input, told by its content alone.
    RunOptions in;
    const std::string dmp = dir.path() + "/p.dmp";
    in.stdin_path = dmp.c_str();
    const Outcome r = run_program(CONVERT, {"-", "--to", "list"}, in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "$61 $32 $60 $15 $f0 $c3 $47 $25 \n");
    ASSERT_FALSE(dmp_bytes.empty());
    EXPECT_EQ(dmp_bytes[0], 11) << "the file version";
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

const std::string TONE_VALUES = "32 5 15 0 4 7 1 1 0 1 1 0 0 12 3 2 5 0 2 0 0 1 1 1\n";

// quarvox-convert's command line: names it has no format for, names with
// capitals, and -o with -d.
TEST(ConvertOptions, OutputNamesAndRefusals) {
    TempDir dir;
    const std::string piano = QUARVOX_EXAMPLES "/piano.txt";
    const struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"--to", "fur"}, "invalid format 'fur'"},
        {{"-o", dir.path() + "/x.fur"},
         "fur files are read, not written: give another name or --to"},
        {{"-o", dir.path() + "/x.sav"}, "give --to (text, list, y, fui, dmp, mgsdrv, c, asm, bas)"},
        {{"-o", dir.path() + "/x.txt", "-d", dir.path() + "/d"}, "give -o or -d, not both"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = {piano};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run_program(CONVERT, args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    ASSERT_EQ(run_program(CONVERT, {piano, "-o", dir.path() + "/X.FUI"}).status, 0);
    EXPECT_EQ(test::read_file(dir.path() + "/X.FUI").substr(0, 4), "FINS");
    ASSERT_EQ(run_program(CONVERT, {piano, "--to", "text", "-o", dir.path() + "/y.fui"}).status, 0);
    EXPECT_EQ(test::read_file(dir.path() + "/y.fui").substr(0, 7), "; piano");
}

// Names: -d makes file names of any tone name; unnamed tones of one input
// are numbered; a long name is cut before a character it cannot hold whole;
// a trailing CR is no part of a name.
TEST(ConvertOptions, NamesOfTonesAndFiles) {
    TempDir dir;
    const std::string odd =
        dir.write("odd.txt", "; ..x\n" + TONE_VALUES + "\n; a\\b\n" + TONE_VALUES +
                                 "\n; c\x01"
                                 "d\n" +
                                 TONE_VALUES);
    ASSERT_EQ(run_program(CONVERT, {odd, "--to", "fui", "-d", dir.path() + "/d"}).status, 0);
    for (const char* file : {"/d/x.fui", "/d/a_b.fui", "/d/c_d.fui"}) {
        EXPECT_EQ(test::read_file(dir.path() + file).substr(0, 4), "FINS") << file;
    }
    const std::string two = dir.write("two.txt", TONE_VALUES + TONE_VALUES);
    const Outcome c = run_program(CONVERT, {two, "--to", "c"});
    EXPECT_NE(c.out.find("two_01[8]"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("two_02[8]"), std::string::npos) << c.out;

    const std::string long_name = "; " + std::string(62, 'a') + "\xC3\xA9\r\n" + TONE_VALUES;
    Outcome r = run_program(CONVERT, {dir.write("long.txt", long_name), "--to", "text"});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "; " + std::string(62, 'a'));
    r = run_program(CONVERT, {dir.write("cr.txt", "; piano\r\n" + TONE_VALUES), "--to", "c"});
    EXPECT_NE(r.out.find("static const unsigned char piano[8]"), std::string::npos) << r.out;
}

// Of several inputs, one that fails leaves the others converted, and the
// status says that one failed.
TEST(ConvertOptions, AFailedInputDoesNotStopTheRest) {
    TempDir dir;
    const Outcome r = run_program(
        CONVERT, {dir.write("bad.txt", "bad"), QUARVOX_EXAMPLES "/piano.txt", "--to", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "$61 $32 $60 $15 $f0 $c3 $47 $25 \n");
    EXPECT_NE(r.err.find("bad.txt: no value for modulator TL"), std::string::npos) << r.err;
}

// --rom: an instrument on ROM preset n is the user tone that holds
// instrument n's bytes, as the chip's ROM table gives them.
TEST(ConvertOptions, RomPresetsGiveTheRomBytes) {
    static const char* const ROM_TABLE[16] = {nullptr,
                                              "$71 $61 $1e $17 $d0 $78 $00 $17 \n",
                                              "$13 $41 $1a $0d $d8 $f7 $23 $13 \n",
                                              "$13 $01 $99 $00 $f2 $c4 $11 $23 \n",
                                              "$31 $61 $0e $07 $a8 $64 $70 $27 \n",
                                              "$32 $21 $1e $06 $e0 $76 $00 $28 \n",
                                              "$31 $22 $16 $05 $e0 $71 $00 $18 \n",
                                              "$21 $61 $1d $07 $82 $81 $10 $07 \n",
                                              "$23 $21 $2d $14 $a2 $72 $00 $07 \n",
                                              "$61 $61 $1b $06 $64 $65 $10 $17 \n",
                                              "$41 $61 $0b $18 $85 $f7 $71 $07 \n",
                                              "$13 $01 $83 $11 $fa $e4 $10 $04 \n",
                                              "$17 $c1 $24 $07 $f8 $f8 $22 $12 \n",
                                              "$61 $50 $0c $05 $c2 $f5 $20 $42 \n",
                                              "$01 $01 $55 $03 $c9 $95 $03 $02 \n",
                                              "$61 $41 $89 $03 $f1 $e4 $40 $13 \n"};
    TempDir dir;
    for (int preset = 1; preset <= 15; ++preset) {
        std::vector<unsigned char> fui =
            fui_with_patch_macro({static_cast<unsigned char>(preset)}, preset);
        const std::string file =
            dir.write("p" + std::to_string(preset) + ".fui", std::string(fui.begin(), fui.end()));
        const Outcome r = run_program(CONVERT, {"--rom", file, "--to", "list"});
        EXPECT_EQ(r.status, 0) << preset << r.err;
        EXPECT_EQ(r.out, ROM_TABLE[preset]) << preset;
    }
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// quarvox-decode names what it found where it wanted something else: the
// line end, a tab, a value of too many digits.
TEST(DecodeMessages, NameWhatWasFound) {
    const struct {
        const char* input;
        const char* message;
    } cases[] = {
        {"$\n", "line 1, column 2: the line end is not a hexadecimal digit"},
        {"0x\t71\n", "line 1, column 3: a tab is not a hexadecimal digit"},
        {"y$0000,\t$71\n", "line 1, column 8: expected '$' before the value, found a tab"},
        {"y$0000,\n", "line 1, column 8: expected '$' before the value, found the line end"},
        {"y$0000,$717\n", "line 1, column 1: more than two hexadecimal digits in one value"},
        {"717\n", "line 1, column 1: more than two hexadecimal digits in one byte"},
        {"y $00, $71\n", "line 1, column 2: expected '$' after 'y', found a space"},
    };
    for (const auto& c : cases) {
        RunOptions in;
        in.stdin_data = c.input;
        const Outcome r = run_program(QUARVOX_DECODE_BINARY, {}, in);
        EXPECT_EQ(r.status, 1) << c.input;
        EXPECT_EQ(r.out, "") << c.input;
        EXPECT_EQ(r.err, std::string("quarvox-decode: ") + c.message + "\n") << c.input;
    }
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// Each writer's output for one named tone, byte for byte, as the files in
// tests/data/writers hold it (checked by hand against the formats' layouts).
TEST(Writers, MatchTheirExpectedFiles) {
    const std::string dir = QUARVOX_TEST_DATA "/writers/";
    const std::string one = dir + "lead2.txt";
    const struct {
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {{one, "--to", "text"}, "lead2.text"},
        {{one, "--to", "asm"}, "lead2.asm"},
        {{one, "--to", "asm", "--hex", "#"}, "lead2-hash.asm"},
        {{one, "--to", "asm", "--hex", "h"}, "lead2-h.asm"},
        {{one, "--to", "asm", "--hex", "0x"}, "lead2-0x.asm"},
        {{one, "--to", "c"}, "lead2.c"},
        {{one, one, "--to", "bas"}, "lead2x2.bas"},
        {{one, one, "--to", "mgsdrv"}, "lead2x2.mgsdrv"},
        {{one, "--to", "fui", "-o", "-"}, "lead2.fui"},
        {{one, "--to", "dmp", "-o", "-"}, "lead2.dmp"},
    };
    for (const auto& c : cases) {
        const Outcome r = run_program(CONVERT, c.args);
        EXPECT_EQ(r.status, 0) << c.expected << r.err;
        EXPECT_TRUE(r.out == test::read_file(dir + c.expected)) << c.expected << ":\n" << r.out;
    }
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// A shell line's outcome (to set a umask, close a descriptor, empty a
// variable before the program starts).
Outcome shell(const std::string& line) {
    return run_program("/bin/sh", {"-c", line});
}

std::string mode_of(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return "missing";
    }
    char text[8];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(info.st_mode & 07777));
    return text;
}

// Output files as the system leaves them: directories and files made with
// the umask's modes; a name that is a link to a link writes the target and
// keeps both links; started with standard error closed, no output file
// takes its descriptor; TMPDIR empty spools through /tmp.
TEST(OutputFiles, ModesLinksAndDescriptors) {
    TempDir dir;
    const std::string log = dir.write("song.vgm", [] {
        Log l;
        l.tone({0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17}).key_on(0).wait(100).end();
        return l.bytes();
    }());
    for (const auto& [mask, dir_mode, file_mode] :
         {std::tuple{"077", "700", "600"}, std::tuple{"022", "755", "644"}}) {
        const std::string out = dir.path() + "/m" + mask;
        const Outcome r =
            shell(std::string("umask ") + mask + "; exec " + RIP + " -q -d " + out + "/a/b " + log);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mode_of(out), dir_mode);
        EXPECT_EQ(mode_of(out + "/a/b"), dir_mode);
        EXPECT_EQ(mode_of(out + "/a/b/song-01.txt"), file_mode);
    }

    const std::string piano = QUARVOX_EXAMPLES "/piano.txt";
    ASSERT_EQ(symlink("target", (dir.path() + "/link2").c_str()), 0);
    ASSERT_EQ(symlink("link2", (dir.path() + "/link1").c_str()), 0);
    ASSERT_EQ(run_program(CONVERT, {piano, "--to", "list", "-o", dir.path() + "/link1"}).status, 0);
    EXPECT_EQ(test::read_file(dir.path() + "/target"), "$61 $32 $60 $15 $f0 $c3 $47 $25 \n");
    char link[64] = {};
    EXPECT_EQ(readlink((dir.path() + "/link1").c_str(), link, sizeof link - 1), 5);
    EXPECT_STREQ(link, "link2");

    const std::string out = dir.path() + "/closed.txt";
    const Outcome closed = shell("exec " + CONVERT + " " + piano + " " + dir.path() +
                                 "/missing.txt --to list -o " + out + " 2>&-");
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(test::read_file(out), "$61 $32 $60 $15 $f0 $c3 $47 $25 \n")
        << "the message for the missing file went elsewhere";

#ifdef QUARVOX_RENDER_BINARY
    const Outcome spooled = shell(std::string("TMPDIR= exec ") + QUARVOX_RENDER_BINARY + " " +
                                  piano + " -l 100smp --release 0 --format flac -o - | head -c 4");
    EXPECT_EQ(spooled.out, "fLaC") << spooled.err;
#endif
}

// quarvox-rip writes a log's files all or none: when one cannot be put in
// place, the one there before keeps what it held.
TEST(OutputFiles, RipKeepsWhatWasThereWhenALogFails) {
    TempDir dir;
    Log l;
    l.tone({0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17}).key_on(0).wait(100).key_off(0);
    l.tone({0x21, 0x21, 0x20, 0x00, 0x00, 0xF0, 0x07, 0x07}).key_on(0).wait(100).end();
    const std::string log = dir.write("song.vgm", l.bytes());
    ASSERT_EQ(mkdir((dir.path() + "/out").c_str(), 0755), 0);
    dir.write("out/song-01.txt", "old\n");
    ASSERT_EQ(mkdir((dir.path() + "/out/song-02.txt").c_str(), 0755), 0);
    const Outcome r = run_program(RIP, {"-q", "--force", "-d", dir.path() + "/out", log});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("song-02.txt: Is a directory"), std::string::npos) << r.err;
    EXPECT_EQ(test::read_file(dir.path() + "/out/song-01.txt"), "old\n");
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// A comment line of exactly `n` bytes, its line feed included.
std::string comment_line(std::size_t n) {
    return ";" + std::string(n - 2, 'x') + "\n";
}

// quarvox reads a file through a 64 KiB buffer: line feeds, comment blocks
// and a ';' right at the edges of its refills read as anywhere else.
TEST(ReaderEdges, AtTheBuffersEdges) {
    TempDir dir;
    const std::string piano = test::read_file(QUARVOX_EXAMPLES "/piano.txt");
    const std::string rest = piano.substr(piano.find(" 05\n")); // after TL
    std::vector<std::pair<std::string, std::string>> cases;
    for (std::size_t edge = 65535; edge <= 65537; ++edge) {
        // The first line feed at byte edge - 1: a comment line, or a block of them.
        cases.emplace_back("line" + std::to_string(edge), comment_line(edge) + piano);
        cases.emplace_back("block" + std::to_string(edge), comment_line(edge - 300) +
                                                               comment_line(200) +
                                                               comment_line(100) + piano);
        // TL's digits end at byte edge - 1, its comment follows at once.
        cases.emplace_back("semicolon" + std::to_string(edge),
                           comment_line(edge - 2) + "32;TL right after\n" + rest);
    }
    for (const auto& [name, text] : cases) {
        dir.write(name + ".txt", text);
        const Outcome r = run_program(QUARVOX_BINARY, {name + ".txt"}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 0) << name << r.out;
        EXPECT_EQ(r.out, "$61 $32 $60 $15 $f0 $c3 $47 $25 \n") << name;
    }
}

} // namespace
} // namespace quarvox::test

#ifdef QUARVOX_RENDER_BINARY
namespace quarvox::test {
namespace {

// A FLAC to a pipe is spooled through TMPDIR; when its copy to the pipe
// fails (the reader went away), the render fails and leaves no spool file.
TEST(OutputFiles, AFailedCopyOfASpooledOutputFails) {
    TempDir dir;
    const std::string spool = dir.path() + "/spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    const std::string status = dir.path() + "/status";
    const Outcome r = shell("(TMPDIR=" + spool + " " + QUARVOX_RENDER_BINARY + " " +
                            QUARVOX_EXAMPLES "/piano.txt -l 3s --release 0 --format flac -o -; "
                                             "echo $? > " +
                            status + ") | head -c 10 > /dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(status), "1\n");
    std::size_t left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(spool)) {
        (void)entry;
        ++left;
    }
    EXPECT_EQ(left, 0u) << "the spool file is removed";
}

} // namespace
} // namespace quarvox::test
#endif

namespace quarvox::test {
namespace {

// An output on another file system than the working folder and TMPDIR (a
// tmpfs): its temporary file lies beside it, so the rename stays within it.
TEST(OutputFiles, OnAnotherFileSystem) {
    struct stat shm {};
    struct stat here {};
    if (stat("/dev/shm", &shm) != 0 || stat(".", &here) != 0 || shm.st_dev == here.st_dev) {
        GTEST_SKIP() << "no other file system at /dev/shm";
    }
    const std::string out = "/dev/shm/quarvox-test-" + std::to_string(getpid()) + ".txt";
    const Outcome r =
        run_program(CONVERT, {QUARVOX_EXAMPLES "/piano.txt", "--to", "list", "-o", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(out), "$61 $32 $60 $15 $f0 $c3 $47 $25 \n");
    std::remove(out.c_str());
}

} // namespace
} // namespace quarvox::test
