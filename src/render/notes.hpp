// The words of quarvox-render's command line: notes, durations, numbers.
// Each parser returns 0, or -1 with a short reason that completes "invalid
// ... 'TEXT': REASON".
#pragma once

#include "sequence.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarvox {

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

// The highest MIDI note the chip can play (F#8, 114).
int highest_playable_midi();

// A MIDI note's name with sharps, "A4", "C#-1"; `out` holds at least 5 bytes.
void note_name(int midi, char* out, std::size_t size);

// A duration as a count of chip samples: "1.5" or "1.5s" (seconds), "250ms",
// or "12000smp" (an exact count). Seconds round to the nearest sample.
// At most MAX_DURATION_FRAMES.
int parse_duration(std::string_view text, std::uint64_t& frames, const char*& reason);

// A decimal integer within lo..hi.
int parse_integer(std::string_view text, int lo, int hi, int& value, const char*& reason);

} // namespace quarvox
