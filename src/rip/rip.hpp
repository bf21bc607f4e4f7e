// Finding the user tones in a stream of YM2413 register writes: which notes
// play the user tone, and the distinct tones they use, in order of first use.
//
// A note starts when a channel's key ($20+ch bit 4) goes from off to on. It is
// decided when the log's time next advances (or at its end), since drivers
// often write the tone and the instrument right after the key-on: then it
// plays the user tone if its channel's instrument ($30+ch bits 7-4) is 0 and,
// while rhythm mode ($0E bit 5) is on, the channel is not 6, 7 or 8. Its tone
// is what $00..$07 hold at that moment, with bit 5 of $03 (no field) cleared.
#pragma once

#include "vgm.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace quarvox {

inline constexpr int YM2413_CHANNELS = 9;

struct RippedTone {
    std::uint8_t bytes[8];
    std::uint64_t key_ons;
    std::uint64_t first_sample; // of the first key-on, at 44100 Hz
    std::uint16_t channels;     // bit ch: played on channel ch
    std::uint8_t chips;         // bit c: played on chip c
};

struct ChipRegisters {
    std::uint8_t reg[64];
    std::uint16_t pending; // bit ch: keyed on since the time last advanced
};

struct Ripper {
    ChipRegisters chip[2];
    std::uint64_t last_key = 0;     // the tone of the last user-tone note ...
    std::size_t last_index = 0;     // ... and its place in `tones`, once there is one
    std::uint64_t time = 0;         // samples
    std::uint64_t key_ons = 0;      // every note
    std::uint64_t user_key_ons = 0; // notes on the user tone
    std::vector<RippedTone> tones;
    std::unordered_map<std::uint64_t, std::size_t> index; // tone bytes -> tones[]
};

void ripper_reset(Ripper& ripper);

// Decides the notes keyed on since the time last advanced.
void ripper_decide(Ripper& ripper);

// The log has ended: notes still undecided are decided.
void ripper_finish(Ripper& ripper);

// The ripper as the sink of a VGM scan: a register write to chip 0 or 1, and
// a wait, at which the notes keyed on before it are decided. The clock and
// whether a note waits to be decided are kept here, so that during a scan
// they can stay in registers; `flush` puts the clock back into the ripper.
struct RipSink {
    Ripper* r;
    std::uint64_t time = 0;
    bool any_pending = false;

    void write(unsigned chip, unsigned reg, unsigned value) {
        ChipRegisters& c = r->chip[chip & 1];
        reg &= 0x3F;
        const unsigned ch = reg - 0x20;
        if (ch < YM2413_CHANNELS && (value & ~c.reg[reg] & 0x10) != 0) { // key off to on
            c.pending = static_cast<std::uint16_t>(c.pending | (1u << ch));
            any_pending = true;
        }
        c.reg[reg] = static_cast<std::uint8_t>(value);
    }

    void wait(std::uint32_t samples) {
        if (any_pending) {
            r->time = time;
            ripper_decide(*r);
            any_pending = false;
        }
        time += samples;
    }

    void flush() { r->time = time; }
};

// Scans a log whose header has been read into the ripper, and decides the
// last notes. Returns 0 or -1 with the reason.
int ripper_scan(Ripper& ripper, VgmReader& reader, VgmError& error);

// Tones that differ only in the modulator's total level ($02 bits 5-0) as one,
// with the level the most key-ons used (the first used of those on a tie), in
// order of first use.
std::vector<RippedTone> merge_levels(const std::vector<RippedTone>& tones);

enum class RipFormat { text, list, y };

// Writes a tone with the comment lines that say where it comes from: the
// source, the chip when the log has two, the key-ons, the time of the first
// (m:ss.mmm) and the channels. `number` counts from 1.
void write_ripped_tone(std::FILE* out, const RippedTone& tone, RipFormat format,
                       const std::string& source, std::size_t number, bool two_chips);

} // namespace quarvox
