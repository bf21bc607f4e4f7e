// The page's C API over the project's rooms: the tone reader and its report,
// the register decoder, the listings, quarvox-render's renders (one channel,
// or chords, drums and ROM instruments on the whole chip) and their picture,
// and a live chip of nine voices for the audio thread.
//
// Plain numeric calls on one state record. Text goes in through the input
// buffer (qv_input) and comes out through the text buffer (qv_text,
// qv_text_length), UTF-8 with no terminator; a failure's one-line reason is
// in qv_message. The same module runs on the page's main thread and, as a
// second instance, in the audio worklet, which uses only the numeric calls.
#include "chords.hpp"
#include "cli.hpp"
#include "decode.hpp"
#include "plot.hpp"
#include "reader.hpp"
#include "registers.hpp"
#include "sequence.hpp"
#include "synth.hpp"
#include "tone.hpp"
#include "tone_text.hpp"
#include "wav_header.hpp"
#include "words.hpp"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/types.h>

#define QV_EXPORT extern "C" __attribute__((used, visibility("default")))

namespace {

using namespace quarvox;

// The most notes one render takes: a list longer than any tune the page
// plays is refused, not cut.
constexpr std::size_t MAX_NOTES = 4096;
constexpr std::size_t BLOCK_SIZE = 8192;

// The level of a WAV sample: six times the chip's MO + RO, the scale of
// quarvox-render and quarvox-play.
constexpr int WAV_SCALE = 6;

struct Text {
    char* data = nullptr; // from open_memstream
    std::size_t length = 0;
    ~Text() { std::free(data); }
};

// The live chip: the whole chip the audio thread plays, up to nine voices,
// each held note on a channel of its own, with the channel writes it still
// owes. The chip latches one channel address at a time, so channel writes
// go out at least LIVE_SPACING frames apart, the voices in turn.
constexpr int LIVE_SPACING = 3;
constexpr int LIVE_VOICES = 9;

struct Voice {
    int midi = -1;          // the note held, -1 for none
    NotePitch pitch{};      // its pitch
    bool retrigger = false; // a new key-on is owed even on the same note
    bool key_written = false;
    int written_10 = -1; // the last $1x and $2x written
    int written_20 = -1;
    bool channel_30_owed = true;
    std::uint64_t age = 0; // when it was last given a note
};

struct Live {
    Synth synth;
    Voice voice[LIVE_VOICES];
    int volume = 0;
    int instrument = 0; // 0: the user tone, 1-15: a ROM instrument
    bool sustain = false;
    int wait = 0; // frames until the next channel write may go out
    int next = 0; // the voice whose writes go first
    std::uint64_t notes = 0;
    // The drums: rhythm mode with the drum pitches and volumes drivers use,
    // the keys playing the five drums.
    bool drums = false;
    int drum_setup = 0;         // writes of the drums' setup still owed (from the end)
    int drum_keys = 0;          // $0E's key bits wanted
    int written_0e = 0;         // $0E as written
    int drum_count[5] = {};     // keys held on each drum
    std::uint32_t sounding = 0; // bit c: channel c (9, 10: HH, TOM) sounded since last asked
};

struct State {
    ToneParams tone;     // the page's tone
    RegisterImage image; // its bytes
    unsigned char* input = nullptr;
    std::size_t input_capacity = 0;
    Text text;
    char message[400];

    // The render being set up or played.
    NotePitch notes[MAX_NOTES];
    std::uint64_t releases[MAX_NOTES];
    RenderPlan plan;
    bool plan_ready = false;
    int first_midi = -1; // for the picture's label; -1 for an F-number
    Sequencer seq;
    // A render of chords, drums or a ROM instrument: the whole chip.
    bool whole_chip = false;
    ChordStep steps[MAX_NOTES];
    std::size_t step_count = 0;
    std::uint64_t step_releases[MAX_NOTES];
    ChordPlan chord{};
    Schedule schedule;
    Player player;
    std::uint64_t chord_frame = 0; // frames played, from reset
    std::int16_t block[BLOCK_SIZE];
    std::int16_t mix[BLOCK_SIZE]; // the whole chip's MO + RO of the same frames
    PlotData plot;

    // A plan handed over as numbers (qv_plan_export / qv_plan_import).
    std::int32_t plan_words[12 + 3 * MAX_NOTES];

    Live live;
};

State state;

void set_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void set_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(state.message, sizeof state.message, format, args);
    va_end(args);
}

// A stream that reads `size` bytes of memory, an empty one included.
struct MemoryCursor {
    const unsigned char* data;
    std::size_t size;
    std::size_t pos;
};

ssize_t memory_read(void* cookie, char* buffer, std::size_t size) {
    auto& cursor = *static_cast<MemoryCursor*>(cookie);
    const std::size_t n = std::min(size, cursor.size - cursor.pos);
    std::memcpy(buffer, cursor.data + cursor.pos, n);
    cursor.pos += n;
    return static_cast<ssize_t>(n);
}

std::FILE* memory_stream(MemoryCursor& cursor) {
    cookie_io_functions_t functions{};
    functions.read = memory_read;
    return fopencookie(&cursor, "r", functions);
}

// The tone reader's source over memory.
long memory_source(void* context, unsigned char* buffer, std::size_t size) {
    return static_cast<long>(memory_read(context, reinterpret_cast<char*>(buffer), size));
}

// Starts collecting text; the stream is closed by finish_text.
std::FILE* begin_text() {
    std::free(state.text.data);
    state.text.data = nullptr;
    state.text.length = 0;
    return open_memstream(&state.text.data, &state.text.length);
}

int finish_text(std::FILE* out) {
    return out != nullptr && std::fclose(out) == 0 ? 0 : -1;
}

bool is_hex_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// The page's own form, the link's: the sixteen hex digits of $00-$07 in one
// run, with blanks around it at most.
bool one_hex_run(const unsigned char* data, std::size_t size, RegisterImage& image) {
    std::size_t begin = 0;
    std::size_t end = size;
    while (begin < end && std::strchr(" \t\r\n", data[begin]) != nullptr && data[begin] != 0) {
        ++begin;
    }
    while (end > begin && std::strchr(" \t\r\n", data[end - 1]) != nullptr && data[end - 1] != 0) {
        --end;
    }
    if (end - begin != 2 * REGISTER_COUNT || !std::all_of(data + begin, data + end, is_hex_digit)) {
        return false;
    }
    for (int i = 0; i < REGISTER_COUNT; ++i) {
        char pair[3] = {static_cast<char>(data[begin + 2 * static_cast<std::size_t>(i)]),
                        static_cast<char>(data[begin + 2 * static_cast<std::size_t>(i) + 1]), 0};
        image.reg[i] = static_cast<std::int32_t>(std::strtol(pair, nullptr, 16));
    }
    return true;
}

// Register bytes in any form quarvox-decode reads, or the link's form.
int decode_bytes(const unsigned char* data, std::size_t size, RegisterImage& image) {
    if (one_hex_run(data, size, image)) {
        return 0;
    }
    MemoryCursor cursor{data, size, 0};
    std::FILE* in = memory_stream(cursor);
    if (in == nullptr) {
        set_message("out of memory");
        return -1;
    }
    DecodeError error;
    const int status = decode_register_text(in, image, error);
    std::fclose(in);
    if (status != 0) {
        set_message("%s", error.message);
        return -1;
    }
    return 0;
}

void set_tone(const ToneParams& tone) {
    state.tone = tone;
    pack_registers(tone, state.image);
}

// ---- the render options ------------------------------------------------

// The options of a render, as words: "key\0value\0..." in the input buffer.
struct Word {
    std::string_view text;
    bool given = false;
};

struct RenderWords {
    Word registers, note, fnum, block, length, release, volume, sustain, instrument;
};

constexpr struct {
    std::string_view key;
    Word RenderWords::*word;
} RENDER_WORDS[] = {
    {"registers", &RenderWords::registers},
    {"note", &RenderWords::note},
    {"fnum", &RenderWords::fnum},
    {"block", &RenderWords::block},
    {"length", &RenderWords::length},
    {"release", &RenderWords::release},
    {"volume", &RenderWords::volume},
    {"sustain", &RenderWords::sustain},
    {"instrument", &RenderWords::instrument},
};

int integer_word(const char* name, std::string_view text, int lo, int hi, int& value) {
    const char* reason = nullptr;
    if (parse_integer(text, lo, hi, value, reason) != 0) {
        set_message("invalid %s '%.*s': %s (%d to %d)", name, static_cast<int>(text.size()),
                    text.data(), reason, lo, hi);
        return -1;
    }
    return 0;
}

int duration_word(const char* name, std::string_view text, std::uint64_t& frames) {
    const char* reason = nullptr;
    if (parse_duration(text, frames, reason) != 0) {
        set_message("invalid %s '%.*s': %s", name, static_cast<int>(text.size()), text.data(),
                    reason);
        return -1;
    }
    return 0;
}

struct NoteCollector {
    std::size_t count;
    int first_midi;
};

// Each step as the whole chip takes it, and its first note for a render of
// one channel.
int collect_step(void* context, const ChordStep& step) {
    auto& collector = *static_cast<NoteCollector*>(context);
    if (collector.count == MAX_NOTES) {
        set_message("more than %zu notes", MAX_NOTES);
        return -1;
    }
    if (collector.count == 0) {
        collector.first_midi = step.note_count > 0 ? step.first_midi : -1;
    }
    if (step.note_count != 1 || step.rhythm != 0) {
        state.whole_chip = true;
    }
    state.steps[collector.count] = step;
    state.notes[collector.count++] = step.notes[0];
    return 0;
}

int split_words(std::size_t size, RenderWords& words) {
    const auto* data = reinterpret_cast<const char*>(state.input);
    std::string_view all(data, size);
    while (!all.empty()) {
        const std::size_t key_end = all.find('\0');
        if (key_end == std::string_view::npos) {
            set_message("a render option without its value");
            return -1;
        }
        const std::string_view key = all.substr(0, key_end);
        all.remove_prefix(key_end + 1);
        const std::size_t value_end = std::min(all.find('\0'), all.size());
        const std::string_view value = all.substr(0, value_end);
        all.remove_prefix(std::min(value_end + 1, all.size()));
        Word* word = nullptr;
        for (const auto& w : RENDER_WORDS) {
            word = key == w.key ? &(words.*w.word) : word;
        }
        if (word == nullptr) {
            set_message("unknown render option '%.*s'", static_cast<int>(key.size()), key.data());
            return -1;
        }
        *word = Word{value, true};
    }
    return 0;
}

// Sets up state.plan the way quarvox-render does for its options.
// Chords, drums or a ROM instrument on the whole chip, as quarvox-render
// plays them.
int prepare_whole_chip(const RenderPlan& plan, int instrument, bool release_silent) {
    ChordPlan& chord = state.chord;
    chord = ChordPlan{};
    std::memcpy(chord.tone, plan.tone, sizeof chord.tone);
    chord.instrument = instrument;
    chord.volume = plan.volume;
    chord.sustain = plan.sustain;
    chord.steps = state.steps;
    chord.step_count = state.step_count;
    chord.on = plan.on;
    chord.off = plan.off;
    if (release_silent) {
        chord.releases = state.step_releases;
        for (std::size_t i = 0; i < state.step_count; ++i) {
            if (find_chord_release(chord, i, MAX_DURATION_FRAMES, state.step_releases[i]) != 0) {
                set_message("--release silent: the notes do not die away within an hour of their "
                            "key-off (a release rate of 0 holds them)");
                return -1;
            }
        }
    }
    chord_schedule(chord, state.schedule);
    player_start(state.player, state.schedule);
    state.chord_frame = 0;
    state.plan = plan;
    state.plan_ready = true;
    return 0;
}

// The next frames of the whole chip's render, from its first output frame:
// MO + RO into `mix`, channel 0's carrier O into `out`. Returns how many.
std::size_t whole_chip_render(std::int16_t* out, std::int16_t* mix, std::size_t capacity) {
    const std::uint64_t end = state.schedule.start + state.schedule.count;
    std::size_t done = 0;
    ChipFrame frames[CHIP_RUN];
    while (done < capacity && state.chord_frame < end) {
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>({CHIP_RUN, end - state.chord_frame, capacity - done}));
        const std::size_t have = player_run(state.player, frames, nullptr, want);
        for (std::size_t i = 0; i < have; ++i, ++state.chord_frame) {
            if (state.chord_frame >= state.schedule.start) {
                out[done] = frames[i].carrier[0];
                mix[done] = static_cast<std::int16_t>(frames[i].mo + frames[i].ro);
                ++done;
            }
        }
    }
    return done;
}

int prepare_render(std::size_t size) {
    state.plan_ready = false;
    state.whole_chip = false;
    RenderWords words;
    if (split_words(size, words) != 0) {
        return -1;
    }
    RenderPlan plan{};
    plan.on = 49716;  // 1 s
    plan.off = 24858; // 0.5 s
    int fnum = -1;
    int block = -1;
    bool release_silent = false;
    if ((words.fnum.given && integer_word("F-number", words.fnum.text, 0, 511, fnum) != 0) ||
        (words.block.given && integer_word("block", words.block.text, 0, 7, block) != 0) ||
        (!words.length.text.empty() && duration_word("length", words.length.text, plan.on) != 0)) {
        return -1;
    }
    release_silent = words.release.text == "silent";
    if (!release_silent && !words.release.text.empty() &&
        duration_word("release", words.release.text, plan.off) != 0) {
        return -1;
    }
    if (!words.volume.text.empty() &&
        integer_word("volume", words.volume.text, 0, 15, plan.volume) != 0) {
        return -1;
    }
    int instrument = 0;
    if (words.instrument.given &&
        integer_word("instrument", words.instrument.text, 1, 15, instrument) != 0) {
        return -1;
    }
    plan.sustain = words.sustain.text == "1" || words.sustain.text == "true";
    if ((fnum < 0) != (block < 0)) {
        set_message("--fnum and --block go together");
        return -1;
    }
    if (fnum >= 0 && words.note.given) {
        set_message("give --note or --fnum and --block, not both");
        return -1;
    }
    if (plan.on == 0) {
        set_message("invalid length: a key must be held for at least one sample");
        return -1;
    }
    NoteCollector collector{0, -1};
    if (fnum >= 0) {
        state.notes[0] = NotePitch{fnum, block};
        state.steps[0] = ChordStep{{NotePitch{fnum, block}}, 1, 0, 0};
        collector.count = 1;
    } else {
        char reason[NOTE_LIST_MESSAGE_SIZE];
        reason[0] = '\0';
        const int status =
            parse_note_list(words.note.given ? words.note.text : std::string_view("A4"),
                            collect_step, &collector, reason, sizeof reason);
        if (status != 0) {
            if (reason[0] != '\0') {
                set_message("%s", reason);
            }
            return -1;
        }
    }
    state.step_count = collector.count;
    state.whole_chip = state.whole_chip || instrument != 0;
    if (!state.whole_chip && collector.count > 1 && !release_silent &&
        plan.off < PITCH_LEAD_FRAMES) {
        set_message("invalid release: with several notes it must be at least 3smp, the time the "
                    "chip needs between two channel writes");
        return -1;
    }
    RegisterImage image = state.image;
    if (words.registers.given &&
        decode_bytes(reinterpret_cast<const unsigned char*>(words.registers.text.data()),
                     words.registers.text.size(), image) != 0) {
        char reason[sizeof state.message];
        std::memcpy(reason, state.message, sizeof reason);
        set_message("--registers: %s", reason);
        return -1;
    }
    for (int i = 0; i < REGISTER_COUNT; ++i) {
        plan.tone[i] = static_cast<std::uint8_t>(image.reg[i]);
    }
    plan.notes = state.notes;
    plan.note_count = collector.count;
    state.first_midi = collector.first_midi;
    if (state.whole_chip) {
        return prepare_whole_chip(plan, instrument, release_silent);
    }
    if (release_silent) {
        plan.releases = state.releases;
        for (std::size_t i = 0; i < collector.count; ++i) {
            if (find_silent_release(plan, i, MAX_DURATION_FRAMES, state.releases[i]) != 0) {
                set_message("--release silent: the tone does not die away within an hour of its "
                            "key-off (a release rate of 0 holds it)");
                return -1;
            }
            if (collector.count > 1) {
                state.releases[i] = std::max(state.releases[i], PITCH_LEAD_FRAMES);
            }
        }
    }
    state.plan = plan;
    state.plan_ready = true;
    sequencer_start(state.seq, state.plan);
    return 0;
}

// ---- the live chip -----------------------------------------------------

int block_register(const Live& live, const NotePitch& pitch, bool key) {
    return (live.sustain ? 0x20 : 0) | (key ? 0x10 : 0) | (pitch.block << 1) | (pitch.fnum >> 8);
}

// The write voice `v` owes, if any: its volume, a key-off (before a new
// note, or at its release), its F-number, its key-on, or a changed sustain
// bit. Returns the register offset ($10, $20, $30) or -1.
int owed_write(const Live& live, const Voice& v, int& value) {
    if (v.channel_30_owed) {
        value = live.instrument << 4 | live.volume;
        return 0x30;
    }
    if (v.key_written && (v.midi < 0 || v.retrigger)) {
        value = v.written_20 & ~0x10;
        return 0x20;
    }
    if (v.midi >= 0 && !v.key_written) {
        if (v.written_10 != (v.pitch.fnum & 0xFF)) {
            value = v.pitch.fnum & 0xFF;
            return 0x10;
        }
        value = block_register(live, v.pitch, true);
        return 0x20;
    }
    if (v.written_20 >= 0 && ((v.written_20 ^ (live.sustain ? 0x20 : 0)) & 0x20) != 0) {
        value = v.written_20 ^ 0x20; // the sustain bit changed under a held or releasing note
        return 0x20;
    }
    return -1;
}

// The drums' setup, written before rhythm mode goes on: their pitches
// (DRUM_PITCHES, as quarvox-render's chords write them), then their volumes
// ($36's low nibble, both nibbles of $37 and $38).
constexpr int DRUM_SETUP_WRITES = 9;

// The key bit of $0E for the drum a MIDI note plays: C and C# the bass
// drum, D and D# the snare, E the tom-tom, F and F# the top cymbal, G to B
// the high hat.
constexpr int DRUM_BIT[12] = {RHYTHM_BD, RHYTHM_BD, RHYTHM_SD, RHYTHM_SD, RHYTHM_TOM, RHYTHM_TC,
                              RHYTHM_TC, RHYTHM_HH, RHYTHM_HH, RHYTHM_HH, RHYTHM_HH,  RHYTHM_HH};

int drum_index(int bit) {
    return bit == RHYTHM_BD    ? 0
           : bit == RHYTHM_SD  ? 1
           : bit == RHYTHM_TOM ? 2
           : bit == RHYTHM_TC  ? 3
                               : 4;
}

// A drum write the live chip owes: the setup, then $0E.
bool drum_write(Live& live) {
    if (live.drums && live.drum_setup > 0) {
        const int k = DRUM_SETUP_WRITES - live.drum_setup;
        const int v = live.volume;
        if (k < 6) {
            synth_write(live.synth, DRUM_PITCHES[k][0], DRUM_PITCHES[k][1]);
        } else {
            synth_write(live.synth, 0x30 + k, k == 6 ? v : v << 4 | v);
        }
        --live.drum_setup;
        return true;
    }
    const int wanted = live.drums ? 0x20 | live.drum_keys : 0;
    if (wanted != live.written_0e) {
        synth_write(live.synth, 0x0E, wanted);
        live.written_0e = wanted;
        return true;
    }
    return false;
}

// The next channel write the live chip owes, if one may go out now.
void live_channel_write(Live& live) {
    if (live.wait > 0) {
        --live.wait;
        return;
    }
    if (drum_write(live)) {
        live.wait = LIVE_SPACING - 1;
        return;
    }
    for (int k = 0; k < LIVE_VOICES; ++k) {
        const int c = (live.next + k) % LIVE_VOICES;
        Voice& v = live.voice[c];
        int value = 0;
        const int reg = owed_write(live, v, value);
        if (reg < 0) {
            continue;
        }
        synth_write(live.synth, reg + c, value);
        if (reg == 0x30) {
            v.channel_30_owed = false;
        } else if (reg == 0x10) {
            v.written_10 = value;
        } else {
            const bool key = (value & 0x10) != 0;
            if (key && !v.key_written) {
                v.retrigger = false;
            }
            v.key_written = key;
            v.written_20 = value;
        }
        live.wait = LIVE_SPACING - 1;
        live.next = (c + 1) % LIVE_VOICES;
        return;
    }
}

} // namespace

// ---- buffers -----------------------------------------------------------

// The input buffer, at least `size` bytes; null when memory runs out.
QV_EXPORT unsigned char* qv_input(std::size_t size) {
    if (size > state.input_capacity) {
        auto* grown = static_cast<unsigned char*>(std::realloc(state.input, size));
        if (grown == nullptr) {
            return nullptr;
        }
        state.input = grown;
        state.input_capacity = size;
    }
    return state.input != nullptr ? state.input : qv_input(1);
}

QV_EXPORT const char* qv_text() {
    return state.text.data;
}

QV_EXPORT std::size_t qv_text_length() {
    return state.text.length;
}

QV_EXPORT const char* qv_message() {
    return state.message;
}

// ---- the tone ----------------------------------------------------------

// Reads input[0..size) as a tone file, after a UTF-8 byte-order mark if one
// starts it (as quarvox-decode and the companions read it). On success the
// tone is the page's; on failure the tone stays, the text buffer holds
// quarvox's report and the message the reason.
QV_EXPORT int qv_read_tone(std::size_t size) {
    static ToneScanner scanner;
    const bool bom = size >= 3 && std::memcmp(state.input, "\xEF\xBB\xBF", 3) == 0;
    MemoryCursor cursor{state.input, size, bom ? std::size_t{3} : std::size_t{0}};
    scanner_attach_source(memory_source, &cursor, scanner);
    ToneParams tone = make_tone();
    const int status = read_tone_scanner(scanner, tone);
    scanner_close(scanner);
    if (status == 0) {
        set_tone(tone);
        state.message[0] = '\0';
        return 0;
    }
    if (describe_read_failure(tone, state.message, sizeof state.message) < 0) {
        set_message("cannot be read");
    }
    std::FILE* out = begin_text();
    if (out != nullptr) {
        print_error_report(out, tone);
    }
    finish_text(out);
    return -1;
}

// Reads input[0..size) as register bytes in any form quarvox-decode reads.
QV_EXPORT int qv_read_bytes(std::size_t size) {
    RegisterImage image;
    if (decode_bytes(state.input, size, image) != 0) {
        return -1;
    }
    ToneParams tone;
    unpack_registers(image, tone);
    set_tone(tone);
    state.message[0] = '\0';
    return 0;
}

// The register list as quarvox prints it, in the text buffer.
QV_EXPORT int qv_register_list() {
    std::FILE* out = begin_text();
    if (out != nullptr) {
        print_register_list(out, state.image);
    }
    return finish_text(out);
}

// The tone text as quarvox-decode writes it for the bytes.
QV_EXPORT int qv_tone_text() {
    ToneParams tone;
    unpack_registers(state.image, tone);
    std::FILE* out = begin_text();
    if (out != nullptr) {
        print_tone_text(out, tone);
    }
    return finish_text(out);
}

QV_EXPORT int qv_register(int index) {
    return index >= 0 && index < REGISTER_COUNT ? state.image.reg[index] : -1;
}

// The 24 values in the tone file's order: operator, name, largest value and
// current value of value `index`.
QV_EXPORT int qv_value_count() {
    return VALUE_COUNT;
}

QV_EXPORT int qv_value_operator(int index) {
    return READ_ORDER[index % VALUE_COUNT].op;
}

QV_EXPORT const char* qv_value_name(int index) {
    return FIELD_TABLE[READ_ORDER[index % VALUE_COUNT].field].name;
}

QV_EXPORT int qv_value_max(int index) {
    return FIELD_TABLE[READ_ORDER[index % VALUE_COUNT].field].max;
}

QV_EXPORT int qv_value(int index) {
    return slot_value(state.tone, READ_ORDER[index % VALUE_COUNT]);
}

// Sets value `index`; -1 for a value outside its field, which changes nothing.
QV_EXPORT int qv_set_value(int index, int value) {
    if (index < 0 || index >= VALUE_COUNT || value < 0 || value > qv_value_max(index)) {
        return -1;
    }
    ToneParams tone = state.tone;
    slot_value(tone, READ_ORDER[index]) = value;
    set_tone(tone);
    return 0;
}

// ---- the render --------------------------------------------------------

// Sets up a render from the option words in input[0..size) ("note\0A4\0
// length\01.5\0..."): registers, note, fnum, block, length, release, volume,
// sustain (1 or true). Returns 0, or -1 with quarvox-render's reason.
QV_EXPORT int qv_render_prepare(std::size_t size) {
    return prepare_render(size);
}

// The samples of the prepared render.
QV_EXPORT double qv_render_length() {
    if (!state.plan_ready) {
        return 0.0;
    }
    return static_cast<double>(state.whole_chip ? chord_length(state.chord)
                                                : plan_length(state.plan));
}

QV_EXPORT std::int16_t* qv_block() {
    return state.block;
}

// The whole chip's output MO + RO of the frames in qv_block, after a render
// call; the sound is AUDIO_SCALE (6) times it, as quarvox-render writes it.
QV_EXPORT std::int16_t* qv_mix() {
    return state.mix;
}

// The next samples of the render into qv_block, as quarvox-render's
// formats hold them: `format` 0 raw (MO + RO), 1 the WAV file's samples (six
// times that), 2 o (the carrier's output O; a render of one channel only).
// Returns how many, 0 at the end, -1 for o of the whole chip.
QV_EXPORT int qv_render_next(int format) {
    if (!state.plan_ready) {
        return 0;
    }
    if (state.whole_chip && format == 2) {
        return -1;
    }
    const std::size_t n = state.whole_chip
                              ? whole_chip_render(state.block, state.mix, BLOCK_SIZE)
                              : sequencer_render(state.seq, state.block, BLOCK_SIZE, state.mix);
    for (std::size_t i = 0; i < n && format != 2; ++i) {
        state.block[i] = static_cast<std::int16_t>((format == 1 ? WAV_SCALE : 1) * state.mix[i]);
    }
    return static_cast<int>(n);
}

// The header of the prepared render's WAV file, in the text buffer: the
// 44 bytes quarvox-render writes at the chip's rate.
QV_EXPORT int qv_wav_header() {
    // An hour of samples is at most 358 MB: RIFF's 32-bit sizes always do.
    const auto samples = static_cast<std::uint32_t>(state.whole_chip ? chord_length(state.chord)
                                                                     : plan_length(state.plan));
    unsigned char header[WAV_HEADER_SIZE];
    wav_header(header, samples);
    std::FILE* out = begin_text();
    if (out != nullptr) {
        std::fwrite(header, 1, sizeof header, out);
    }
    return finish_text(out);
}

// The picture of the prepared render as SVG, in the text buffer.
QV_EXPORT int qv_plot() {
    if (!state.plan_ready) {
        return -1;
    }
    if (state.whole_chip) {
        // The whole chip's MO + RO, less its silence.
        plot_begin(state.plot, chord_plot_layout(state.chord));
        player_start(state.player, state.schedule);
        state.chord_frame = 0;
        for (std::uint64_t sample = 0;;) {
            const std::size_t n = whole_chip_render(state.block, state.mix, BLOCK_SIZE);
            if (n == 0) {
                break;
            }
            for (std::size_t i = 0; i < n; ++i) {
                state.block[i] = static_cast<std::int16_t>(state.mix[i] - CHIP_SILENT_OUTPUT);
            }
            plot_add(state.plot, sample, state.block, n);
            sample += n;
        }
        player_start(state.player, state.schedule);
        state.chord_frame = 0;
    } else {
        sequencer_start(state.seq, state.plan);
        plot_begin(state.plot, plot_layout(state.plan));
        for (std::uint64_t sample = 0;;) {
            const std::size_t n = sequencer_render(state.seq, state.block, BLOCK_SIZE);
            if (n == 0) {
                break;
            }
            plot_add(state.plot, sample, state.block, n);
            sample += n;
        }
        sequencer_start(state.seq, state.plan);
    }
    char title[64] = "tone";
    for (int i = 0; i < REGISTER_COUNT; ++i) {
        const std::size_t used = std::strlen(title);
        std::snprintf(title + used, sizeof title - used, " %02X", state.plan.tone[i]);
    }
    char label[64];
    if (state.first_midi >= 0) {
        note_name(state.first_midi, label, sizeof label);
        if (state.plan.note_count > 1) {
            const std::size_t used = std::strlen(label);
            std::snprintf(label + used, sizeof label - used, " and %zu more",
                          state.plan.note_count - 1);
        }
    } else {
        std::snprintf(label, sizeof label, "F-number %d, block %d", state.plan.notes[0].fnum,
                      state.plan.notes[0].block);
    }
    std::FILE* out = begin_text();
    if (out != nullptr) {
        plot_write_svg(out, state.plot, title, label);
    }
    return finish_text(out);
}

// The prepared plan as numbers, for the audio thread's instance: tone[8],
// volume, sustain, on, count, then fnum, block and release of each note.
QV_EXPORT std::int32_t* qv_plan_words() {
    return state.plan_words;
}

QV_EXPORT int qv_plan_export() {
    if (!state.plan_ready || state.whole_chip) {
        return 0; // the worklet's check plays one channel
    }
    std::int32_t* w = state.plan_words;
    for (int i = 0; i < REGISTER_COUNT; ++i) {
        *w++ = state.plan.tone[i];
    }
    *w++ = state.plan.volume;
    *w++ = state.plan.sustain ? 1 : 0;
    *w++ = static_cast<std::int32_t>(state.plan.on);
    *w++ = static_cast<std::int32_t>(state.plan.note_count);
    for (std::size_t i = 0; i < state.plan.note_count; ++i) {
        *w++ = state.plan.notes[i].fnum;
        *w++ = state.plan.notes[i].block;
        *w++ = static_cast<std::int32_t>(note_release(state.plan, i));
    }
    return static_cast<int>(w - state.plan_words);
}

// Takes the plan from qv_plan_words and starts it from reset.
QV_EXPORT int qv_plan_import() {
    const std::int32_t* w = state.plan_words;
    RenderPlan plan{};
    for (int i = 0; i < REGISTER_COUNT; ++i) {
        plan.tone[i] = static_cast<std::uint8_t>(*w++);
    }
    plan.volume = *w++ & 15;
    plan.sustain = *w++ != 0;
    plan.on = static_cast<std::uint64_t>(std::max(*w++, 1));
    const std::int32_t count = *w++;
    if (count < 1 || static_cast<std::size_t>(count) > MAX_NOTES) {
        return -1;
    }
    plan.note_count = static_cast<std::size_t>(count);
    for (std::size_t i = 0; i < plan.note_count; ++i) {
        state.notes[i] = NotePitch{*w & 511, w[1] & 7};
        state.releases[i] = static_cast<std::uint64_t>(std::max(w[2], 0));
        w += 3;
    }
    plan.notes = state.notes;
    plan.releases = state.releases;
    state.plan = plan;
    state.plan_ready = true;
    sequencer_start(state.seq, state.plan);
    return 0;
}

// Up to `count` more samples of the imported plan into qv_block, the output
// values O, and their MO + RO into qv_mix; 0 once it is done.
QV_EXPORT int qv_plan_render(int count) {
    const auto capacity =
        static_cast<std::size_t>(std::clamp(count, 0, static_cast<int>(BLOCK_SIZE)));
    return state.plan_ready
               ? static_cast<int>(sequencer_render(state.seq, state.block, capacity, state.mix))
               : 0;
}

// ---- the live chip -----------------------------------------------------

// A MIDI note's pitch on the chip: F-number | block << 9, or -1 above F#8.
QV_EXPORT int qv_midi_pitch(int midi) {
    NotePitch pitch{};
    if (midi < 0 || midi > 127 || midi_pitch(midi, pitch) != 0) {
        return -1;
    }
    return pitch.fnum | pitch.block << 9;
}

// From reset: the tone's bytes, then the channels' volume.
QV_EXPORT void qv_live_reset() {
    state.live = Live{};
    synth_reset(state.live.synth);
}

// A user-tone byte, taken by the sounding notes at once.
QV_EXPORT void qv_live_tone(int reg, int value) {
    synth_write(state.live.synth, reg & 7, value & 0xFF);
}

// The channels' volume, sustain bit and instrument (0 the user tone, 1-15
// a ROM instrument).
// The channels' volume, sustain bit and instrument (0 the user tone, 1-15
// a ROM instrument, 16 the drums).
QV_EXPORT void qv_live_channel(int volume, int sustain, int instrument) {
    Live& live = state.live;
    const bool drums = instrument == 16;
    if (live.volume != (volume & 15) || live.instrument != (instrument & 15)) {
        for (Voice& v : live.voice) {
            v.channel_30_owed = true;
        }
    }
    if (drums && (!live.drums || live.volume != (volume & 15))) {
        live.drum_setup = DRUM_SETUP_WRITES;
    }
    if (drums != live.drums) {
        // The notes held go quiet: the keys play the one or the other.
        for (Voice& v : live.voice) {
            v.midi = -1;
        }
        live.drum_keys = 0;
        std::fill(std::begin(live.drum_count), std::end(live.drum_count), 0);
    }
    live.drums = drums;
    live.volume = volume & 15;
    live.instrument = drums ? 0 : instrument & 15;
    live.sustain = sustain != 0;
}

// Keys `midi` on (a new attack, also on a note already held) or, with `on`
// 0, off. A new note takes a free channel, else the one released longest
// ago, else the oldest held. Returns the channel, or -1 above F#8 (or for a
// note off that is not held).
QV_EXPORT int qv_live_note(int midi, int on) {
    Live& live = state.live;
    if (live.drums) {
        if (midi < 0 || midi > 127) {
            return -1;
        }
        const int bit = DRUM_BIT[midi % 12];
        int& held = live.drum_count[drum_index(bit)];
        held = std::max(0, held + (on != 0 ? 1 : -1));
        live.drum_keys = held > 0 ? live.drum_keys | bit : live.drum_keys & ~bit;
        return 6 + drum_index(bit) / 2; // the channel the drum sounds on
    }
    if (on == 0) {
        for (int c = 0; c < LIVE_VOICES; ++c) {
            if (live.voice[c].midi == midi) {
                live.voice[c].midi = -1;
                return c;
            }
        }
        return -1;
    }
    NotePitch pitch{};
    if (midi < 0 || midi > 127 || midi_pitch(midi, pitch) != 0) {
        return -1;
    }
    int chosen = -1;
    for (int c = 0; c < LIVE_VOICES && chosen < 0; ++c) {
        chosen = live.voice[c].midi == midi ? c : -1;
    }
    for (const bool held : {false, true}) {
        for (int c = 0; c < LIVE_VOICES && chosen < 0; ++c) {
            const Voice& v = live.voice[c];
            if ((v.midi >= 0) == held) {
                int oldest = c;
                for (int d = c + 1; d < LIVE_VOICES; ++d) {
                    const Voice& w = live.voice[d];
                    oldest = (w.midi >= 0) == held && w.age < live.voice[oldest].age ? d : oldest;
                }
                chosen = oldest;
            }
        }
    }
    Voice& v = live.voice[chosen];
    v.midi = midi;
    v.pitch = pitch;
    v.retrigger = v.key_written;
    v.age = ++live.notes;
    return chosen;
}

// The channels (with the drums, the drums) that sounded in the frames
// rendered since the last call.
QV_EXPORT int qv_live_sounding() {
    const int count = std::popcount(state.live.sounding);
    state.live.sounding = 0;
    return count;
}

// The notes held now.
QV_EXPORT int qv_live_voices() {
    if (state.live.drums) {
        return std::popcount(static_cast<unsigned>(state.live.drum_keys));
    }
    int held = 0;
    for (const Voice& v : state.live.voice) {
        held += v.midi >= 0 ? 1 : 0;
    }
    return held;
}

// `count` frames (at most the block's size) of the live chip: into qv_block
// each frame's loudest carrier output O, into qv_mix its MO + RO.
QV_EXPORT int qv_live_render(int count) {
    const int n = std::clamp(count, 0, static_cast<int>(BLOCK_SIZE));
    Live& live = state.live;
    for (int i = 0; i < n; ++i) {
        live_channel_write(live);
        ChipFrame frame;
        chip_step(live.synth.chip, frame);
        // The loudest carrier of the frame, for the level shown.
        std::int16_t loudest = 0;
        for (int c = 0; c < CHIP_CHANNELS; ++c) {
            const std::int16_t o = frame.carrier[c];
            loudest = std::abs(o) > std::abs(loudest) ? o : loudest;
            live.sounding |= (o != 0 && o != -1 ? 1u : 0u) << c;
        }
        if (live.drums) { // the high hat and the tom-tom beside the carriers
            live.sounding |= (frame.slot13 != 0 && frame.slot13 != -1 ? 1u : 0u) << 9;
            live.sounding |= (frame.slot14 != 0 && frame.slot14 != -1 ? 1u : 0u) << 10;
        }
        state.block[i] = loudest;
        state.mix[i] = static_cast<std::int16_t>(frame.mo + frame.ro);
    }
    return n;
}
