// Tones in the formats of trackers and drivers: one record for a tone and
// what a format keeps beside it, one table of formats, and a reader and a
// writer for each. Readers work on bytes in memory and writers on a stream;
// what to open, where to write and what to say is the programs' business.
#pragma once

#include "registers.hpp"
#include "tone.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quarvox {

inline constexpr std::size_t TONE_NAME_SIZE = 64;

// Instrument presets as Furnace and DefleMask number them.
inline constexpr int PRESET_USER = 0;
inline constexpr int PRESET_DRUMS = 16;

// One tone as a format holds it. The eight bytes are the chip's registers
// $00-$07; the rest is what some formats keep beside the tone, -1 where the
// format held nothing.
struct FormatTone {
    std::uint8_t reg[REGISTER_COUNT] = {};
    char name[TONE_NAME_SIZE] = {}; // UTF-8; empty when the format has none
    int sustain = -1;               // the channel's sustain bit ($20+ch bit 5)
    int volume = -1;                // the carrier's volume offset, 0-15
    int fixed_block = -1;           // Furnace: 0 none, n = block n - 1
    int fixed_drums = -1;           // Furnace: fixed drum frequencies on
    std::uint16_t drum[3] = {};     //   kick, snare/hi-hat, tom/top cymbal
    int preset = PRESET_USER;       // 1-15 a ROM instrument, 16 the drum kit
    bool patch_macro = false;       // a Furnace macro switches ROM presets
    // Fields held wider than the chip's (a .dmp's AR 31): bit i for the
    // tone file's value i in file order. The bytes hold the low bits.
    std::uint32_t wide = 0;
    std::size_t where = 0; // the byte offset (binary) or line (text) it starts at
};

enum class Format {
    text,     // a quarvox tone file
    regs,     // register bytes in any form quarvox-decode reads (read)
    list,     // quarvox's register list (write)
    y,        // quarvox's y commands (write)
    fui,      // Furnace instrument, both generations read, current written
    fur,      // Furnace song (read)
    dmp,      // DefleMask preset
    mgsdrv,   // MGSDRV @v voice definitions
    c,        // C arrays
    assembly, // assembler data lines
    basic,    // MSX-BASIC DATA lines
};

struct FormatInfo {
    Format format;
    const char* name;       // as --to and --format take it
    const char* extensions; // space-separated, with the dot
    bool readable;
    bool writable;
    bool many;   // a file holds several tones
    bool binary; // not for a terminal
};

// The table of formats, in the order help texts list them.
extern const FormatInfo FORMATS[];
extern const std::size_t FORMAT_COUNT;

const FormatInfo& format_info(Format format);

// The format named `name` (as --to takes it), or -1.
int format_by_name(const char* name, Format& format);

// The extension of a written file of `format`, with its dot (".txt" for
// quarvox's own forms and MGSDRV's voices).
const char* file_extension(Format format);

// The format a file name's extension says, or -1.
int format_by_extension(const std::string& path, Format& format);

// The format of a file's content: magic bytes first, then the shape of the
// text; the extension of `path` decides where the content cannot. Returns 0,
// or -1 when nothing fits.
int detect_format(const unsigned char* data, std::size_t size, const std::string& path,
                  Format& format);

// The binary format the extension of `path` names when the content was read
// as another `format` (a tone text named piano.fui), for a warning; else
// nullptr.
const char* extension_disagrees(const std::string& path, Format format);

inline constexpr std::size_t FORMAT_MESSAGE_SIZE = 200;

struct FormatError {
    char message[FORMAT_MESSAGE_SIZE]; // "offset 0x12: ..." or "line 3: ..."
    // A tone text that could not be read: what was read of the failing tone,
    // for quarvox's report of it.
    bool has_report = false;
    ToneParams report = make_tone();
};

// Reads every tone of `format` from `data`. Returns 0, or -1 with the reason
// and where it is; `tones` then holds what was read before.
int read_tones(Format format, const unsigned char* data, std::size_t size,
               std::vector<FormatTone>& tones, FormatError& error);

// Which tone of a file of several a program takes: the `index`-th (1-based)
// of the tones it can play, or the first named `name`; neither (0 and
// nullptr) takes the only one. `option_words`: the program has --index and
// --name, which its messages then suggest.
struct ToneChoice {
    std::size_t index = 0;
    const char* name = nullptr;
    bool option_words = true;
};

// The one tone a program plays or decodes, from a file in any format. Only
// tones that play the user tone count (not a ROM preset, the drum kit or a
// patch macro that switches presets). `format` says what was read. Several
// such tones without a choice, or none, is an error. Returns 0 or -1.
int read_single_tone(const unsigned char* data, std::size_t size, const std::string& path,
                     const ToneChoice& choice, Format& format, FormatTone& tone,
                     FormatError& error);

// The reason a tone does not play the user tone, or nullptr when it does.
const char* unplayable_reason(const FormatTone& tone, char* text, std::size_t size);

// The formats that are written, as --to names them: "text, list, ...".
std::string writable_formats();

// What a file that is no tone looks like, for the message that refuses it
// ("a PNG picture", "a VGM log: quarvox-rip takes its tones").
std::string describe_content(const unsigned char* data, std::size_t size);

// --- a converter's reading of a file ---

// An input as the messages name it.
struct ImportInput {
    std::string path; // for detection by extension; may be empty
    std::string name; // in messages: the path, or "standard input"
    std::string stem; // the name of an unnamed tone ("tone" for standard input)
};

struct ImportOptions {
    bool rom = false;    // a ROM preset's tone is taken (else skipped)
    bool strict = false; // a wide field fails its tone
};

// One thing said of an input, in order: a warning, or an error.
struct ImportNote {
    bool error;
    std::string text; // "NAME: ...", without the program's name
};

struct ImportResult {
    std::vector<FormatTone> tones; // the tones taken, each named
    std::vector<ImportNote> notes;
    bool read_failed = false; // the file could not be read: read_error holds why
    FormatError read_error{};
};

// Reads the tones of a file in any format and judges each as quarvox-convert
// does: the drum kit, a preset the chip lacks and (without `rom`) a ROM
// preset or a patch macro are skipped with a warning, wide fields kept
// with one (an error under `strict`), and an unnamed tone named after the
// input. Returns 0, or -1 when the input or one of its tones failed (what
// was taken is in `result` either way).
int import_tones(const unsigned char* data, std::size_t size, const ImportInput& input,
                 const ImportOptions& options, ImportResult& result);

// Assembler syntax for writing: the directive and the form of a hex byte.
enum class AsmDirective { db, defb, dot_db };
enum class AsmHex { dollar, hash, h_suffix, zero_x };

struct WriteOptions {
    AsmDirective directive = AsmDirective::db;
    AsmHex hex = AsmHex::dollar;
    // A line said of the first tone (how it was made), written as a
    // comment where the format has comments (text, mgsdrv, c, asm, bas),
    // placed so that the readers take it for no name when the tone has one;
    // control bytes become blanks.
    const char* comment = nullptr;
};

// Writes `count` tones in `format` (one unless the format holds many), each
// under its name. Returns 0, or -1 when the format cannot hold them (a name
// is made valid for the format, never refused).
int write_tones(Format format, const FormatTone* tones, std::size_t count,
                const WriteOptions& options, std::FILE* out, FormatError& error);

// What `format` drops of `tone` when written: a comma-separated list of the
// things the format has no place for ("the sustain bit, the volume offset"),
// empty when nothing is lost.
std::string dropped_extras(Format format, const FormatTone& tone);

// The user tone of ROM instrument `preset` (1-15) of the YM2413.
void rom_tone(int preset, std::uint8_t (&reg)[REGISTER_COUNT]);

enum class IdentifierKind { c, assembly };

// `name` made an identifier for C or assembler: letters, digits and '_', not
// starting with a digit; Latin letters by their base letter and any other
// character as uXXXX; "_tone" after a word the language or its standard
// headers take (int, stdin, _Bool; hl, org); "tone" when nothing is left.
std::string identifier_of(const std::string& name, IdentifierKind kind = IdentifierKind::c);

// The tone file's name of value `slot` (0-23) in file order, "M.AR" / "FB".
std::string slot_name(int slot);

} // namespace quarvox
