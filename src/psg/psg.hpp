// The AY-3-8910 programmable sound generator and its YM2149 version: three
// square-wave tones, one noise generator and one envelope generator, mixed
// into three channels of logarithmic amplitude. Computation only: a tick
// (one step of the chip's clock divided by 8) over one plain record.
//
// The registers (the I/O ports, R14 and R15, are kept and do nothing):
//   R0/R1  A's tone period, fine (8 bits) / coarse (bits 3-0): 12 bits
//   R2/R3  B's,  R4/R5  C's
//   R6     noise period, bits 4-0
//   R7     mixer: bits 2-0 tone off for A, B, C; bits 5-3 noise off for
//          A, B, C (a 1 turns the source off, and the channel then follows
//          the other alone, or is held on); bits 7-6 the ports' direction
//   R8-R10 A's, B's, C's amplitude: bits 3-0 the level, bit 4 the envelope's
//   R11/R12 envelope period, fine / coarse: 16 bits
//   R13    envelope shape, bits 3-0: CONTINUE, ATTACK, ALTERNATE, HOLD; a
//          write starts the envelope again
//
// Timing, in ticks of clock / 8 (a period of 0 counts as 1):
//   a tone flips every TP ticks: f = clock / (16 TP);
//   the noise's 17-bit shift register steps every 2 NP ticks: f = clock /
//   (16 NP); its new bit 16 is bit 0 xor bit 3, bit 0 the output, 1 from
//   reset;
//   the envelope takes a step every 2 EP ticks (16 steps, AY-3-8910) or
//   every EP ticks (32 steps, YM2149): one cycle lasts 256 EP / clock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvox {

inline constexpr int PSG_CHANNELS = 3;
inline constexpr int PSG_REGISTERS = 16;

struct Psg {
    std::uint8_t reg[PSG_REGISTERS];
    bool ym2149; // 32 envelope steps, and the amplitudes at 5 bits
    std::uint16_t tone_count[PSG_CHANNELS];
    std::uint8_t tone_out[PSG_CHANNELS]; // 0 or 1
    std::uint16_t noise_count;
    std::uint32_t noise; // the 17-bit shift register
    std::uint32_t envelope_count;
    std::uint8_t envelope_step; // 0 .. steps - 1 within the cycle
    bool attack;                // the level rises with the step
    bool holding;               // the cycle ended and the level holds
};

// The amplitude of each of the 32 levels, in the whole chip's output units
// (MO + RO of the YM2413): 1.5 dB a level, level 0 silent, level 31 at
// PSG_FULL_SCALE. The AY-3-8910's 16 levels are every other one (v is
// level 2v + 1), its 0 silent too.
inline constexpr float PSG_FULL_SCALE = 364.0f;
float psg_amplitude(unsigned level);

// All registers 0, the counters and outputs at rest.
void psg_reset(Psg& psg, bool ym2149);

void psg_write(Psg& psg, unsigned reg, unsigned value);

// One tick: the counters move, then the channels' amplitudes are read.
void psg_step(Psg& psg, float (&channel)[PSG_CHANNELS]);

// `count` ticks, the same as as many psg_step calls, adding to out[i] the
// sum of the channels whose bit (0 A, 1 B, 2 C) is clear in `mute`.
void psg_run(Psg& psg, float* out, std::size_t count, unsigned mute);

} // namespace quarvox
