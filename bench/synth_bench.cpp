// In-process speed of the synthesizer's per-frame step: frames of a held note
// per second, and that as a multiple of real time (49 716 frames a second).
#include "synth.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using namespace quarvox;

// A note held from reset: the tone, then pitch and key-on.
void start_note(Synth& synth, const std::uint8_t (&tone)[8], int fnum, int block) {
    synth_reset(synth);
    for (int reg = 0; reg < 8; ++reg) {
        synth_write(synth, reg, tone[reg]);
        synth_step(synth);
    }
    synth_write(synth, 0x30, 0);
    synth_step(synth);
    synth_step(synth);
    synth_write(synth, 0x10, fnum & 0xFF);
    synth_step(synth);
    synth_step(synth);
    synth_write(synth, 0x20, 0x10 | (block << 1) | (fnum >> 8));
}

void frames(benchmark::State& state, const std::uint8_t (&tone)[8]) {
    Synth synth;
    start_note(synth, tone, 345, 3);
    std::vector<std::int16_t> out(1 << 16);
    for (auto _ : state) {
        synth_render(synth, out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const auto count = static_cast<double>(state.iterations()) * static_cast<double>(out.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(count));
    state.counters["x_real_time"] =
        benchmark::Counter(count / SYNTH_NATIVE_RATE, benchmark::Counter::kIsRate);
}

// The bundled piano example, a feedback-heavy half-wave tone, and one with
// tremolo and vibrato on both operators.
constexpr std::uint8_t PIANO[8] = {0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25};
constexpr std::uint8_t FEEDBACK[8] = {0x21, 0x21, 0x0A, 0x1F, 0xA3, 0xB2, 0x24, 0x46};
constexpr std::uint8_t LFO[8] = {0xC1, 0xC2, 0x18, 0x04, 0xE6, 0xF5, 0x46, 0x37};

void BM_FramesPiano(benchmark::State& state) {
    frames(state, PIANO);
}
void BM_FramesFeedback(benchmark::State& state) {
    frames(state, FEEDBACK);
}
void BM_FramesTremoloVibrato(benchmark::State& state) {
    frames(state, LFO);
}

} // namespace

BENCHMARK(BM_FramesPiano);
BENCHMARK(BM_FramesFeedback);
BENCHMARK(BM_FramesTremoloVibrato);
BENCHMARK_MAIN();
