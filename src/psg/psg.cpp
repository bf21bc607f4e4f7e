#include "psg.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace quarvox {

namespace {

std::array<float, 32> amplitudes() {
    std::array<float, 32> a{};
    for (int level = 1; level < 32; ++level) {
        a[static_cast<std::size_t>(level)] =
            static_cast<float>(PSG_FULL_SCALE * std::pow(10.0, -1.5 * (31 - level) / 20.0));
    }
    return a;
}

const std::array<float, 32> AMPLITUDES = amplitudes();

// A period register pair; 0 counts as 1.
unsigned tone_period(const Psg& p, int channel) {
    const unsigned period =
        p.reg[2 * channel] | static_cast<unsigned>(p.reg[2 * channel + 1] & 0x0F) << 8;
    return std::max(period, 1u);
}

unsigned noise_ticks(const Psg& p) {
    return 2 * std::max<unsigned>(p.reg[6] & 0x1F, 1);
}

std::uint32_t envelope_ticks(const Psg& p) {
    const std::uint32_t period =
        std::max<std::uint32_t>(p.reg[11] | static_cast<std::uint32_t>(p.reg[12]) << 8, 1);
    return p.ym2149 ? period : 2 * period;
}

// The tick (from 1) at which a counter standing at `count` next wraps.
std::uint32_t ticks_to_wrap(std::uint32_t count, std::uint32_t period) {
    return count + 1 >= period ? 1 : period - count;
}

// Moves a counter on by `ticks`; returns how many times it wrapped.
template <typename Count>
std::uint64_t advance(Count& count, std::uint32_t period, std::uint64_t ticks) {
    if (ticks == 0) {
        return 0;
    }
    const std::uint32_t first = ticks_to_wrap(count, period);
    if (ticks < first) {
        count = static_cast<Count>(count + ticks);
        return 0;
    }
    ticks -= first;
    count = static_cast<Count>(ticks % period);
    return 1 + ticks / period;
}

void noise_shift(Psg& p) {
    const std::uint32_t bit = (p.noise ^ (p.noise >> 3)) & 1;
    p.noise = (p.noise >> 1) | bit << 16;
}

void envelope_step(Psg& p) {
    if (p.holding) {
        return;
    }
    const int steps = p.ym2149 ? 32 : 16;
    if (++p.envelope_step < steps) {
        return;
    }
    const unsigned shape = p.reg[13];
    if ((shape & 0x08) == 0) { // CONTINUE off: down to 0 and held there
        p.holding = true;
        p.envelope_step = static_cast<std::uint8_t>(steps - 1);
        p.attack = false;
    } else if ((shape & 0x01) != 0) { // HOLD: the cycle's last level, or its
        p.holding = true;             // other end with ALTERNATE
        p.envelope_step = static_cast<std::uint8_t>(steps - 1);
        p.attack = (shape & 0x02) != 0 ? !p.attack : p.attack;
    } else { // again, the other way with ALTERNATE
        p.envelope_step = 0;
        p.attack = (shape & 0x02) != 0 ? !p.attack : p.attack;
    }
}

// The 32-step level of a channel now.
unsigned channel_level(const Psg& p, int channel) {
    const unsigned amplitude = p.reg[8 + channel];
    if ((amplitude & 0x10) == 0) {
        const unsigned v = amplitude & 0x0F;
        return v == 0 ? 0 : 2 * v + 1;
    }
    const int top = p.ym2149 ? 31 : 15;
    const unsigned v = p.attack ? p.envelope_step : static_cast<unsigned>(top - p.envelope_step);
    return p.ym2149 || v == 0 ? v : 2 * v + 1;
}

bool channel_on(const Psg& p, int channel) {
    const unsigned mixer = p.reg[7];
    const bool tone = p.tone_out[channel] != 0 || ((mixer >> channel) & 1) != 0;
    const bool noise = (p.noise & 1) != 0 || ((mixer >> (channel + 3)) & 1) != 0;
    return tone && noise;
}

float channel_value(const Psg& p, int channel) {
    return channel_on(p, channel) ? AMPLITUDES[channel_level(p, channel)] : 0.0f;
}

// The counters' move of one tick.
void tick(Psg& p) {
    for (int c = 0; c < PSG_CHANNELS; ++c) {
        if (++p.tone_count[c] >= tone_period(p, c)) {
            p.tone_count[c] = 0;
            p.tone_out[c] ^= 1;
        }
    }
    if (++p.noise_count >= noise_ticks(p)) {
        p.noise_count = 0;
        noise_shift(p);
    }
    if (++p.envelope_count >= envelope_ticks(p)) {
        p.envelope_count = 0;
        envelope_step(p);
    }
}

} // namespace

float psg_amplitude(unsigned level) {
    return AMPLITUDES[level & 31];
}

void psg_reset(Psg& psg, bool ym2149) {
    std::memset(&psg, 0, sizeof psg);
    psg.ym2149 = ym2149;
    psg.noise = 1;
}

void psg_write(Psg& psg, unsigned reg, unsigned value) {
    reg &= 0x0F;
    psg.reg[reg] = static_cast<std::uint8_t>(value);
    if (reg == 13) {
        psg.envelope_count = 0;
        psg.envelope_step = 0;
        psg.attack = (value & 0x04) != 0;
        psg.holding = false;
    }
}

void psg_step(Psg& psg, float (&channel)[PSG_CHANNELS]) {
    tick(psg);
    for (int c = 0; c < PSG_CHANNELS; ++c) {
        channel[c] = channel_value(psg, c);
    }
}

void psg_run(Psg& p, float* out, std::size_t count, unsigned mute) {
    // The registers hold still within a run: the periods, and which
    // sources the channels heard follow.
    const std::size_t total = count;
    std::uint32_t period[PSG_CHANNELS];
    unsigned heard = 0;
    unsigned tones = 0;
    bool noise = false;
    bool envelope = false;
    for (int c = 0; c < PSG_CHANNELS; ++c) {
        period[c] = tone_period(p, c);
        const unsigned amplitude = p.reg[8 + c];
        if (((mute >> c) & 1) != 0 || amplitude == 0) {
            continue;
        }
        heard |= 1u << c;
        envelope = envelope || (amplitude & 0x10) != 0;
        tones |= ((p.reg[7] >> c) & 1) == 0 ? 1u << c : 0;
        noise = noise || ((p.reg[7] >> (c + 3)) & 1) == 0;
    }
    const std::uint32_t noise_period = noise_ticks(p);
    const std::uint32_t envelope_period = envelope_ticks(p);
    // The envelope is followed while it moves; once it holds, its counter
    // no longer matters until the next write, and moves on at the end.
    bool moving = envelope && !p.holding;
    std::size_t held_from = 0;

    while (count > 0 && heard != 0) {
        float value = 0.0f;
        for (int c = 0; c < PSG_CHANNELS; ++c) {
            value += ((heard >> c) & 1) != 0 ? channel_value(p, c) : 0.0f;
        }
        // The tick of the next change that is heard; the ticks before it
        // all sound as now.
        std::uint64_t next = count + 1;
        for (int c = 0; c < PSG_CHANNELS; ++c) {
            if (((tones >> c) & 1) != 0) {
                next = std::min<std::uint64_t>(next, ticks_to_wrap(p.tone_count[c], period[c]));
            }
        }
        if (noise) {
            next = std::min<std::uint64_t>(next, ticks_to_wrap(p.noise_count, noise_period));
        }
        if (moving) {
            next = std::min<std::uint64_t>(next, ticks_to_wrap(p.envelope_count, envelope_period));
        }
        const std::size_t quiet = static_cast<std::size_t>(next - 1);
        // Short of their next wraps, the followed counters just count.
        for (int c = 0; c < PSG_CHANNELS; ++c) {
            p.tone_count[c] =
                static_cast<std::uint16_t>(p.tone_count[c] + (((tones >> c) & 1) != 0 ? quiet : 0));
        }
        p.noise_count = static_cast<std::uint16_t>(p.noise_count + (noise ? quiet : 0));
        p.envelope_count += moving ? static_cast<std::uint32_t>(quiet) : 0;
        if (value != 0.0f) {
            for (std::size_t i = 0; i < quiet; ++i) {
                out[i] += value;
            }
        }
        out += quiet;
        count -= quiet;
        if (count == 0) {
            break;
        }
        // The tick of the change itself, for the counters followed.
        for (int c = 0; c < PSG_CHANNELS; ++c) {
            if (((tones >> c) & 1) != 0 && ++p.tone_count[c] >= period[c]) {
                p.tone_count[c] = 0;
                p.tone_out[c] ^= 1;
            }
        }
        if (noise && ++p.noise_count >= noise_period) {
            p.noise_count = 0;
            noise_shift(p);
        }
        if (moving && ++p.envelope_count >= envelope_period) {
            p.envelope_count = 0;
            envelope_step(p);
            if (p.holding) {
                moving = false;
                held_from = total - count + 1;
            }
        }
        float sum = 0.0f;
        for (int c = 0; c < PSG_CHANNELS; ++c) {
            sum += ((heard >> c) & 1) != 0 ? channel_value(p, c) : 0.0f;
        }
        *out++ += sum;
        --count;
    }

    // The counters no channel heard, moved on over the whole run at once.
    for (int c = 0; c < PSG_CHANNELS; ++c) {
        if (((tones >> c) & 1) == 0) {
            p.tone_out[c] ^=
                static_cast<std::uint8_t>(advance(p.tone_count[c], period[c], total) & 1);
        }
    }
    if (!noise) {
        for (std::uint64_t n = advance(p.noise_count, noise_period, total); n > 0; --n) {
            noise_shift(p);
        }
    }
    if (!envelope) {
        for (std::uint64_t n = advance(p.envelope_count, envelope_period, total);
             n > 0 && !p.holding; --n) {
            envelope_step(p);
        }
    } else if (!moving) {
        advance(p.envelope_count, envelope_period, total - (p.holding ? held_from : 0));
    }
}

} // namespace quarvox
