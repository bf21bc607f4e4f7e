#include "synth.hpp"

#include "tables.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quarvox {

namespace {

using namespace synth_tables;

constexpr int MOD = 0;
constexpr int CAR = 1;

constexpr std::int32_t LEVEL_SILENT = 127;

// Channel register slots in Synth::channel.
constexpr int CH_FNUM = 0;   // $10: F-number bits 7-0
constexpr int CH_BLOCK = 1;  // $20: -- SUS KEY B2 B1 B0 F8
constexpr int CH_VOLUME = 2; // $30: instrument (7-4), volume (3-0)

// One operator's view of the user tone and the channel registers.
//
//   $00/$01  AM PM EG KR ML ML ML ML
//   $02      KL KL TL TL TL TL TL TL    (modulator)
//   $03      KL KL -- WC WM FB FB FB    (carrier KSL, both waveforms, feedback)
//   $04/$05  AR AR AR AR DR DR DR DR
//   $06/$07  SL SL SL SL RR RR RR RR
OperatorView derive_operator(const std::uint8_t* tone, const std::uint8_t* channel, int op) {
    const int flags = tone[op];
    const int fnum = channel[CH_FNUM] | ((channel[CH_BLOCK] & 1) << 8);
    const int block = (channel[CH_BLOCK] >> 1) & 7;
    const int volume = channel[CH_VOLUME] & 15;

    OperatorView v{};
    v.fnum2 = 2 * fnum;
    v.block = block;
    v.mult_x2 = MULTIPLE_X2[static_cast<std::size_t>(flags & 15)];
    v.am = (flags & 0x80) != 0;
    v.pm = (flags & 0x40) != 0;
    v.sustained = (flags & 0x20) != 0;
    const bool full_key_scale = (flags & 0x10) != 0;

    const int ksl = op == MOD ? tone[2] >> 6 : tone[3] >> 6;
    const int total = op == MOD ? 2 * (tone[2] & 63) : 8 * volume;
    const int base = std::max(0, KEY_SCALE[static_cast<std::size_t>(fnum >> 5)] - 8 * (8 - block));
    const int key_scale = ksl == 0 ? 0 : ksl == 1 ? base >> 1 : ksl == 2 ? base : 2 * base;
    v.attenuation = key_scale + total;

    const int key_code = 2 * block + (fnum >> 8);
    v.rate_offset = full_key_scale ? key_code : key_code >> 2;

    v.ar = static_cast<std::uint8_t>(tone[4 + op] >> 4);
    v.dr = static_cast<std::uint8_t>(tone[4 + op] & 15);
    v.sl = static_cast<std::uint8_t>(tone[6 + op] >> 4);
    v.rr = static_cast<std::uint8_t>(tone[6 + op] & 15);
    v.feedback = op == MOD ? static_cast<std::uint8_t>(tone[3] & 7) : 0;
    v.half_wave = (tone[3] & (op == MOD ? 0x08 : 0x10)) != 0;
    v.key = (channel[CH_BLOCK] & 0x10) != 0;
    v.sus = (channel[CH_BLOCK] & 0x20) != 0;
    return v;
}

ChannelView derive_view(const std::uint8_t* tone, const std::uint8_t* channel) {
    return ChannelView{{derive_operator(tone, channel, MOD), derive_operator(tone, channel, CAR)}};
}

// What every slot of a frame shares: the envelope timer and both LFOs.
struct FrameClock {
    std::uint32_t quarter; // n & 3, the position within a 4-frame group
    std::uint32_t low;     // m & 3
    std::uint32_t shift;   // sh: trailing zeros of m plus 1, or 0
    std::int32_t tremolo;  // am(n), 0..13
    std::uint32_t vibrato; // v(n), 0..7
};

// The phase increment of one frame, vibrato included.
std::uint32_t phase_increment(const OperatorView& v, std::uint32_t vibrato) {
    std::int32_t f2 = v.fnum2;
    if (v.pm) {
        // v = 0..7: 0, +F2>>8, +F2>>7, +F2>>8, 0, -F2>>8, -F2>>7, -F2>>8.
        const std::int32_t step = (vibrato & 3) == 0 ? 0 : (vibrato & 3) == 2 ? f2 >> 7 : f2 >> 8;
        f2 += (vibrato & 4) != 0 ? -step : step;
    }
    const std::int32_t g = (f2 << v.block) >> 1;
    return static_cast<std::uint32_t>((g * v.mult_x2) >> 1);
}

// The operator output O for a 10-bit phase index, the total attenuation and
// the raw envelope level.
std::int32_t operator_output(std::uint32_t q, std::int32_t attenuation, std::int32_t level,
                             bool half_wave) {
    if (level == LEVEL_SILENT) {
        return 0;
    }
    const std::uint32_t index = (q & 0x100) != 0 ? (q & 255) ^ 255 : q & 255;
    const std::int32_t att = std::min<std::int32_t>(LOG_SINE[index] + 16 * attenuation, 4095);
    const std::int32_t mag = EXPONENT[static_cast<std::uint32_t>(att & 255)] >> (att >> 8);
    if ((q & 0x200) == 0) {
        return mag;
    }
    return half_wave ? -1 : ~mag;
}

// One frame of an operator's envelope: from L(n), S(n) to L(n+1), S(n+1).
// Returns whether the key-on event happened.
bool envelope_update(OperatorState& s, const OperatorView& v, bool carrier,
                     const FrameClock& clock) {
    const std::int32_t level = s.level;
    const bool off = level >= 124;
    const bool key = v.key;
    const bool event = s.state == EnvelopeState::release && key && off;

    // The base rate, then the overrides.
    int rate;
    if (event) {
        rate = v.ar;
    } else {
        switch (s.state) {
        case EnvelopeState::attack:
            rate = v.ar;
            break;
        case EnvelopeState::decay:
            rate = v.dr;
            break;
        case EnvelopeState::sustain:
            rate = v.sustained ? 0 : v.rr;
            break;
        case EnvelopeState::release:
        default:
            rate = v.sus ? 5 : v.rr;
            break;
        }
    }
    if (!carrier && !key) {
        rate = 0; // the modulator freezes at key-off
    } else if (key && s.state == EnvelopeState::release && !off) {
        rate = 12; // damp a sounding note before the attack
    } else if (carrier && !key && !v.sus && !v.sustained) {
        rate = 7; // percussive release
    }

    const bool zero_rate = rate == 0;
    std::int32_t r6 = 4 * rate + v.rate_offset;
    if (r6 >= 64) {
        r6 = 60 + (v.rate_offset & 3);
    }
    const std::int32_t rh = r6 >> 2;
    const std::uint32_t rl = static_cast<std::uint32_t>(r6 & 3);

    const bool inc_hi = RATE_FINE[rl][clock.low] != 0;
    bool inc_lo = false;
    if (rh < 12 && !zero_rate) {
        const std::uint32_t t = (clock.shift + static_cast<std::uint32_t>(rh)) & 15;
        inc_lo = t == 12 || (t == 13 && (rl & 2) != 0) || (t == 14 && (rl & 1) != 0);
    }

    std::int32_t next = level;
    if (s.state != EnvelopeState::attack && off && !event) {
        next = LEVEL_SILENT;
    }
    if (rh == 15 && event) {
        next = 0;
    }

    std::int32_t step = 0;
    const auto decay_step = [&]() -> std::int32_t {
        if (zero_rate) {
            return 0;
        }
        const bool odd = (clock.quarter & 1) != 0;
        const bool last = clock.quarter == 3;
        switch (rh) {
        case 15:
            return 2;
        case 14:
            return inc_hi ? 2 : 1;
        case 13:
            return inc_hi || odd ? 1 : 0;
        case 12:
            return (inc_hi ? odd : last) ? 1 : 0;
        default:
            return inc_lo && last ? 1 : 0;
        }
    };
    switch (s.state) {
    case EnvelopeState::attack:
        if (rh != 15 && key && level != 0) {
            const std::int32_t shift = rh < 12 ? (inc_lo ? 1 : 0) : rh - 11 + (inc_hi ? 1 : 0);
            if (shift > 0) {
                step = ~level >> (5 - shift);
            }
        }
        break;
    case EnvelopeState::decay:
        if (!off && !event && (level >> 3) != v.sl) {
            step = decay_step();
        }
        break;
    case EnvelopeState::sustain:
    case EnvelopeState::release:
        if (!off && !event) {
            step = decay_step();
        }
        break;
    }

    switch (s.state) {
    case EnvelopeState::attack:
        if (level == 0) {
            s.state = EnvelopeState::decay;
        }
        break;
    case EnvelopeState::decay:
        if ((level >> 3) == v.sl) {
            s.state = EnvelopeState::sustain;
        }
        break;
    case EnvelopeState::sustain:
    case EnvelopeState::release:
        break;
    }
    if (!key) {
        s.state = EnvelopeState::release;
    }
    if (event) {
        s.state = EnvelopeState::attack;
    }
    s.level = next + step;
    return event;
}

std::int32_t total_attenuation(const OperatorState& s, const OperatorView& v,
                               const FrameClock& clock) {
    return std::min<std::int32_t>(127, s.level + v.attenuation + (v.am ? clock.tremolo : 0));
}

// The frame's shared clocks; advances the tremolo counter.
FrameClock frame_clock(Synth& synth) {
    const std::uint64_t n = synth.frame;
    FrameClock clock;
    clock.quarter = static_cast<std::uint32_t>(n & 3);
    const std::uint32_t m = static_cast<std::uint32_t>((n >> 2) & 0x3FFFF);
    clock.low = m & 3;
    const int zeros = m != 0 ? std::countr_zero(m) : 0;
    clock.shift = m != 0 && zeros <= 12 ? static_cast<std::uint32_t>(zeros + 1) : 0;
    clock.vibrato = static_cast<std::uint32_t>((n >> 10) & 7);

    // Tremolo: a triangle 0..105..0, one step every 64 frames.
    if (synth.tremolo_falling && synth.tremolo == 0) {
        synth.tremolo_falling = false;
    } else if (!synth.tremolo_falling && synth.tremolo == 105) {
        synth.tremolo_falling = true;
    }
    clock.tremolo = synth.tremolo >> 3;
    if (n != 0 && (n & 63) == 0) {
        synth.tremolo += synth.tremolo_falling ? -1 : 1;
    }
    return clock;
}

} // namespace

void synth_reset(Synth& synth) {
    std::memset(&synth, 0, sizeof synth);
    for (OperatorState& s : synth.op) {
        s.level = LEVEL_SILENT;
        s.state = EnvelopeState::release;
    }
    synth.view = derive_view(synth.tone, synth.channel_latched);
    synth.previous_view = synth.view;
}

int synth_write(Synth& synth, int reg, int value) {
    const auto byte = static_cast<std::uint8_t>(value & 0xFF);
    if (reg >= 0 && reg < 8) {
        synth.tone[reg] = byte;
        synth.dirty = true;
        return 0;
    }
    switch (reg) {
    case 0x10:
        synth.channel[CH_FNUM] = byte;
        return 0;
    case 0x20:
        synth.channel[CH_BLOCK] = byte;
        return 0;
    case 0x30:
        synth.channel[CH_VOLUME] = byte;
        return 0;
    default:
        return -1;
    }
}

std::int32_t synth_step(Synth& synth) {
    // Cycle 0: the channel registers written before the previous frame are
    // latched. The modulator works from what it read at the previous frame's
    // end, the carrier from this frame's registers.
    if (std::memcmp(synth.channel_latched, synth.channel_written, 3) != 0) {
        std::memcpy(synth.channel_latched, synth.channel_written, 3);
        synth.dirty = true;
    }
    std::memcpy(synth.channel_written, synth.channel, 3);
    synth.previous_view = synth.view;
    if (synth.dirty) {
        synth.view = derive_view(synth.tone, synth.channel_latched);
        synth.dirty = false;
    }

    const FrameClock clock = frame_clock(synth);

    // The modulator: self-feedback from its last two outputs.
    const OperatorView& mv = synth.previous_view.op[MOD];
    OperatorState& ms = synth.op[MOD];
    std::int32_t feedback = 0;
    if (mv.feedback != 0) {
        feedback = (synth.feedback[0] + synth.feedback[1]) >> (8 - mv.feedback);
    }
    const std::uint32_t mq =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(ms.phase >> 9) + feedback) & 1023;
    const std::int32_t mod_out =
        operator_output(mq, total_attenuation(ms, mv, clock), ms.level, mv.half_wave);
    synth.feedback[1] = synth.feedback[0];
    synth.feedback[0] = mod_out;
    envelope_update(ms, mv, false, clock);
    const std::uint32_t minc = phase_increment(mv, clock.vibrato);
    ms.phase = ((synth.carrier_keyed_on ? 0 : ms.phase) + minc) & 0x7FFFF;

    // The carrier, phase-modulated by this frame's modulator output.
    const OperatorView& cv = synth.view.op[CAR];
    OperatorState& cs = synth.op[CAR];
    const std::uint32_t cq =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(cs.phase >> 9) + 2 * mod_out) & 1023;
    const std::int32_t out =
        operator_output(cq, total_attenuation(cs, cv, clock), cs.level, cv.half_wave);
    const bool event = envelope_update(cs, cv, true, clock);
    const std::uint32_t cinc = phase_increment(cv, clock.vibrato);
    cs.phase = ((event ? 0 : cs.phase) + cinc) & 0x7FFFF;
    synth.carrier_keyed_on = event;

    ++synth.frame;
    return out;
}

void synth_render(Synth& synth, std::int16_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::int16_t>(synth_step(synth));
    }
}

} // namespace quarvox
