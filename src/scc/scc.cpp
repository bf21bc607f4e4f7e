/*
 * Plays five wavetable channels from one record: scc_write sets the registers, and scc_step or
 * scc_run moves time on in ticks of 8 cycles. Each channel's `position` and `count` move on even
 * while it is silent, so it comes back in at the right place in its waveform. scc_run reaches the
 * same state as repeated steps by shortcuts: silent channels jump ahead by division, and heard
 * ones are filled in stretches of one value. scc_reset has to come first, as the record has no
 * initial values.
 */
#include "scc.hpp"

#include <algorithm>
#include <cstring>

namespace quarvox {

namespace {

// At least 1 even for frequency 0, so the division in advance and the loop in tick are well
// defined.
std::uint32_t step_cycles(const Scc& s, int channel) {
    return static_cast<std::uint32_t>(s.frequency[channel]) + 1;
}

const std::int8_t* wave_of(const Scc& s, int channel) {
    return s.wave[channel == 4 && !s.plus ? 3 : channel];
}

int channel_value(const Scc& s, int channel) {
    if (((s.keys >> channel) & 1) == 0) {
        return 0;
    }
    return wave_of(s, channel)[s.position[channel]] * s.volume[channel];
}

// Moves a channel on by one tick: a step or a few (of a short period).
void tick(Scc& s, int channel) {
    const std::uint32_t period = step_cycles(s, channel);
    std::uint32_t count = s.count[channel] + SCC_CYCLES_PER_TICK;
    unsigned position = s.position[channel];
    // With a period of 3 and a count of 2, a tick makes 10 cycles: three steps, and 1 cycle is
    // carried over.
    while (count >= period) {
        count -= period;
        ++position;
    }
    s.count[channel] = count;
    s.position[channel] = static_cast<std::uint8_t>(position & 31);
}

// Moves a channel on by `cycles` at once.
void advance(Scc& s, int channel, std::uint64_t cycles) {
    const std::uint64_t total = s.count[channel] + cycles;
    const std::uint32_t period = step_cycles(s, channel);
    s.position[channel] = static_cast<std::uint8_t>((s.position[channel] + total / period) & 31);
    s.count[channel] = static_cast<std::uint32_t>(total % period);
}

// A heard channel over `count` ticks, its output added to acc[]: the ticks
// between its steps all at one value.
void run_channel(Scc& s, int channel, std::int32_t* acc, std::size_t count) {
    const std::uint32_t period = step_cycles(s, channel);
    std::int32_t value = channel_value(s, channel);
    std::size_t i = 0;
    while (i < count) {
        const std::uint32_t c = s.count[channel];
        // Ticks until the next step, rounded up: at 90 of 100 cycles it is 2, so one more tick
        // holds the old value. A write that shortens the period can leave the count past it; the
        // step then comes at once, and the unsigned subtraction can't wrap.
        const std::uint32_t next =
            c >= period ? 1 : (period - c + SCC_CYCLES_PER_TICK - 1) / SCC_CYCLES_PER_TICK;
        const std::size_t same = std::min<std::size_t>(next - 1, count - i);
        for (std::size_t j = 0; j < same; ++j) {
            acc[i + j] += value;
        }
        s.count[channel] = c + static_cast<std::uint32_t>(SCC_CYCLES_PER_TICK * same);
        i += same;
        if (i == count) {
            break;
        }
        tick(s, channel);
        value = channel_value(s, channel);
        acc[i++] += value;
    }
}

} // namespace

void scc_reset(Scc& scc, bool plus) {
    std::memset(&scc, 0, sizeof scc);
    scc.plus = plus;
}

void scc_write(Scc& scc, unsigned port, unsigned reg, unsigned value) {
    switch (port) {
    case 0: // the SCC's waveform area: channel 5 has none of its own
        if (reg < 0x80) {
            scc.wave[reg >> 5][reg & 31] = static_cast<std::int8_t>(value);
        }
        break;
    case 4: // the SCC+'s
        if (reg < 0xA0) {
            scc.wave[reg >> 5][reg & 31] = static_cast<std::int8_t>(value);
        }
        break;
    case 1:
        if (reg < 10) {
            std::uint16_t& f = scc.frequency[reg >> 1];
            f = (reg & 1) == 0 ? static_cast<std::uint16_t>((f & 0xF00) | (value & 0xFF))
                               : static_cast<std::uint16_t>((f & 0x0FF) | (value & 0x0F) << 8);
        }
        break;
    case 2:
        if (reg < 5) {
            scc.volume[reg] = static_cast<std::uint8_t>(value & 0x0F);
        }
        break;
    case 3:
        scc.keys = static_cast<std::uint8_t>(value & 0x1F);
        break;
    default: // the test register, and ports of no register
        break;
    }
}

void scc_step(Scc& scc, int (&channel)[SCC_CHANNELS]) {
    for (int c = 0; c < SCC_CHANNELS; ++c) {
        tick(scc, c);
        channel[c] = channel_value(scc, c);
    }
}

void scc_run(Scc& s, float* out, std::size_t count, unsigned mute) {
    constexpr std::size_t BLOCK = 1024;
    std::int32_t acc[BLOCK];
    while (count > 0) {
        const std::size_t n = std::min(count, BLOCK);
        bool sounding = false;
        for (int c = 0; c < SCC_CHANNELS; ++c) {
            // A channel at volume 0 would add only zeros, so it takes the short way too.
            const bool heard =
                ((mute >> c) & 1) == 0 && ((s.keys >> c) & 1) != 0 && s.volume[c] != 0;
            if (!heard) {
                advance(s, c, std::uint64_t{SCC_CYCLES_PER_TICK} * n);
                continue;
            }
            // The buffer is cleared only when a first heard channel turns up; a block with none
            // leaves `out` as it was.
            if (!sounding) {
                std::fill(acc, acc + n, 0);
                sounding = true;
            }
            run_channel(s, c, acc, n);
        }
        if (sounding) {
            for (std::size_t i = 0; i < n; ++i) {
                out[i] += static_cast<float>(acc[i]) * SCC_UNIT;
            }
        }
        out += n;
        count -= n;
    }
}

} // namespace quarvox
