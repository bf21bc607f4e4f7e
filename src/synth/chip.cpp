#include "chip.hpp"

#include "operator.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace quarvox {

namespace {

using namespace synth_ops;

// The ROM instruments 1-15 in the layout of $00-$07.
constexpr std::uint8_t ROM[16][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17}, // 1 violin
    {0x13, 0x41, 0x1A, 0x0D, 0xD8, 0xF7, 0x23, 0x13}, // 2 guitar
    {0x13, 0x01, 0x99, 0x00, 0xF2, 0xC4, 0x11, 0x23}, // 3 piano
    {0x31, 0x61, 0x0E, 0x07, 0xA8, 0x64, 0x70, 0x27}, // 4 flute
    {0x32, 0x21, 0x1E, 0x06, 0xE0, 0x76, 0x00, 0x28}, // 5 clarinet
    {0x31, 0x22, 0x16, 0x05, 0xE0, 0x71, 0x00, 0x18}, // 6 oboe
    {0x21, 0x61, 0x1D, 0x07, 0x82, 0x81, 0x10, 0x07}, // 7 trumpet
    {0x23, 0x21, 0x2D, 0x14, 0xA2, 0x72, 0x00, 0x07}, // 8 organ
    {0x61, 0x61, 0x1B, 0x06, 0x64, 0x65, 0x10, 0x17}, // 9 horn
    {0x41, 0x61, 0x0B, 0x18, 0x85, 0xF7, 0x71, 0x07}, // 10 synthesizer
    {0x13, 0x01, 0x83, 0x11, 0xFA, 0xE4, 0x10, 0x04}, // 11 harpsichord
    {0x17, 0xC1, 0x24, 0x07, 0xF8, 0xF8, 0x22, 0x12}, // 12 vibraphone
    {0x61, 0x50, 0x0C, 0x05, 0xC2, 0xF5, 0x20, 0x42}, // 13 synth bass
    {0x01, 0x01, 0x55, 0x03, 0xC9, 0x95, 0x03, 0x02}, // 14 acoustic bass
    {0x61, 0x41, 0x89, 0x03, 0xF1, 0xE4, 0x40, 0x13}, // 15 electric guitar
};

// In rhythm mode slots 12-17 read these bytes in place of their channel's
// instrument: BD modulator, HH, TOM, BD carrier, SD, TC.
constexpr std::uint8_t RHYTHM_PATCH[6][8] = {
    {0x01, 0x00, 0x18, 0x0F, 0xDF, 0x00, 0x6A, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0xC8, 0x00, 0xA7, 0x00},
    {0x05, 0x00, 0x00, 0x00, 0xF8, 0x00, 0x59, 0x00},
    {0x00, 0x01, 0x00, 0x00, 0x00, 0xF8, 0x00, 0x6D},
    {0x00, 0x01, 0x00, 0x00, 0x00, 0xD8, 0x00, 0x48},
    {0x00, 0x01, 0x00, 0x00, 0x00, 0xAA, 0x00, 0x55},
};

// The key bit of $0E for slots 12-17.
constexpr int RHYTHM_KEY_BIT[6] = {4, 0, 2, 4, 3, 1};

// The slot layout: channel c has its modulator in slot 6 (c / 3) + c % 3 and
// its carrier three slots later.
constexpr int channel_of(int s) {
    return 3 * (s / 6) + s % 3;
}

constexpr bool is_modulator(int s) {
    return (s / 3) % 2 == 0;
}

// The same as tables, for the frame loops: each slot's channel, and each
// channel's modulator.
constexpr auto SLOT_CHANNEL = [] {
    std::array<int, CHIP_SLOTS> table{};
    for (int s = 0; s < CHIP_SLOTS; ++s) {
        table[static_cast<std::size_t>(s)] = channel_of(s);
    }
    return table;
}();

constexpr auto MODULATOR_SLOT = [] {
    std::array<int, CHIP_CHANNELS> table{};
    for (int c = 0; c < CHIP_CHANNELS; ++c) {
        table[static_cast<std::size_t>(c)] = 6 * (c / 3) + c % 3;
    }
    return table;
}();

void insert_effect(Chip& chip, std::int64_t clock, std::uint8_t reg, std::uint8_t value) {
    if (chip.queued == CHIP_QUEUE) {
        return;
    }
    std::size_t at = chip.queued;
    while (at > 0 && chip.queue[at - 1].clock > clock) {
        chip.queue[at] = chip.queue[at - 1];
        --at;
    }
    chip.queue[at] = ChipEffect{clock, reg, value};
    ++chip.queued;
}

void commit_pending(Chip& chip) {
    insert_effect(chip, chip.pending_cycle + 1, chip.pending_reg, chip.pending_value);
    chip.pending = false;
}

// Applies the effects that a read at clock `r` sees.
void apply_effects(Chip& chip, std::int64_t r) {
    std::size_t n = 0;
    while (n < chip.queued && chip.queue[n].clock <= r) {
        const ChipEffect& e = chip.queue[n];
        if (e.reg < 0x10) {
            chip.mode[e.reg] = e.value;
            if (e.reg < 8 || e.reg == 0x0E) {
                chip.dirty = (1u << CHIP_SLOTS) - 1; // the user tone, or rhythm mode
            }
        } else {
            const int ch = e.reg & 15;
            chip.channel[(e.reg >> 4) - 1][ch] = e.value;
            const int modulator = 6 * (ch / 3) + ch % 3;
            chip.dirty |= (9u << modulator); // both of the channel's slots
        }
        ++n;
    }
    if (n > 0) {
        std::memmove(chip.queue, chip.queue + n, (chip.queued - n) * sizeof chip.queue[0]);
        chip.queued -= n;
    }
}

// Bit 5 of $0E as a read at clock `x` sees it, `x` at or after the last
// applied effect.
bool rhythm_at(const Chip& chip, std::int64_t x) {
    std::uint8_t v = chip.mode[0x0E];
    for (std::size_t i = 0; i < chip.queued && chip.queue[i].clock <= x; ++i) {
        if (chip.queue[i].reg == 0x0E) {
            v = chip.queue[i].value;
        }
    }
    return (v & 0x20) != 0;
}

// The frame's clocks: the envelope timer's low bits and shift for the
// current group of four frames, and the tremolo, a triangle 0..105..0 that
// steps every 64 frames and turns at its ends, its level counting from the
// next frame.
FrameClock chip_clock(Chip& chip, std::uint64_t n) {
    FrameClock clock;
    clock.quarter = static_cast<std::uint32_t>(n & 3);
    clock.tremolo = chip.tremolo_level; // a new level counts from the next frame
    if (clock.quarter == 0) {
        const auto m = static_cast<std::uint32_t>((n >> 2) & 0x3FFFF);
        const int zeros = m != 0 ? std::countr_zero(m) : 0;
        chip.timer_low = m & 3;
        chip.timer_shift = m != 0 && zeros <= 12 ? static_cast<std::uint32_t>(zeros + 1) : 0;
        if ((n & 63) == 0 && n != 0) {
            if (chip.tremolo_falling && chip.tremolo == 0) {
                chip.tremolo_falling = false;
            } else if (!chip.tremolo_falling && chip.tremolo == 105) {
                chip.tremolo_falling = true;
            }
            chip.tremolo += chip.tremolo_falling ? -1 : 1;
            chip.tremolo_level = chip.tremolo >> 3;
        }
    }
    clock.low = chip.timer_low;
    clock.shift = chip.timer_shift;
    set_quarter(clock, clock.quarter);
    return clock;
}

// One step of the 23-bit noise register.
std::uint32_t noise_step(std::uint32_t n) {
    const std::uint32_t f = ((n ^ (n >> 14)) & 1) | (n == 0 ? 1u : 0u);
    return (f << 22) | (n >> 1);
}

// 18 steps of the noise register at once: the bit fed in at step i is
// n_i ^ n_(i+14) for i < 9, and n_i ^ the bit fed in at step i - 9 after
// (it has reached bit 14 by then); after 18 steps bit i of the feed stands
// at bit 5 + i. The register is not 0.
std::uint32_t noise_frame(std::uint32_t n) {
    const std::uint32_t early = (n ^ (n >> 14)) & 0x1FF;
    const std::uint32_t late = ((n >> 9) & 0x1FF) ^ early;
    const std::uint32_t feed = early | late << 9;
    return ((n >> 18) | feed << 5) & 0x7FFFFF;
}

// The rhythm instrument of each rhythm value: HH, TOM, BD, SD, TC.
constexpr std::uint32_t RHYTHM_MUTE[5] = {CHIP_MUTE_HH, CHIP_MUTE_TOM, CHIP_MUTE_BD, CHIP_MUTE_SD,
                                          CHIP_MUTE_TC};

// A bus value's DAC code (b + 1 for b >= 0, else b) and its sign's code
// (+1 or -1), as numbers to add. Without branches: the sign of an output is
// as good as random.
std::int32_t dac_code(std::int32_t b) {
    return b + 1 + (b >> 31);
}

std::int32_t sign_code(std::int32_t b) {
    return (b >> 31) | 1;
}

// What a slot's frame touches beside the slot itself: for a modulator its
// carrier (whose last key-on event resets the phase), the channel's two
// last modulator outputs and this frame's, the chip's awake and dirty bits,
// and the frame's number.
struct SlotContext {
    const ChipSlot* carrier;
    std::int32_t* feedback;
    std::int32_t* modulator_out;
    std::uint32_t* awake;
    std::uint32_t* dirty;
    std::uint64_t frame;
};

// The rest of slot s's frame, from its phase index `p10`: its output, its
// envelope and its phase, or, when it is silent with its key up and
// `may_sleep`, output 0 and only its phase moving on. `own_reset`: a rhythm
// slot whose own key-on event resets its phase and that takes no feedback;
// `stores_feedback`: a modulator whose output goes into its channel's
// feedback memory (not the high hat's or tom-tom's while their output stage
// is a carrier's, which is decided at a later clock than `own_reset`);
// `takes_modulator`: a carrier modulated by its channel's modulator;
// `sleeps`: a silent slot sleeps from the next frame.
template <bool Mod>
[[gnu::always_inline]] inline void compute_slot(ChipSlot& slot, int s, std::uint32_t p10,
                                                const FrameClock& clock, const SlotContext& x,
                                                bool own_reset, bool stores_feedback,
                                                bool may_sleep, bool takes_modulator, bool sleeps) {
    const OperatorView& v = slot.view;
    const std::uint32_t increment = slot.increment;
    OperatorState& st = slot.op;
    constexpr bool mod = Mod;
    // A silent slot with its key up: its output is 0 and its envelope stays
    // where it is; only its phase moves on. It sleeps from the next frame,
    // until something it reads changes.
    if (may_sleep && st.level == LEVEL_SILENT && st.state == EnvelopeState::release && !v.key) {
        bool reset = false; // a silent slot with its key up has no key-on event of its own
        if constexpr (mod) {
            reset = !own_reset && x.carrier->event;
            *x.modulator_out = 0;
            if (stores_feedback) {
                x.feedback[1] = x.feedback[0];
                x.feedback[0] = 0;
            }
        }
        st.phase = ((reset ? 0 : st.phase) + increment) & 0x7FFFF;
        slot.event = false;
        slot.out = 0;
        slot.asleep = sleeps;
        if (sleeps) {
            *x.awake &= ~(1u << s);
        }
        slot.phase_frame = x.frame + 1;
        slot.sleep_increment = increment;
        return;
    }
    std::int32_t q = static_cast<std::int32_t>(p10);
    if constexpr (mod) {
        if (v.feedback != 0 && !own_reset) {
            q += (x.feedback[0] + x.feedback[1]) >> (8 - v.feedback);
        }
    } else if (takes_modulator) {
        q += 2 * *x.modulator_out;
    }
    const std::int32_t out =
        operator_output(static_cast<std::uint32_t>(q) & 1023, total_attenuation(st, v, clock),
                        st.level, v.half_wave);
    const bool event = envelope_update(st, v, clock);
    if constexpr (mod) {
        *x.modulator_out = out;
        if (stores_feedback) {
            x.feedback[1] = x.feedback[0];
            x.feedback[0] = out;
        }
        // The carrier's key-on event of the last frame resets the phase,
        // or in rhythm mode the high hat's and tom-tom's own event.
        const bool reset = own_reset ? event : x.carrier->event;
        st.phase = ((reset ? 0 : st.phase) + increment) & 0x7FFFF;
    } else {
        st.phase = ((event ? 0 : st.phase) + increment) & 0x7FFFF;
        if (event) {
            *x.dirty |= 1u << (s - 3); // the modulator's phase is reset next frame
        }
    }
    slot.event = event;
    slot.out = static_cast<std::int16_t>(out);
}

// The context of slot s of the chip in this frame.
SlotContext slot_context(Chip& chip, int s, std::int32_t* modulator_out) {
    const int c = SLOT_CHANNEL[static_cast<std::size_t>(s)];
    return SlotContext{is_modulator(s) ? &chip.slot[s + 3] : nullptr,
                       chip.feedback[c],
                       &modulator_out[c],
                       &chip.awake,
                       &chip.dirty,
                       chip.frame};
}

// What slot s reads, and its view and phase increment from that, worked out
// again only when what it reads changed. `rhythm_slot`: slots 12-17 in a
// rhythm frame, which read the rhythm patch and $0E's key bits;
// `carrier_wave`: the high hat or tom-tom with a carrier's output stage,
// which takes the carrier's waveform bit.
void read_slot(Chip& chip, int s, bool rhythm_slot, bool carrier_wave, std::uint32_t vibrato) {
    ChipSlot& slot = chip.slot[s];
    const int c = channel_of(s);
    const std::uint8_t fnum = chip.channel[0][c];
    std::uint8_t block = chip.channel[1][c];
    const std::uint8_t volume = chip.channel[2][c];
    const int instrument = volume >> 4;
    const std::uint8_t* bytes = instrument == 0 ? chip.mode : ROM[instrument];
    ViewOptions options;
    if (rhythm_slot) {
        bytes = RHYTHM_PATCH[s - 12];
        if (((chip.mode[0x0E] >> RHYTHM_KEY_BIT[s - 12]) & 1) != 0) {
            block = static_cast<std::uint8_t>(block | 0x10);
        }
        if (s == 13 || s == 14) {
            options.no_freeze = true;
            options.total = 8 * instrument; // 4 x the instrument nibble, as TL
        }
    }
    if (carrier_wave) {
        options.half_wave = (bytes[3] >> 4) & 1; // the carrier's waveform bit
    }
    const std::uint8_t regs[3] = {fnum, block, volume};
    std::uint64_t tone_word = 0;
    std::memcpy(&tone_word, bytes, 8);
    const std::uint64_t reg_word = static_cast<std::uint64_t>(fnum) |
                                   static_cast<std::uint64_t>(block) << 8 |
                                   static_cast<std::uint64_t>(volume) << 16 |
                                   static_cast<std::uint64_t>(options.no_freeze) << 24 |
                                   static_cast<std::uint64_t>(options.total + 1) << 32 |
                                   static_cast<std::uint64_t>(options.half_wave + 1) << 48;
    if (!slot.view_valid || tone_word != slot.read[0] || reg_word != slot.read[1]) {
        slot.view = derive_operator(bytes, regs, is_modulator(s) ? MOD : CAR, options);
        slot.read[0] = tone_word;
        slot.read[1] = reg_word;
        slot.view_valid = true;
    }
    slot.increment = phase_increment(slot.view, vibrato);
}

} // namespace

void chip_reset(Chip& chip) {
    std::memset(&chip, 0, sizeof chip);
    for (ChipSlot& s : chip.slot) {
        s.op.level = LEVEL_SILENT;
        s.op.state = EnvelopeState::release;
    }
    chip.awake = (1u << CHIP_SLOTS) - 1;
    chip.dirty = (1u << CHIP_SLOTS) - 1; // every slot reads its registers first
}

int chip_bus(Chip& chip, std::int64_t position, bool data, int value) {
    const auto v = static_cast<std::uint8_t>(value & 0xFF);
    // What this event does to a latch that waits.
    if (chip.pending) {
        if (!data) {
            if (position + 1 <= chip.pending_cycle) {
                chip.pending = false; // the write is lost
            } else {
                commit_pending(chip);
            }
        } else if (chip.pending_cycle <= position) {
            commit_pending(chip);
        } else {
            chip.pending = false; // replaced by this data
        }
    }
    if (!data) {
        chip.channel_open = v < 0x40;
        chip.channel_address = v;
        chip.channel_has_data = false;
        chip.mode_open = v < 0x10;
        chip.mode_address = v;
        return 0;
    }
    if (chip.mode_open) {
        insert_effect(chip, position + 1, chip.mode_address, v);
    }
    if (chip.channel_open) {
        if (chip.channel_address >= 0x10) {
            const std::int64_t t0 = position + (chip.channel_has_data ? 1 : 2);
            const int k = chip.channel_address & 15;
            const std::int64_t t =
                t0 + ((k - t0 % CHIP_CYCLES) % CHIP_CYCLES + CHIP_CYCLES) % CHIP_CYCLES;
            chip.pending = true;
            chip.pending_cycle = t;
            chip.pending_reg = static_cast<std::uint8_t>((chip.channel_address & 0xF0) | (k % 9));
            chip.pending_value = v;
        }
        chip.channel_has_data = true;
    }
    return chip.queued == CHIP_QUEUE ? -1 : 0;
}

void chip_step(Chip& chip, ChipFrame& frame) {
    const std::uint64_t n = chip.frame;
    const auto base = static_cast<std::int64_t>(18 * n);
    // Every event before 18 (n + 2) is in: no address write can still stop
    // a latch due before then.
    if (chip.pending && chip.pending_cycle < base + 36) {
        commit_pending(chip);
    }
    const FrameClock clock = chip_clock(chip, n);
    FrameClock last_clock = clock; // slot 17 takes the decay parity of n + 1
    set_quarter(last_clock, static_cast<std::uint32_t>((n + 1) & 3));
    const auto vibrato = static_cast<std::uint32_t>((n >> 10) & 7);

    // Rhythm mode near: it is on, or a write to $0E waits, or it was on a
    // moment ago. Such frames, and the frames where the vibrato steps, take
    // every slot the long way; the others skip the slots that sleep.
    bool rhythm_near = (chip.mode[0x0E] & 0x20) != 0;
    for (std::size_t i = 0; i < chip.queued && !rhythm_near; ++i) {
        rhythm_near = chip.queue[i].reg == 0x0E;
    }
    chip.rhythm_recent = rhythm_near ? 3 : std::max(0, chip.rhythm_recent - 1);
    const bool vibrato_step = (n & 1023) == 0;
    const bool thorough = chip.long_way || chip.rhythm_recent > 0 || vibrato_step;

    // The noise bits of cycles 18n + 13 and 18n + 16. The noise steps every
    // cycle; only rhythm mode hears it, so it is brought up to date then.
    bool z13 = false;
    bool z16 = false;
    if (chip.rhythm_recent > 0) {
        // The steps owed since it was last heard, whole frames at once once
        // the register is not 0 (from reset it is 0 until its first step).
        std::uint32_t noise = chip.noise;
        std::uint64_t behind = 18 * n - chip.noise_cycles;
        for (; behind > 0 && noise == 0; --behind) {
            noise = noise_step(noise);
        }
        for (; behind >= 18; behind -= 18) {
            noise = noise_frame(noise);
        }
        for (; behind > 0; --behind) {
            noise = noise_step(noise);
        }
        // This frame's steps, with bit 0 after the 13th and the 16th.
        if (noise != 0) {
            z13 = (noise >> 13 & 1) != 0;
            z16 = (noise >> 16 & 1) != 0;
            noise = noise_frame(noise);
        } else {
            for (int c = 1; c <= CHIP_CYCLES; ++c) {
                noise = noise_step(noise);
                z13 = c == 13 ? (noise & 1) != 0 : z13;
                z16 = c == 16 ? (noise & 1) != 0 : z16;
            }
        }
        chip.noise = noise;
        chip.noise_cycles = 18 * (n + 1);
    }

    std::int32_t modulator_out[CHIP_CHANNELS] = {};
    bool rhythm_output[CHIP_SLOTS] = {};
    bool rhythm_frame = false;
    int h2 = 0, h3 = 0, h7 = 0, h8 = 0;

    const bool effects_now = chip.queued > 0 && chip.queue[0].clock <= base + CHIP_SLOTS - 2;
    if (!thorough && chip.rhythm_recent == 0 && !effects_now && chip.dirty == 0) {
        // The plain frame, the common one: no rhythm, no register change and
        // no vibrato step, so every awake slot goes on from what it read
        // before, and the sleeping ones stay out.
        for (std::uint32_t todo = chip.awake; todo != 0; todo &= todo - 1) {
            const int s = std::countr_zero(todo);
            const SlotContext x = slot_context(chip, s, modulator_out);
            if (is_modulator(s)) {
                compute_slot<true>(chip.slot[s], s, chip.slot[s].op.phase >> 9, clock, x, false,
                                   true, true, false, true);
            } else {
                compute_slot<false>(chip.slot[s], s, chip.slot[s].op.phase >> 9,
                                    s == 17 ? last_clock : clock, x, false, true, true, true, true);
            }
        }
    } else {
        // The slots to visit: all of them in slot order when a register changes
        // in this frame (each read sees the effects due by its cycle) or the
        // frame is thorough; else those awake or with something new to read.
        std::uint32_t todo =
            thorough || effects_now ? (1u << CHIP_SLOTS) - 1 : (chip.awake | chip.dirty);
        for (; todo != 0; todo &= todo - 1) {
            const int s = std::countr_zero(todo);
            const std::int64_t read = base + s - 1;
            if (chip.queued > 0 && chip.queue[0].clock <= read) {
                apply_effects(chip, read);
            }
            ChipSlot& slot = chip.slot[s];
            if (slot.asleep) {
                if (!thorough && (chip.dirty & (1u << s)) == 0) {
                    continue; // output 0; its phase is brought up to date on waking
                }
                // Wake: the phase of the frames slept, and a modulator's feedback
                // memory, which silence has cleared.
                const std::uint64_t slept = n - slot.phase_frame;
                slot.op.phase = static_cast<std::uint32_t>(
                    (slot.op.phase + slot.sleep_increment * slept) & 0x7FFFF);
                if (slept > 0 && is_modulator(s)) {
                    chip.feedback[channel_of(s)][0] = 0;
                    chip.feedback[channel_of(s)][1] = 0;
                }
                slot.asleep = false;
                chip.awake |= 1u << s;
            }
            // What the slot reads changes only through an effect (which marks it
            // dirty) or the vibrato step; near rhythm mode, what slots 12-17
            // read also follows $0E's bits and the frame's timing, so they read
            // again every frame.
            const bool reread = chip.long_way || vibrato_step || (chip.dirty & (1u << s)) != 0 ||
                                !slot.view_valid || (chip.rhythm_recent > 0 && s >= 12);
            chip.dirty &= ~(1u << s);
            const bool rhythm_now = (chip.mode[0x0E] & 0x20) != 0; // R(18n + s - 1)
            if (s == 12) {
                rhythm_frame = rhythm_now; // R(18n + 11)
            }
            rhythm_output[s] = chip.rhythm_recent > 0 && rhythm_at(chip, base + s + 2);
            const bool mod = is_modulator(s);
            const bool rhythm_slot = rhythm_frame && s >= 12;
            const bool hh_tom = (s == 13 || s == 14);
            if (reread) {
                read_slot(chip, s, rhythm_slot, hh_tom && rhythm_output[s], vibrato);
            }
            // The phase index: the accumulator's top bits, or a rhythm phase.
            std::uint32_t p10 = slot.op.phase >> 9;
            if (s == 13) {
                h2 = static_cast<int>((p10 >> 2) & 1);
                h3 = static_cast<int>((p10 >> 3) & 1);
                h7 = static_cast<int>((p10 >> 7) & 1);
                h8 = static_cast<int>((p10 >> 8) & 1);
            }
            if (s == 17 && rhythm_at(chip, base + 17)) {
                chip.t3 = ((p10 >> 3) & 1) != 0;
                chip.t5 = ((p10 >> 5) & 1) != 0;
            }
            if ((s == 13 || s == 16 || s == 17) && rhythm_at(chip, base + s)) {
                const int rb = (h2 ^ h7) | (h3 ^ static_cast<int>(chip.t5)) |
                               (static_cast<int>(chip.t3) ^ static_cast<int>(chip.t5));
                if (s == 13) {
                    p10 = static_cast<std::uint32_t>(
                        rb * 512 + ((rb ^ static_cast<int>(z13)) != 0 ? 0xD0 : 0x34));
                } else if (s == 16) {
                    p10 = static_cast<std::uint32_t>(h8 * 512 + (h8 ^ static_cast<int>(z16)) * 256);
                } else {
                    p10 = static_cast<std::uint32_t>(rb * 512 + 0x100);
                }
            }

            const bool own_reset = hh_tom && rhythm_now;
            const bool stores_feedback = !(hh_tom && rhythm_output[s]); // R(18n + s + 2)
            // (Rhythm slots take the long way: they do not sleep.)
            const bool rhythm_slot_near =
                s >= 12 && (rhythm_frame || rhythm_now || rhythm_output[s]);
            const bool may_sleep = !rhythm_slot_near;
            const bool takes_modulator = !mod && !((s == 16 || s == 17) && rhythm_now);
            const bool sleeps = !(chip.rhythm_recent > 0 && s >= 12);
            const FrameClock& slot_clock = s == 17 ? last_clock : clock;
            const SlotContext x = slot_context(chip, s, modulator_out);
            if (mod) {
                compute_slot<true>(slot, s, p10, slot_clock, x, own_reset, stores_feedback,
                                   may_sleep, takes_modulator, sleeps);
            } else {
                compute_slot<false>(slot, s, p10, slot_clock, x, own_reset, stores_feedback,
                                    may_sleep, takes_modulator, sleeps);
            }
        }
    }
    // The output frame: each slot's code on the two pins. Without rhythm
    // mode a modulator's bus value is 0 (a code of +1 on each pin) and MO
    // takes the carriers' DAC codes, RO their signs.
    std::int32_t mo = 0;
    std::int32_t ro = 0;
    if (chip.rhythm_recent == 0) {
        mo = 9;
        ro = 9;
        for (int c = 0; c < CHIP_CHANNELS; ++c) {
            const std::int32_t b =
                chip.slot[MODULATOR_SLOT[static_cast<std::size_t>(c)] + 3].out >> 3;
            const std::int32_t kept = (chip.mute >> c & 1) != 0 ? 0 : b;
            mo += dac_code(kept);
            ro += sign_code(kept);
        }
    }
    static constexpr int PREVIOUS_AT[CHIP_SLOTS] = {0,  1,  2,  -1, -1, -1, 3,  4,  -1,
                                                    -1, -1, -1, -1, -1, -1, -1, -1, -1};
    for (int s = 0; s < CHIP_SLOTS && chip.rhythm_recent > 0; ++s) {
        const bool r = rhythm_output[s];
        const bool carrier = !is_modulator(s);
        std::int32_t b = 0;
        std::uint32_t whose = 1u << channel_of(s);
        if (r && PREVIOUS_AT[s] >= 0) {
            b = chip.rhythm_previous[PREVIOUS_AT[s]] >> 3;
            whose = RHYTHM_MUTE[PREVIOUS_AT[s]];
        } else if (r && s >= 13) {
            b = chip.slot[s].out >> 3;
            whose = RHYTHM_MUTE[s - 13];
        } else if (carrier) {
            b = chip.slot[s].out >> 3;
        }
        if ((chip.mute & whose) != 0) {
            b = 0;
        }
        const bool mo_active = carrier && !(r && s >= 15);
        const bool ro_active = r && (PREVIOUS_AT[s] >= 0 || s >= 13);
        mo += mo_active ? dac_code(b) : sign_code(b);
        ro += ro_active ? dac_code(b) : sign_code(b);
    }
    for (int c = 0; c < CHIP_CHANNELS; ++c) {
        frame.carrier[c] = chip.slot[MODULATOR_SLOT[static_cast<std::size_t>(c)] + 3].out;
    }
    frame.slot13 = chip.slot[13].out;
    frame.slot14 = chip.slot[14].out;
    frame.mo = static_cast<std::int16_t>(mo);
    frame.ro = static_cast<std::int16_t>(ro);
    for (int i = 0; i < 5; ++i) {
        chip.rhythm_previous[i] = chip.slot[13 + i].out;
    }
    ++chip.frame;
}

namespace {

// Frames in a run: nothing queued or waiting to latch, nothing new to read,
// and no vibrato step within the run. Then no slot reads another channel's,
// and each channel runs through the frames on its own.
std::size_t run_length(const Chip& chip, std::size_t count) {
    if (chip.long_way || chip.queued != 0 || chip.pending || chip.dirty != 0 ||
        (chip.frame & 1023) == 0) {
        return 0;
    }
    return std::min<std::size_t>(
        {count, CHIP_RUN, static_cast<std::size_t>(1024 - (chip.frame & 1023))});
}

// Plain frames: rhythm mode off, and not near.
bool plain_run(const Chip& chip) {
    return chip.rhythm_recent == 0 && (chip.mode[0x0E] & 0x20) == 0;
}

// Rhythm frames that go on as the last one did: rhythm mode on at every
// clock of the last frames, the noise stepped up to this frame, the rhythm
// slots awake.
bool rhythm_run(const Chip& chip) {
    if (chip.rhythm_recent == 0 || (chip.mode[0x0E] & 0x20) == 0 ||
        chip.noise_cycles != 18 * chip.frame || chip.noise == 0) {
        return false;
    }
    for (int s = 12; s < CHIP_SLOTS; ++s) {
        if (chip.slot[s].asleep || !chip.slot[s].view_valid) {
            return false;
        }
    }
    return true;
}

// What a run adds up frame by frame: the codes on the two pins.
struct RunPins {
    std::int32_t mo[CHIP_RUN];
    std::int32_t ro[CHIP_RUN];
};

// A slot's envelope through a run, worked out ahead of its outputs (which
// it does not depend on): for each frame the attenuation its output takes
// and whether it sounds, and the frames of its key-on event and of its going
// to sleep. In a run the key does not change, so a slot has at most one
// key-on event (from release to attack, and with the key on it does not
// release again), and it goes to sleep only with the key up, when no slot
// of its channel has an event.
struct RunEnvelope {
    std::int32_t step[CHIP_RUN]; // 16 x the total attenuation
    std::int32_t keep[CHIP_RUN]; // all ones, or 0 where the output is exactly 0
    std::size_t event;           // the frame of its key-on event, or CHIP_RUN
    std::size_t sleep;           // the frame it is silent with its key up, or CHIP_RUN
};

// How long an envelope that a frame left as it was stays so. It changes
// again only in a frame where its rate steps: never at the top attack rate
// or at a rate that never steps; below rate 12 only when the timer's shift
// fires the rate, and for a decay, sustain or release only in the fourth
// frame of a group; at rates 12 and up in any frame.
struct Quiet {
    enum Kind { none, attack, decay, always } kind;
    std::uint16_t fine_mask;
};

Quiet quiet_kind(const OperatorState& st, const OperatorView& v) {
    const RateInfo* rate = nullptr;
    switch (st.state) {
    case EnvelopeState::attack:
        rate = &v.rate[RATE_ATTACK];
        if (!v.key || rate->rh >= 12) {
            return {rate->rh == 15 && v.key ? Quiet::always : Quiet::none, 0};
        }
        return {rate->fine_mask == 0 ? Quiet::always : Quiet::attack, rate->fine_mask};
    case EnvelopeState::decay:
        rate = &v.rate[RATE_DECAY];
        break;
    case EnvelopeState::sustain:
        rate = &v.rate[RATE_SUSTAIN];
        break;
    case EnvelopeState::release:
        rate = &v.rate[v.key ? RATE_DAMP : RATE_RELEASE];
        break;
    }
    if (rate->rh >= 12) {
        return {Quiet::none, 0};
    }
    return {rate->fine_mask == 0 ? Quiet::always : Quiet::decay, rate->fine_mask};
}

// The next frame from j on (or k) in which an unchanged envelope may change.
std::size_t quiet_end(Quiet quiet, const FrameClock* clocks, std::size_t j, std::size_t k) {
    switch (quiet.kind) {
    case Quiet::none:
        return j;
    case Quiet::always:
        return k;
    case Quiet::attack:
        while (j < k && ((quiet.fine_mask >> clocks[j].shift) & 1) == 0) {
            ++j;
        }
        return j;
    case Quiet::decay:
        break;
    }
    for (j += (3 - clocks[j].quarter) & 3; j < k; j += 4) {
        if (((quiet.fine_mask >> clocks[j].shift) & 1) != 0) {
            return j;
        }
    }
    return k;
}

void run_envelope(ChipSlot& slot, std::size_t k, const FrameClock* clocks, RunEnvelope& e) {
    const OperatorView& v = slot.view;
    OperatorState st = slot.op;
    e.event = CHIP_RUN;
    e.sleep = CHIP_RUN;
    std::size_t j = 0;
    while (j < k) {
        if (st.level == LEVEL_SILENT && st.state == EnvelopeState::release && !v.key) {
            e.sleep = j;
            break;
        }
        const OperatorState before = st;
        const std::int32_t keep = -static_cast<std::int32_t>(st.level != LEVEL_SILENT);
        e.step[j] = 16 * total_attenuation(st, v, clocks[j]);
        e.keep[j] = keep;
        if (envelope_update(st, v, clocks[j])) {
            e.event = j;
        }
        ++j;
        if (j == k || st.level != before.level || st.state != before.state) {
            continue;
        }
        // Unchanged: the frames that leave it so too take its level.
        const std::size_t end = quiet_end(quiet_kind(st, v), clocks, j, k);
        std::fill(e.keep + j, e.keep + end, keep);
        if (v.am) {
            const std::int32_t base = st.level + v.attenuation;
            for (; j < end; ++j) {
                e.step[j] = 16 * std::min<std::int32_t>(127, base + clocks[j].tremolo);
            }
        } else {
            std::fill(e.step + j, e.step + end, e.step[j - 1]);
            j = end;
        }
    }
    // From its silent frame on its output is 0.
    std::fill(e.step + j, e.step + k, 0);
    std::fill(e.keep + j, e.keep + k, 0);
    slot.op.level = st.level;
    slot.op.state = st.state;
}

// After a run, a slot that went to sleep in it as a plain frame leaves it:
// its phase stops at the frame after, from which it is brought up to date
// when it wakes.
void fall_asleep(ChipSlot& slot, std::uint32_t phase_at_end, std::uint64_t n, std::size_t k,
                 std::size_t sleep) {
    const auto after = static_cast<std::uint32_t>(k - 1 - sleep);
    slot.op.phase = (phase_at_end - slot.increment * after) & 0x7FFFF;
    slot.phase_frame = n + sleep + 1;
    slot.sleep_increment = slot.increment;
    slot.asleep = true;
}

// One channel through a run as plain frames compute it: its two envelopes
// worked out ahead, and what its outputs and phases go on from.
struct ChannelRun {
    int c;
    bool m_awake, c_awake;
    bool sleeps; // a silent slot with its key up sleeps (not the bass drum's)
    RunEnvelope me, ce;
    std::int32_t feedback_mask; // all ones when the modulator takes feedback
    int feedback_shift;
    const std::uint16_t* m_wave; // the waveforms' rows of WAVE_ATTENUATION
    const std::uint16_t* c_wave;
    std::uint32_t m_increment, c_increment;
    std::int32_t muted; // 0 when the channel is left out of the pins, else all ones
    std::uint32_t m_phase, c_phase;
    std::int32_t fb0, fb1;
    bool reset; // the carrier's key-on event in the frame before the run
    std::int32_t c_out;
    std::int16_t* trace;
};

void begin_channel(Chip& chip, int c, std::size_t k, const FrameClock* clocks,
                   const FrameClock* last_clocks, std::int16_t* trace, ChannelRun& r) {
    const int m = MODULATOR_SLOT[static_cast<std::size_t>(c)];
    const ChipSlot& ms = chip.slot[m];
    const ChipSlot& cs = chip.slot[m + 3];
    r.c = c;
    r.sleeps = true;
    r.m_awake = (chip.awake >> m & 1) != 0;
    r.c_awake = (chip.awake >> (m + 3) & 1) != 0;
    // A slot asleep from before keeps its state; its output is 0.
    const auto envelope = [k](ChipSlot& slot, bool awake, const FrameClock* slot_clocks,
                              RunEnvelope& e) {
        if (awake) {
            run_envelope(slot, k, slot_clocks, e);
            return;
        }
        std::fill_n(e.step, k, 0);
        std::fill_n(e.keep, k, 0);
        e.event = CHIP_RUN;
        e.sleep = CHIP_RUN;
    };
    envelope(chip.slot[m], r.m_awake, clocks, r.me);
    envelope(chip.slot[m + 3], r.c_awake, c == 8 ? last_clocks : clocks, // slot 17: n + 1's parity
             r.ce);
    r.feedback_mask = ms.view.feedback != 0 ? -1 : 0;
    r.feedback_shift = 8 - ms.view.feedback;
    r.m_wave = wave_of(ms.view.half_wave);
    r.c_wave = wave_of(cs.view.half_wave);
    r.m_increment = ms.increment;
    r.c_increment = cs.increment;
    r.muted = (chip.mute >> c & 1) != 0 ? 0 : -1;
    r.m_phase = ms.op.phase;
    r.c_phase = cs.op.phase;
    r.fb0 = chip.feedback[c][0];
    r.fb1 = chip.feedback[c][1];
    r.reset = cs.event;
    r.c_out = cs.out;
    r.trace = trace;
}

// `N` channels side by side through the run, frame by frame: the carrier's
// output into the frames and its codes onto the pins, the modulator's into
// the trace. Each channel's feedback and modulation is a chain of two table
// look-ups a frame; side by side, the processor works on the chains at once.
template <std::size_t N, bool Pins = true>
void run_outputs(ChannelRun* runs, std::size_t k, ChipFrame* frames, RunPins& pins) {
    // What changes from frame to frame, in locals.
    struct Lane {
        std::uint32_t m_phase, c_phase;
        std::int32_t fb0, fb1, c_out;
    };
    Lane lane[N];
    for (std::size_t i = 0; i < N; ++i) {
        lane[i] = {runs[i].m_phase, runs[i].c_phase, runs[i].fb0, runs[i].fb1, runs[i].c_out};
    }
    // The frames after which a phase starts again: the carrier's after its
    // key-on event, the modulator's a frame later (or after the first frame,
    // for an event in the frame before the run).
    const auto m_reset = [&](std::size_t i, std::size_t f) {
        return (f == 0 && runs[i].reset) ||
               (runs[i].ce.event != CHIP_RUN && f == runs[i].ce.event + 1);
    };
    for (std::size_t j = 0; j < k;) {
        std::size_t stop = k;
        for (std::size_t i = 0; i < N; ++i) {
            const std::size_t e = runs[i].ce.event;
            for (const std::size_t f : {runs[i].reset ? std::size_t{0} : CHIP_RUN, e, e + 1}) {
                if (f >= j && f < CHIP_RUN) {
                    stop = std::min(stop, f + 1);
                }
            }
        }
        for (; j < stop; ++j) {
            std::int32_t mo = 0;
            std::int32_t ro = 0;
            for (std::size_t i = 0; i < N; ++i) {
                const ChannelRun& x = runs[i];
                Lane& l = lane[i];
                const std::int32_t fed = ((l.fb0 + l.fb1) >> x.feedback_shift) & x.feedback_mask;
                const std::uint32_t q = (l.m_phase >> 9) + static_cast<std::uint32_t>(fed);
                const std::int32_t m_out =
                    output_stage(q & 1023, x.me.step[j], x.me.keep[j], x.m_wave);
                l.fb1 = l.fb0;
                l.fb0 = m_out;
                l.m_phase = (l.m_phase + x.m_increment) & 0x7FFFF;
                const std::uint32_t cq = (l.c_phase >> 9) + static_cast<std::uint32_t>(2 * m_out);
                l.c_out = output_stage(cq & 1023, x.ce.step[j], x.ce.keep[j], x.c_wave);
                l.c_phase = (l.c_phase + x.c_increment) & 0x7FFFF;
                frames[j].carrier[x.c] = static_cast<std::int16_t>(l.c_out);
                x.trace[j] = static_cast<std::int16_t>(m_out);
                const std::int32_t b = (l.c_out >> 3) & x.muted;
                mo += dac_code(b);
                ro += sign_code(b);
            }
            if constexpr (Pins) {
                pins.mo[j] += mo;
                pins.ro[j] += ro;
            }
        }
        const std::size_t f = stop - 1;
        for (std::size_t i = 0; i < N; ++i) {
            if (m_reset(i, f)) {
                lane[i].m_phase = runs[i].m_increment;
            }
            if (f == runs[i].ce.event) {
                lane[i].c_phase = runs[i].c_increment;
            }
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        runs[i].m_phase = lane[i].m_phase;
        runs[i].c_phase = lane[i].c_phase;
        runs[i].fb0 = lane[i].fb0;
        runs[i].fb1 = lane[i].fb1;
        runs[i].c_out = lane[i].c_out;
    }
}

// The state at the end of the run, as the plain frames leave it.
void end_channel(Chip& chip, const ChannelRun& r, std::uint64_t n, std::size_t k) {
    const int m = MODULATOR_SLOT[static_cast<std::size_t>(r.c)];
    ChipSlot& ms = chip.slot[m];
    ChipSlot& cs = chip.slot[m + 3];
    if (r.m_awake) {
        ms.op.phase = r.m_phase;
        ms.out = r.trace[k - 1];
        ms.event = r.me.event == k - 1;
        chip.feedback[r.c][0] = r.fb0;
        chip.feedback[r.c][1] = r.fb1;
        if (r.me.sleep != CHIP_RUN && r.sleeps) {
            // (Its feedback memory, which took 0s after its silent frame, is
            // cleared when it wakes a frame or more later.)
            fall_asleep(ms, r.m_phase, n, k, r.me.sleep);
            chip.awake &= ~(1u << m);
        }
    }
    if (r.c_awake) {
        cs.op.phase = r.c_phase;
        cs.out = static_cast<std::int16_t>(r.c_out);
        cs.event = r.ce.event == k - 1;
        if (r.ce.sleep != CHIP_RUN && r.sleeps) {
            fall_asleep(cs, r.c_phase, n, k, r.ce.sleep);
            chip.awake &= ~(1u << (m + 3));
        }
    }
}

// Channels 0 .. count - 1 through the run: those with a slot awake two by
// two; the others put out 0, a code of +1 on each pin (their phases are
// brought up to date when they wake).
void run_melody(Chip& chip, int count, std::uint64_t n, std::size_t k, const FrameClock* clocks,
                const FrameClock* last_clocks, ChipFrame* frames, std::int16_t (*trace)[CHIP_RUN],
                RunPins& pins) {
    int asleep = 0;
    for (std::size_t j = 0; j < k; ++j) {
        std::memset(frames[j].carrier, 0, sizeof frames[j].carrier);
    }
    ChannelRun runs[2];
    int ready = 0;
    for (int c = 0; c < count; ++c) {
        const int m = MODULATOR_SLOT[static_cast<std::size_t>(c)];
        if ((chip.awake & (1u << m | 1u << (m + 3))) == 0) {
            ++asleep;
            if (c >= 7) {
                std::fill_n(trace[c], k, std::int16_t{0}); // slots 13 and 14 of the frames
            }
            continue;
        }
        begin_channel(chip, c, k, clocks, last_clocks, trace[c], runs[ready++]);
        if (ready == 2) {
            run_outputs<2>(runs, k, frames, pins);
            end_channel(chip, runs[0], n, k);
            end_channel(chip, runs[1], n, k);
            ready = 0;
        }
    }
    if (ready == 1) {
        run_outputs<1>(runs, k, frames, pins);
        end_channel(chip, runs[0], n, k);
    }
    for (std::size_t j = 0; j < k; ++j) {
        pins.mo[j] += asleep;
        pins.ro[j] += asleep;
    }
}

// The rhythm slots 12-17 through `k` frames of rhythm mode, as a rhythm
// frame computes them: BD's two operators as a channel, the high hat, snare
// and top cymbal on phases made of the high hat's and top cymbal's bits and
// the noise, the tom-tom on its own. A silent slot with its key up takes
// the short way (output 0, its phase moving on) but never sleeps.
void run_rhythm_slots(Chip& chip, std::uint64_t n, std::size_t k, const FrameClock* clocks,
                      const FrameClock* last_clocks, ChipFrame* frames, RunPins& pins) {
    const auto vibrato = static_cast<std::uint32_t>((n >> 10) & 7);
    for (int s = 12; s < CHIP_SLOTS; ++s) {
        read_slot(chip, s, true, s == 13 || s == 14, vibrato);
    }
    // The bass drum is channel 6 as a melody channel computes it, but its
    // slots do not sleep and its value reaches the pins as a rhythm value.
    ChannelRun bd[1];
    std::int16_t bd_trace[CHIP_RUN];
    begin_channel(chip, 6, k, clocks, last_clocks, bd_trace, bd[0]);
    bd[0].sleeps = false;
    run_outputs<1, false>(bd, k, frames, pins);
    end_channel(chip, bd[0], n, k);

    // The other four on their own phases; a silent slot with its key up
    // puts out 0 while its phase moves on.
    struct RhythmSlot {
        ChipSlot* slot;
        RunEnvelope env;
        std::uint32_t phase;
        const std::uint16_t* wave;
        std::int32_t out;
    };
    const auto begin = [&](RhythmSlot& r, int s, const FrameClock* slot_clocks) {
        r.slot = &chip.slot[s];
        run_envelope(*r.slot, k, slot_clocks, r.env);
        r.phase = r.slot->op.phase;
        r.wave = wave_of(r.slot->view.half_wave);
        r.out = r.slot->out;
    };
    // Its output at phase index p10, then its phase, reset by its own
    // key-on event.
    const auto step = [](RhythmSlot& r, std::size_t j, std::uint32_t p10) {
        r.out = output_stage(p10 & 1023, r.env.step[j], r.env.keep[j], r.wave);
        r.phase = ((j == r.env.event ? 0 : r.phase) + r.slot->increment) & 0x7FFFF;
    };
    const auto end = [k](RhythmSlot& r) {
        r.slot->op.phase = r.phase;
        r.slot->out = static_cast<std::int16_t>(r.out);
        r.slot->event = r.env.event == k - 1;
    };
    // The tom-tom.
    RhythmSlot tom;
    begin(tom, 14, clocks);
    for (std::size_t j = 0; j < k; ++j) {
        step(tom, j, tom.phase >> 9);
        frames[j].slot14 = static_cast<std::int16_t>(tom.out);
    }
    end(tom);
    // The high hat on the phase made of its own and the top cymbal's bits
    // and the noise, the snare on the high hat's bit 8 and the noise, the
    // top cymbal on the phase made of its own bits and the high hat's.
    RhythmSlot hh;
    RhythmSlot sd;
    RhythmSlot tc;
    begin(hh, 13, clocks);
    begin(sd, 16, clocks);
    begin(tc, 17, last_clocks);
    bool t3 = chip.t3;
    bool t5 = chip.t5;
    std::uint32_t noise = chip.noise;
    for (std::size_t j = 0; j < k; ++j) {
        const bool z13 = (noise >> 13 & 1) != 0; // after the frame's 13th and 16th steps
        const bool z16 = (noise >> 16 & 1) != 0;
        noise = noise_frame(noise);
        const std::uint32_t p13 = hh.phase >> 9;
        const int h2 = static_cast<int>((p13 >> 2) & 1);
        const int h3 = static_cast<int>((p13 >> 3) & 1);
        const int h7 = static_cast<int>((p13 >> 7) & 1);
        const int h8 = static_cast<int>((p13 >> 8) & 1);
        const int rb =
            (h2 ^ h7) | (h3 ^ static_cast<int>(t5)) | (static_cast<int>(t3) ^ static_cast<int>(t5));
        step(hh, j,
             static_cast<std::uint32_t>(rb * 512 +
                                        ((rb ^ static_cast<int>(z13)) != 0 ? 0xD0 : 0x34)));
        step(sd, j, static_cast<std::uint32_t>(h8 * 512 + (h8 ^ static_cast<int>(z16)) * 256));
        const std::uint32_t p17 = tc.phase >> 9;
        t3 = ((p17 >> 3) & 1) != 0;
        t5 = ((p17 >> 5) & 1) != 0;
        const int rb17 =
            (h2 ^ h7) | (h3 ^ static_cast<int>(t5)) | (static_cast<int>(t3) ^ static_cast<int>(t5));
        step(tc, j, static_cast<std::uint32_t>(rb17 * 512 + 0x100));
        frames[j].slot13 = static_cast<std::int16_t>(hh.out);
        frames[j].carrier[7] = static_cast<std::int16_t>(sd.out);
        frames[j].carrier[8] = static_cast<std::int16_t>(tc.out);
    }
    end(hh);
    end(sd);
    end(tc);
    chip.t3 = t3;
    chip.t5 = t5;

    // The five rhythm values of each frame and the last (HH, TOM, BD, SD,
    // TC): each a code on RO and a sign on MO.
    std::int32_t kept[5];
    std::int32_t last_signs = 0;
    std::int32_t last_codes = 0;
    for (int i = 0; i < 5; ++i) {
        kept[i] = (chip.mute & RHYTHM_MUTE[i]) != 0 ? 0 : -1;
        const std::int32_t b = (chip.rhythm_previous[i] >> 3) & kept[i];
        last_signs += sign_code(b);
        last_codes += dac_code(b);
    }
    for (std::size_t j = 0; j < k; ++j) {
        const ChipFrame& f = frames[j];
        const std::int32_t value[5] = {f.slot13, f.slot14, f.carrier[6], f.carrier[7],
                                       f.carrier[8]};
        std::int32_t signs = 0;
        std::int32_t codes = 0;
        for (int i = 0; i < 5; ++i) {
            const std::int32_t b = (value[i] >> 3) & kept[i];
            signs += sign_code(b);
            codes += dac_code(b);
        }
        pins.mo[j] += signs + last_signs;
        pins.ro[j] += codes + last_codes;
        last_signs = signs;
        last_codes = codes;
    }
    for (int i = 0; i < 5; ++i) {
        chip.rhythm_previous[i] = chip.slot[13 + i].out;
    }
    chip.noise = noise;
    chip.noise_cycles = 18 * (n + k);
}

} // namespace

void chip_run(Chip& chip, ChipFrame* frames, std::size_t count) {
    while (count > 0) {
        std::size_t k = run_length(chip, count);
        const bool plain = k > 0 && plain_run(chip);
        const bool rhythm = k > 0 && !plain && rhythm_run(chip);
        if (!plain && !rhythm) {
            chip_step(chip, *frames++);
            --count;
            continue;
        }
        const std::uint64_t n = chip.frame;
        FrameClock clocks[CHIP_RUN];
        FrameClock last_clocks[CHIP_RUN];
        for (std::size_t j = 0; j < k; ++j) {
            // The timer moves once a group of four frames; in between only
            // the place in the group and a tremolo level that came due.
            const std::uint64_t f = n + j;
            if (j == 0 || (f & 3) == 0) {
                clocks[j] = chip_clock(chip, f);
            } else {
                clocks[j] = clocks[j - 1];
                clocks[j].tremolo = chip.tremolo_level;
                set_quarter(clocks[j], static_cast<std::uint32_t>(f & 3));
            }
        }
        // Slot 17 takes the decay parity of the next frame; only it, when it
        // sounds (the top cymbal, or channel 8's carrier awake).
        if (rhythm || (chip.awake >> 17 & 1) != 0) {
            for (std::size_t j = 0; j < k; ++j) {
                last_clocks[j] = clocks[j];
                set_quarter(last_clocks[j], static_cast<std::uint32_t>((n + j + 1) & 3));
            }
        }
        // The pins: without rhythm mode nine modulator cycles of +1 each; in
        // rhythm mode two (the other modulator cycles carry rhythm values).
        RunPins pins;
        std::fill_n(pins.mo, k, rhythm ? 2 : 9);
        std::fill_n(pins.ro, k, rhythm ? 2 : 9);
        std::int16_t trace[CHIP_CHANNELS][CHIP_RUN];
        run_melody(chip, rhythm ? 6 : CHIP_CHANNELS, n, k, clocks, last_clocks, frames, trace,
                   pins);
        if (rhythm) {
            run_rhythm_slots(chip, n, k, clocks, last_clocks, frames, pins);
        }
        for (std::size_t j = 0; j < k; ++j) {
            if (!rhythm) {
                frames[j].slot13 = trace[7][j]; // the modulators of channels 7 and 8
                frames[j].slot14 = trace[8][j];
            }
            frames[j].mo = static_cast<std::int16_t>(pins.mo[j]);
            frames[j].ro = static_cast<std::int16_t>(pins.ro[j]);
        }
        // A carrier's key-on event marks its modulator to read again, which
        // in a run reads what it read before.
        chip.dirty = 0;
        chip.frame = n + k;
        if (!rhythm) {
            for (int i = 0; i < 5; ++i) {
                chip.rhythm_previous[i] = chip.slot[13 + i].out;
            }
        }
        frames += k;
        count -= k;
    }
}

} // namespace quarvox
