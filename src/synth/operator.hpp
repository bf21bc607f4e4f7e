// The arithmetic of one operator that both of the synthesizer's models use:
// rates, the register view, the phase increment, the output stage and the
// envelope step. Inside the synth room only.
#pragma once

#include "tables.hpp"
#include "types.hpp"

#include <algorithm>
#include <cstdint>

namespace quarvox::synth_ops {

using namespace synth_tables;

constexpr int MOD = 0;
constexpr int CAR = 1;

constexpr std::int32_t LEVEL_SILENT = 127;

// Channel register slots in Synth::channel.
constexpr int CH_FNUM = 0;   // $10: F-number bits 7-0
constexpr int CH_BLOCK = 1;  // $20: -- -- SUS KEY B2 B1 B0 F8
constexpr int CH_VOLUME = 2; // $30: instrument (7-4), volume (3-0)

// The pace of base rate `rate` (0..15) with key-scale offset `offset`.
inline RateInfo rate_info(int rate, int offset) {
    int r6 = 4 * rate + offset;
    if (r6 >= 64) {
        r6 = 60 + (offset & 3); // acts as the top rate
    }
    const int rh = r6 >> 2;
    const int rl = r6 & 3;

    RateInfo info{};
    info.rh = static_cast<std::uint8_t>(rh);
    info.zero = rate == 0;
    for (int low = 0; low < 4; ++low) {
        if (RATE_FINE[static_cast<std::size_t>(rl)][static_cast<std::size_t>(low)] != 0) {
            info.coarse_mask = static_cast<std::uint8_t>(info.coarse_mask | (1 << low));
        }
    }
    for (std::uint32_t quarter = 0; quarter < 4 && rh >= 12; ++quarter) {
        for (std::uint32_t low = 0; low < 4; ++low) {
            const bool coarse = ((info.coarse_mask >> low) & 1) != 0;
            const bool odd = (quarter & 1) != 0;
            const std::uint32_t step = rh == 15   ? 2
                                       : rh == 14 ? (coarse ? 2 : 1)
                                       : rh == 13 ? (coarse || odd ? 1 : 0)
                                                  : ((coarse ? odd : quarter == 3) ? 1 : 0);
            info.steps |= step << (2 * (4 * quarter + low));
        }
    }
    if (rh < 12 && rate != 0) {
        for (int sh = 0; sh < 16; ++sh) {
            const int t = (sh + rh) & 15;
            if (t == 12 || (t == 13 && (rl & 2) != 0) || (t == 14 && (rl & 1) != 0)) {
                info.fine_mask = static_cast<std::uint16_t>(info.fine_mask | (1 << sh));
            }
        }
    }
    return info;
}

// One operator's view of the user tone and the channel registers.
//
//   $00/$01  AM PM EG KR ML ML ML ML
//   $02      KL KL TL TL TL TL TL TL    (modulator)
//   $03      KL KL -- WC WM FB FB FB    (carrier's KSL, both waveforms, feedback)
//   $04/$05  AR AR AR AR DR DR DR DR
//   $06/$07  SL SL SL SL RR RR RR RR
// What a slot of the whole chip takes otherwise than a melody operator: in
// rhythm mode the high hat and the tom-tom do not freeze at key-off, take
// their attenuation from the instrument nibble, and their output stage's
// waveform bit from the carrier's.
struct ViewOptions {
    bool no_freeze = false; // a modulator that releases at its RR at key-off
    int total = -1;         // the attenuation before key scaling, when 0 or more
    int half_wave = -1;     // the waveform bit, when 0 or 1
};

inline OperatorView derive_operator(const std::uint8_t* tone, const std::uint8_t* channel, int op,
                                    const ViewOptions& options = {}) {
    const int flags = tone[op];
    const int fnum = channel[CH_FNUM] | ((channel[CH_BLOCK] & 1) << 8);
    const int block = (channel[CH_BLOCK] >> 1) & 7;
    const int volume = channel[CH_VOLUME] & 15;
    const bool key = (channel[CH_BLOCK] & 0x10) != 0;
    const bool sus = (channel[CH_BLOCK] & 0x20) != 0;
    const bool sustained = (flags & 0x20) != 0;

    OperatorView v{};
    v.fnum2 = 2 * fnum;
    v.block = block;
    v.mult_x2 = MULTIPLE_X2[static_cast<std::size_t>(flags & 15)];
    v.am = (flags & 0x80) != 0;
    v.pm = (flags & 0x40) != 0;
    v.key = key;

    const int ksl = op == MOD ? tone[2] >> 6 : tone[3] >> 6;
    const int total = options.total >= 0 ? options.total
                      : op == MOD        ? 2 * (tone[2] & 63)
                                         : 8 * volume;
    const int base = std::max(0, KEY_SCALE[static_cast<std::size_t>(fnum >> 5)] - 8 * (8 - block));
    const int key_scale = ksl == 0 ? 0 : ksl == 1 ? base >> 1 : ksl == 2 ? base : 2 * base;
    v.attenuation = key_scale + total;

    // Rates by envelope state, with the overrides that hold whatever the
    // state: a modulator freezes at key-off, a percussive carrier without
    // sustain-on releases at rate 7.
    const int ar = tone[4 + op] >> 4;
    const int dr = tone[4 + op] & 15;
    const int rr = tone[6 + op] & 15;
    int by_slot[RATE_SLOTS] = {ar, dr, sustained ? 0 : rr, sus ? 5 : rr, 12, ar};
    if (op == MOD && !key && !options.no_freeze) {
        std::fill(by_slot, by_slot + RATE_DAMP, 0);
    } else if (op == CAR && !key && !sus && !sustained) {
        std::fill(by_slot, by_slot + RATE_DAMP, 7);
    }
    const int key_code = 2 * block + (fnum >> 8);
    const int offset = (flags & 0x10) != 0 ? key_code : key_code >> 2;
    for (int slot = 0; slot < RATE_SLOTS; ++slot) {
        v.rate[slot] = rate_info(by_slot[slot], offset);
    }

    v.sl = static_cast<std::uint8_t>(tone[6 + op] >> 4);
    v.feedback = op == MOD ? static_cast<std::uint8_t>(tone[3] & 7) : 0;
    v.half_wave = options.half_wave >= 0 ? options.half_wave != 0
                                         : (tone[3] & (op == MOD ? 0x08 : 0x10)) != 0;
    return v;
}

// The phase increment, vibrato step `vibrato` included.
inline std::uint32_t phase_increment(const OperatorView& v, std::uint32_t vibrato) {
    std::int32_t f2 = v.fnum2;
    if (v.pm) {
        // v = 0..7: 0, +F2>>8, +F2>>7, +F2>>8, 0, -F2>>8, -F2>>7, -F2>>8.
        const std::int32_t step = (vibrato & 3) == 0 ? 0 : (vibrato & 3) == 2 ? f2 >> 7 : f2 >> 8;
        f2 += (vibrato & 4) != 0 ? -step : step;
    }
    const std::int32_t g = (f2 << v.block) >> 1;
    return static_cast<std::uint32_t>((g * v.mult_x2) >> 1);
}

// The operator output O for a 10-bit phase index, `step` 16 times the total
// attenuation, `keep` all ones (0 for a silent envelope, whose output is
// exactly 0) and `wave` the slot's waveform's row of WAVE_ATTENUATION.
// Written without branches: the sign of an FM operator's phase is as good
// as random, so a branch on it would miss often.
[[gnu::always_inline]] inline std::int32_t
output_stage(std::uint32_t q, std::int32_t step, std::int32_t keep, const std::uint16_t* wave) {
    // The log-sine plus the attenuation through the exponent; the sign is
    // bit 9, and a negative half shows ~mag (~0 = -1 where the half-wave
    // rectified sine is cut off).
    const std::int32_t mag = MAGNITUDE[static_cast<std::uint32_t>(wave[q & 1023] + step)];
    const std::int32_t negative = -static_cast<std::int32_t>((q >> 9) & 1); // 0 or all ones
    return (mag ^ negative) & keep;
}

// A waveform's row of WAVE_ATTENUATION.
inline const std::uint16_t* wave_of(bool half_wave) {
    return WAVE_ATTENUATION[half_wave ? 1 : 0].data();
}

// The same from the total attenuation and the raw envelope level.
[[gnu::always_inline]] inline std::int32_t
operator_output(std::uint32_t q, std::int32_t attenuation, std::int32_t level, bool half_wave) {
    return output_stage(q, 16 * attenuation, -static_cast<std::int32_t>(level != LEVEL_SILENT),
                        wave_of(half_wave));
}

// What every slot of a frame shares: the envelope timer and the tremolo.
struct FrameClock {
    std::uint32_t quarter;  // n & 3, the position within a 4-frame group
    std::uint32_t low;      // m & 3
    std::uint32_t shift;    // sh: trailing zeros of m plus 1, or 0
    std::int32_t tremolo;   // am(n), 0..13
    std::uint32_t steps_at; // 2 x (4 x quarter + low): where RateInfo::steps holds this frame's
};

// Sets the clock's place in its group of four frames.
inline void set_quarter(FrameClock& clock, std::uint32_t quarter) {
    clock.quarter = quarter;
    clock.steps_at = 2 * (4 * quarter + clock.low);
}

// The two increment signals of a rate in this frame.
[[gnu::always_inline]] inline bool coarse_fires(const RateInfo& rate, const FrameClock& clock) {
    return ((rate.coarse_mask >> clock.low) & 1) != 0;
}
[[gnu::always_inline]] inline bool fine_fires(const RateInfo& rate, const FrameClock& clock) {
    return ((rate.fine_mask >> clock.shift) & 1) != 0;
}

// The level step of a decay, sustain or release frame: 0, 1 or 2.
[[gnu::always_inline]] inline std::int32_t decay_step(const RateInfo& rate,
                                                      const FrameClock& clock) {
    // Rates 12 and up step by the frame and the timer's low bits, from the
    // table; the slower ones once a group, when the timer's shift fires
    // them. (A rate of 0 is below 12 and never fires.)
    if (rate.rh >= 12) {
        return static_cast<std::int32_t>((rate.steps >> clock.steps_at) & 3);
    }
    return clock.quarter == 3 && fine_fires(rate, clock) ? 1 : 0;
}

// One frame of an operator's envelope: from L(n), S(n) to L(n+1), S(n+1).
// Returns whether the key-on event happened. In decay, sustain and release a
// level of 124 or more goes to 127 (silent); an attack is never forced.
[[gnu::always_inline]] inline bool envelope_update(OperatorState& s, const OperatorView& v,
                                                   const FrameClock& clock) {
    const std::int32_t level = s.level;
    const bool off = level >= 124;
    switch (s.state) {
    case EnvelopeState::attack: {
        const RateInfo& rate = v.rate[RATE_ATTACK];
        if (level == 0) {
            s.state = EnvelopeState::decay;
        } else if (v.key && rate.rh != 15) {
            const std::int32_t shift = rate.rh < 12
                                           ? (fine_fires(rate, clock) ? 1 : 0)
                                           : rate.rh - 11 + (coarse_fires(rate, clock) ? 1 : 0);
            if (shift > 0) {
                s.level = level + (~level >> (5 - shift));
            }
        }
        break;
    }
    case EnvelopeState::decay: {
        const bool at_sustain = (level >> 3) == v.sl;
        if (off) {
            s.level = LEVEL_SILENT;
        } else if (!at_sustain) {
            s.level = level + decay_step(v.rate[RATE_DECAY], clock);
        }
        if (at_sustain) {
            s.state = EnvelopeState::sustain;
        }
        break;
    }
    case EnvelopeState::sustain:
        s.level = off ? LEVEL_SILENT : level + decay_step(v.rate[RATE_SUSTAIN], clock);
        break;
    case EnvelopeState::release:
        if (!v.key) {
            s.level = off ? LEVEL_SILENT : level + decay_step(v.rate[RATE_RELEASE], clock);
            return false;
        }
        if (!off) {
            // A note still sounding is damped before the attack can start.
            s.level = level + decay_step(v.rate[RATE_DAMP], clock);
            return false;
        }
        // The key-on event; the top rate attacks at once.
        if (v.rate[RATE_KEY_ON].rh == 15) {
            s.level = 0;
        }
        s.state = EnvelopeState::attack;
        return true;
    }
    if (!v.key) {
        s.state = EnvelopeState::release;
    }
    return false;
}

[[gnu::always_inline]] inline std::int32_t
total_attenuation(const OperatorState& s, const OperatorView& v, const FrameClock& clock) {
    return std::min<std::int32_t>(127, s.level + v.attenuation + (v.am ? clock.tremolo : 0));
}

} // namespace quarvox::synth_ops
