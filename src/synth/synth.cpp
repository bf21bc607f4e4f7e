/*
 * Turns register writes made between frames into timed bus events, then hands out channel 0's
 * carrier and the summed pins, frame by frame or in blocks.
 */
#include "synth.hpp"

#include <algorithm>

namespace quarvox {

void synth_reset(Synth& synth) {
    chip_reset(synth.chip);
    // Far enough back not to delay the first write: at frame 0 its address goes to max(-3, -97) =
    // -3.
    synth.last_data = -100;
}

int synth_write(Synth& synth, int reg, int value) {
    const bool channel = reg >= 0x10 && reg < 0x40 && (reg & 15) < CHIP_CHANNELS;
    if (!((reg >= 0 && reg < 8) || reg == 0x0E || channel)) {
        return -1;
    }
    const auto cycle0 = static_cast<std::int64_t>(18 * synth.chip.frame);
    // With frame 2 next, cycle0 is 36: one write takes cycles 33 and 36, a second 39 and 42, so
    // events stay in order.
    const std::int64_t address = std::max(cycle0 - 3, synth.last_data + 3);
    chip_bus(synth.chip, address, false, reg);
    chip_bus(synth.chip, address + 3, true, value);
    synth.last_data = address + 3;
    return 0;
}

std::int32_t synth_step(Synth& synth, std::int16_t* chip) {
    ChipFrame frame;
    chip_step(synth.chip, frame);
    if (chip != nullptr) {
        *chip = static_cast<std::int16_t>(frame.mo + frame.ro);
    }
    return frame.carrier[0];
}

void synth_render(Synth& synth, std::int16_t* out, std::size_t count, std::int16_t* chip) {
    // chip_run takes at most CHIP_RUN frames, so longer requests pass through this buffer in
    // pieces.
    ChipFrame frames[CHIP_RUN];
    while (count > 0) {
        const std::size_t n = std::min(count, CHIP_RUN);
        chip_run(synth.chip, frames, n);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = frames[i].carrier[0];
        }
        if (chip != nullptr) {
            for (std::size_t i = 0; i < n; ++i) {
                chip[i] = static_cast<std::int16_t>(frames[i].mo + frames[i].ro);
            }
            chip += n;
        }
        out += n;
        count -= n;
    }
}

} // namespace quarvox
