// The binary formats: Furnace instruments and songs, DefleMask presets.
#include "format_parts.hpp"

#if QUARVOX_FORMATS_ZLIB
#include <zlib.h>
#endif

#include <cstring>

namespace quarvox {

namespace {

constexpr int FURNACE_OPLL = 13;
// The first layout version with the fixed-block byte in the FM feature, and
// the version the writer puts.
constexpr int FURNACE_BLOCK_VERSION = 224;

unsigned u16(const unsigned char* p) {
    return static_cast<unsigned>(p[0] | p[1] << 8);
}

std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One operator as the Furnace layouts spell it, before it becomes fields.
struct FurnaceOperator {
    int am, ar, dr, mult, rr, sl, tl, ssg, ksl, vib, ksr;
};

// The two operators and the instrument's own bytes into the tone.
void furnace_tone(const FurnaceOperator (&op)[2], int alg, int fb, int fms, int ams,
                  FormatTone& tone) {
    std::int32_t v[VALUE_COUNT];
    v[0] = op[0].tl;
    v[1] = fb;
    for (int o = 0; o < 2; ++o) {
        std::int32_t* f = v + HEADER_VALUES + o * OPERATOR_VALUES;
        // AR DR SL RR KL ML AM PM EG KR WF
        f[0] = op[o].ar;
        f[1] = op[o].dr;
        f[2] = op[o].sl;
        f[3] = op[o].rr;
        f[4] = op[o].ksl;
        f[5] = op[o].mult;
        f[6] = op[o].am;
        f[7] = op[o].vib;
        f[8] = (op[o].ssg >> 3) & 1;
        f[9] = op[o].ksr;
        f[10] = (o == 0 ? ams : fms) & 1;
    }
    tone_from_values(v, tone);
    tone.sustain = alg & 1;
    tone.volume = op[1].tl & 15;
}

// The FM feature's body.
//   1  operators enabled (bits 7-4) | operators stored (bits 3-0)
//   1  - | ALG (6-4) | - | FB (2-0)
//   1  FMS2 (7-5) | AMS (4-3) | FMS (2-0)
//   1  AMS2 (7-6) | 4-op (5) | preset (4-0)
//   1  fixed block (3-0), from layout version 224
//   8 per stored operator:
//      KSR(7) DT(6-4) MULT(3-0) | SUS(7) TL(6-0) | RS(7-6) VIB(5) AR(4-0)
//      AM(7) KSL(6-5) DR(4-0)   | EGT(7) KVS(6-5) D2R(4-0) | SL(7-4) RR(3-0)
//      DVB(7-4) SSG(3-0)        | DAM(7-5) DT2(4-3) WS(2-0)
int read_fm_feature(const unsigned char* b, std::size_t length, int version, std::size_t at,
                    FormatTone& tone, FormatError& error) {
    const std::size_t head = version >= FURNACE_BLOCK_VERSION ? 5 : 4;
    if (length < head) {
        return format_fail(error, "offset 0x%zx: the FM feature is cut off", at);
    }
    const int stored = b[0] & 0x0F;
    if (stored < 2 || length < head + 8 * static_cast<std::size_t>(stored)) {
        return format_fail(error, "offset 0x%zx: the FM feature holds %d operator%s in %zu byte%s",
                           at, stored, stored == 1 ? "" : "s", length, length == 1 ? "" : "s");
    }
    FurnaceOperator op[2];
    for (int o = 0; o < 2; ++o) {
        const unsigned char* p = b + head + 8 * o;
        op[o] = FurnaceOperator{p[3] >> 7,       p[2] & 0x1F,     p[3] & 0x1F, p[0] & 0x0F,
                                p[5] & 0x0F,     p[5] >> 4,       p[1] & 0x7F, p[6] & 0x0F,
                                (p[3] >> 5) & 3, (p[2] >> 5) & 1, p[0] >> 7};
    }
    furnace_tone(op, (b[1] >> 4) & 7, b[1] & 7, b[2] & 7, (b[2] >> 3) & 3, tone);
    tone.preset = b[3] & 0x1F;
    tone.fixed_block = head == 5 ? (b[4] & 0x0F) : -1;
    return 0;
}

// The MA feature: is there a patch macro (code 3) that switches presets?
//   2  header length of each macro
//   per macro, until a code 255: header (code, length, loop, release, mode,
//   flags, delay, speed, ...), then `length` values of 1, 1, 2 or 4 bytes
//   (flags bits 7-6)
int read_macros(const unsigned char* b, std::size_t length, std::size_t at, FormatTone& tone,
                FormatError& error) {
    if (length < 2) {
        return format_fail(error, "offset 0x%zx: the macro feature is cut off", at);
    }
    const std::size_t header = u16(b);
    std::size_t pos = 2;
    while (pos < length && b[pos] != 255) {
        if (header < 8 || length - pos < header) {
            return format_fail(error, "offset 0x%zx: a macro is cut off", at + pos);
        }
        static constexpr std::size_t SIZE[4] = {1, 1, 2, 4};
        const std::size_t values = b[pos + 1];
        const std::size_t bytes = values * SIZE[b[pos + 5] >> 6];
        if (length - pos - header < bytes) {
            return format_fail(error, "offset 0x%zx: a macro's values are cut off", at + pos);
        }
        if (b[pos] == 3) {
            // A patch macro switches presets only with a value other than 0
            // (the user tone).
            const unsigned char* v = b + pos + header;
            const std::size_t size = SIZE[b[pos + 5] >> 6];
            for (std::size_t i = 0; i < values; ++i) {
                std::uint32_t value = 0;
                for (std::size_t k = 0; k < size; ++k) {
                    value |= static_cast<std::uint32_t>(v[i * size + k]) << (8 * k);
                }
                if (value != 0) {
                    tone.patch_macro = true;
                }
            }
        }
        pos += header + bytes;
    }
    return 0;
}

// The features of a current-generation instrument, from `pos` to `end` or
// to "EN". Returns the offset after the last feature read (after "EN"), or
// 0 with the reason.
std::size_t read_features(const unsigned char* d, std::size_t pos, std::size_t end, int version,
                          FormatTone& tone, bool& ended, FormatError& error) {
    ended = false;
    bool fm = false;
    while (pos < end) {
        if (end - pos < 2) {
            format_fail(error, "offset 0x%zx: a feature is cut off", pos);
            return 0;
        }
        const char code[3] = {static_cast<char>(d[pos]), static_cast<char>(d[pos + 1]), '\0'};
        if (std::strcmp(code, "EN") == 0) {
            ended = true;
            pos += 2;
            break;
        }
        if (end - pos < 4 || end - pos - 4 < u16(d + pos + 2)) {
            format_fail(error, "offset 0x%zx: the feature %s is cut off", pos, code);
            return 0;
        }
        const std::size_t length = u16(d + pos + 2);
        const unsigned char* body = d + pos + 4;
        int status = 0;
        if (std::strcmp(code, "NA") == 0) {
            const void* nul = std::memchr(body, 0, length);
            set_name(tone, reinterpret_cast<const char*>(body),
                     nul != nullptr
                         ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - body)
                         : length);
        } else if (std::strcmp(code, "FM") == 0) {
            status = read_fm_feature(body, length, version, pos, tone, error);
            fm = true;
        } else if (std::strcmp(code, "LD") == 0) {
            if (length < 7) {
                status = format_fail(error, "offset 0x%zx: the LD feature is cut off", pos);
            } else {
                tone.fixed_drums = body[0] != 0 ? 1 : 0;
                for (int i = 0; i < 3; ++i) {
                    tone.drum[i] = static_cast<std::uint16_t>(u16(body + 1 + 2 * i));
                }
            }
        } else if (std::strcmp(code, "MA") == 0) {
            status = read_macros(body, length, pos + 4, tone, error);
        }
        if (status != 0) {
            return 0;
        }
        pos += 4 + length;
    }
    if (!fm) {
        format_fail(error, "offset 0x%zx: the instrument has no FM feature", pos);
        return 0;
    }
    return pos;
}

// An old-generation instrument block from its version field on:
//   2 version  1 type  1 reserved  name NUL-terminated
//   8 ALG FB FMS AMS operator-count preset reserved reserved
//   4 x 32 per operator: AM AR DR MULT RR SL TL DT2 RS DT D2R SSG DAM DVB EGT
//   KSL SUS VIB WS KSR enable KVS, 10 reserved
// `version` decides whether the preset byte counts. Returns the offset after
// the operators, or 0 with the reason; -1 in `type` for a non-OPLL type.
std::size_t read_old_instrument(const unsigned char* d, std::size_t pos, std::size_t end,
                                int version, FormatTone& tone, int& type, FormatError& error) {
    if (end - pos < 4) {
        format_fail(error, "offset 0x%zx: the instrument is cut off", pos);
        return 0;
    }
    type = d[pos + 2];
    pos += 4;
    const void* nul = std::memchr(d + pos, 0, end - pos);
    if (nul == nullptr) {
        format_fail(error, "offset 0x%zx: the instrument's name is not ended", pos);
        return 0;
    }
    const std::size_t name_length =
        static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - (d + pos));
    set_name(tone, reinterpret_cast<const char*>(d + pos), name_length);
    pos += name_length + 1;
    if (end - pos < 8 + 4 * 32) {
        format_fail(error, "offset 0x%zx: the instrument's operators are cut off", pos);
        return 0;
    }
    const unsigned char* h = d + pos;
    FurnaceOperator op[2];
    for (int o = 0; o < 2; ++o) {
        const unsigned char* p = h + 8 + 32 * o;
        op[o] = FurnaceOperator{p[0] & 1, p[1],  p[2],  p[3],      p[4],     p[5],
                                p[6],     p[11], p[15], p[17] & 1, p[19] & 1};
    }
    furnace_tone(op, h[0], h[1], h[2], h[3], tone);
    tone.preset = version >= 60 ? (h[5] & 0x1F) : PRESET_USER;
    return pos + 8 + 4 * 32;
}

int read_old_fui(const unsigned char* d, std::size_t size, std::vector<FormatTone>& tones,
                 FormatError& error) {
    if (size < 24) {
        return format_fail(error, "offset 0x%zx: the header is cut off", size);
    }
    const int version = static_cast<int>(u16(d + 16));
    const std::uint32_t at = u32(d + 20);
    if (at > size || size - at < 8 || std::memcmp(d + at, "INST", 4) != 0) {
        return format_fail(error, "offset 0x14: the instrument block at 0x%x is not there", at);
    }
    FormatTone tone;
    tone.where = at;
    int type = 0;
    if (read_old_instrument(d, at + 8, size, version, tone, type, error) == 0) {
        return -1;
    }
    if (type != FURNACE_OPLL) {
        return format_fail(error, "offset 0x%x: instrument type %d is not OPLL (13)", at + 10,
                           type);
    }
    tones.push_back(tone);
    return 0;
}

} // namespace

int read_fui(const unsigned char* d, std::size_t size, std::vector<FormatTone>& tones,
             FormatError& error) {
    if (size >= 16 && std::memcmp(d, "-Furnace instr.-", 16) == 0) {
        return read_old_fui(d, size, tones, error);
    }
    if (size < 8 || (std::memcmp(d, "FINS", 4) != 0 && std::memcmp(d, "FINB", 4) != 0)) {
        return format_fail(error, "offset 0x0: not a Furnace instrument");
    }
    if (d[6] != FURNACE_OPLL) {
        return format_fail(error, "offset 0x6: instrument type %d is not OPLL (13)", d[6]);
    }
    FormatTone tone;
    bool ended = false;
    if (read_features(d, 8, size, static_cast<int>(u16(d + 4)), tone, ended, error) == 0) {
        return -1;
    }
    tones.push_back(tone);
    return 0;
}

namespace {

// A song inflated, when it is compressed. (The page's build has no zlib:
// the page inflates a compressed song itself before it gets here.)
int inflate_song(const unsigned char* d, std::size_t size, std::vector<unsigned char>& out,
                 FormatError& error) {
#if !QUARVOX_FORMATS_ZLIB
    (void)d;
    (void)size;
    (void)out;
    return format_fail(error, "offset 0x0: a compressed song, to be inflated first");
#else
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        return format_fail(error, "cannot start zlib");
    }
    z.next_in = const_cast<unsigned char*>(d);
    z.avail_in = static_cast<uInt>(size);
    int status = Z_OK;
    while (status == Z_OK) {
        const std::size_t have = out.size();
        out.resize(have + (1 << 16));
        z.next_out = out.data() + have;
        z.avail_out = 1 << 16;
        status = inflate(&z, Z_NO_FLUSH);
        out.resize(have + (1 << 16) - z.avail_out);
        if (out.size() > (std::size_t{1} << 30)) {
            status = Z_MEM_ERROR;
        }
    }
    const unsigned long consumed = z.total_in;
    inflateEnd(&z);
    if (status != Z_STREAM_END) {
        return format_fail(error, "offset 0x%lx: the compressed song is damaged (%s)", consumed,
                           status == Z_BUF_ERROR ? "cut off" : "corrupt data");
    }
    return 0;
#endif
}

} // namespace

int read_fur(const unsigned char* data, std::size_t size, std::vector<FormatTone>& tones,
             FormatError& error) {
    std::vector<unsigned char> inflated;
    const unsigned char* d = data;
    if (size < 16 || std::memcmp(data, "-Furnace module-", 16) != 0) {
        if (inflate_song(data, size, inflated, error) != 0) {
            return -1;
        }
        d = inflated.data();
        size = inflated.size();
    }
    if (size < 18 || std::memcmp(d, "-Furnace module-", 16) != 0) {
        return format_fail(error, "not a Furnace song");
    }
    const unsigned version = u16(d + 16);
    // Instrument blocks: a block counts when its version is the song's and
    // it parses to exactly its stated size.
    for (std::size_t i = 18; i + 12 <= size;) {
        const bool ins2 = std::memcmp(d + i, "INS2", 4) == 0;
        const bool inst = std::memcmp(d + i, "INST", 4) == 0;
        const std::uint64_t end = std::uint64_t{i} + 8 + u32(d + i + 4);
        if ((!ins2 && !inst) || end > size || u16(d + i + 8) != version) {
            ++i;
            continue;
        }
        FormatTone tone;
        tone.where = i;
        FormatError ignored;
        std::size_t parsed = 0;
        int type = d[i + 10];
        if (ins2) {
            bool ended = false;
            parsed = read_features(d, i + 12, static_cast<std::size_t>(end),
                                   static_cast<int>(version), tone, ended, ignored);
            parsed = ended ? parsed : 0;
        } else {
            parsed = read_old_instrument(d, i + 8, static_cast<std::size_t>(end),
                                         static_cast<int>(version), tone, type, ignored);
        }
        if (parsed != end) {
            ++i;
            continue;
        }
        if (type == FURNACE_OPLL) {
            tones.push_back(tone);
        }
        i = static_cast<std::size_t>(end);
    }
    return 0;
}

int write_fui(const FormatTone& tone, std::FILE* out) {
    std::int32_t v[VALUE_COUNT];
    values_of_tone(tone, v);
    std::vector<unsigned char> b = {
        'F',          'I', 'N', 'S', FURNACE_BLOCK_VERSION & 0xFF, FURNACE_BLOCK_VERSION >> 8,
        FURNACE_OPLL, 0};
    const auto feature = [&b](const char* code, const std::vector<unsigned char>& body) {
        b.push_back(static_cast<unsigned char>(code[0]));
        b.push_back(static_cast<unsigned char>(code[1]));
        b.push_back(static_cast<unsigned char>(body.size() & 0xFF));
        b.push_back(static_cast<unsigned char>(body.size() >> 8));
        b.insert(b.end(), body.begin(), body.end());
    };
    const std::size_t name_length = std::strlen(tone.name);
    if (name_length > 0) {
        std::vector<unsigned char> name(tone.name, tone.name + name_length);
        for (unsigned char& c : name) {
            c = c < 0x20 || c == 0x7F ? ' ' : c; // a name is one line, as in every format
        }
        name.push_back(0);
        feature("NA", name);
    }
    const int sustain = tone.sustain > 0 ? 1 : 0;
    const int volume = tone.volume > 0 ? tone.volume : 0;
    const int m_wf = v[HEADER_VALUES + 10];
    const int c_wf = v[HEADER_VALUES + OPERATOR_VALUES + 10];
    std::vector<unsigned char> fm = {
        0xF2, static_cast<unsigned char>(sustain << 4 | v[1]),
        static_cast<unsigned char>(m_wf << 3 | c_wf), 0,
        static_cast<unsigned char>(tone.fixed_block > 0 ? tone.fixed_block & 0x0F : 0)};
    for (int o = 0; o < 2; ++o) {
        const std::int32_t* f = v + HEADER_VALUES + o * OPERATOR_VALUES;
        // f: AR DR SL RR KL ML AM PM EG KR WF
        const int tl = o == 0 ? v[0] : volume;
        fm.push_back(static_cast<unsigned char>(f[9] << 7 | f[5]));
        fm.push_back(static_cast<unsigned char>(tl));
        fm.push_back(static_cast<unsigned char>(f[7] << 5 | f[0]));
        fm.push_back(static_cast<unsigned char>(f[6] << 7 | f[4] << 5 | f[1]));
        fm.push_back(0x40); // KVS 2
        fm.push_back(static_cast<unsigned char>(f[2] << 4 | f[3]));
        fm.push_back(static_cast<unsigned char>(f[8] << 3));
        fm.push_back(0);
    }
    feature("FM", fm);
    if (tone.fixed_drums == 1) {
        std::vector<unsigned char> ld = {1};
        for (std::uint16_t f : tone.drum) {
            ld.push_back(static_cast<unsigned char>(f & 0xFF));
            ld.push_back(static_cast<unsigned char>(f >> 8));
        }
        feature("LD", ld);
    }
    b.push_back('E');
    b.push_back('N');
    return std::fwrite(b.data(), 1, b.size(), out) == b.size() ? 0 : -1;
}

// A DefleMask preset, version 11, on OPLL:
//   0 version  1 system (3 or 6)  2 mode (1 = FM)  3 LFO (C.WF)  4 FB
//   5 ALG (sustain)  6 LFO2 (M.WF), then 4 operators x 11 bytes:
//   MULT TL AR DR SL RR AM RS(KR) DT(PM; the modulator's high nibble the
//   preset) D2R(KL) SSG(bit 3 EG)
// Versions 8-10 have no system byte; versions 8 and 9 have an operator
// count after the mode.
int read_dmp(const unsigned char* d, std::size_t size, std::vector<FormatTone>& tones,
             FormatError& error) {
    if (size < 1) {
        return format_fail(error, "offset 0x0: the preset is empty");
    }
    const int version = d[0];
    if (version < 8 || version > 11) {
        return format_fail(error, "offset 0x0: version %d is not a DefleMask preset of 8 to 11",
                           version);
    }
    std::size_t pos = 1;
    if (version == 11) {
        if (size < 2) {
            return format_fail(error, "offset 0x1: the preset is cut off");
        }
        if (d[1] != 3 && d[1] != 6) {
            return format_fail(error, "offset 0x1: system %d is not the OPLL's (3 or 6)", d[1]);
        }
        pos = 2;
    }
    if (size <= pos) {
        return format_fail(error, "offset 0x%zx: the preset is cut off", pos);
    }
    if (d[pos] != 1) {
        return format_fail(error, "offset 0x%zx: mode %d is not FM (1)", pos, d[pos]);
    }
    pos += version < 10 ? 2 : 1;
    const std::size_t need = pos + 4 + 4 * 11;
    if (size < need) {
        return format_fail(error, "offset 0x%zx: the preset is cut off (%zu of %zu bytes)", size,
                           size, need);
    }
    const unsigned char* h = d + pos;
    std::int32_t v[VALUE_COUNT];
    v[1] = h[1];
    for (int o = 0; o < 2; ++o) {
        const unsigned char* p = h + 4 + 11 * o;
        std::int32_t* f = v + HEADER_VALUES + o * OPERATOR_VALUES;
        if (o == 0) {
            v[0] = p[1];
        }
        // AR DR SL RR KL ML AM PM EG KR WF
        f[0] = p[2];
        f[1] = p[3];
        f[2] = p[4];
        f[3] = p[5];
        f[4] = p[9];
        f[5] = p[0];
        f[6] = p[6];
        f[7] = p[8] & 0x0F;
        f[8] = (p[10] >> 3) & 1;
        f[9] = p[7];
        f[10] = (o == 0 ? h[3] : h[0]) & 1;
    }
    FormatTone tone;
    tone_from_values(v, tone);
    tone.sustain = h[2] & 1;
    tone.volume = h[4 + 11 + 1] & 15;
    tone.preset = h[4 + 8] >> 4;
    tones.push_back(tone);
    return 0;
}

int write_dmp(const FormatTone& tone, std::FILE* out) {
    std::int32_t v[VALUE_COUNT];
    values_of_tone(tone, v);
    unsigned char b[7 + 4 * 11] = {11, 3, 1};
    b[3] = static_cast<unsigned char>(v[HEADER_VALUES + OPERATOR_VALUES + 10]);
    b[4] = static_cast<unsigned char>(v[1]);
    b[5] = static_cast<unsigned char>(tone.sustain > 0 ? 1 : 0);
    b[6] = static_cast<unsigned char>(v[HEADER_VALUES + 10]);
    for (int o = 0; o < 2; ++o) {
        const std::int32_t* f = v + HEADER_VALUES + o * OPERATOR_VALUES;
        unsigned char* p = b + 7 + 11 * o;
        p[0] = static_cast<unsigned char>(f[5]);
        p[1] = static_cast<unsigned char>(o == 0 ? v[0] : (tone.volume > 0 ? tone.volume : 0));
        p[2] = static_cast<unsigned char>(f[0]);
        p[3] = static_cast<unsigned char>(f[1]);
        p[4] = static_cast<unsigned char>(f[2]);
        p[5] = static_cast<unsigned char>(f[3]);
        p[6] = static_cast<unsigned char>(f[6]);
        p[7] = static_cast<unsigned char>(f[9]);
        p[8] = static_cast<unsigned char>(f[7]);
        p[9] = static_cast<unsigned char>(f[4]);
        p[10] = static_cast<unsigned char>(f[8] << 3);
    }
    return std::fwrite(b, 1, sizeof b, out) == sizeof b ? 0 : -1;
}

} // namespace quarvox
