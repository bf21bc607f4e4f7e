// Coverage-guided fuzzing of the whole chip's bus-event path: arbitrary bytes
// as address and data writes at arbitrary spacing, rendered in runs and the
// long way (which must agree), and as a write list, with the bounds every
// output frame keeps; and the chips played beside it, driven by the same
// bytes, in runs against tick by tick steps.
#include "bus.hpp"
#include "chip.hpp"
#include "fuzz_support.hpp"
#include "psg.hpp"
#include "scc.hpp"
#include "sn.hpp"

#include <cstdint>
#include <cstring>

using namespace quarvox;
using quarvox::fuzz::require;

namespace {

// The work an input may ask for: frames of the YM2413 (each the long way
// too) and ticks of each chip beside it. Past them the rest of the input is
// not played, so that every input costs about a millisecond, and the
// fuzzer tries many shapes rather than a few long songs.
constexpr std::uint64_t FRAME_BUDGET = 200;
constexpr std::size_t TICK_BUDGET = 768;

void check(const ChipFrame& f) {
    for (const std::int16_t o : f.carrier) {
        require(o >= SYNTH_SAMPLE_MIN && o <= SYNTH_SAMPLE_MAX, "a carrier's O is in range");
    }
    require(f.slot13 >= SYNTH_SAMPLE_MIN && f.slot13 <= SYNTH_SAMPLE_MAX, "slot 13 in range");
    require(f.slot14 >= SYNTH_SAMPLE_MIN && f.slot14 <= SYNTH_SAMPLE_MAX, "slot 14 in range");
    require(f.mo >= -2313 && f.mo <= 2313, "MO within its bound");
    require(f.ro >= -2568 && f.ro <= 2568, "RO within its bound");
}

// The sum of one tick's channels not in `mute`, in the chip's output units.
template <int CHANNELS, typename Chip, typename Value, typename Step>
float step_sum(Chip& chip, unsigned mute, Step step, float unit) {
    Value channel[CHANNELS];
    step(chip, channel);
    Value sum = 0;
    for (int c = 0; c < CHANNELS; ++c) {
        sum += ((mute >> c) & 1) != 0 ? Value{0} : channel[c];
    }
    return static_cast<float>(sum) * unit;
}

// Runs `ticks` of a chip both ways and checks they agree and stay in bounds.
template <typename Chip, typename Sum, typename Run>
void compare(Chip& ran, Chip& stepped, std::size_t ticks, unsigned mute, float bound, Sum sum,
             Run run) {
    float by_run[512] = {};
    run(ran, by_run, ticks, mute);
    for (std::size_t t = 0; t < ticks; ++t) {
        const float value = sum(stepped, mute);
        require(by_run[t] == value, "a run gives what its steps give");
        require(value >= -bound && value <= bound, "the chip's output within its bound");
    }
}

// Quadruplets: ticks to the next write (and the mute), the chip and its
// port, the register, the value.
void other_chips(const std::uint8_t* data, std::size_t size) {
    Psg psg[2];
    Scc scc[2];
    Sn sn[2];
    for (int k = 0; k < 2; ++k) {
        psg_reset(psg[k], size > 0 && (data[0] & 1) != 0);
        scc_reset(scc[k], size > 0 && (data[0] & 2) != 0);
        sn_reset(sn[k], size > 1 ? static_cast<std::uint16_t>(data[1]) : 0,
                 static_cast<std::uint8_t>(size > 1 ? data[1] >> 3 : 0));
    }
    std::size_t spent = 0;
    for (std::size_t i = 0; i + 4 <= size && spent < TICK_BUDGET; i += 4) {
        const std::size_t ticks = 2u * data[i];
        spent += ticks + 1;
        const unsigned mute = data[i + 1] >> 3;
        compare(
            psg[0], psg[1], ticks, mute & 7, 3 * PSG_FULL_SCALE,
            [](Psg& p, unsigned m) {
                return step_sum<PSG_CHANNELS, Psg, float>(p, m, psg_step, 1);
            },
            psg_run);
        compare(
            scc[0], scc[1], ticks, mute, 5 * 128 * 15 * SCC_UNIT,
            [](Scc& c, unsigned m) {
                return step_sum<SCC_CHANNELS, Scc, int>(c, m, scc_step, SCC_UNIT);
            },
            scc_run);
        compare(
            sn[0], sn[1], ticks, mute & 15, 4 * SN_FULL_SCALE,
            [](Sn& n, unsigned m) { return step_sum<SN_CHANNELS, Sn, float>(n, m, sn_step, 1); },
            sn_run);
        const unsigned reg = data[i + 2];
        const unsigned value = data[i + 3];
        for (int k = 0; k < 2; ++k) {
            switch (data[i + 1] % 3) {
            case 0:
                psg_write(psg[k], reg, value);
                break;
            case 1:
                scc_write(scc[k], (data[i + 1] >> 2) % 6, reg, value);
                break;
            default:
                ((data[i + 1] & 4) != 0 ? sn_stereo : sn_write)(sn[k], value);
                break;
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Triplets: cycles to the next event (2 to 41, or for the top bytes a
    // silence of 40 to 240 frames, so that runs of frames go by), kind,
    // value, within the frame budget. The chip in
    // runs up to each event, against the long way frame by frame.
    Chip fast;
    Chip slow;
    chip_reset(fast);
    chip_reset(slow);
    slow.long_way = true;
    std::int64_t position = 0;
    ChipFrame frames[CHIP_RUN];
    ChipFrame frame;
    const auto catch_up = [&](std::int64_t until) {
        while (static_cast<std::int64_t>(18 * (fast.frame + 2)) <= until) {
            const auto free = static_cast<std::uint64_t>(until / 18) - fast.frame - 1;
            const std::size_t run = free < CHIP_RUN ? static_cast<std::size_t>(free) : CHIP_RUN;
            const std::size_t count = run > 0 ? run : 1;
            chip_run(fast, frames, count);
            for (std::size_t j = 0; j < count; ++j) {
                chip_step(slow, frame);
                check(frames[j]);
                require(std::memcmp(&frames[j], &frame, sizeof frame) == 0,
                        "runs and the long way give the same frame");
            }
        }
    };
    for (std::size_t i = 0; i + 3 <= size; i += 3) {
        position += data[i] >= 250 ? 18 * 40 * (data[i] - 249) : 2 + data[i] % 40;
        if (static_cast<std::uint64_t>(position / 18) > FRAME_BUDGET) {
            break;
        }
        catch_up(position);
        chip_bus(fast, position, (data[i + 1] & 1) != 0, data[i + 2]);
        chip_bus(slow, position, (data[i + 1] & 1) != 0, data[i + 2]);
    }
    catch_up(position + 18 * 64);
    // The same bytes as a write list: read, or refused with a reason.
    Schedule schedule;
    PlayError error;
    if (read_write_list(reinterpret_cast<const char*>(data), size, schedule, error) == 0) {
        schedule.count = schedule.count > FRAME_BUDGET ? FRAME_BUDGET : schedule.count;
        schedule.start = schedule.start > FRAME_BUDGET ? FRAME_BUDGET : schedule.start;
        Player player;
        player_start(player, schedule);
        ChipFrame second;
        for (std::uint64_t n = 0; n < schedule.start + schedule.count; ++n) {
            player_step(player, frame, second);
            check(frame);
        }
    } else {
        require(std::strlen(error.message) > 0, "a refused list says why");
    }
    other_chips(data, size);
    return 0;
}
