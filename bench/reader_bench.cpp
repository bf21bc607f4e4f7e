// In-process throughput of the tone reader on a few shapes of input, each a
// file of the given size in KiB ending in the worked example's values.
#include "reader.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Each benchmark builds its text in memory, and read_shape puts it in a scratch file and times
// read_tone_file on that path. The shapes differ only in the unit repeated ahead of these values,
// so the reader must get through the padding to reach them.
const std::string VALUES = ";TL FB\n 32 05\n;AR DR SL RR KL ML AM PM EG KR WF\n"
                           " 15 00 04 07 01 01 00 01 01 00 00\n"
                           " 12 03 02 05 00 02 00 00 01 01 01\n";

// `unit` repeated to about `kib` KiB, then the values.
std::string shaped(const std::string& unit, long kib) {
    std::string text;
    const std::size_t target = static_cast<std::size_t>(kib) * 1024;
    // Adds whole units, so the text can pass the target by less than one unit: 20-byte units for
    // 4096 KiB stop at 4194320 bytes, 16 over. An empty unit would never end the loop.
    while (text.size() < target) {
        text += unit;
    }
    return text + VALUES;
}

// A scratch file holding `text`, removed when the benchmark ends.
struct ScratchFile {
    std::string path;
    explicit ScratchFile(const std::string& text) {
        // mkstemp writes the final name over the X's, so this must be a writable array, copied to
        // path afterwards.
        char name[] = "/tmp/quarvox-bench-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::abort();
        }
        close(fd);
        path = name;
    }
    ~ScratchFile() { std::remove(path.c_str()); }
};

void read_shape(benchmark::State& state, const std::string& text) {
    // Built before the loop, so writing the file is not timed, and it lasts until the last read.
    const ScratchFile file(text);
    for (auto _ : state) {
        // A fresh tone each time, so no pass starts from an earlier result.
        quarvox::ToneParams tone = quarvox::make_tone();
        const int status = quarvox::read_tone_file(file.path.c_str(), tone);
        if (status != 0) {
            state.SkipWithError("the tone did not read");
            // SkipWithError does not leave the loop by itself.
            break;
        }
        benchmark::DoNotOptimize(tone);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

void BM_TinyTone(benchmark::State& state) {
    read_shape(state, VALUES);
}

void BM_CommentLines(benchmark::State& state) {
    read_shape(state, shaped("; the quick brown fox jumps over the lazy dog, 0123456789\n",
                             state.range(0)));
}

void BM_CrLfCommentLines(benchmark::State& state) {
    read_shape(state, shaped("; a CR LF line from another platform's editor\r\n", state.range(0)));
}

void BM_SeparatorRuns(benchmark::State& state) {
    read_shape(state, shaped(" \t ,  \t\t,   \n", state.range(0)));
}

void BM_CommentEveryOtherLine(benchmark::State& state) {
    read_shape(state, shaped("; a short note\n   \t\n", state.range(0)));
}

} // namespace

BENCHMARK(BM_TinyTone);
// The argument is the size in KiB, so 4096 makes about 4 MiB.
BENCHMARK(BM_CommentLines)->Arg(4096);
BENCHMARK(BM_CrLfCommentLines)->Arg(4096);
BENCHMARK(BM_SeparatorRuns)->Arg(4096);
BENCHMARK(BM_CommentEveryOtherLine)->Arg(4096);

BENCHMARK_MAIN();
