// A sample-exact model of a YM2413-family chip's melody channel 0 playing the
// user tone (instrument 0): rhythm mode off, test register clear, every other
// channel silent.
//
// The model runs in frames, one per output sample (72 master clocks, about
// 49 716 Hz), counted from reset. Each frame computes the channel's modulator
// and then its carrier, as the chip's slot pipeline does, and yields the
// carrier's signed output O (-2043..+2042), the value that goes to the DAC as
// the 9-bit code of synth_dac_code.
//
// Register writes take effect on the chip's own schedule. synth_write stands
// for a data write that reaches the chip just before cycle 0 of the next
// frame to be computed, frame n:
//   - a user-tone byte ($00..$07) is used by the carrier from frame n and by
//     the modulator from frame n + 1;
//   - a channel register ($10, $20, $30) is latched at cycle 0 of frame n + 1:
//     the carrier sees it from frame n + 1, the modulator from frame n + 2.
// A host must leave a frame between two writes to channel registers (the
// chip latches only the last address); synth_write does not check that.
//
// Computation only: no I/O, no allocation. The state is one plain record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvox {

inline constexpr int SYNTH_SAMPLE_MIN = -2043;
inline constexpr int SYNTH_SAMPLE_MAX = 2042;
// 3 579 545 Hz / 72, the chip's output rate.
inline constexpr double SYNTH_NATIVE_RATE = 3579545.0 / 72.0;
inline constexpr int SYNTH_MASTER_CLOCK = 3579545;

enum class EnvelopeState : std::uint8_t { attack, decay, sustain, release };

// The envelope's pace at one effective rate, worked out once per register
// change: the rate's high bits, and over the global timer the frames in
// which its fine and coarse increments fire.
struct RateInfo {
    std::uint16_t fine_mask;  // bit sh: the slow increment fires at timer shift sh
    std::uint8_t rh;          // effective rate >> 2, 0..15
    std::uint8_t coarse_mask; // bit (m & 3): the fast increment fires
    bool zero;                // base rate 0: the level never moves
};

// Which rate an envelope uses: its state's, or the damp and key-on rates.
enum RateSlot : std::uint8_t {
    RATE_ATTACK,
    RATE_DECAY,
    RATE_SUSTAIN,
    RATE_RELEASE,
    RATE_DAMP,
    RATE_KEY_ON,
    RATE_SLOTS
};

// What one operator takes from the registers in a frame, already turned into
// the quantities the frame's work uses.
struct OperatorView {
    std::int32_t fnum2;       // 2 x F-number, 0..1022
    std::int32_t block;       // 0..7
    std::int32_t mult_x2;     // twice the frequency multiple
    std::int32_t attenuation; // key-scale level plus total level (or volume)
    RateInfo rate[RATE_SLOTS];
    std::uint8_t sl;       // sustain level, 0..15
    std::uint8_t feedback; // modulator only; 0 for none
    bool am, pm, half_wave, key;
};

// Both operators' views from one set of register values.
struct ChannelView {
    OperatorView op[2]; // MODULATOR, CARRIER
};

struct OperatorState {
    std::uint32_t phase; // 19-bit accumulator
    std::int32_t level;  // envelope level, 0 loudest .. 127 silent
    EnvelopeState state;
};

struct Synth {
    std::uint64_t frame; // the next frame to compute, from reset

    // Register values as the host wrote them.
    std::uint8_t tone[8];    // $00..$07
    std::uint8_t channel[3]; // $10, $20, $30
    // Channel registers in the latch pipeline: what the last frame's start saw
    // written, and what is latched for the carrier.
    std::uint8_t channel_written[3];
    std::uint8_t channel_latched[3];
    std::uint8_t latch_pending; // frames until the last channel write is latched
    bool dirty;                 // a register changed since `view` was computed
    bool previous_stale;        // `previous_view` has not caught up with `view`
    bool settled;               // none of the three above needs work

    // The carrier reads this frame's registers; the modulator read the
    // previous frame's (its inputs are taken at the previous frame's end).
    ChannelView view;
    ChannelView previous_view;

    OperatorState op[2];
    std::uint32_t increment[2]; // phase increments for the current vibrato step
    bool increments_stale;      // a view or the vibrato step changed
    std::int32_t feedback[2];   // modulator outputs of the last two frames
    bool carrier_keyed_on;      // the carrier's key-on event in the last frame

    // The envelope timer's low bits and shift for the current 4-frame group.
    std::uint32_t timer_low;
    std::uint32_t timer_shift;

    // Tremolo counter (0..105), its direction (true while falling) and the
    // attenuation it adds, Ca >> 3.
    std::int32_t tremolo;
    bool tremolo_falling;
    std::int32_t tremolo_level;
};

// The state right after reset: every register 0, every envelope silent.
void synth_reset(Synth& synth);

// A data write of `value` to register `reg` before the next frame. Returns 0,
// or -1 for a register outside the modelled set ($00..$07, $10, $20, $30),
// which is ignored.
int synth_write(Synth& synth, int reg, int value);

// Computes the next frame and returns the carrier's output O.
std::int32_t synth_step(Synth& synth);

// Computes `count` frames into `out`.
void synth_render(Synth& synth, std::int16_t* out, std::size_t count);

// The 9-bit DAC code of an output O: C = O >> 3, then C + 1 for C >= 0, so
// -256..-1 and +1..+256, never 0.
constexpr std::int32_t synth_dac_code(std::int32_t o) {
    const std::int32_t c = o >> 3;
    return c >= 0 ? c + 1 : c;
}

// The 16-bit sample of an audio file for an output value O: the DAC code
// times 128, with +256 held at 32767. A silent channel puts out code +1, so
// silence is 128.
constexpr std::int16_t dac_sample(std::int32_t o) {
    const std::int32_t scaled = synth_dac_code(o) * 128;
    return static_cast<std::int16_t>(scaled > 32767 ? 32767 : scaled);
}

} // namespace quarvox
