// The quantities of the chip's model that its rooms share: the output's
// range and rate, an operator's envelope state and register view, and the
// DAC.
//
// Computation only.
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
    // For rh 12 and above: the decay step (0..2) of each frame of a group
    // and timer value, two bits at 2 x (4 x (n & 3) + (m & 3)).
    std::uint32_t steps;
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

struct OperatorState {
    std::uint32_t phase; // 19-bit accumulator
    std::int32_t level;  // envelope level, 0 loudest .. 127 silent
    EnvelopeState state;
};

// The 9-bit DAC code of an output O: C = O >> 3, then C + 1 for C >= 0, so
// -256..-1 and +1..+256, never 0.
constexpr std::int32_t synth_dac_code(std::int32_t o) {
    const std::int32_t c = o >> 3;
    return c >= 0 ? c + 1 : c;
}

// The whole chip's output MO + RO of a frame from reset with nothing
// sounding: nine silent carriers and nine modulators, code +1 each on MO, and
// a sign code +1 each on RO.
inline constexpr std::int32_t CHIP_SILENT_OUTPUT = 36;

} // namespace quarvox
