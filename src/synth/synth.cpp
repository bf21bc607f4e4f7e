#include "synth.hpp"

#include "operator.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quarvox {

namespace {

using namespace synth_ops;

// The frame's shared clocks. Steps the tremolo and marks the phase increments
// stale when the vibrato step changes.
[[gnu::always_inline]] inline FrameClock frame_clock(Synth& synth) {
    const std::uint64_t n = synth.frame;
    FrameClock clock;
    clock.quarter = static_cast<std::uint32_t>(n & 3);
    clock.tremolo = synth.tremolo_level;
    if (clock.quarter == 0) {
        // m = (n >> 2) mod 2^18 moves on.
        const auto m = static_cast<std::uint32_t>((n >> 2) & 0x3FFFF);
        const int zeros = m != 0 ? std::countr_zero(m) : 0;
        synth.timer_low = m & 3;
        synth.timer_shift = m != 0 && zeros <= 12 ? static_cast<std::uint32_t>(zeros + 1) : 0;

        // Tremolo: a triangle 0..105..0, one step every 64 frames. The counter
        // turns at its ends in the frame after it reached them; since it
        // changes only every 64 frames, turning just before the next step is
        // the same.
        if ((n & 63) == 0 && n != 0) {
            if (synth.tremolo_falling && synth.tremolo == 0) {
                synth.tremolo_falling = false;
            } else if (!synth.tremolo_falling && synth.tremolo == 105) {
                synth.tremolo_falling = true;
            }
            synth.tremolo += synth.tremolo_falling ? -1 : 1;
            synth.tremolo_level = synth.tremolo >> 3; // from the next frame on
        }
        // Vibrato: v(n) = (n >> 10) & 7.
        if ((n & 1023) == 0) {
            synth.increments_stale = true;
        }
    }
    clock.low = synth.timer_low;
    clock.shift = synth.timer_shift;
    return clock;
}

// The register pipeline of cycle 0: the channel registers written before the
// previous frame are latched, and the views follow what changed.
void settle_registers(Synth& synth) {
    if (synth.latch_pending != 0) {
        if (std::memcmp(synth.channel_latched, synth.channel_written, 3) != 0) {
            std::memcpy(synth.channel_latched, synth.channel_written, 3);
            synth.dirty = true;
        }
        std::memcpy(synth.channel_written, synth.channel, 3);
        --synth.latch_pending;
    }
    if (synth.previous_stale) {
        synth.previous_view = synth.view;
        synth.previous_stale = false;
        synth.increments_stale = true;
    }
    if (synth.dirty) {
        synth.view = derive_view(synth.tone, synth.channel_latched);
        synth.dirty = false;
        synth.previous_stale = true;
        synth.increments_stale = true;
    }
    synth.settled = synth.latch_pending == 0 && !synth.previous_stale;
}

// One frame, in the chip's order of work. Inlined into the render loop, so
// that the state can live in registers there.
template <bool MaySettle> [[gnu::always_inline]] inline std::int32_t step_frame(Synth& synth) {
    // Cycle 0: the channel registers written before the previous frame are
    // latched. The modulator works from what it read at the previous frame's
    // end, the carrier from this frame's registers.
    if (MaySettle && !synth.settled) {
        settle_registers(synth);
    }

    const FrameClock clock = frame_clock(synth);
    const OperatorView& mv = synth.previous_view.op[MOD];
    const OperatorView& cv = synth.view.op[CAR];
    if (synth.increments_stale) {
        const auto vibrato = static_cast<std::uint32_t>((synth.frame >> 10) & 7);
        synth.increment[MOD] = phase_increment(mv, vibrato);
        synth.increment[CAR] = phase_increment(cv, vibrato);
        synth.increments_stale = false;
    }

    // The modulator, with self-feedback from its last two outputs.
    OperatorState& ms = synth.op[MOD];
    std::int32_t feedback = 0;
    if (mv.feedback != 0) {
        feedback = (synth.feedback[0] + synth.feedback[1]) >> (8 - mv.feedback);
    }
    const auto mq = static_cast<std::uint32_t>(static_cast<std::int32_t>(ms.phase >> 9) + feedback);
    const std::int32_t mod_out =
        operator_output(mq & 1023, total_attenuation(ms, mv, clock), ms.level, mv.half_wave);
    synth.feedback[1] = synth.feedback[0];
    synth.feedback[0] = mod_out;
    envelope_update(ms, mv, clock);
    // The carrier's key-on event of the last frame resets this phase.
    ms.phase = ((synth.carrier_keyed_on ? 0 : ms.phase) + synth.increment[MOD]) & 0x7FFFF;

    // The carrier, phase-modulated by this frame's modulator output.
    OperatorState& cs = synth.op[CAR];
    const auto cq =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(cs.phase >> 9) + 2 * mod_out);
    const std::int32_t out =
        operator_output(cq & 1023, total_attenuation(cs, cv, clock), cs.level, cv.half_wave);
    const bool event = envelope_update(cs, cv, clock);
    cs.phase = ((event ? 0 : cs.phase) + synth.increment[CAR]) & 0x7FFFF;
    synth.carrier_keyed_on = event;

    ++synth.frame;
    return out;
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
    synth.increments_stale = true;
}

int synth_write(Synth& synth, int reg, int value) {
    const auto byte = static_cast<std::uint8_t>(value & 0xFF);
    if (reg >= 0 && reg < 8) {
        synth.tone[reg] = byte;
        synth.dirty = true;
        synth.settled = false;
        return 0;
    }
    switch (reg) {
    case 0x10:
        synth.channel[CH_FNUM] = byte;
        break;
    case 0x20:
        synth.channel[CH_BLOCK] = byte;
        break;
    case 0x30:
        synth.channel[CH_VOLUME] = byte;
        break;
    default:
        return -1;
    }
    synth.latch_pending = 2;
    synth.settled = false;
    return 0;
}

std::int32_t synth_step(Synth& synth) {
    return step_frame<true>(synth);
}

void synth_render(Synth& synth, std::int16_t* out, std::size_t count) {
    // The frames right after a write, until the register pipeline settles.
    std::size_t i = 0;
    for (; i < count && !synth.settled; ++i) {
        out[i] = static_cast<std::int16_t>(step_frame<true>(synth));
    }
    // Then nothing changes the registers: a private copy of the state, whose
    // address goes nowhere, can live in registers.
    Synth local = synth;
    for (; i < count; ++i) {
        out[i] = static_cast<std::int16_t>(step_frame<false>(local));
    }
    synth = local;
}

} // namespace quarvox
