#include "scc.hpp"

#include <algorithm>
#include <cstring>

namespace quarvox {

namespace {

std::uint32_t step_cycles(const Scc& s, int channel) {
    return static_cast<std::uint32_t>(s.frequency[channel]) + 1;
}

const std::int8_t* wave_of(const Scc& s, int channel) {
    return s.wave[channel == 4 && !s.plus ? 3 : channel];
}

bool heard(const Scc& s, int channel, unsigned mute) {
    return ((mute >> channel) & 1) == 0 && ((s.keys >> channel) & 1) != 0 && s.volume[channel] != 0;
}

float channel_value(const Scc& s, int channel) {
    if (((s.keys >> channel) & 1) == 0) {
        return 0.0f;
    }
    return static_cast<float>(wave_of(s, channel)[s.position[channel]] * s.volume[channel]) *
           SCC_UNIT;
}

// Moves a channel on by `cycles`.
void advance(Scc& s, int channel, std::uint64_t cycles) {
    const std::uint64_t total = s.count[channel] + cycles;
    const std::uint32_t period = step_cycles(s, channel);
    s.position[channel] = static_cast<std::uint8_t>((s.position[channel] + total / period) & 31);
    s.count[channel] = static_cast<std::uint32_t>(total % period);
}

// The ticks (from 1) until the channel's sample next changes.
std::uint64_t ticks_to_change(const Scc& s, int channel) {
    const std::uint32_t period = step_cycles(s, channel);
    const std::uint32_t left = period > s.count[channel] ? period - s.count[channel] : 1;
    return (left + SCC_CYCLES_PER_TICK - 1) / SCC_CYCLES_PER_TICK;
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

void scc_step(Scc& scc, float (&channel)[SCC_CHANNELS]) {
    for (int c = 0; c < SCC_CHANNELS; ++c) {
        advance(scc, c, SCC_CYCLES_PER_TICK);
        channel[c] = channel_value(scc, c);
    }
}

void scc_run(Scc& s, float* out, std::size_t count, unsigned mute) {
    while (count > 0) {
        float value = 0.0f;
        std::uint64_t next = count + 1;
        for (int c = 0; c < SCC_CHANNELS; ++c) {
            if (heard(s, c, mute)) {
                value += channel_value(s, c);
                next = std::min(next, ticks_to_change(s, c));
            }
        }
        const std::size_t quiet = static_cast<std::size_t>(next - 1);
        if (quiet > 0) {
            for (int c = 0; c < SCC_CHANNELS; ++c) {
                advance(s, c, std::uint64_t{SCC_CYCLES_PER_TICK} * quiet);
            }
            if (value != 0.0f) {
                for (std::size_t i = 0; i < quiet; ++i) {
                    out[i] += value;
                }
            }
            out += quiet;
            count -= quiet;
        }
        if (count > 0) {
            float channel[SCC_CHANNELS];
            scc_step(s, channel);
            float sum = 0.0f;
            for (int c = 0; c < SCC_CHANNELS; ++c) {
                sum += ((mute >> c) & 1) != 0 ? 0.0f : channel[c];
            }
            *out++ += sum;
            --count;
        }
    }
}

} // namespace quarvox
