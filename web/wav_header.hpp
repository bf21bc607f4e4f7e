// The 44-byte header of a WAV file of 16-bit mono samples at the chip's rate,
// as quarvox-render and quarvox-play write it for --rate native:
//
//   0  "RIFF"  4  size - 8        8 "WAVE"
//  12  "fmt "  16 16 (chunk size) 20 1 (PCM)  22 1 (mono)
//  24  49716 (rate)  28 99432 (bytes a second)  32 2 (block)  34 16 (bits)
//  36  "data"  40 2 x samples
#pragma once

#include <cstdint>
#include <cstring>

namespace quarvox {

inline constexpr std::uint32_t WAV_CHIP_RATE = 49716;
inline constexpr std::size_t WAV_HEADER_SIZE = 44;

// The header of `samples` samples; they must fit RIFF's 32-bit sizes.
inline void wav_header(unsigned char (&header)[WAV_HEADER_SIZE], std::uint32_t samples) {
    const auto put = [&header](std::size_t at, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            header[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
        }
    };
    const std::uint32_t data = 2 * samples;
    std::memcpy(header, "RIFF", 4);
    put(4, 36 + data, 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put(16, 16, 4);
    put(20, 1, 2);
    put(22, 1, 2);
    put(24, WAV_CHIP_RATE, 4);
    put(28, 2 * WAV_CHIP_RATE, 4);
    put(32, 2, 2);
    put(34, 16, 2);
    std::memcpy(header + 36, "data", 4);
    put(40, data, 4);
}

} // namespace quarvox
