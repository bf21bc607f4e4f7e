// The formats of trackers and drivers: where each field lies in the binary
// layouts, the generations and songs of Furnace, the text forms, names,
// damaged files, round trips, and quarvox-convert's warnings and files.
#include "formats.hpp"
#include "support.hpp"
#include "vgm_log.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace quarvox::test {
namespace {

const std::string CONVERT = QUARVOX_CONVERT_BINARY;
const std::string DECODE = QUARVOX_DECODE_BINARY;
const std::string RIP = QUARVOX_RIP_BINARY;

using Bytes = std::vector<unsigned char>;

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The tone whose 24 values in file order are `v`, as a format tone.
FormatTone tone_with(const Values& v, const char* name = "") {
    RegisterImage image;
    pack_registers(tone_of(v), image);
    FormatTone tone;
    for (int i = 0; i < REGISTER_COUNT; ++i) {
        tone.reg[i] = static_cast<std::uint8_t>(image.reg[i]);
    }
    std::snprintf(tone.name, sizeof tone.name, "%s", name);
    return tone;
}

Bytes written(Format format, const std::vector<FormatTone>& tones, const WriteOptions& w = {}) {
    std::FILE* f = std::tmpfile();
    FormatError error;
    EXPECT_EQ(write_tones(format, tones.data(), tones.size(), w, f, error), 0) << error.message;
    std::fflush(f);
    std::rewind(f);
    Bytes out;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        out.push_back(static_cast<unsigned char>(c));
    }
    std::fclose(f);
    return out;
}

std::vector<FormatTone> read_back(Format format, const Bytes& data) {
    std::vector<FormatTone> tones;
    FormatError error;
    EXPECT_EQ(read_tones(format, data.data(), data.size(), tones, error), 0) << error.message;
    return tones;
}

std::array<std::uint8_t, 8> regs(const FormatTone& t) {
    std::array<std::uint8_t, 8> r{};
    std::memcpy(r.data(), t.reg, 8);
    return r;
}

// --- where each field lies ---

struct Place {
    int slot;         // the field, in file order
    std::size_t fui;  // its byte in a .fui without a name
    unsigned fui_bit; // the lowest bit it takes there
    std::size_t dmp;  // its byte in a .dmp
    unsigned dmp_bit = 0;
};

// From the layouts: a .fui's FM body starts at 12 (after "FINS", version,
// type, 0, "FM" and its length): flags, ALG|FB, AMS|FMS, preset, block, then
// 8 bytes per operator at 17 and 25. A .dmp's operators start at 7 and 18.
const Place PLACES[] = {
    {0, 18, 0, 8},      // TL: modulator TL
    {1, 13, 0, 4},      // FB
    {2, 19, 0, 9},      // M.AR
    {3, 20, 0, 10},     // M.DR
    {4, 22, 4, 11},     // M.SL
    {5, 22, 0, 12},     // M.RR
    {6, 20, 5, 16},     // M.KL: KSL; the .dmp's D2R
    {7, 17, 0, 7},      // M.ML: MULT
    {8, 20, 7, 13},     // M.AM
    {9, 19, 5, 15},     // M.PM: VIB; the .dmp's DT
    {10, 23, 3, 17, 3}, // M.EG: SSG bit 3
    {11, 17, 7, 14},    // M.KR: KSR; the .dmp's RS
    {12, 14, 3, 6},     // M.WF: AMS bit 0; the .dmp's LFO2
    {13, 27, 0, 20},    // C.AR
    {14, 28, 0, 21},    // C.DR
    {15, 30, 4, 22},    // C.SL
    {16, 30, 0, 23},    // C.RR
    {17, 28, 5, 27},    // C.KL
    {18, 25, 0, 18},    // C.ML
    {19, 28, 7, 24},    // C.AM
    {20, 27, 5, 26},    // C.PM
    {21, 31, 3, 28, 3}, // C.EG
    {22, 25, 7, 25},    // C.KR
    {23, 14, 0, 3},     // C.WF: FMS bit 0; the .dmp's LFO
};

class FieldPlaces : public ::testing::TestWithParam<Place> {};

// One field at its largest value, every other 0: the file differs from the
// all-zero tone's in that field's byte by exactly the value, and reads back.
TEST_P(FieldPlaces, OneFieldAtATime) {
    const Place& p = GetParam();
    Values zero{};
    Values one{};
    const std::int32_t max = FIELD_TABLE[READ_ORDER[p.slot].field].max;
    one[static_cast<std::size_t>(p.slot)] = max;
    const FormatTone base = tone_with(zero);
    const FormatTone tone = tone_with(one);
    for (const Format format : {Format::fui, Format::dmp}) {
        const Bytes a = written(format, {base});
        const Bytes b = written(format, {tone});
        ASSERT_EQ(a.size(), b.size());
        const std::size_t at = format == Format::fui ? p.fui : p.dmp;
        const unsigned bit = format == Format::fui ? p.fui_bit : p.dmp_bit;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const unsigned expected = i == at ? a[i] | static_cast<unsigned>(max) << bit : a[i];
            EXPECT_EQ(b[i], expected) << format_info(format).name << " byte " << i;
        }
        const std::vector<FormatTone> back = read_back(format, b);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(regs(back[0]), regs(tone)) << format_info(format).name;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FieldPlaces, ::testing::ValuesIn(PLACES),
                         [](const ::testing::TestParamInfo<Place>& place) {
                             std::string name = slot_name(place.param.slot);
                             name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
                             return name;
                         });

// What the instruments hold beside the tone, in both binary formats.
TEST(Formats, ExtrasOfTheBinaryFormats) {
    FormatTone tone = tone_with(WORKED, "lead");
    tone.sustain = 1;
    tone.volume = 9;
    tone.fixed_block = 5;
    tone.fixed_drums = 1;
    tone.drum[0] = 0x520;
    tone.drum[1] = 0x550;
    tone.drum[2] = 0x1C0;
    const Bytes fui = written(Format::fui, {tone});
    // "NA" + length 5 + "lead\0" comes first.
    EXPECT_EQ(std::string(fui.begin() + 8, fui.begin() + 17), std::string("NA\x05\0lead\0", 9));
    const FormatTone f = read_back(Format::fui, fui).at(0);
    EXPECT_STREQ(f.name, "lead");
    EXPECT_EQ(f.sustain, 1);
    EXPECT_EQ(f.volume, 9);
    EXPECT_EQ(f.fixed_block, 5);
    EXPECT_EQ(f.fixed_drums, 1);
    EXPECT_EQ(f.drum[2], 0x1C0);
    const Bytes dmp = written(Format::dmp, {f});
    EXPECT_EQ(dmp.size(), 51u);
    EXPECT_EQ(dmp[0], 11);
    EXPECT_EQ(dmp[1], 3);
    EXPECT_EQ(dmp[5], 1);          // ALG: the sustain bit
    EXPECT_EQ(dmp[7 + 11 + 1], 9); // the carrier's TL: the volume offset
    const FormatTone d = read_back(Format::dmp, dmp).at(0);
    EXPECT_EQ(regs(d), regs(tone));
    EXPECT_EQ(d.sustain, 1);
    EXPECT_EQ(d.volume, 9);
    EXPECT_EQ(dropped_extras(Format::dmp, f), "the fixed block, the drum frequencies");
    EXPECT_EQ(dropped_extras(Format::text, f),
              "the sustain bit, the volume offset, the fixed block, the drum frequencies");
    EXPECT_EQ(dropped_extras(Format::fui, f), "");
}

// --- Furnace's generations and songs ---

void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<unsigned char>(v & 0xFF));
    b.push_back(static_cast<unsigned char>(v >> 8));
}

void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
}

// An old-generation instrument block from its version on: the worked
// example's values in the 32-byte operator layout.
Bytes old_instrument(unsigned version, int type, int preset) {
    Bytes b;
    put16(b, version);
    b.push_back(static_cast<unsigned char>(type));
    b.push_back(0);
    for (char c : std::string("old piano")) {
        b.push_back(static_cast<unsigned char>(c));
    }
    b.push_back(0);
    // ALG FB FMS AMS ops preset reserved reserved: sustain 1, FB 5, C.WF 1.
    for (int v : {1, 5, 1, 0, 2, preset, 0, 0}) {
        b.push_back(static_cast<unsigned char>(v));
    }
    // AM AR DR MULT RR SL TL DT2 RS DT D2R SSG DAM DVB EGT KSL SUS VIB WS KSR
    // enable KVS, then 10 reserved.
    const int mod[22] = {0, 15, 0, 1, 7, 4, 32, 0, 0, 0, 0, 8, 0, 0, 0, 1, 0, 1, 0, 0, 1, 2};
    const int car[22] = {0, 12, 3, 2, 5, 2, 4, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2};
    for (const int* op : {mod, car, mod, mod}) {
        for (int i = 0; i < 22; ++i) {
            b.push_back(static_cast<unsigned char>(op[i]));
        }
        b.insert(b.end(), 10, 0);
    }
    return b;
}

const std::array<std::uint8_t, 8> WORKED_REGS = {0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25};

TEST(Formats, OldGenerationInstrument) {
    for (const unsigned version : {59u, 60u}) {
        Bytes file = bytes_of("-Furnace instr.-");
        put16(file, version);
        put16(file, 0);
        put32(file, 24);
        const Bytes block = old_instrument(version, 13, 7);
        file.insert(file.end(), {'I', 'N', 'S', 'T'});
        put32(file, static_cast<std::uint32_t>(block.size()));
        file.insert(file.end(), block.begin(), block.end());
        Format format;
        ASSERT_EQ(detect_format(file.data(), file.size(), "x.bin", format), 0);
        EXPECT_EQ(format, Format::fui);
        const FormatTone t = read_back(Format::fui, file).at(0);
        EXPECT_EQ(regs(t), WORKED_REGS);
        EXPECT_STREQ(t.name, "old piano");
        EXPECT_EQ(t.sustain, 1);
        EXPECT_EQ(t.volume, 4);
        EXPECT_EQ(t.preset, version >= 60 ? 7 : 0) << "the preset byte counts from version 60";
    }
}

// A song's instrument blocks: an INS2 of the song's version and OPLL type,
// an old INST block, and blocks that do not count (another version, another
// type, a stated size that does not fit), plain and compressed.
TEST(Formats, SongsPlainAndCompressed) {
    const unsigned version = 230;
    FormatTone piano = tone_with(WORKED, "piano");
    const Bytes fui = written(Format::fui, {piano});
    // An INS2 block: the .fui's features after its 8-byte header, with the FM
    // feature stored for four operators as songs do.
    const auto ins2 = [&](unsigned v, int type, const Bytes& features) {
        Bytes b = {'I', 'N', 'S', '2'};
        put32(b, static_cast<std::uint32_t>(4 + features.size()));
        put16(b, v);
        b.push_back(static_cast<unsigned char>(type));
        b.push_back(0);
        b.insert(b.end(), features.begin(), features.end());
        return b;
    };
    Bytes features(fui.begin() + 8, fui.end());
    Bytes four_op = features;
    {
        // Stretch the FM feature (after NA) to four stored operators.
        const std::size_t fm = 4 + 6; // "NA", length, "piano\0"
        ASSERT_EQ(four_op[fm], 'F');
        four_op[fm + 2] = static_cast<unsigned char>(four_op[fm + 2] + 16);
        four_op[fm + 4] = 0xF4;
        four_op.insert(four_op.begin() + static_cast<long>(fm + 4 + 5 + 16), 16, 0);
    }
    Bytes song = bytes_of("-Furnace module-");
    put16(song, version);
    song.insert(song.end(), 40, 0x55);
    const Bytes good = ins2(version, 13, four_op);
    const Bytes other_type = ins2(version, 1, four_op);
    const Bytes other_version = ins2(version - 1, 13, four_op);
    Bytes bad_size = ins2(version, 13, four_op);
    bad_size[4] = static_cast<unsigned char>(bad_size[4] + 3);
    const Bytes old_block = old_instrument(version, 13, 0);
    Bytes inst = {'I', 'N', 'S', 'T'};
    put32(inst, static_cast<std::uint32_t>(old_block.size()));
    inst.insert(inst.end(), old_block.begin(), old_block.end());
    for (const Bytes* part : std::vector<const Bytes*>{&other_type, &good, &other_version, &inst}) {
        song.insert(song.end(), part->begin(), part->end());
    }
    song.insert(song.end(), bad_size.begin(), bad_size.end());

    uLongf packed_size = compressBound(static_cast<uLong>(song.size()));
    Bytes packed(packed_size);
    ASSERT_EQ(compress(packed.data(), &packed_size, song.data(), static_cast<uLong>(song.size())),
              Z_OK);
    packed.resize(packed_size);
    for (const Bytes* file : std::vector<const Bytes*>{&song, &packed}) {
        Format format;
        ASSERT_EQ(detect_format(file->data(), file->size(), "song", format), 0);
        EXPECT_EQ(format, Format::fur);
        const std::vector<FormatTone> tones = read_back(Format::fur, *file);
        ASSERT_EQ(tones.size(), 2u);
        EXPECT_EQ(regs(tones[0]), WORKED_REGS);
        EXPECT_STREQ(tones[0].name, "piano");
        EXPECT_EQ(regs(tones[1]), WORKED_REGS);
        EXPECT_STREQ(tones[1].name, "old piano");
    }
    // An OPLL block ending exactly at the end of the song is read; one
    // without "EN" does not count (songs are searched for their blocks, and
    // Furnace ends every block's features so).
    for (const bool with_end : {true, false}) {
        Bytes last = bytes_of("-Furnace module-");
        put16(last, version);
        last.insert(last.end(), 40, 0x55);
        Bytes features_of_block = four_op;
        ASSERT_EQ(std::string(features_of_block.end() - 2, features_of_block.end()), "EN");
        if (!with_end) {
            features_of_block.resize(features_of_block.size() - 2);
        }
        const Bytes final_block = ins2(version, 13, features_of_block);
        last.insert(last.end(), final_block.begin(), final_block.end());
        const std::vector<FormatTone> read_last = read_back(Format::fur, last);
        ASSERT_EQ(read_last.size(), with_end ? 1u : 0u);
        if (with_end) {
            EXPECT_EQ(regs(read_last[0]), WORKED_REGS);
            EXPECT_STREQ(read_last[0].name, "piano");
        }
    }

    // A block of 64 KiB and more (its size needs the top half of the size
    // field): two features of 40000 bytes no reader here knows, before FM.
    {
        Bytes big_song = bytes_of("-Furnace module-");
        put16(big_song, version);
        Bytes big_features;
        for (int k = 0; k < 2; ++k) {
            big_features.insert(big_features.end(), {'X', 'X'});
            put16(big_features, 40000);
            big_features.insert(big_features.end(), 40000, 0xAB);
        }
        big_features.insert(big_features.end(), four_op.begin(), four_op.end());
        const Bytes big = ins2(version, 13, big_features);
        ASSERT_GE(big.size(), 65536u + 8);
        big_song.insert(big_song.end(), big.begin(), big.end());
        big_song.insert(big_song.end(), good.begin(), good.end());
        const std::vector<FormatTone> read_big = read_back(Format::fur, big_song);
        ASSERT_EQ(read_big.size(), 2u);
        EXPECT_EQ(read_big[0].where, 18u);
        EXPECT_EQ(read_big[1].where, 18u + big.size());
    }

    // A damaged compressed song says so: cut short, or with bad bytes.
    std::vector<FormatTone> tones;
    FormatError error;
    const Bytes cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
    EXPECT_EQ(read_tones(Format::fur, cut.data(), cut.size(), tones, error), -1);
    EXPECT_EQ(std::string(error.message), "offset 0x48: the compressed song is damaged (cut off)");
    packed[packed.size() / 2] ^= 0xFF;
    EXPECT_EQ(read_tones(Format::fur, packed.data(), packed.size(), tones, error), -1);
    EXPECT_EQ(std::string(error.message),
              "offset 0x91: the compressed song is damaged (corrupt data)");
}

// A patch macro (code 3) that runs: the instrument does not play its tone.
TEST(Formats, PatchMacroIsSeen) {
    Bytes fui = written(Format::fui, {tone_with(WORKED)});
    fui.resize(fui.size() - 2);                                      // before "EN"
    const Bytes macros = {8,  0,                                     // header length
                          1,  4, 0xFF, 0xFF, 0, 0, 0, 1, 1, 2, 3, 4, // volume
                          3,  2, 0xFF, 0xFF, 0, 0, 0, 1, 5, 6,       // the patch macro
                          255};
    fui.insert(fui.end(), {'M', 'A', static_cast<unsigned char>(macros.size()), 0});
    fui.insert(fui.end(), macros.begin(), macros.end());
    fui.insert(fui.end(), {'E', 'N'});
    EXPECT_TRUE(read_back(Format::fui, fui).at(0).patch_macro);
}

// Which patch macros switch presets: any value but 0 (the user tone), the
// last one included; the values' size from bits 7-6 of the flags (a
// two-byte 0x0100 is not 0, though its first byte is).
TEST(Formats, PatchMacroValues) {
    const struct {
        const char* name;
        Bytes macro; // code 3's header (8 bytes) and its values
        bool switches;
    } cases[] = {
        {"all 0", {3, 3, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0}, false},
        {"0 and 1", {3, 3, 0xFF, 0xFF, 0, 0, 0, 1, 0, 1, 0}, true},
        {"the last", {3, 3, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 7}, true},
        {"two bytes", {3, 1, 0xFF, 0xFF, 0, 0x80, 0, 1, 0x00, 0x01}, true},
        {"two bytes of 0", {3, 2, 0xFF, 0xFF, 0, 0x80, 0, 1, 0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        Bytes fui = written(Format::fui, {tone_with(WORKED)});
        fui.resize(fui.size() - 2); // before "EN"
        Bytes macros = {8, 0};
        macros.insert(macros.end(), c.macro.begin(), c.macro.end());
        // A volume macro after it: read from where the patch macro's values end.
        macros.insert(macros.end(), {1, 2, 0xFF, 0xFF, 0, 0, 0, 1, 9, 9, 255});
        fui.insert(fui.end(), {'M', 'A', static_cast<unsigned char>(macros.size()), 0});
        fui.insert(fui.end(), macros.begin(), macros.end());
        fui.insert(fui.end(), {'E', 'N'});
        EXPECT_EQ(read_back(Format::fui, fui).at(0).patch_macro, c.switches) << c.name;
    }
}

// DefleMask's older versions: no system byte, and below 10 an operator count.
TEST(Formats, DefleMaskVersions) {
    const Bytes v11 = written(Format::dmp, {tone_with(WORKED)});
    Bytes v10 = v11;
    v10.erase(v10.begin() + 1); // no system
    v10[0] = 10;
    Bytes v9 = v10;
    v9.insert(v9.begin() + 2, 4); // the operator count after the mode
    v9[0] = 9;
    for (const Bytes* file : std::vector<const Bytes*>{&v11, &v10, &v9}) {
        EXPECT_EQ(regs(read_back(Format::dmp, *file).at(0)), WORKED_REGS) << int((*file)[0]);
    }
    // AR 31: the low bits, marked.
    Bytes wide = v11;
    wide[9] = 31;
    const FormatTone t = read_back(Format::dmp, wide).at(0);
    EXPECT_EQ(t.reg[4] >> 4, 15);
    EXPECT_EQ(t.wide, 1u << 2);
    // Another system, another mode, another version: refused.
    for (const auto& [at, value] : {std::pair<int, int>{1, 2}, {2, 0}, {0, 12}, {0, 7}}) {
        Bytes bad = v11;
        bad[static_cast<std::size_t>(at)] = static_cast<unsigned char>(value);
        std::vector<FormatTone> tones;
        FormatError error;
        EXPECT_EQ(read_tones(Format::dmp, bad.data(), bad.size(), tones, error), -1) << at;
    }
}

// --- the text forms ---

struct TextCase {
    std::string name;
    Format format;
    std::string text;
    std::vector<std::string> names;
};

class TextForms : public ::testing::TestWithParam<TextCase> {};

// Each form, told from its content, gives the worked example under each name.
TEST_P(TextForms, ReadTheWorkedExample) {
    const TextCase& c = GetParam();
    const Bytes data = bytes_of(c.text);
    Format format;
    ASSERT_EQ(detect_format(data.data(), data.size(), "in", format), 0);
    EXPECT_EQ(format, c.format);
    const std::vector<FormatTone> tones = read_back(c.format, data);
    ASSERT_EQ(tones.size(), c.names.size());
    for (std::size_t i = 0; i < tones.size(); ++i) {
        EXPECT_EQ(regs(tones[i]), WORKED_REGS) << i;
        EXPECT_EQ(tones[i].name, c.names[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, TextForms,
    ::testing::Values(
        TextCase{"Mgsdrv",
                 Format::mgsdrv,
                 "; a bank\n\n; piano\n@v0 = {\n; TL FB\n  32, 5,\n"
                 "; AR DR SL RR KL MT AM PM EG KR DT\n  15, 0, 4, 7, 1, 1, 0, 1, 1, 0, 0,\n"
                 "  12, 3, 2, 5, 0, 2, 0, 0, 1, 1, 1 }\n"
                 "@v31 = { ; again\n 32,5,15,0,4,7,1,1,0,1,1,0,0,12,3,2,5,0,2,0,0,1,1,1}\n",
                 {"piano", "again"}},
        TextCase{"CArray",
                 Format::c,
                 "/* a bank */\nstatic const unsigned char piano[8] = { 0x61, 0x32, 0x60, "
                 "0x15, 0xF0, 0xC3, 0x47, 0x25 };\n",
                 {"piano"}},
        TextCase{"CRowsWithComments",
                 Format::c,
                 "const unsigned char bank[][8] = {\n  {0x61,0x32,0x60,0x15,0xf0,0xc3,0x47,37}, "
                 "/* grand */\n  {97, 50, 96, 21, 240, 195, 71, 37}, // upright\n  "
                 "{0x61,0x32,0x60,0x15,0xF0,0xC3,0x47,0x25}\n};\n",
                 {"grand", "upright", "bank_3"}},
        TextCase{
            "CBareBraces", Format::c, "{0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25}", {""}},
        TextCase{"AsmDollar",
                 Format::assembly,
                 "; tones\npiano:  db $61,$32,$60,$15,$F0,$C3,$47,$25\n",
                 {"piano"}},
        TextCase{"AsmSuffixAndHash",
                 Format::assembly,
                 "piano\tdefb 61h,32h,60h,15h\n\tDEFB #F0,#C3,#47,#25 ; the rest\n"
                 "again:\n\t.db 0x61,0x32,0x60,0x15,0xf0,0xc3,0x47,0x25\n",
                 {"piano", "again"}},
        TextCase{"AsmOneLabelTwoTones",
                 Format::assembly,
                 "bank: db 61h,32h,60h,15h,0F0h,0C3h,47h,25h,61h,32h,60h,15h,0F0h,0C3h,47h,25h\n",
                 {"bank", "bank_2"}},
        TextCase{"Basic",
                 Format::basic,
                 "10 REM piano\n20 DATA &H61,&H32,&H60,&H15\n30 DATA &HF0,&HC3,&H47,&H25\n"
                 "40 ' again\n50 data 97,50,96,21,240,195,71,37\n",
                 {"piano", "again"}},
        TextCase{"MgsdrvTabsAndCapitalV",
                 Format::mgsdrv,
                 "@V0\t=\t{\t32,\t5,\t15,0,4,7,1,1,0,1,1,0,0,12,3,2,5,0,2,0,0,1,1,1\t}\n",
                 {""}},
        TextCase{"MgsdrvTwoVoicesOnALine",
                 Format::mgsdrv,
                 "@v0={ 32, 5, 15,0,4,7,1,1,0,1,1,0,0, 12,3,2,5,0,2,0,0,1,1,1 }@v1={ 32, 5, "
                 "15,0,4,7,1,1,0,1,1,0,0, 12,3,2,5,0,2,0,0,1,1,1 } ; both\n",
                 {"", ""}},
        TextCase{"MgsdrvCommentParted",
                 Format::mgsdrv,
                 "; a bank\n\n@v0 = { 32, 5, 15,0,4,7,1,1,0,1,1,0,0, 12,3,2,5,0,2,0,0,1,1,1 }\n",
                 {""}},
        TextCase{"CCommentsInside",
                 Format::c,
                 "/*/ x */ {0x61, /* two */ 0x32,0x60,0x15,\n0xF0,0xC3,0x47,0x25,}\n",
                 {"/ x"}}, // "/*/" opens a comment and does not close it
        TextCase{"AsmOrgAndForms",
                 Format::assembly,
                 "\torg 0x4000\npiano: db 0x0061,032h,0060h,015H,0F0h,0C3H,071,37\n",
                 {"piano"}},
        TextCase{"ToneFile", Format::text, WORKED_TEXT, {""}},
        // The second tone's numbers on the first one's last line: no name of
        // its own (there is nothing between them).
        TextCase{"ToneFileTwoOnALine",
                 Format::text,
                 "; lead\n32 5 15 0 4 7 1 1 0 1 1 0 0 12 3 2 5 0 2 0 0 1 1 1 "
                 "32 5 15 0 4 7 1 1 0 1 1 0 0 12 3 2 5 0 2 0 0 1 1 1\n",
                 {"lead", ""}},
        TextCase{"RegisterList", Format::regs, WORKED_LIST, {""}},
        TextCase{"YCommands", Format::regs, WORKED_Y, {""}}),
    CaseName());

struct BadText {
    std::string name;
    Format format;
    std::string text;
    std::string message;
};

class TextErrors : public ::testing::TestWithParam<BadText> {};

TEST_P(TextErrors, SayWhereAndWhy) {
    const BadText& c = GetParam();
    std::vector<FormatTone> tones;
    FormatError error;
    const Bytes data = bytes_of(c.text);
    EXPECT_EQ(read_tones(c.format, data.data(), data.size(), tones, error), -1);
    EXPECT_EQ(std::string(error.message), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, TextErrors,
    ::testing::Values(
        BadText{"MgsdrvShort", Format::mgsdrv, "@v0 = { 1, 2, 3 }",
                "line 1: @v0 has 3 values, not 24"},
        BadText{"MgsdrvUnclosed", Format::mgsdrv, "@v0 = { 1, 2,\n 3",
                "line 2: @v0 is not closed with '}'"},
        BadText{"MgsdrvVoice32", Format::mgsdrv, "@v32 = { }", "line 1: a voice number is 0 to 31"},
        BadText{"CSeven", Format::c, "x[8] = {1,2,3,4,5,6,7};",
                "line 1: 7 values, not a tone of eight"},
        BadText{"CNotANumber", Format::c, "x[8] = {1,2,3,4,5,6,7,y};",
                "line 1: 'y' is not a number"},
        BadText{"AsmLeftOver", Format::assembly, "a: db 1,2,3\n",
                "line 1: 3 bytes left over, not a tone of eight"},
        BadText{"AsmOneLeftOver", Format::assembly, "a: db 1\n",
                "line 1: 1 byte left over, not a tone of eight"},
        BadText{"AsmNotAByte", Format::assembly, "a: db 1,2,3,4,5,6,7,$100\n",
                "line 1: 256 is not a byte"},
        BadText{"MgsdrvHugeVoiceNumber", Format::mgsdrv, "@v17777777777 = { }",
                "line 1: a voice number is 0 to 31"},
        BadText{"CLongHex", Format::c, "x[8] = {0x1FFFFFFFF,2,3,4,5,6,7,8};",
                "line 1: '0x1FFFFFFFF' is not a number"},
        BadText{"BasicBad", Format::basic, "10 DATA &H61,&HZZ", "line 1: '&HZZ' is not a number"},
        BadText{"MgsdrvNoEquals", Format::mgsdrv,
                "@v0 { 32, 5, 15,0,4,7,1,1,0,1,1,0,0, 12,3,2,5,0,2,0,0,1,1,1 }",
                "line 1: expected '= {' after @v0"},
        BadText{"CNine", Format::c, "x[] = {1,2,3,4,5,6,7,8,9};",
                "line 1: 9 values, not a tone of eight"},
        BadText{"CBadValueOnItsOwnLine", Format::c, "x[8] = {1,2,3,4,5,6,7,\ny};",
                "line 2: 'y' is not a number"},
        BadText{"CEmptyValue", Format::c, "x[8] = {1,,3,4,5,6,7,8};", "line 1: '' is not a number"},
        BadText{"AsmDbTwice", Format::assembly, "piano: db db 1,2,3,4,5,6,7,8\n",
                "line 1: 'db 1' is not a number"}),
    CaseName());

TEST(Formats, Names) {
    const struct {
        const char* name;
        const char* id;
    } cases[] = {{"piano", "piano"},
                 {"Grand Piano 2", "Grand_Piano_2"},
                 {"9 lives", "tone_9_lives"},
                 {"", "tone"},
                 {"__x__", "__x_tone"}, // reserved for the compiler
                 {"ü-bell!", "u_bell"},
                 {"Straße", "Strasse"},
                 {"日本 bell", "u65E5_u672C_bell"},
                 {"int", "int_tone"},
                 {"stdin", "stdin_tone"},
                 {"for", "for_tone"},
                 {"_Bool", "_Bool_tone"},
                 {"hl", "hl"}};
    for (const auto& c : cases) {
        EXPECT_EQ(identifier_of(c.name), c.id) << c.name;
    }
    EXPECT_EQ(identifier_of("hl", IdentifierKind::assembly), "hl_tone");
    EXPECT_EQ(identifier_of("ORG", IdentifierKind::assembly), "ORG_tone");
    EXPECT_EQ(identifier_of("int", IdentifierKind::assembly), "int");
    // Names made identifiers, each once, in C and assembler.
    const std::vector<FormatTone> tones = {tone_with(WORKED, "bell"), tone_with(WORKED, "bell"),
                                           tone_with(WORKED, "")};
    const Bytes c_bytes = written(Format::c, tones);
    const std::string c(c_bytes.begin(), c_bytes.end());
    EXPECT_NE(c.find(" bell[8] = "), std::string::npos) << c;
    EXPECT_NE(c.find(" bell_2[8] = "), std::string::npos) << c;
    EXPECT_NE(c.find(" tone_3[8] = "), std::string::npos) << c;
    WriteOptions w;
    w.directive = AsmDirective::defb;
    w.hex = AsmHex::h_suffix;
    const Bytes a = written(Format::assembly, {tone_with(WORKED, "lead")}, w);
    EXPECT_EQ(std::string(a.begin(), a.end()), "lead:\n\tdefb 61h,32h,60h,15h,0F0h,0C3h,47h,25h\n");
}

// --- damage ---

// Every prefix of a good file is an error, or (where a format may end early)
// the same tone: never a crash, never another tone.
TEST(Formats, EveryPrefixIsAnErrorOrTheSameTone) {
    FormatTone tone = tone_with(WORKED, "piano");
    tone.fixed_drums = 1;
    std::vector<std::pair<Format, Bytes>> files = {
        {Format::fui, written(Format::fui, {tone})},
        {Format::dmp, written(Format::dmp, {tone})},
        {Format::mgsdrv, written(Format::mgsdrv, {tone})},
        {Format::c, written(Format::c, {tone})},
    };
    for (const auto& [format, file] : files) {
        for (std::size_t n = 0; n < file.size(); ++n) {
            const Bytes prefix(file.begin(), file.begin() + static_cast<long>(n));
            std::vector<FormatTone> tones;
            FormatError error;
            if (read_tones(format, prefix.data(), prefix.size(), tones, error) == 0) {
                ASSERT_EQ(tones.size(), 1u) << format_info(format).name << " " << n;
                EXPECT_EQ(regs(tones[0]), regs(tone)) << format_info(format).name << " " << n;
            }
        }
    }
}

// --- round trips ---

// Random tones through every format that writes, and back, byte for byte:
// one at a time, and as a bank where a format holds many.
TEST(Formats, RoundTripsOfRandomTones) {
    std::mt19937 random(2026);
    std::vector<FormatTone> bank;
    for (int t = 0; t < 300; ++t) {
        Values v{};
        for (int slot = 0; slot < VALUE_COUNT; ++slot) {
            const std::int32_t max = FIELD_TABLE[READ_ORDER[slot].field].max;
            v[static_cast<std::size_t>(slot)] =
                static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(max + 1));
        }
        bank.push_back(tone_with(v, ("tone " + std::to_string(t)).c_str()));
    }
    const Format singles[] = {Format::text, Format::list,     Format::y,
                              Format::fui,  Format::dmp,      Format::mgsdrv,
                              Format::c,    Format::assembly, Format::basic};
    for (const Format format : singles) {
        const Format read_as =
            format == Format::list || format == Format::y ? Format::regs : format;
        for (const FormatTone& tone : bank) {
            const std::vector<FormatTone> back = read_back(read_as, written(format, {tone}));
            ASSERT_EQ(back.size(), 1u) << format_info(format).name;
            ASSERT_EQ(regs(back[0]), regs(tone)) << format_info(format).name;
        }
    }
    for (const Format format : {Format::c, Format::assembly, Format::basic}) {
        const std::vector<FormatTone> back = read_back(format, written(format, bank));
        ASSERT_EQ(back.size(), bank.size()) << format_info(format).name;
        for (std::size_t i = 0; i < bank.size(); ++i) {
            ASSERT_EQ(regs(back[i]), regs(bank[i])) << format_info(format).name << " " << i;
        }
    }
    // Every assembler syntax reads back.
    for (const AsmDirective d : {AsmDirective::db, AsmDirective::defb, AsmDirective::dot_db}) {
        for (const AsmHex h : {AsmHex::dollar, AsmHex::hash, AsmHex::h_suffix, AsmHex::zero_x}) {
            const WriteOptions w{d, h};
            const std::vector<FormatTone> back = read_back(
                Format::assembly, written(Format::assembly, {bank.begin(), bank.begin() + 20}, w));
            ASSERT_EQ(back.size(), 20u);
            for (std::size_t i = 0; i < 20; ++i) {
                ASSERT_EQ(regs(back[i]), regs(bank[i]));
            }
        }
    }
    // MGSDRV holds 32 voices; names travel through the formats that keep them.
    const std::vector<FormatTone> voices(bank.begin(), bank.begin() + 32);
    const std::vector<FormatTone> back = read_back(Format::mgsdrv, written(Format::mgsdrv, voices));
    ASSERT_EQ(back.size(), 32u);
    EXPECT_STREQ(back[31].name, "tone 31");
    EXPECT_STREQ(read_back(Format::fui, written(Format::fui, {bank[7]})).at(0).name, "tone 7");
    EXPECT_STREQ(read_back(Format::basic, written(Format::basic, {bank[7]})).at(0).name, "tone 7");
    EXPECT_STREQ(read_back(Format::c, written(Format::c, {bank[7]})).at(0).name, "tone_7");
}

// --- quarvox-convert ---

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string text_of(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(ConvertProgram, WarningsAndSkips) {
    TempDir dir;
    FormatTone tone = tone_with(WORKED, "lead");
    tone.sustain = 1;
    Bytes wide = written(Format::dmp, {tone});
    wide[9] = 31; // M.AR
    const std::string dmp = dir.write("wide.dmp", text_of(wide));
    Outcome r = run_program(CONVERT, {dmp, "--to", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, WORKED_LIST);
    EXPECT_EQ(r.err, "quarvox-convert: warning: " + dmp +
                         ": the tone holds M.AR wider than the chip's field; the low bits are "
                         "kept\nquarvox-convert: warning: a list file has no place for the "
                         "sustain bit; dropped\n");
    r = run_program(CONVERT, {"--strict", dmp, "--to", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quarvox-convert: " + dmp +
                         ": the tone holds M.AR wider than the chip's field\n"
                         "quarvox-convert: no tone converted\n");

    // A ROM preset: skipped, or with --rom the ROM's tone (preset 3).
    FormatTone rom = tone_with(WORKED, "organ");
    Bytes fui = written(Format::fui, {rom});
    fui[8 + 4 + 6 + 4 + 3] = 3; // the FM feature's preset byte, after NA "organ\0"
    const std::string file = dir.write("rom.fui", text_of(fui));
    // Nothing converted is a failure.
    r = run_program(CONVERT, {file, "--to", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quarvox-convert: warning: " + file +
                         ": 'organ' plays ROM preset 3, not a user tone; skipped (--rom takes "
                         "the preset's tone)\nquarvox-convert: no tone converted\n");
    r = run_program(CONVERT, {"--rom", file, "--to", "list"});
    EXPECT_EQ(r.out, "$13 $01 $99 $00 $f2 $c4 $11 $23 \n");
    fui[8 + 4 + 6 + 4 + 3] = 16;
    r = run_program(CONVERT, {dir.write("kit.fui", text_of(fui)), "--to", "list"});
    EXPECT_NE(r.err.find("'organ' plays the drum kit; skipped"), std::string::npos) << r.err;
}

TEST(ConvertProgram, FilesAndNames) {
    TempDir dir;
    const std::string bank = dir.write("bank.asm", "bell: db $17,$11,$5E,$42,$F4,$E2,$83,$53\n"
                                                   "organ: db $21,$62,$2D,$13,$E0,$E0,$07,$07\n"
                                                   "db $61,$32,$60,$15,$F0,$C3,$47,$25\n"
                                                   "organ: db $21,$62,$2D,$13,$E0,$E0,$07,$07\n");
    // Several tones into a one-tone format need -d.
    Outcome r = run_program(CONVERT, {bank, "--to", "fui", "-o", dir.path() + "/x.fui"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("4 tones, and a fui file holds one: give -d DIR"), std::string::npos);
    r = run_program(CONVERT, {bank, "--to", "dmp", "-d", dir.path() + "/out/deep"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(entries(dir.path() + "/out/deep"),
              (std::vector<std::string>{"bell.dmp", "organ-2.dmp", "organ.dmp", "organ_2.dmp"}));
    // Existing files stay without --force.
    r = run_program(CONVERT, {bank, "--to", "dmp", "-d", dir.path() + "/out/deep"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists; give --force"), std::string::npos);
    EXPECT_EQ(run_program(CONVERT, {"--force", bank, "--to", "dmp", "-d", dir.path() + "/out/deep"})
                  .status,
              0);
    // Names travel from .fui to C; the stem names a tone file's tone.
    const std::string fui = dir.path() + "/b.fui";
    ASSERT_EQ(run_program(CONVERT, {dir.path() + "/out/deep/bell.dmp", "-o", fui}).status, 0);
    const std::string stem = dir.write("my tone.txt", WORKED_TEXT);
    r = run_program(CONVERT, {fui, stem, "--to", "c"});
    EXPECT_EQ(r.out,
              "static const unsigned char bell[8] = { 0x17, 0x11, 0x5E, 0x42, 0xF4, 0xE2, 0x83, "
              "0x53 };\nstatic const unsigned char my_tone[8] = { 0x61, 0x32, 0x60, 0x15, 0xF0, "
              "0xC3, 0x47, 0x25 };\n");
    // A binary format refuses a terminal; errors name the file and where.
    r = run_program(CONVERT,
                    {dir.write("bad.dmp", std::string("\x0b\x03\x01", 3)), "--to", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad.dmp: offset 0x3: the preset is cut off"), std::string::npos) << r.err;
    r = run_program(CONVERT, {stem, "-o", stem});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(test::read_file(stem), WORKED_TEXT);
    // Unnamed tones of one input take its stem and a padded index.
    const std::string bas =
        dir.write("bank.bas", "10 DATA 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16\n");
    r = run_program(CONVERT, {bas, "--to", "dmp", "-d", dir.path() + "/b"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(entries(dir.path() + "/b"), (std::vector<std::string>{"bank-01.dmp", "bank-02.dmp"}));
}

// quarvox-decode reads every one-tone format, and the tables of assembler,
// C and BASIC, where a word like "db" is never a byte.
TEST(OtherPrograms, DecodeReadsTheFormats) {
    TempDir dir;
    const std::string fui = dir.path() + "/p.fui";
    const std::string dmp = dir.path() + "/p.dmp";
    ASSERT_EQ(run_program(CONVERT, {dir.write("p.txt", WORKED_TEXT), "-o", fui}).status, 0);
    ASSERT_EQ(run_program(CONVERT, {fui, "-o", dmp}).status, 0);
    const char* const forms[] = {
        "db 61h,32h,60h,15h,0F0h,0C3h,47h,25h\n",
        "\t.db $61,$32,$60,$15,$F0,$C3,$47,$25\n",
        "DB #61,#32,#60,#15,#F0,#C3,#47,#25\n",
        "{0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25}\n",
        "static const unsigned char piano[8] = {0x61,0x32,0x60,0x15,0xF0,0xC3,0x47,0x25};\n",
        "10 DATA &H61,&H32,&H60,&H15,&HF0,&HC3,&H47,&H25\n",
    };
    for (const char* form : forms) {
        const Outcome r = run_program(DECODE, {dir.write("form", form)});
        EXPECT_EQ(r.status, 0) << form << r.err;
        const Outcome list =
            run_program(CONVERT, {dir.write("decoded.txt", r.out), "--to", "list"});
        EXPECT_EQ(list.out, WORKED_LIST) << form;
    }
    for (const std::string& file : {fui, dmp}) {
        const Outcome r = run_program(DECODE, {file});
        EXPECT_EQ(r.status, 0) << r.err;
        const Outcome list = run_program(CONVERT, {dir.write("d.txt", r.out), "--to", "list"});
        EXPECT_EQ(list.out, WORKED_LIST) << file;
    }
    // Eight bytes after "db" are eight bytes: db is the directive.
    const Outcome seven =
        run_program(DECODE, {dir.write("seven", "db 61h,32h,60h,15h,0F0h,0C3h,47h\n")});
    EXPECT_EQ(seven.status, 1);
    EXPECT_NE(seven.err.find("7 bytes left over"), std::string::npos) << seven.err;
}

#ifdef QUARVOX_RENDER_BINARY
// quarvox-render plays a tone from any one-tone format: the same sound.
TEST(OtherPrograms, RenderPlaysTheFormats) {
    TempDir dir;
    const std::string text = dir.write("p.txt", WORKED_TEXT);
    const std::string fui = dir.path() + "/p.fui";
    ASSERT_EQ(run_program(CONVERT, {text, "-o", fui}).status, 0);
    const std::string bas = dir.write("p.bas", "10 DATA &H61,&H32,&H60,&H15,&HF0,&HC3,&H47,&H25\n");
    const std::vector<std::string> args = {"-l",     "300smp",   "--release",
                                           "100smp", "--format", "raw"};
    std::vector<std::string> a = {text};
    a.insert(a.end(), args.begin(), args.end());
    const Outcome reference = run_program(QUARVOX_RENDER_BINARY, a);
    ASSERT_EQ(reference.status, 0);
    for (const std::string& file : {fui, bas}) {
        std::vector<std::string> b = {file};
        b.insert(b.end(), args.begin(), args.end());
        const Outcome r = run_program(QUARVOX_RENDER_BINARY, b);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == reference.out) << file;
    }
    // A bank is not one tone.
    const std::string two = dir.write("two.bas", "10 DATA 1,2,3,4,5,6,7,8,1,2,3,4,5,6,7,8\n");
    const Outcome r =
        run_program(QUARVOX_RENDER_BINARY, {two, "--format", "raw", "-o", "/dev/null"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("2 tones in this bas file"), std::string::npos) << r.err;
}
#endif

// quarvox-rip writes the formats too: one file per tone, or a bank.
TEST(OtherPrograms, RipWritesTheFormats) {
    TempDir dir;
    const std::vector<int> violin = {0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17};
    Log log;
    log.tone({0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25}).key_on(0).wait(1).key_off(0);
    log.tone(violin).key_on(0).wait(1).end();
    const std::string file = dir.write("song.vgm", log.bytes());
    Outcome r = run_program(RIP, {"-q", "--format", "fui", "-d", dir.path() + "/t", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(entries(dir.path() + "/t"), (std::vector<std::string>{"song-01.fui", "song-02.fui"}));
    r = run_program(CONVERT, {dir.path() + "/t/song-01.fui", "--to", "list"});
    EXPECT_EQ(r.out, WORKED_LIST);
    r = run_program(RIP, {"-q", "--format", "asm", file});
    EXPECT_EQ(r.out, "song_01:\n\tdb $61,$32,$60,$15,$F0,$C3,$47,$25\n"
                     "song_02:\n\tdb $71,$61,$1E,$17,$D0,$78,$00,$17\n");
    r = run_program(RIP, {"--format", "dmp", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("2 tones, and a dmp file holds one: give -d DIR"), std::string::npos);
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

struct Damaged {
    std::string name;
    Format format;
    Bytes data;
    std::string message; // empty: read, one tone
};

// The worked example as a .fui, with its FM feature changed by `edit`
// (which gets the bytes and the FM feature's offset).
template <typename Edit> Bytes fui_with(Edit edit) {
    Bytes b = written(Format::fui, {tone_with(WORKED)});
    edit(b, std::size_t{8});
    return b;
}

std::vector<Damaged> damaged_files() {
    std::vector<Damaged> cases;
    // FM bodies too short for what they say.
    cases.push_back({"FmOfFourBytes", Format::fui, fui_with([](Bytes& b, std::size_t fm) {
                         b[fm + 2] = 4;
                         b.erase(b.begin() + static_cast<long>(fm + 4 + 4),
                                 b.begin() + static_cast<long>(fm + 4 + 21));
                     }),
                     "offset 0x8: the FM feature is cut off"});
    cases.push_back({"FmOfOneOperator", Format::fui, fui_with([](Bytes& b, std::size_t fm) {
                         b[fm + 4] = static_cast<unsigned char>((b[fm + 4] & 0xF0) | 1);
                     }),
                     "offset 0x8: the FM feature holds 1 operator in 21 bytes"});
    cases.push_back({"FmOfTwoInTheBytesOfOne", Format::fui, fui_with([](Bytes& b, std::size_t fm) {
                         b[fm + 2] = 13;
                         b.erase(b.begin() + static_cast<long>(fm + 4 + 13),
                                 b.begin() + static_cast<long>(fm + 4 + 21));
                     }),
                     "offset 0x8: the FM feature holds 2 operators in 13 bytes"});
    // Features after FM: a last one of one byte, LD of 6 bytes, macros with
    // a short header or values past their feature.
    cases.push_back({"LastFeatureOfOneByte", Format::fui, fui_with([](Bytes& b, std::size_t) {
                         b.resize(b.size() - 2); // "EN"
                         b.push_back('L');
                     }),
                     "offset 0x21: a feature is cut off"});
    cases.push_back({"LdOfSixBytes", Format::fui, fui_with([](Bytes& b, std::size_t) {
                         b.resize(b.size() - 2);
                         b.insert(b.end(), {'L', 'D', 6, 0, 1, 0x20, 0x05, 0x50, 0x05, 0xC0});
                         b.insert(b.end(), {'E', 'N'});
                     }),
                     "offset 0x21: the LD feature is cut off"});
    cases.push_back({"MacroHeaderBelowEight", Format::fui, fui_with([](Bytes& b, std::size_t) {
                         b.resize(b.size() - 2);
                         b.insert(b.end(), {'M', 'A', 9, 0, 4, 0, 3, 1, 0xFF, 0xFF, 0, 0, 255});
                         b.insert(b.end(), {'E', 'N'});
                     }),
                     "offset 0x27: a macro is cut off"});
    cases.push_back(
        {"MacroValuesPastTheFeature", Format::fui, fui_with([](Bytes& b, std::size_t) {
             b.resize(b.size() - 2);
             b.insert(b.end(), {'M', 'A', 12, 0, 8, 0, 3, 9, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0});
             b.insert(b.end(), {'E', 'N'});
         }),
         "offset 0x27: a macro's values are cut off"});
    // A .dmp cut after its second operator.
    Bytes dmp = written(Format::dmp, {tone_with(WORKED)});
    dmp.resize(7 + 2 * 11);
    cases.push_back({"DmpAfterTwoOperators", Format::dmp, dmp,
                     "offset 0x1d: the preset is cut off (29 of 51 bytes)"});
    // An old .fui whose instrument pointer leaves fewer than 8 bytes.
    Bytes old = bytes_of("-Furnace instr.-");
    put16(old, 100);
    put16(old, 0);
    put32(old, 26);
    old.insert(old.end(), {'I', 'N', 'S', 'T'});
    cases.push_back({"OldPointerNearTheEnd", Format::fui, old,
                     "offset 0x14: the instrument block at 0x1a is not there"});
    // Songs: the module header alone.
    cases.push_back(
        {"ModuleHeaderAlone", Format::fur, bytes_of("-Furnace module-"), "not a Furnace song"});
    return cases;
}

class DamagedFiles : public ::testing::TestWithParam<Damaged> {};

TEST_P(DamagedFiles, AreRefusedOrReadWhole) {
    const Damaged& c = GetParam();
    std::vector<FormatTone> tones;
    FormatError error{};
    const int status = read_tones(c.format, c.data.data(), c.data.size(), tones, error);
    if (c.message.empty()) {
        EXPECT_EQ(status, 0) << error.message;
        ASSERT_EQ(tones.size(), 1u);
        EXPECT_EQ(regs(tones[0]), WORKED_REGS);
    } else {
        EXPECT_EQ(status, -1) << tones.size();
        EXPECT_EQ(std::string(error.message), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, DamagedFiles, ::testing::ValuesIn(damaged_files()), CaseName());

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// Fields of a .fui and a .dmp past the chip's: wide values keep their low
// bits and are marked; the fixed block's top value; ALG other than 0 or 1;
// an old .fui of another type; a .dmp of the other OPLL system.
TEST(Formats, FieldsAtTheirEdges) {
    // An unnamed .fui: the FM body at 12, the modulator's bytes at 17.
    Bytes fui = written(Format::fui, {tone_with(WORKED)});
    fui[19] = static_cast<unsigned char>((fui[19] & 0xE0) | 31);     // M.AR 31
    fui[20] = static_cast<unsigned char>((fui[20] & 0xE0) | 31);     // M.DR 31
    fui[18] = static_cast<unsigned char>((fui[18] & 0x80) | 100);    // TL 100
    fui[16] = 8;                                                     // the fixed block: block 7
    fui[13] = static_cast<unsigned char>((fui[13] & 0x8F) | 2 << 4); // ALG 2
    const FormatTone t = read_back(Format::fui, fui).at(0);
    EXPECT_EQ(t.reg[4] >> 4, 15);       // M.AR
    EXPECT_EQ(t.reg[4] & 15, 15);       // M.DR
    EXPECT_EQ(t.reg[2] & 63, 100 & 63); // TL
    EXPECT_EQ(t.wide, 1u << 0 | 1u << 2 | 1u << 3);
    EXPECT_EQ(t.fixed_block, 8);
    EXPECT_EQ(t.sustain, 0); // ALG holds the sustain bit in its bit 0

    // An old .fui of another chip's type is no OPLL instrument.
    Bytes old = bytes_of("-Furnace instr.-");
    put16(old, 60);
    put16(old, 0);
    put32(old, 24);
    const Bytes block = old_instrument(60, 1, 0);
    old.insert(old.end(), {'I', 'N', 'S', 'T'});
    put32(old, static_cast<std::uint32_t>(block.size()));
    old.insert(old.end(), block.begin(), block.end());
    std::vector<FormatTone> tones;
    FormatError error{};
    EXPECT_EQ(read_tones(Format::fui, old.data(), old.size(), tones, error), -1);
    EXPECT_EQ(std::string(error.message), "offset 0x22: instrument type 1 is not OPLL (13)");

    // DefleMask's system 6 is this chip too.
    Bytes dmp = written(Format::dmp, {tone_with(WORKED)});
    dmp[1] = 6;
    EXPECT_EQ(regs(read_back(Format::dmp, dmp).at(0)), WORKED_REGS);
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// The fixed block goes into the FM body's fifth byte (n = block n - 1), and
// comes back.
TEST(Formats, FixedBlockOne) {
    FormatTone tone = tone_with(WORKED);
    tone.fixed_block = 2; // block 1
    const Bytes fui = written(Format::fui, {tone});
    EXPECT_EQ(fui[16], 2); // an unnamed .fui's FM body starts at 12
    EXPECT_EQ(read_back(Format::fui, fui).at(0).fixed_block, 2);
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// A --name that misses says why: the instrument of that name plays a ROM
// preset, or there is none, and then the names there are.
TEST(Formats, ANameThatPicksNoToneSaysWhy) {
    constexpr unsigned VERSION = 60;
    const auto block = [](int preset, const std::string& name) {
        Bytes old = old_instrument(VERSION, 13, preset);
        const std::string was = "old piano";
        std::copy(name.begin(), name.end(), old.begin() + 4); // after version, type, 0
        EXPECT_EQ(name.size(), was.size());
        Bytes b = {'I', 'N', 'S', 'T'};
        put32(b, static_cast<std::uint32_t>(old.size()));
        b.insert(b.end(), old.begin(), old.end());
        return b;
    };
    Bytes song = bytes_of("-Furnace module-");
    put16(song, VERSION);
    song.insert(song.end(), 40, 0x55);
    for (const Bytes& b : {block(0, "old piano"), block(3, "old organ"), block(0, "old flute")}) {
        song.insert(song.end(), b.begin(), b.end());
    }
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"old organ", "'old organ': the instrument plays ROM preset 3, not a user tone"},
        {"violin", "no tone named 'violin' among the 2 tones of this fur file: 'old piano', 'old "
                   "flute'"},
        {"old", "no tone named 'old' among"}, // no prefix match
    };
    for (const auto& c : cases) {
        Format format;
        FormatTone tone;
        FormatError error;
        EXPECT_EQ(read_single_tone(song.data(), song.size(), "song.fur",
                                   ToneChoice{0, c.name, true}, format, tone, error),
                  -1);
        EXPECT_EQ(std::string(error.message).rfind(c.message, 0), 0u) << error.message;
    }
    Format format;
    FormatTone tone;
    FormatError error;
    ASSERT_EQ(read_single_tone(song.data(), song.size(), "song.fur",
                               ToneChoice{0, "old flute", true}, format, tone, error),
              0)
        << error.message;
    EXPECT_STREQ(tone.name, "old flute");
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// Files joined with cat keep each one's byte-order mark at the start of a
// line: it is no part of the text, and the second tone keeps its name.
TEST(Formats, AByteOrderMarkWhereFilesWereJoined) {
    const std::string one = std::string("\xEF\xBB\xBF; lead\n") + WORKED_TEXT;
    const std::string two = std::string("\xEF\xBB\xBF; pad\n") + WORKED_TEXT;
    const std::string joined = one + two;
    std::vector<FormatTone> tones;
    FormatError error;
    ASSERT_EQ(read_tones(Format::text, reinterpret_cast<const unsigned char*>(joined.data()),
                         joined.size(), tones, error),
              0)
        << error.message;
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_STREQ(tones[0].name, "lead");
    EXPECT_STREQ(tones[1].name, "pad");
    EXPECT_EQ(tones[1].where, 9u); // its first number's line
}

// What a file that is no tone is said to be: its kind by its signature
// (a file of nothing but the signature too), or the first line of a text,
// to a line end of either kind, cut at 40 characters with "..." (a line
// of exactly 40 was marked cut).
TEST(Formats, WhatAFileThatIsNoToneIsSaidToBe) {
    const auto said = [](const std::string& bytes) {
        return describe_content(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    EXPECT_EQ(said("%PDF"), "a PDF document");
    EXPECT_EQ(said("GIF8"), "a GIF picture");
    EXPECT_EQ(said(""), "it is empty");
    EXPECT_EQ(said(std::string("ab\0c", 4)), "binary data of 4 bytes");
    EXPECT_EQ(said("short line\rnext\n"), "text starting 'short line'");
    EXPECT_EQ(said("first\r\nsecond\n"), "text starting 'first'");
    EXPECT_EQ(said("a\ttab\n"), "text starting 'a tab'");
    EXPECT_EQ(said(std::string(41, 'x') + "\n"), "text starting '" + std::string(40, 'x') + "...'");
    EXPECT_EQ(said(std::string(39, 'x') + "\n"), "text starting '" + std::string(39, 'x') + "'");
    // A line of exactly 40 is whole: no cut to mark.
    EXPECT_EQ(said(std::string(40, 'x') + "\n"), "text starting '" + std::string(40, 'x') + "'");
    EXPECT_EQ(said(std::string(40, 'x')), "text starting '" + std::string(40, 'x') + "'");
}

} // namespace
} // namespace quarvox::test
