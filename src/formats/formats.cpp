/*
 * Works out which format a run of bytes is in, passes it to that format's reader or writer, and
 * converts between a tone's register bytes and its 24 field values. read_single_tone runs the
 * whole path: detect_format picks a Format, read_tones dispatches on it, unplayable_reason filters
 * the tones, and the caller's choice picks one. Lookups by name and extension, and the limits on
 * writing, come from the FORMATS table. tone_from_values and values_of_tone serve the format
 * readers and writers too, and both walk READ_ORDER, so a slot number means the same field in
 * either direction.
 */
#include "formats.hpp"

#include "decode.hpp"
#include "format_parts.hpp"
#include "reader.hpp"

#include <cstring>
#include <strings.h>

namespace quarvox {

// Row order matters: format_info falls back to the first row, format_by_extension takes the first
// match, and writable_formats lists names in this order. Extensions are separated by spaces and
// keep their dot; an empty string means that no file name leads to the format.
const FormatInfo FORMATS[] = {
    // format           name      extensions           read   write  many   binary
    {Format::text, "text", ".txt", true, true, true, false},
    {Format::regs, "regs", "", true, false, false, false},
    {Format::list, "list", "", false, true, false, false},
    {Format::y, "y", "", false, true, false, false},
    {Format::fui, "fui", ".fui", true, true, false, true},
    {Format::fur, "fur", ".fur", true, false, true, true},
    {Format::dmp, "dmp", ".dmp", true, true, false, true},
    {Format::mgsdrv, "mgsdrv", "", true, true, true, false}, // told by its content
    {Format::c, "c", ".c .h", true, true, true, false},
    {Format::assembly, "asm", ".asm .s .z80 .mac", true, true, true, false},
    {Format::basic, "bas", ".bas", true, true, true, false},
};
const std::size_t FORMAT_COUNT = sizeof FORMATS / sizeof FORMATS[0];

// The reference is to a row of the static table, so it stays valid. A format without a row gets
// the first one, text, instead of a failure.
const FormatInfo& format_info(Format format) {
    for (const FormatInfo& info : FORMATS) {
        if (info.format == format) {
            return info;
        }
    }
    return FORMATS[0];
}

// The match is exact, case included. On -1 `format` keeps the value the caller gave it.
int format_by_name(const char* name, Format& format) {
    for (const FormatInfo& info : FORMATS) {
        if (std::strcmp(info.name, name) == 0) {
            format = info.format;
            return 0;
        }
    }
    return -1;
}

const char* file_extension(Format format) {
    switch (format) {
    case Format::fui:
        return ".fui";
    case Format::fur:
        return ".fur";
    case Format::dmp:
        return ".dmp";
    case Format::c:
        return ".h";
    case Format::assembly:
        return ".asm";
    case Format::basic:
        return ".bas";
    case Format::mgsdrv: // voice definitions are text, told by their content
    case Format::text:
    case Format::regs:
    case Format::list:
    case Format::y:
        break;
    }
    return ".txt";
}

int format_by_extension(const std::string& path, Format& format) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: in "v1.2/piano" the dot is at 2 and the
    // slash at 4, so the path has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return -1;
    }
    const std::string ext = path.substr(dot);
    for (const FormatInfo& info : FORMATS) {
        const char* list = info.extensions;
        while (*list != '\0') {
            // Each pass takes one extension off the list. For ".c .h" the space is at 2, so n is 2
            // and ".c" is compared, then ".h". Lengths must be equal, which keeps ".c" from
            // matching ".cpp"; letter case is ignored, so "LEAD.FUI" is found.
            const char* end = std::strchr(list, ' ');
            const std::size_t n =
                end != nullptr ? static_cast<std::size_t>(end - list) : std::strlen(list);
            if (n == ext.size() && strncasecmp(list, ext.c_str(), n) == 0) {
                format = info.format;
                return 0;
            }
            list += n;
            while (*list == ' ') {
                ++list;
            }
        }
    }
    return -1;
}

namespace {

bool starts(const unsigned char* data, std::size_t size, const char* magic) {
    const std::size_t n = std::strlen(magic);
    return size >= n && std::memcmp(data, magic, n) == 0;
}

// A zlib stream's two header bytes: deflate, and a check that divides by 31.
bool zlib_header(const unsigned char* data, std::size_t size) {
    // For example 0x78 0x9C: the low nibble is 8, the high nibble 7, and 0x789C is 30876, which is
    // 31 * 996.
    return size >= 2 && (data[0] & 0x0F) == 8 && (data[0] >> 4) <= 7 &&
           ((data[0] << 8) | data[1]) % 31 == 0;
}

// Whether text outside its comment lines holds a '$', an 'x', a 'y' or a
// hex letter: the signs of register bytes, which a tone file never has.
bool looks_hexadecimal(const unsigned char* data, std::size_t size) {
    // Blanks, commas and carriage returns leave line_start set, so an indented ';' or '#' still
    // opens a comment. Those two count only before the line's first value, while "//" opens a
    // comment anywhere.
    bool line_start = true;
    bool comment = false;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = data[i];
        if (c == '\n') {
            line_start = true;
            comment = false;
            continue;
        }
        if (comment) {
            continue;
        }
        if (line_start && (c == ';' || c == '#')) {
            comment = true;
            continue;
        }
        if (c == '/' && i + 1 < size && data[i + 1] == '/') {
            comment = true;
            continue;
        }
        if (c != ' ' && c != '\t' && c != ',' && c != '\r') {
            line_start = false;
        }
        if (c == '$' || c == 'x' || c == 'X' || c == 'y' || c == 'Y' || (c >= 'a' && c <= 'f') ||
            (c >= 'A' && c <= 'F')) {
            return true;
        }
    }
    return false;
}

// Whether every byte is printable, a blank or a line end (or 0x1A).
bool is_text(const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = data[i];
        // From 0x20 up only 0x7F is refused, so bytes of 0x80 and above pass and names in UTF-8
        // remain text. Below 0x20 just tab, the two line ends and 0x1A, the old DOS end-of-file
        // mark, are let through. Empty data counts as text.
        if (c >= 0x20 ? c == 0x7F : c != '\t' && c != '\n' && c != '\r' && c != 0x1A) {
            return false;
        }
    }
    return true;
}

// The opening bytes of files that are no tone, and what each is.
struct Magic {
    // `length` is the number of bytes compared at the start of the data, and `what` is worded to
    // stand inside an error message, where describe_content puts it.
    const char* bytes;
    std::size_t length;
    const char* what;
};
// The ELF entry is split in two literals because a hex escape takes every hex digit that follows:
// "\x7fELF" in one piece would read the E as part of the number.
constexpr Magic FOREIGN[] = {
    {"Vgm ", 4, "a VGM log: quarvox-rip takes its tones"},
    {"\x1f\x8b", 2, "gzip data (a .vgz log goes to quarvox-rip)"},
    {"\x89PNG", 4, "a PNG picture"},
    {"GIF8", 4, "a GIF picture"},
    {"\xff\xd8\xff", 3, "a JPEG picture"},
    {"%PDF", 4, "a PDF document"},
    {"PK\x03\x04", 4, "a ZIP archive"},
    {"RIFF", 4, "a RIFF file (a WAV sound?)"},
    {"fLaC", 4, "a FLAC sound"},
    {"OggS", 4, "an Ogg stream"},
    {"ID3", 3, "an MP3 sound"},
    {"\x7f"
     "ELF",
     4, "a program (ELF)"},
    {"<svg", 4, "an SVG picture"},
    {"<?xml", 5, "an XML document"},
};

const char* foreign_kind(const unsigned char* data, std::size_t size) {
    for (const Magic& m : FOREIGN) {
        if (size >= m.length && std::memcmp(data, m.bytes, m.length) == 0) {
            return m.what;
        }
    }
    return nullptr;
}

} // namespace

// The tests go from the surest sign to the weakest: magic bytes, then a binary format's extension,
// then a NUL byte, then the shapes of the text formats, and a guess between register bytes and a
// tone file last. Moving a loose test ahead of a strict one would let it claim files that the
// strict one knows. A return of 0 says only which reader to try, not that the data will parse.
int detect_format(const unsigned char* data, std::size_t size, const std::string& path,
                  Format& format) {
    if (starts(data, size, "FINS") || starts(data, size, "FINB") ||
        starts(data, size, "-Furnace instr.-")) {
        format = Format::fui;
        return 0;
    }
    // A compressed song shows nothing but its zlib header here, so any zlib stream is taken for
    // one. read_fur inflates it and checks the song's magic bytes afterwards.
    if (starts(data, size, "-Furnace module-") || zlib_header(data, size)) {
        format = Format::fur;
        return 0;
    }
    if (foreign_kind(data, size) != nullptr) {
        return -1; // a picture whose first bytes happen to hold no NUL is no tone text
    }
    Format by_name = Format::text;
    // The name has a say only for binary formats. A text extension such as .c or .asm is not used
    // from here on: the content alone decides between the text formats.
    const bool named = format_by_extension(path, by_name) == 0;
    // A binary format's extension decides for bytes that are no text; a
    // text named so (piano.fui) is read as the text it is.
    if (named && format_info(by_name).binary && !is_text(data, size)) {
        format = by_name; // a .dmp has no magic bytes
        return 0;
    }
    if (size > 0 && std::memchr(data, 0, size) != nullptr) {
        // Binary, and none of the above: a DefleMask preset is all that is left.
        if (size >= 2 && data[0] >= 8 && data[0] <= 11) {
            format = Format::dmp;
            return 0;
        }
        return -1;
    }
    if (detect_text_format(data, size, format) == 0) {
        return 0;
    }
    // Register bytes or a tone file. Eight decimal numbers may be either (a
    // tone file cut short, say): register text needs a sign of hex.
    std::vector<FormatTone> scratch;
    FormatError error;
    // This is a trial reading: the tones and the error are thrown away, and the caller reads again
    // with the chosen format. The hex test comes first, so eight plain decimal numbers never reach
    // the register reader, while "71 61 1E 17 D0 78 00 17" does because of its E.
    if (looks_hexadecimal(data, size) &&
        read_tones(Format::regs, data, size, scratch, error) == 0) {
        format = Format::regs;
        return 0;
    }
    // Text is the last resort, also for empty data that no test has claimed. Its reader then gives
    // the detailed reason when the content is no tone.
    format = Format::text;
    return 0;
}

// Names the binary format that the extension promises when the content turned out to be another
// one: "piano.fui" detected as text gives "fui". It is null when the two agree, when the extension
// is unknown, and when it belongs to a text format.
const char* extension_disagrees(const std::string& path, Format format) {
    Format by_name = Format::text;
    if (format_by_extension(path, by_name) != 0 || by_name == format ||
        !format_info(by_name).binary) {
        return nullptr;
    }
    return format_info(by_name).name;
}

// --- names ---

namespace {

// Letters of Latin-1 and Latin Extended-A (U+00C0 to U+017F) as ASCII, by
// their base letter; "" where none is.
// clang-format off
constexpr const char* const LATIN[] = {
    // U+00C0
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",
    "D", "N", "O", "O", "O", "O", "O", "", "O", "U", "U", "U", "U", "Y", "TH", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "y",
    // U+0100
    "A", "a", "A", "a", "A", "a", "C", "c", "C", "c", "C", "c", "C", "c", "D", "d",
    "D", "d", "E", "e", "E", "e", "E", "e", "E", "e", "E", "e", "G", "g", "G", "g",
    "G", "g", "G", "g", "H", "h", "H", "h", "I", "i", "I", "i", "I", "i", "I", "i",
    "I", "i", "IJ", "ij", "J", "j", "K", "k", "k", "L", "l", "L", "l", "L", "l", "L",
    "l", "L", "l", "N", "n", "N", "n", "N", "n", "n", "N", "n", "O", "o", "O", "o",
    "O", "o", "OE", "oe", "R", "r", "R", "r", "R", "r", "S", "s", "S", "s", "S", "s",
    "S", "s", "T", "t", "T", "t", "T", "t", "U", "u", "U", "u", "U", "u", "U", "u",
    "U", "u", "U", "u", "W", "w", "Y", "y", "Y", "Z", "z", "Z", "z", "Z", "z", "s",
};
// clang-format on

// Words C and its standard headers take, and those of Z80 assemblers
// (registers, conditions, directives): no tone may be named so.
constexpr const char* const C_TAKEN[] = {
    "auto",         "break",   "case",     "char",     "const",    "continue",  "default",
    "do",           "double",  "else",     "enum",     "extern",   "float",     "for",
    "goto",         "if",      "inline",   "int",      "long",     "register",  "restrict",
    "return",       "short",   "signed",   "sizeof",   "static",   "struct",    "switch",
    "typedef",      "union",   "unsigned", "void",     "volatile", "while",     "bool",
    "true",         "false",   "nullptr",  "alignas",  "alignof",  "constexpr", "static_assert",
    "thread_local", "typeof",  "asm",      "stdin",    "stdout",   "stderr",    "errno",
    "main",         "NULL",    "EOF",      "FILE",     "size_t",   "ptrdiff_t", "wchar_t",
    "va_list",      "printf",  "fprintf",  "sprintf",  "snprintf", "scanf",     "puts",
    "putchar",      "getchar", "gets",     "fopen",    "fclose",   "fread",     "fwrite",
    "malloc",       "free",    "exit",     "abort",    "memcpy",   "memset",    "strlen",
    "strcpy",       "abs",     "div",      "rand",     "time",     "clock",     "signal",
    "remove",       "rename",  "tmpfile",  "assert",   "offsetof", "int8_t",    "int16_t",
    "int32_t",      "int64_t", "uint8_t",  "uint16_t", "uint32_t", "uint64_t",  "intptr_t",
    "uintptr_t"};
// These are kept in lower case, but taken() compares them without regard to case, so a tone named
// "HL" clashes just as "hl" does.
constexpr const char* const ASM_TAKEN[] = {
    "a",    "b",     "c",     "d",    "e",       "h",      "l",      "i",     "r",    "f",
    "af",   "bc",    "de",    "hl",   "ix",      "iy",     "sp",     "pc",    "ixh",  "ixl",
    "iyh",  "iyl",   "nz",    "z",    "nc",      "po",     "pe",     "p",     "m",    "db",
    "dw",   "ds",    "defb",  "defw", "defs",    "defm",   "org",    "equ",   "end",  "if",
    "else", "endif", "macro", "endm", "include", "incbin", "public", "extrn", "byte", "word"};

// C words are compared exactly, since C tells case apart: "auto" is taken and "Auto" is free. For
// C, names that begin with two underscores, or with an underscore and a capital, are refused as
// well.
bool taken(const std::string& id, IdentifierKind kind) {
    if (kind == IdentifierKind::c) {
        if (id.size() >= 2 && id[0] == '_' && (id[1] == '_' || (id[1] >= 'A' && id[1] <= 'Z'))) {
            return true; // reserved for the implementation
        }
        for (const char* word : C_TAKEN) {
            if (id == word) {
                return true;
            }
        }
        return false;
    }
    for (const char* word : ASM_TAKEN) {
        if (strcasecmp(id.c_str(), word) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// Turns any name into a C or assembler identifier: "Grand Piano!" becomes "Grand_Piano", "808
// Kick" becomes "tone_808_Kick", and "auto" becomes "auto_tone" for C. The result is not unique:
// "a b" and "a-b" both give "a_b", so a caller that writes several tones has to keep them apart
// itself.
std::string identifier_of(const std::string& name, IdentifierKind kind) {
    std::string id;
    // Writes one underscore for a whole run of unusable characters, and none at the start.
    // Underscores that the name itself contains do not pass through here and are kept as they are.
    const auto gap = [&id] {
        if (!id.empty() && id.back() != '_') {
            id.push_back('_');
        }
    };
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_') {
            id.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c < 0x80) {
            gap();
            ++i;
            continue;
        }
        // A UTF-8 sequence: a Latin letter by its base letter, any other
        // character as uXXXX, as C's universal character names spell it.
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // The mask strips the length marker from the lead byte. For C3 A9 the length is 2, 0xC3 &
        // 0x1F is 3, and 3 << 6 | 0x29 gives 0xE9, the letter e with an acute accent.
        std::uint32_t code = length == 4 ? c & 0x07u : length == 3 ? c & 0x0Fu : c & 0x1Fu;
        // A sequence that runs past the end of the name is ruled out before the loop, so no byte
        // beyond the name is read.
        bool valid = length > 1 && i + length <= name.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto cc = static_cast<unsigned char>(name[i + k]);
            valid = (cc & 0xC0) == 0x80;
            code = code << 6 | (cc & 0x3Fu);
        }
        if (!valid) {
            gap();
            // Only one byte is skipped, not the length the lead byte claimed, so an ASCII letter
            // after a broken sequence is still kept.
            ++i;
            continue;
        }
        i += length;
        // U+00E9 less 0xC0 is entry 41, "e". The multiplication and division signs lie within the
        // range but have an empty entry, so they take the escape below.
        const char* latin = code >= 0xC0 && code <= 0x17F ? LATIN[code - 0xC0] : nullptr;
        if (latin != nullptr && latin[0] != '\0') {
            id += latin;
        } else {
            // Four bytes of UTF-8 carry at most 21 bits, so the escape is at most "u", six digits
            // and the NUL, which fits.
            char escape[12];
            std::snprintf(escape, sizeof escape, "u%04X", static_cast<unsigned>(code));
            // An underscore on both sides keeps the digits apart from letters next to them: an A,
            // a multiplication sign and a B become "A_u00D7_B".
            gap();
            id += escape;
            id.push_back('_');
        }
    }
    // Takes away the underscore that a closing gap or escape leaves. A name made only of
    // punctuation or blanks ends up empty and falls back to "tone".
    while (!id.empty() && id.back() == '_') {
        id.pop_back();
    }
    if (id.empty()) {
        return "tone";
    }
    if (id[0] >= '0' && id[0] <= '9') {
        id.insert(0, "tone_");
    }
    if (taken(id, kind)) {
        id += "_tone";
    }
    return id;
}

// `slot` must be from 0 to VALUE_COUNT - 1; it indexes READ_ORDER unchecked. The header slots
// belong to the whole tone and get the bare field name, the rest get "M." or "C." for their
// operator.
std::string slot_name(int slot) {
    const ValueSlot where = READ_ORDER[slot];
    const std::string field = FIELD_TABLE[where.field].name;
    if (slot < HEADER_VALUES) {
        return field;
    }
    return (where.op == MODULATOR ? "M." : "C.") + field;
}

// --- the tone's 24 values ---

void tone_from_values(const std::int32_t (&values)[VALUE_COUNT], FormatTone& tone) {
    // The loop replaces the fields that READ_ORDER lists; whatever else the parameters hold stays
    // as make_tone set it.
    ToneParams params = make_tone();
    tone.wide = 0;
    for (int slot = 0; slot < VALUE_COUNT; ++slot) {
        const std::int32_t max = FIELD_TABLE[READ_ORDER[slot].field].max;
        std::int32_t v = values[slot];
        if (v < 0 || v > max) {
            // Bit n of `wide` stands for slot n. With a maximum of 15, a value of 20 is stored as
            // 20 & 15 = 4 and -1 as 15, both marked. Masking with the maximum keeps the low bits
            // only because a field's maximum is all ones in binary; a field with another maximum
            // would need its own rule.
            tone.wide |= 1u << slot;
            v &= max;
        }
        slot_value(params, READ_ORDER[slot]) = v;
    }
    // Only `reg` and `wide` of the tone are written. The name, sustain, volume and preset are left
    // alone, so a reader can set them before or after this call, as read_features does when the
    // name comes ahead of the FM data.
    RegisterImage image;
    pack_registers(params, image);
    for (int i = 0; i < REGISTER_COUNT; ++i) {
        tone.reg[i] = static_cast<std::uint8_t>(image.reg[i]);
    }
}

void values_of_tone(const FormatTone& tone, std::int32_t (&values)[VALUE_COUNT]) {
    // Goes back through the packed registers, so bits that tone_from_values cut off do not return:
    // the 20 stored in a field of at most 15 reads as 4. `wide` is not consulted.
    RegisterImage image;
    for (int i = 0; i < REGISTER_COUNT; ++i) {
        image.reg[i] = tone.reg[i];
    }
    ToneParams params;
    unpack_registers(image, params);
    for (int slot = 0; slot < VALUE_COUNT; ++slot) {
        values[slot] = slot_value(params, READ_ORDER[slot]);
    }
}

// Unpacks the whole tone for each call, so code that needs many fields does better with
// values_of_tone. A pair of operator and field that has no slot gives 0, which looks the same as a
// field that holds 0.
std::int32_t tone_field(const FormatTone& tone, int op, field::Index f) {
    std::int32_t values[VALUE_COUNT];
    values_of_tone(tone, values);
    for (int slot = 0; slot < VALUE_COUNT; ++slot) {
        if (READ_ORDER[slot].op == op && READ_ORDER[slot].field == f) {
            return values[slot];
        }
    }
    return 0;
}

// `begin` needs no NUL at its end, since `length` alone bounds the reading. The stored name is
// always ended, also when nothing is left after trimming.
void set_name(FormatTone& tone, const char* begin, std::size_t length) {
    // Blanks around the name are no part of it.
    while (length > 0 && (*begin == ' ' || *begin == '\t')) {
        ++begin;
        --length;
    }
    while (length > 0 &&
           (begin[length - 1] == ' ' || begin[length - 1] == '\t' || begin[length - 1] == '\r')) {
        --length;
    }
    if (length > TONE_NAME_SIZE - 1) {
        // Cut at a character, not inside a UTF-8 sequence.
        length = TONE_NAME_SIZE - 1;
        // begin[length] is the first byte left out. If it is a continuation byte, the cut falls
        // inside a character, so the end moves back to the lead byte, which is then left out too.
        // The index stays within the input because the name was longer than the limit.
        while (length > 0 && (static_cast<unsigned char>(begin[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    // An empty name may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (length > 0) {
        std::memcpy(tone.name, begin, length);
    }
    tone.name[length] = '\0';
}

// --- beside the tone ---

std::string dropped_extras(Format format, const FormatTone& tone) {
    // The tests mirror what write_fui and write_dmp store: the first keeps all four extras, the
    // second only the sustain bit and the volume. A tone with sustain 1 and fixed block 4 thus
    // gives "the fixed block" for dmp and "the sustain bit, the fixed block" for text. Extras that
    // are zero or unset lose nothing and are not named; an empty string means that the format
    // holds the whole tone.
    const bool fui = format == Format::fui;
    const bool dmp = format == Format::dmp;
    std::string lost;
    const auto add = [&lost](const char* what) {
        lost += (lost.empty() ? "" : ", ") + std::string(what);
    };
    if (tone.sustain == 1 && !fui && !dmp) {
        add("the sustain bit");
    }
    if (tone.volume > 0 && !fui && !dmp) {
        add("the volume offset");
    }
    if (tone.fixed_block > 0 && !fui) {
        add("the fixed block");
    }
    if (tone.fixed_drums == 1 && !fui) {
        add("the drum frequencies");
    }
    return lost;
}

// The YM2413's ROM instruments 1-15 as registers $00-$07.
void rom_tone(int preset, std::uint8_t (&reg)[REGISTER_COUNT]) {
    // Row 0 is preset 1, so `preset` must be from 1 to 15. There is no row for the user tone or
    // the drum kit, and no check here, so the caller has to rule them out first.
    static constexpr std::uint8_t ROM[15][REGISTER_COUNT] = {
        {0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17}, // 1
        {0x13, 0x41, 0x1A, 0x0D, 0xD8, 0xF7, 0x23, 0x13}, // 2
        {0x13, 0x01, 0x99, 0x00, 0xF2, 0xC4, 0x11, 0x23}, // 3
        {0x31, 0x61, 0x0E, 0x07, 0xA8, 0x64, 0x70, 0x27}, // 4
        {0x32, 0x21, 0x1E, 0x06, 0xE0, 0x76, 0x00, 0x28}, // 5
        {0x31, 0x22, 0x16, 0x05, 0xE0, 0x71, 0x00, 0x18}, // 6
        {0x21, 0x61, 0x1D, 0x07, 0x82, 0x81, 0x10, 0x07}, // 7
        {0x23, 0x21, 0x2D, 0x14, 0xA2, 0x72, 0x00, 0x07}, // 8
        {0x61, 0x61, 0x1B, 0x06, 0x64, 0x65, 0x10, 0x17}, // 9
        {0x41, 0x61, 0x0B, 0x18, 0x85, 0xF7, 0x71, 0x07}, // 10
        {0x13, 0x01, 0x83, 0x11, 0xFA, 0xE4, 0x10, 0x04}, // 11
        {0x17, 0xC1, 0x24, 0x07, 0xF8, 0xF8, 0x22, 0x12}, // 12
        {0x61, 0x50, 0x0C, 0x05, 0xC2, 0xF5, 0x20, 0x42}, // 13
        {0x01, 0x01, 0x55, 0x03, 0xC9, 0x95, 0x03, 0x02}, // 14
        {0x61, 0x41, 0x89, 0x03, 0xF1, 0xE4, 0x40, 0x13}, // 15
    };
    std::memcpy(reg, ROM[preset - 1], REGISTER_COUNT);
}

// --- dispatch ---

int read_tones(Format format, const unsigned char* data, std::size_t size,
               std::vector<FormatTone>& tones, FormatError& error) {
    // Chooses the reader by `format` alone and never detects, which is what lets detect_format
    // call it for its trial reading. The readers of fui, fur and dmp append to `tones`, so the
    // caller passes an empty vector when it wants just this file's tones.
    switch (format) {
    case Format::text:
        return read_tone_text(data, size, tones, error);
    case Format::regs:
        return read_register_text(data, size, tones, error);
    case Format::fui:
        return read_fui(data, size, tones, error);
    case Format::fur:
        return read_fur(data, size, tones, error);
    case Format::dmp:
        return read_dmp(data, size, tones, error);
    case Format::mgsdrv:
        return read_mgsdrv(data, size, tones, error);
    case Format::c:
        return read_c(data, size, tones, error);
    case Format::assembly:
        return read_assembly(data, size, tones, error);
    case Format::basic:
        return read_basic(data, size, tones, error);
    // FORMATS marks these two as not read, but write_register_text writes both, so the register
    // reader is the one to ask for them.
    case Format::list:
    case Format::y:
        return read_register_text(data, size, tones, error);
    }
    return format_fail(error, "this format cannot be read");
}

// Null means that the tone can be played as a user tone; otherwise the result is the caller's own
// buffer `text`, valid as long as that is. The patch macro is tested first because such an
// instrument leaves the user tone while it plays, even if its preset says user.
const char* unplayable_reason(const FormatTone& tone, char* text, std::size_t size) {
    if (tone.patch_macro) {
        std::snprintf(text, size, "the instrument switches ROM presets with a patch macro");
    } else if (tone.preset == PRESET_DRUMS) {
        std::snprintf(text, size, "the instrument plays the drum kit, not a user tone");
    } else if (tone.preset != PRESET_USER) {
        std::snprintf(text, size,
                      "the instrument plays ROM preset %d, not a user tone "
                      "(quarvox-convert --rom takes the preset's tone)",
                      tone.preset);
    } else {
        return nullptr;
    }
    return text;
}

// A name in `choice` goes before an index, and without either the file must hold exactly one
// usable tone. `format` is set as soon as detection succeeds, so it is known even when the reading
// fails; `tone` is written only on success.
int read_single_tone(const unsigned char* data, std::size_t size, const std::string& path,
                     const ToneChoice& choice, Format& format, FormatTone& tone,
                     FormatError& error) {
    if (detect_format(data, size, path, format) != 0) {
        return format_fail(error, "not a tone in any format this program reads (%s)",
                           describe_content(data, size).c_str());
    }
    std::vector<FormatTone> tones;
    if (read_tones(format, data, size, tones, error) != 0) {
        return -1;
    }
    // These point into `tones`, which must not grow or shrink from here on. Messages and indexes
    // count this list, not the file: with a ROM preset first and two user tones after it, index 1
    // is the file's second instrument.
    std::vector<const FormatTone*> usable;
    for (const FormatTone& t : tones) {
        char why[160];
        if (unplayable_reason(t, why, sizeof why) == nullptr) {
            usable.push_back(&t);
        }
    }
    const char* kind = format_info(format).name;
    if (usable.empty()) {
        char why[160];
        if (tones.size() == 1) {
            return format_fail(error, "%s", unplayable_reason(tones[0], why, sizeof why));
        }
        return format_fail(error, "none of the %zu instruments of this %s file plays a user tone",
                           tones.size(), kind);
    }
    const char* plural = usable.size() == 1 ? "" : "s";
    if (choice.name != nullptr) {
        for (const FormatTone* t : usable) {
            // The name must match exactly, case included. When several tones share it, the first
            // in the file wins.
            if (std::strcmp(t->name, choice.name) == 0) {
                tone = *t;
                return 0;
            }
        }
        // A name of an instrument that plays no user tone says what it
        // plays; otherwise the names there are.
        for (const FormatTone& t : tones) {
            char why[160];
            // Usable tones of this name have already returned above, so a hit here is one that was
            // filtered out. The call to unplayable_reason also fills `why` for the message.
            if (std::strcmp(t.name, choice.name) == 0 &&
                unplayable_reason(t, why, sizeof why) != nullptr) {
                return format_fail(error, "'%s': %s", choice.name, why);
            }
        }
        std::string names;
        std::size_t listed = 0;
        for (const FormatTone* t : usable) {
            if (t->name[0] == '\0') {
                continue;
            }
            // Tones without a name do not count towards the eight. With nine named tones the list
            // shows eight and then ", ...", which keeps the message short.
            if (listed == 8) {
                names += ", ...";
                break;
            }
            names += listed++ == 0 ? "'" : ", '";
            names += t->name;
            names += '\'';
        }
        return format_fail(error, "no tone named '%s' among the %zu tone%s of this %s file%s%s",
                           choice.name, usable.size(), plural, kind,
                           names.empty() ? " (they have no names)" : ": ", names.c_str());
    }
    // The index counts from 1, and 0 means that none was given.
    if (choice.index > 0) {
        if (choice.index > usable.size()) {
            return format_fail(error, "no tone %zu: this %s file has %zu tone%s", choice.index,
                               kind, usable.size(), plural);
        }
        tone = *usable[choice.index - 1];
        return 0;
    }
    // Several tones and no choice is an error, not a silent pick of the first. The two wordings
    // share one list of arguments, so both must take a count and then the format's name.
    if (usable.size() > 1) {
        return format_fail(error,
                           choice.option_words
                               ? "%zu tones in this %s file; pick one with --index N or --name NAME"
                               : "%zu tones in this %s file; pick one with quarvox-convert",
                           usable.size(), kind);
    }
    tone = *usable[0];
    return 0;
}

// Describes data that no format claimed, for the end of an error message. The order matters: known
// foreign files by name first, then empty data, then a size for anything with a NUL, and only then
// a quotation of the text.
std::string describe_content(const unsigned char* data, std::size_t size) {
    if (const char* what = foreign_kind(data, size)) {
        return what;
    }
    if (size == 0) {
        return "it is empty";
    }
    if (std::memchr(data, 0, size) != nullptr) {
        return "binary data of " + std::to_string(size) + " bytes";
    }
    // Text: its first line, cut short.
    std::size_t n = 0;
    while (n < size && n < 40 && data[n] != '\n' && data[n] != '\r') {
        ++n;
    }
    std::string first(reinterpret_cast<const char*>(data), n);
    // Control characters become blanks, so that a quoted tab or escape cannot upset the line the
    // message is printed on.
    for (char& c : first) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = ' ';
        }
    }
    // Dots are added only when the 40-byte limit stopped the loop in mid-line; a line of exactly
    // 40 bytes with its line end gets none.
    const bool cut = n < size && data[n] != '\n' && data[n] != '\r'; // the line goes on
    return "text starting '" + first + (cut ? "...'" : "'");
}

std::string writable_formats() {
    std::string list;
    for (std::size_t i = 0; i < FORMAT_COUNT; ++i) {
        if (FORMATS[i].writable) {
            list += (list.empty() ? "" : ", ") + std::string(FORMATS[i].name);
        }
    }
    return list;
}

// `count` must be at least 1, because the single-tone formats use tones[0] without looking.
// `error` is filled here and by the mgsdrv writer; the other writers do not receive it, so their
// -1 for a failed write comes without a message.
int write_tones(Format format, const FormatTone* tones, std::size_t count,
                const WriteOptions& options, std::FILE* out, FormatError& error) {
    // Refused before anything is written, since the single-tone writers would otherwise drop every
    // tone after the first: two tones for fui give "a fui file holds one tone".
    if (count > 1 && !format_info(format).many) {
        return format_fail(error, "a %s file holds one tone", format_info(format).name);
    }
    switch (format) {
    case Format::text:
        return write_tone_text(tones, count, options.comment, out);
    case Format::list:
    case Format::y:
        return write_register_text(tones[0], format == Format::y, out);
    case Format::fui:
        return write_fui(tones[0], out);
    case Format::dmp:
        return write_dmp(tones[0], out);
    case Format::mgsdrv:
        return write_mgsdrv(tones, count, options.comment, out, error);
    case Format::c:
        return write_c(tones, count, options.comment, out);
    case Format::assembly:
        return write_assembly(tones, count, options, out);
    case Format::basic:
        return write_basic(tones, count, options.comment, out);
    case Format::regs:
    case Format::fur:
        break;
    }
    return format_fail(error, "%s files are read, not written", format_info(format).name);
}

} // namespace quarvox
