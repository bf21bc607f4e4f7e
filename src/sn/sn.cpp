/*
 * Computes the SN76489's output one tick at a time, or over a whole run with the same resulting
 * state. sn_write decodes register bytes into the Sn record; tick then moves the tone counters
 * before the noise, because the noise may be clocked by a flip of the third tone in that same
 * tick. sn_run jumps from one audible flip to the next and settles the unheard counters at the
 * end, so a change to tick must be matched there. sn_reset has to come first, since the noise
 * shifts need a width from 1 to 32.
 */
#include "sn.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace quarvox {

namespace {

// Steps of 2 dB divide the amplitude by 10 every ten levels: level 0 gives 182, level 10 gives
// 18.2. Level 15 keeps the zero of the initializer instead of following the curve.
std::array<float, 16> amplitudes() {
    std::array<float, 16> a{};
    for (int level = 0; level < 15; ++level) {
        a[static_cast<std::size_t>(level)] =
            static_cast<float>(SN_FULL_SCALE * std::pow(10.0, -2.0 * level / 20.0));
    }
    return a; // 15 is off
}

const std::array<float, 16> AMPLITUDES = amplitudes();

// Leaves just the top bit set, 0x8000 at width 16. A register of all zeros would feed back zeros
// in both modes and never leave that state.
void restart_noise(Sn& s) {
    s.noise = 1u << (s.width - 1);
}

void noise_shift(Sn& s) {
    const bool white = (s.noise_mode & 0x04) != 0;
    // Periodic mode feeds bit 0 back in at the top, so the single bit of a restart comes round
    // once in `width` shifts. In white mode, taps of 0x0009 feed back bit 0 xor bit 3.
    const std::uint32_t bit =
        white ? static_cast<std::uint32_t>(__builtin_parity(s.noise & s.feedback)) : (s.noise & 1);
    s.noise = (s.noise >> 1) | bit << (s.width - 1);
}

float channel_value(const Sn& s, int channel) {
    const float a = AMPLITUDES[s.attenuation[channel]];
    const bool high = channel < 3 ? s.out[channel] != 0 : (s.noise & 1) != 0;
    // A channel on both sides counts in full, on one side by half, on neither as 0: the two sides
    // are averaged into one mono value.
    const int sides = ((s.stereo >> channel) & 1) + ((s.stereo >> (channel + 4)) & 1);
    return (high ? a : -a) * 0.5f * static_cast<float>(sides);
}

// The tick (from 1) at which a counter standing at `count` next wraps.
std::uint32_t wrap_ticks(std::uint32_t count, std::uint32_t period) {
    // With period 10, count 3 wraps on tick 7. A count already at or past the period, as after a
    // write that shortened it, wraps on the very next tick.
    return count + 1 >= period ? 1 : period - count;
}

// Moves a counter on by `ticks`; returns how many times it wrapped.
std::uint64_t advance(std::uint16_t& count, std::uint32_t period, std::uint64_t ticks) {
    if (ticks == 0) {
        return 0;
    }
    // The first wrap may come early, the later ones are a full period apart. Count 3, period 10
    // and 30 ticks: the first wrap takes 7, the other 23 give two more and leave count 3, so 3 is
    // returned. The period must not be 0.
    const std::uint32_t first = wrap_ticks(count, period);
    if (ticks < first) {
        count = static_cast<std::uint16_t>(count + ticks);
        return 0;
    }
    ticks -= first;
    count = static_cast<std::uint16_t>(ticks % period);
    return 1 + ticks / period;
}

// One tick of the noise channel: its counter at its rate, or tone 3's flip
// for rate 3; each rise of its output shifts the register.
void noise_tick(Sn& s, bool tone3_flipped) {
    const unsigned rate = s.noise_mode & 0x03;
    bool flip = false;
    if (rate == 3) {
        flip = tone3_flipped;
    } else if (++s.count[3] >= (16u << rate)) {
        s.count[3] = 0;
        flip = true;
    }
    if (flip) {
        s.out[3] ^= 1;
        if (s.out[3] != 0) {
            noise_shift(s);
        }
    }
}

void tick(Sn& s) {
    bool tone3_flipped = false;
    for (int c = 0; c < 3; ++c) {
        const unsigned period = s.period[c];
        // The counter stands still here and no flip is reported, so noise at rate 3 stops while
        // this holds for the third tone.
        if (period <= 1) {
            s.out[c] = 1;
            continue;
        }
        if (++s.count[c] >= period) {
            s.count[c] = 0;
            s.out[c] ^= 1;
            tone3_flipped = tone3_flipped || c == 2;
        }
    }
    noise_tick(s, tone3_flipped);
}

} // namespace

void sn_reset(Sn& sn, std::uint16_t feedback, std::uint8_t width) {
    std::memset(&sn, 0, sizeof sn);
    sn.feedback = feedback != 0 ? feedback : 0x0009;
    sn.width = width >= 1 && width <= 32 ? width : 16;
    sn.stereo = 0xFF;
    for (std::uint8_t& a : sn.attenuation) {
        a = 15;
    }
    // Must follow the setting of the width, which places the restart bit.
    restart_noise(sn);
}

void sn_write(Sn& sn, unsigned value) {
    if ((value & 0x80) != 0) {
        // The latch outlives this call, so later bytes without bit 7 go to the same register.
        sn.latched = static_cast<std::uint8_t>((value >> 4) & 0x07);
    }
    const int channel = sn.latched >> 1;
    if ((sn.latched & 1) != 0) {
        sn.attenuation[channel] = static_cast<std::uint8_t>(value & 0x0F);
    } else if (channel == 3) {
        sn.noise_mode = static_cast<std::uint8_t>(value & 0x07);
        restart_noise(sn);
    } else if ((value & 0x80) != 0) {
        // The two kinds of byte each replace their own part of the 10-bit period: 0x8E then 0x0F
        // sets tone 0 to 0x00E, then 0x0FE (254). The counter is not restarted.
        sn.period[channel] =
            static_cast<std::uint16_t>((sn.period[channel] & 0x3F0) | (value & 0x0F));
    } else {
        sn.period[channel] =
            static_cast<std::uint16_t>((sn.period[channel] & 0x00F) | (value & 0x3F) << 4);
    }
}

void sn_stereo(Sn& sn, unsigned value) {
    sn.stereo = static_cast<std::uint8_t>(value);
}

void sn_step(Sn& sn, float (&channel)[SN_CHANNELS]) {
    tick(sn);
    for (int c = 0; c < SN_CHANNELS; ++c) {
        channel[c] = channel_value(sn, c);
    }
}

void sn_run(Sn& sn, float* out, std::size_t count, unsigned mute) {
    if (count == 0) {
        return; // no tick, not even the one that holds a tone of period 0 or 1 high
    }
    // The registers hold still within a run: which counters the channels
    // heard follow, and their periods.
    const std::size_t total = count;
    const unsigned rate = sn.noise_mode & 0x03;
    unsigned heard = 0;
    for (int c = 0; c < SN_CHANNELS; ++c) {
        heard |= ((mute >> c) & 1) == 0 && sn.attenuation[c] != 15 ? 1u << c : 0;
    }
    const bool noise = (heard & 8) != 0;
    unsigned followed = 0; // tones whose flips are heard
    // The third tone is also followed when it is muted itself but clocks a noise that is heard.
    for (int c = 0; c < 3; ++c) {
        if (sn.period[c] <= 1) {
            sn.out[c] = 1; // held high
        } else if (((heard >> c) & 1) != 0 || (c == 2 && noise && rate == 3)) {
            followed |= 1u << c;
        }
    }
    const std::uint32_t noise_period = 16u << rate;
    std::uint64_t tone2_flips = 0; // of a followed tone 2, for the noise's clock
    while (count > 0 && heard != 0) {
        float value = 0.0f;
        for (int c = 0; c < SN_CHANNELS; ++c) {
            value += ((heard >> c) & 1) != 0 ? channel_value(sn, c) : 0.0f;
        }
        // The tick of the nearest audible flip, counted from 1. The starting value of count + 1
        // means no flip within the run, and makes the quiet stretch below cover all that is left.
        std::uint64_t next = count + 1;
        for (int c = 0; c < 3; ++c) {
            if (((followed >> c) & 1) != 0) {
                next = std::min<std::uint64_t>(next, wrap_ticks(sn.count[c], sn.period[c]));
            }
        }
        if (noise && rate != 3) {
            next = std::min<std::uint64_t>(next, wrap_ticks(sn.count[3], noise_period));
        }
        // The ticks before the flip hold one constant sum. No followed counter can wrap in them,
        // so adding to the counts is enough.
        const std::size_t quiet = static_cast<std::size_t>(next - 1);
        for (int c = 0; c < 3; ++c) {
            sn.count[c] =
                static_cast<std::uint16_t>(sn.count[c] + (((followed >> c) & 1) != 0 ? quiet : 0));
        }
        sn.count[3] = static_cast<std::uint16_t>(sn.count[3] + (noise && rate != 3 ? quiet : 0));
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
        // The tick of the change, for the counters followed.
        bool tone2_flipped = false;
        for (int c = 0; c < 3; ++c) {
            if (((followed >> c) & 1) != 0 && ++sn.count[c] >= sn.period[c]) {
                sn.count[c] = 0;
                sn.out[c] ^= 1;
                tone2_flipped = tone2_flipped || c == 2;
            }
        }
        tone2_flips += tone2_flipped ? 1 : 0;
        if (noise) {
            noise_tick(sn, tone2_flipped);
        }
        float sum = 0.0f;
        for (int c = 0; c < SN_CHANNELS; ++c) {
            sum += ((heard >> c) & 1) != 0 ? channel_value(sn, c) : 0.0f;
        }
        *out++ += sum;
        --count;
    }
    // The counters no channel heard, moved on over the whole run at once.
    for (int c = 0; c < 3; ++c) {
        // Periods of 0 and 1 are left out because tick does not move their counters. The followed
        // tones have already moved in the loop above.
        if (sn.period[c] > 1 && ((followed >> c) & 1) == 0) {
            const std::uint64_t flips = advance(sn.count[c], sn.period[c], total);
            sn.out[c] ^= static_cast<std::uint8_t>(flips & 1);
            tone2_flips += c == 2 ? flips : 0;
        }
    }
    if (!noise) {
        const std::uint64_t flips =
            rate == 3 ? tone2_flips : advance(sn.count[3], noise_period, total);
        // Only rising flips shift the register, and they alternate with falling ones. Three flips
        // from low rise twice, (3 + 1) / 2; three from high rise once, 3 / 2.
        const std::uint64_t rising = sn.out[3] == 0 ? (flips + 1) / 2 : flips / 2;
        sn.out[3] ^= static_cast<std::uint8_t>(flips & 1);
        for (std::uint64_t n = 0; n < rising; ++n) {
            noise_shift(sn);
        }
    }
}

} // namespace quarvox
