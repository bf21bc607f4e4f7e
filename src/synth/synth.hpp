// Channel 0 of the whole chip (chip.hpp) playing the user tone, as
// quarvox-render and the page play one note: register writes at frame
// boundaries, and the carrier's output O frame by frame (-2043..+2042), the
// value that goes to the DAC as the 9-bit code of synth_dac_code.
//
// synth_write stands for a write that reaches the chip just before cycle 0
// of the next frame to be computed, frame n: its address 3 cycles before
// that cycle and its data at it (a second write before the same frame
// follows 6 cycles on). So, as the chip takes them:
//   - a user-tone byte ($00..$07) is used by the carrier from frame n and by
//     the modulator from frame n + 1;
//   - a channel register ($10, $20, $30) is latched at cycle 0 of frame n + 1:
//     the carrier sees it from frame n + 1, the modulator from frame n + 2.
// A host must leave two frames after a write to a channel register before
// its next write: on the chip an address written before the latch would
// lose it. synth_write does not check that.
//
// Computation only: no I/O, no allocation. The state is the chip's record.
#pragma once

#include "chip.hpp"
#include "types.hpp"

#include <cstddef>
#include <cstdint>

namespace quarvox {

struct Synth {
    Chip chip;
    std::int64_t last_data; // the bus position of the last data write
};

// The state right after reset: every register 0, every envelope silent.
void synth_reset(Synth& synth);

// A write of `value` to register `reg` before the next frame. Returns 0, or
// -1 for a register outside the set ($00..$07, and for a player of several
// voices and the drums $0E and every channel's $10-$18, $20-$28, $30-$38),
// which is ignored.
int synth_write(Synth& synth, int reg, int value);

// Computes the next frame and returns the carrier's output O; when `chip` is
// not null, the whole chip's MO + RO of the frame goes there.
std::int32_t synth_step(Synth& synth, std::int16_t* chip = nullptr);

// Computes `count` frames: the carrier's output O of each into `out`, and
// when `chip` is not null the whole chip's output MO + RO into it
// (CHIP_SILENT_OUTPUT with nothing sounding).
void synth_render(Synth& synth, std::int16_t* out, std::size_t count, std::int16_t* chip = nullptr);

// The channel's operators as the chip holds them: 0 the modulator, 1 the
// carrier.
inline const ChipSlot& synth_slot(const Synth& synth, int op) {
    return synth.chip.slot[op == 0 ? 0 : 3];
}

} // namespace quarvox
