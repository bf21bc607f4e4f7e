// In-process speed of the formats' readers on texts of many tones: the time
// grows with the text, not with its square.
#include "formats.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// `count` tones of quarvox's own text, each under its name.
std::string many_tones(long count) {
    std::string text;
    for (long i = 0; i < count; ++i) {
        text += "; tone " + std::to_string(i) +
                "\n;TL FB\n 32 05\n;AR DR SL RR KL ML AM PM EG KR WF\n"
                " 15 00 04 07 01 01 00 01 01 00 00\n"
                " 12 03 02 05 00 02 00 00 01 01 01\n\n";
    }
    return text;
}

void BM_ToneTextOfManyTones(benchmark::State& state) {
    const std::string text = many_tones(state.range(0));
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    for (auto _ : state) {
        std::vector<quarvox::FormatTone> tones;
        quarvox::FormatError error;
        if (quarvox::read_tones(quarvox::Format::text, data, text.size(), tones, error) != 0 ||
            tones.size() != static_cast<std::size_t>(state.range(0))) {
            state.SkipWithError("the tones did not read");
            break;
        }
        benchmark::DoNotOptimize(tones.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_ToneTextOfManyTones)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
