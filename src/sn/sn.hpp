// The SN76489 sound generator (and the Sega consoles' version of it): three
// square-wave tones and a noise channel, each with a 4-bit attenuation of
// 2 dB steps. Computation only: a tick (the chip's clock divided by 16) over
// one plain record.
//
// The bytes written (a VGM log's 0x50 dd):
//   1 c c t d d d d   latch channel cc (3 the noise) and type t (1 the
//                     attenuation), and write its low 4 bits dddd
//   0 - d d d d d d   the latched register's high bits: a tone period's
//                     bits 9-4, or the attenuation or noise bits again
// The noise register: bit 2 white (else periodic), bits 1-0 its rate: a
// flip every 16, 32 or 64 ticks, or 3: with tone 3. A write restarts the
// shift register. The Game Gear's stereo byte (0x4F dd): bits 7-4 channels
// 3-0 on the left, bits 3-0 on the right.
//
// Timing, in ticks: a tone of period N flips every N ticks, f = clock /
// (32 N); a period of 0 or 1 holds the output high (the Sega chips' use of
// it for sampled sound). The noise's shift register steps at each rising
// flip of its clock: its output is bit 0, and its new top bit is bit 0
// (periodic) or the parity of the bits the feedback pattern taps (white).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvox {

inline constexpr int SN_CHANNELS = 4;

struct Sn {
    std::uint16_t period[3];
    std::uint8_t noise_mode; // the noise register, bits 2-0
    std::uint8_t attenuation[SN_CHANNELS];
    std::uint8_t latched; // the latched register: channel * 2 + type
    std::uint8_t stereo;  // the Game Gear's; 0xFF: every channel on both sides
    std::uint16_t count[SN_CHANNELS];
    std::uint8_t out[SN_CHANNELS]; // the flip-flops, 0 or 1
    std::uint32_t noise;           // the shift register
    std::uint16_t feedback;        // the taps of white noise
    std::uint8_t width;            // the shift register's bits
};

// The amplitude of a channel at attenuation 0, in the whole chip's output
// units: a full-scale square of about the power of a full-scale YM2413
// channel.
inline constexpr float SN_FULL_SCALE = 182.0f;

// Every channel silent (attenuation 15), as VGM players start. `feedback`
// and `width` come from the log's header (0x0009 and 16 by default).
void sn_reset(Sn& sn, std::uint16_t feedback, std::uint8_t width);

void sn_write(Sn& sn, unsigned value);
void sn_stereo(Sn& sn, unsigned value);

// One tick: the counters move, then the channels' outputs are read.
void sn_step(Sn& sn, float (&channel)[SN_CHANNELS]);

// `count` ticks, as many sn_step calls, adding to out[i] the sum of the
// channels whose bit (0-3) is clear in `mute`.
void sn_run(Sn& sn, float* out, std::size_t count, unsigned mute);

} // namespace quarvox
