// The words of the players' command lines, shared by quarvox-render,
// quarvox-play and the page: notes and note lists, durations, gains, numbers.
// Each parser returns 0, or -1 with a short reason that completes "invalid
// ... 'TEXT': REASON".
#pragma once

#include "synth.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarvox {

// A pitch of the chip: an F-number and a block.
struct NotePitch {
    int fnum;  // 0..511
    int block; // 0..7
};

// The longest duration accepted, one hour of chip samples.
inline constexpr std::uint64_t MAX_DURATION_FRAMES = 3600ull * SYNTH_MASTER_CLOCK / 72;

// A note name (A4, C#3, Bb2, C-1; octave 4 holds A 440 Hz) or a MIDI number
// 0..127, as a MIDI number.
int parse_note(std::string_view text, int& midi, const char*& reason);

// The chip's pitch for a MIDI note: f = 440 * 2^((m - 69) / 12) Hz, in the
// lowest block whose F-number, round(f * 2^(19 - b) * 72 / 3579545), fits in
// 9 bits. Returns 0, or -1 for a note above block 7's range, which the chip
// cannot play.
int midi_pitch(int midi, NotePitch& pitch);

// The same for a frequency in Hz.
int frequency_pitch(double hz, NotePitch& pitch);

// The frequency the chip plays for a pitch: fnum x (clock / 72) / 2^(19 - block).
double pitch_frequency(const NotePitch& pitch);

// The highest MIDI note the chip can play (F#8, 114).
int highest_playable_midi();

// A MIDI note's name with sharps, "A4", "C#-1"; `out` holds at least 5 bytes.
void note_name(int midi, char* out, std::size_t size);

// A duration as a count of chip samples: "1.5" or "1.5s" (seconds), "250ms",
// "12000smp" (an exact count), or a clock, "1:30" or "1:02:03.5". Seconds
// round to the nearest sample. At most `limit` samples.
int parse_duration(std::string_view text, std::uint64_t& frames, const char*& reason,
                   std::uint64_t limit = MAX_DURATION_FRAMES);

// A day of chip samples: the longest quarvox-play plays.
inline constexpr std::uint64_t MAX_PLAY_FRAMES = 24 * MAX_DURATION_FRAMES;

// A gain in decibels, -60 to +40 ("-6", "3.5").
int parse_gain(const char* text, double& db, const char*& reason);

// A decimal integer within lo..hi.
int parse_integer(std::string_view text, int lo, int hi, int& value, const char*& reason);

inline constexpr int RHYTHM_BD = 0x10; // the key bits of $0E
inline constexpr int RHYTHM_SD = 0x08;
inline constexpr int RHYTHM_TOM = 0x04;
inline constexpr int RHYTHM_TC = 0x02;
inline constexpr int RHYTHM_HH = 0x01;

// One step of a note list: up to nine notes, and rhythm keys.
struct ChordStep {
    NotePitch notes[9];
    int note_count;
    int rhythm;     // $0E key bits
    int first_midi; // the MIDI number of notes[0], when note_count > 0
};

// Takes the next step of a list; returns 0 to go on.
using TakeStep = int (*)(void* context, const ChordStep& step);

inline constexpr std::size_t NOTE_LIST_MESSAGE_SIZE = 200;

// A note list as -n takes it: steps separated by commas, the notes of a step
// joined by '+', blanks around each word, the drum words bd, sd, tom, tc and
// hh; at most 9 notes a step, 6 beside drums. Hands each step to `take` in
// order. Returns 0, or -1 with the reason in `message` ("invalid note 'H4':
// ..."), or what `take` returned when it stopped the list.
int parse_note_list(std::string_view list, TakeStep take, void* context, char* message,
                    std::size_t size);

// The parts of a song that --solo, --mute and --stems name, as bits: the
// YM2413's channels 0-8 and rhythm instruments (bits 0-13, its chip's mute
// bits), then the AY-3-8910's three channels, the SCC's five and the
// SN76489's four.
inline constexpr int YM2413_PARTS = 14;
inline constexpr int PART_PSG = YM2413_PARTS; // psg.a-psg.c
inline constexpr int PART_SCC = PART_PSG + 3; // scc.1-scc.5
inline constexpr int PART_SN = PART_SCC + 5;  // sn.0-sn.3
inline constexpr int SONG_PARTS = PART_SN + 4;
inline constexpr std::uint32_t ALL_PARTS = (1u << SONG_PARTS) - 1;
extern const char* const PART_NAMES[SONG_PARTS];

// A word and the bits it stands for.
struct WordBits {
    const char* name;
    std::uint32_t bits;
};

// A comma-separated list of words (blanks around each allowed) as the bits
// `table` gives them. Returns 0, or -1 for a word not in it.
int parse_word_list(std::string_view text, const WordBits* table, std::size_t count,
                    std::uint32_t& bits);

// A list of part names, and the groups psg, scc and sn. Returns 0 or -1.
int parse_parts(std::string_view text, std::uint32_t& bits);

} // namespace quarvox
