// The K051649 (SCC) and K052539 (SCC+) wavetable sound chips: five channels,
// each playing a 32-byte waveform of signed samples at a 12-bit frequency
// and a 4-bit volume. Computation only: a tick (16 cycles of the chip's
// clock) over one plain record.
//
// The registers, as a VGM log writes them (port, register):
//   0, 00-7F   the waveforms of channels 1-4, 32 bytes each; on the SCC
//              channel 5 plays channel 4's (60-7F)
//   4, 00-9F   the waveforms as the SCC+ has them: 80-9F channel 5's own
//   1, 00-09   the frequency P of each channel: low 8 bits, then bits 11-8
//   2, 00-04   the volume of each channel, bits 3-0
//   3, --      key on, bits 4-0 channels 5-1
//   5, --      the test register, not played
// A channel steps to its waveform's next sample every P + 1 cycles:
// f = clock / (32 (P + 1)), the clock the MSX bus's 3579545 Hz (a VGM log
// stores half of it): A4 is P = 253, 440.4 Hz. Its output is the sample
// times the volume. Every period runs, 0 to 8 too, and a key takes effect
// at once: the chip's data say nothing of either.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvox {

inline constexpr int SCC_CHANNELS = 5;

struct Scc {
    std::int8_t wave[SCC_CHANNELS][32];
    std::uint16_t frequency[SCC_CHANNELS];
    std::uint8_t volume[SCC_CHANNELS];
    std::uint8_t keys; // bit n: channel n + 1 sounds
    bool plus;         // the SCC+: channel 5 has a waveform of its own
    std::uint8_t position[SCC_CHANNELS];
    std::uint32_t count[SCC_CHANNELS]; // cycles into the current sample
};

// Output units per step of sample times volume: a full-scale square
// (samples of -128 and 127 at volume 15) has about the power of a
// full-scale YM2413 channel.
inline constexpr float SCC_UNIT = 182.0f / (128.0f * 15.0f);

// A tick is 16 cycles of the chip's clock: on an MSX the rate of the
// AY-3-8910's ticks, so that the two chips share one stream.
inline constexpr int SCC_CYCLES_PER_TICK = 16;

void scc_reset(Scc& scc, bool plus);

void scc_write(Scc& scc, unsigned port, unsigned reg, unsigned value);

// One tick: the channels move on, then their outputs are read: each
// channel's sample times its volume (0 while its key is off).
void scc_step(Scc& scc, int (&channel)[SCC_CHANNELS]);

// `count` ticks, as many scc_step calls, adding to out[i] SCC_UNIT times the
// sum of the channels whose bit (0 for channel 1 .. 4 for channel 5) is
// clear in `mute`.
void scc_run(Scc& scc, float* out, std::size_t count, unsigned mute);

} // namespace quarvox
