#include "sn.hpp"

#include <array>
#include <cmath>
#include <cstring>

namespace quarvox {

namespace {

std::array<float, 16> amplitudes() {
    std::array<float, 16> a{};
    for (int level = 0; level < 15; ++level) {
        a[static_cast<std::size_t>(level)] =
            static_cast<float>(SN_FULL_SCALE * std::pow(10.0, -2.0 * level / 20.0));
    }
    return a; // 15 is off
}

const std::array<float, 16> AMPLITUDES = amplitudes();

void restart_noise(Sn& s) {
    s.noise = 1u << (s.width - 1);
}

void noise_shift(Sn& s) {
    const bool white = (s.noise_mode & 0x04) != 0;
    const std::uint32_t bit =
        white ? static_cast<std::uint32_t>(__builtin_parity(s.noise & s.feedback)) : (s.noise & 1);
    s.noise = (s.noise >> 1) | bit << (s.width - 1);
}

float channel_value(const Sn& s, int channel) {
    const float a = AMPLITUDES[s.attenuation[channel]];
    const bool high = channel < 3 ? s.out[channel] != 0 : (s.noise & 1) != 0;
    const int sides = ((s.stereo >> channel) & 1) + ((s.stereo >> (channel + 4)) & 1);
    return (high ? a : -a) * 0.5f * static_cast<float>(sides);
}

void tick(Sn& s) {
    bool tone3_flipped = false;
    for (int c = 0; c < 3; ++c) {
        const unsigned period = s.period[c];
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

} // namespace

void sn_reset(Sn& sn, std::uint16_t feedback, std::uint8_t width) {
    std::memset(&sn, 0, sizeof sn);
    sn.feedback = feedback != 0 ? feedback : 0x0009;
    sn.width = width >= 1 && width <= 32 ? width : 16;
    sn.stereo = 0xFF;
    for (std::uint8_t& a : sn.attenuation) {
        a = 15;
    }
    restart_noise(sn);
}

void sn_write(Sn& sn, unsigned value) {
    if ((value & 0x80) != 0) {
        sn.latched = static_cast<std::uint8_t>((value >> 4) & 0x07);
    }
    const int channel = sn.latched >> 1;
    if ((sn.latched & 1) != 0) {
        sn.attenuation[channel] = static_cast<std::uint8_t>(value & 0x0F);
    } else if (channel == 3) {
        sn.noise_mode = static_cast<std::uint8_t>(value & 0x07);
        restart_noise(sn);
    } else if ((value & 0x80) != 0) {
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
    for (std::size_t i = 0; i < count; ++i) {
        tick(sn);
        float sum = 0.0f;
        for (int c = 0; c < SN_CHANNELS; ++c) {
            if (((mute >> c) & 1) == 0 && sn.attenuation[c] != 15) {
                sum += channel_value(sn, c);
            }
        }
        out[i] += sum;
    }
}

} // namespace quarvox
