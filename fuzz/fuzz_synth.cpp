// Fuzz target for the synthesizer: arbitrary register bytes, pitch, volume
// and lengths, and register writes while the note sounds. Every output value
// must lie within -2043..+2042, and the same input must give the same output
// whether it is rendered in one piece or one frame at a time.
#include "fuzz_support.hpp"
#include "sequence.hpp"
#include "synth.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using namespace quarvox;

// The registers a write in the input may name.
constexpr int WRITABLE[11] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x10, 0x20, 0x30};

struct Input {
    RenderPlan plan;
    NotePitch pitch;
    const std::uint8_t* writes; // triplets: frames to wait / 8, register, value
    std::size_t write_count;
};

// Renders the plan, applying the input's writes as it goes, `piece` samples
// at a time at most.
std::vector<std::int16_t> render(const Input& in, std::size_t piece) {
    Sequencer seq;
    sequencer_start(seq, in.plan);
    std::vector<std::int16_t> out;
    std::vector<std::int16_t> buffer(piece);
    std::size_t next_write = 0;
    std::uint64_t until = in.write_count > 0 ? 8u * in.writes[0] : UINT64_MAX;
    for (;;) {
        const std::uint64_t left = until - out.size();
        const std::size_t n = sequencer_render(
            seq, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece, left)));
        if (n == 0 && left > 0) {
            return out;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
        if (out.size() == until) {
            const std::uint8_t* w = in.writes + 3 * next_write;
            synth_write(seq.synth, WRITABLE[w[1] % 11], w[2]);
            ++next_write;
            until = next_write < in.write_count ? out.size() + 8u * in.writes[3 * next_write]
                                                : UINT64_MAX;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 16) {
        return 0;
    }
    Input in{};
    for (int i = 0; i < 8; ++i) {
        in.plan.tone[i] = data[i];
    }
    in.pitch.fnum = (data[8] | data[9] << 8) & 511;
    in.pitch.block = data[10] & 7;
    in.plan.volume = data[11] & 15;
    in.plan.sustain = (data[11] & 0x10) != 0;
    in.plan.notes = &in.pitch;
    in.plan.note_count = 1;
    in.plan.on = 1 + (data[12] | data[13] << 8) % 2048;
    in.plan.off = (data[14] | data[15] << 8) % 2048;
    in.writes = data + 16;
    in.write_count = (size - 16) / 3;

    const std::vector<std::int16_t> whole = render(in, 4096);
    fuzz::require(whole.size() == plan_length(in.plan), "the render has the plan's length");
    for (std::int16_t v : whole) {
        fuzz::require(v >= SYNTH_SAMPLE_MIN && v <= SYNTH_SAMPLE_MAX, "output within range");
    }
    fuzz::require(render(in, 4096) == whole, "the same input renders the same");
    fuzz::require(render(in, 1) == whole, "frame by frame renders the same");
    return 0;
}
