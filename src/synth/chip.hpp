// A sample-exact model of the whole YM2413: nine melody channels on the user
// tone or the 15 ROM instruments, rhythm mode, bus writes at any cycle, and
// the chip's output frame.
//
// The chip works in frames of 18 cycles (72 master clocks); slot s (0..17)
// of frame n is computed at cycle s and reads its registers at absolute
// cycle 18n + s - 1. Channel c has its modulator in slot 6(c/3) + c%3 and
// its carrier three slots later. Bus events (address and data writes)
// arrive at absolute positions in cycles and take effect on the chip's own
// schedule: mode registers ($00-$0F) the cycle after the data; channel
// registers ($10-$3F, aliases $19-$1F, $29-$2F, $39-$3F) at their latch
// cycle, unless a later address write comes first.
//
// Computation only: no I/O, no allocation. The state is one plain record.
#pragma once

#include "types.hpp"

#include <cstddef>
#include <cstdint>

namespace quarvox {

inline constexpr int CHIP_SLOTS = 18;
inline constexpr int CHIP_CHANNELS = 9;
inline constexpr int CHIP_CYCLES = 18; // a frame

// One output frame: O of the nine carriers, O of slots 13 and 14 (in rhythm
// mode the high hat and the tom-tom), and the sums of the 18 codes of the
// melody and the rhythm output pins over the frame.
struct ChipFrame {
    std::int16_t carrier[CHIP_CHANNELS];
    std::int16_t slot13;
    std::int16_t slot14;
    std::int16_t mo;
    std::int16_t ro;
};

// A register change with the absolute cycle from which reads see it.
struct ChipEffect {
    std::int64_t clock;
    std::uint8_t reg; // $00-$0F, or $10-$3F for a channel register (aliases folded)
    std::uint8_t value;
};

inline constexpr std::size_t CHIP_QUEUE = 128;

struct ChipSlot {
    OperatorState op; // phase, level, envelope state
    bool event;       // the key-on event of this slot's last frame
    std::int16_t out; // its output O of the last frame
    // What the slot read last, and the view worked out from it.
    std::uint64_t read[2];
    bool view_valid;
    OperatorView view;
    std::uint32_t increment; // the phase increment from the view and the vibrato step
    // A silent slot with its key up sleeps: frames go by without it, and its
    // phase is brought up to date when it wakes.
    bool asleep;
    std::uint64_t phase_frame; // the frame its phase is exact for
    std::uint32_t sleep_increment;
};

struct Chip {
    std::uint64_t frame; // the next frame to compute

    // Registers as the slots see them.
    std::uint8_t mode[16];                  // $00-$0F
    std::uint8_t channel[3][CHIP_CHANNELS]; // $1x, $2x, $3x

    // The bus: the two address paths and the channel path's latch.
    std::uint8_t channel_address;
    bool channel_open;     // an address below $40 is selected
    bool channel_has_data; // a data write came since the address write
    std::uint8_t mode_address;
    bool mode_open;
    bool pending; // a channel latch waits for its cycle
    std::int64_t pending_cycle;
    std::uint8_t pending_reg;
    std::uint8_t pending_value;

    // Effects not yet seen by any read, in clock order.
    ChipEffect queue[CHIP_QUEUE];
    std::size_t queued;

    ChipSlot slot[CHIP_SLOTS];
    std::int32_t feedback[CHIP_CHANNELS][2];

    // The tremolo counter (0..105), its direction (true while falling) and
    // the attenuation it adds, and the envelope timer of the frame's group.
    std::int32_t tremolo;
    bool tremolo_falling;
    std::int32_t tremolo_level;
    std::uint32_t timer_low;
    std::uint32_t timer_shift;

    // Rhythm: the noise register (stepped once a cycle) and the top
    // cymbal's captured phase bits.
    std::uint32_t noise;
    std::uint64_t noise_cycles; // cycles the noise has been stepped for
    bool t3, t5;
    std::uint32_t dirty;             // bit s: slot s reads something new
    std::uint32_t awake;             // bit s: slot s is not asleep
    int rhythm_recent;               // frames since rhythm mode was last near
    std::int16_t rhythm_previous[5]; // O of slots 13-17 in the last frame

    // What is left out of MO and RO (not of the O values): bit c for melody
    // channel c, CHIP_MUTE_BD and the others for the rhythm instruments. A
    // muted value reaches the pins as a silent slot's 0.
    std::uint32_t mute;

    // Every frame the long way: every slot visited and its registers read
    // again, none asleep. The output is the same; tests hold the fast paths
    // to it.
    bool long_way;
};

inline constexpr std::uint32_t CHIP_MUTE_BD = 1u << 9;
inline constexpr std::uint32_t CHIP_MUTE_SD = 1u << 10;
inline constexpr std::uint32_t CHIP_MUTE_TOM = 1u << 11;
inline constexpr std::uint32_t CHIP_MUTE_TC = 1u << 12;
inline constexpr std::uint32_t CHIP_MUTE_HH = 1u << 13;

// The state right after reset.
void chip_reset(Chip& chip);

// A bus event: an address write (`data` false) or a data write of `value`
// arriving just before absolute cycle `position`. Events come in order,
// at least two cycles apart, and every event before cycle 18 (n + 2) must
// have come before frame n is computed. Returns 0, or -1 when the queue is
// full or the event comes out of order (it is ignored).
int chip_bus(Chip& chip, std::int64_t position, bool data, int value);

// Computes the next frame.
void chip_step(Chip& chip, ChipFrame& out);

// The most frames chip_run takes in one stretch.
inline constexpr std::size_t CHIP_RUN = 256;

// Computes the next `count` frames, exactly as `count` calls of chip_step
// would; every bus event before cycle 18 (n + count + 1) must have come
// before, n being the first frame. Runs of plain or settled rhythm frames
// work out every slot's envelope through the run first, then the outputs,
// two channels side by side.
void chip_run(Chip& chip, ChipFrame* frames, std::size_t count);

} // namespace quarvox
