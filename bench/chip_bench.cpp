// In-process speed of the whole chip: frames per second with one channel,
// with nine busy channels, and in rhythm mode with every drum and six busy
// channels, and that as a multiple of real time (49 716 frames a second),
// through chip_run as the players use it.
#include "chip.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

using namespace quarvox;

// A bus write of `value` to `reg`, at the safe spacing from `position` on.
std::int64_t put(Chip& chip, std::int64_t position, int reg, int value) {
    chip_bus(chip, position, false, reg);
    chip_bus(chip, position + 3, true, value);
    return position + 24;
}

// Reset, the user tone, then `channels` channels keyed on, ROM instruments
// 1-8 beside the user tone.
void start(Chip& chip, int channels) {
    chip_reset(chip);
    static constexpr int TONE[8] = {0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25};
    std::int64_t p = 0;
    for (int reg = 0; reg < 8; ++reg) {
        p = put(chip, p, reg, TONE[reg]);
    }
    for (int c = 0; c < channels; ++c) {
        p = put(chip, p, 0x30 + c, c << 4);
        p = put(chip, p, 0x10 + c, 0xAC + 8 * c);
        p = put(chip, p, 0x20 + c, 0x18);
    }
    ChipFrame f;
    while (chip.frame * 18 < static_cast<std::uint64_t>(p) + 64) {
        chip_step(chip, f);
    }
}

// Rhythm mode with every drum keyed (their pitches and volumes as drivers
// set them), beside six busy melody channels: eighteen sounding slots, as
// nine busy channels have.
void start_rhythm(Chip& chip) {
    start(chip, 6);
    std::int64_t p = static_cast<std::int64_t>(18 * chip.frame);
    static constexpr int DRUMS[][2] = {{0x16, 0x20}, {0x17, 0x50}, {0x18, 0xC0}, {0x26, 0x05},
                                       {0x27, 0x05}, {0x28, 0x01}, {0x36, 0x00}, {0x37, 0x00},
                                       {0x38, 0x00}, {0x0E, 0x3F}};
    for (const auto& d : DRUMS) {
        p = put(chip, p, d[0], d[1]);
    }
    ChipFrame f;
    while (chip.frame * 18 < static_cast<std::uint64_t>(p) + 64) {
        chip_step(chip, f);
    }
}

void frames(benchmark::State& state, int channels) {
    Chip chip;
    if (channels < 0) {
        start_rhythm(chip);
    } else {
        start(chip, channels);
    }
    static ChipFrame f[4096];
    std::int64_t sum = 0;
    for (auto _ : state) {
        chip_run(chip, f, 4096);
        for (const ChipFrame& frame : f) {
            sum += frame.mo + frame.ro;
        }
        benchmark::DoNotOptimize(sum);
    }
    const auto count = static_cast<double>(state.iterations()) * 4096.0;
    state.SetItemsProcessed(static_cast<std::int64_t>(count));
    state.counters["x_real_time"] =
        benchmark::Counter(count / 49716.0, benchmark::Counter::kIsRate);
}

void BM_ChipOneChannel(benchmark::State& state) {
    frames(state, 1);
}
void BM_ChipNineChannels(benchmark::State& state) {
    frames(state, 9);
}
void BM_ChipRhythmAndSixChannels(benchmark::State& state) {
    frames(state, -1);
}

} // namespace

BENCHMARK(BM_ChipOneChannel);
BENCHMARK(BM_ChipNineChannels);
BENCHMARK(BM_ChipRhythmAndSixChannels);
BENCHMARK_MAIN();
