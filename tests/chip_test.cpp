// The whole chip against the reference: the write lists of
// tests/data/chip-reference rendered frame by frame, every value of the
// stored excerpt and the CRC-32 of the whole output.
#include "chip.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarvox {
namespace {

const std::string DATA = QUARVOX_TEST_DATA "/chip-reference/";

struct BusEvent {
    std::int64_t position;
    bool data;
    int value;
};

struct WriteList {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    std::vector<BusEvent> events;
};

// The write-list format: "render START COUNT"; "F AA DD [AC DC]",
// "F AA -- [AC]", "F -- DD [DC]"; '#' starts a comment.
WriteList parse_write_list(std::istream& in) {
    WriteList list;
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) {
            w.push_back(word);
        }
        if (w.empty()) {
            continue;
        }
        if (w[0] == "render") {
            list.start = std::stoull(w[1]);
            list.count = std::stoull(w[2]);
            continue;
        }
        const std::int64_t frame = std::stoll(w[0]);
        const bool address = w[1] != "--";
        const bool data = w[2] != "--";
        std::int64_t ac = 13;
        std::int64_t dc = 16;
        if (address && data && w.size() >= 5) {
            ac = std::stoll(w[3]);
            dc = std::stoll(w[4]);
        } else if (w.size() >= 4) {
            (address ? ac : dc) = std::stoll(w[3]);
        }
        if (address) {
            list.events.push_back({18 * frame + ac, false, std::stoi(w[1], nullptr, 16)});
        }
        if (data) {
            list.events.push_back({18 * frame + dc, true, std::stoi(w[2], nullptr, 16)});
        }
    }
    std::stable_sort(list.events.begin(), list.events.end(),
                     [](const BusEvent& a, const BusEvent& b) { return a.position < b.position; });
    return list;
}

WriteList read_write_list(const std::string& path) {
    std::ifstream in(path);
    return parse_write_list(in);
}

// The ways through the chip: frame by frame, in runs as long as the next
// bus event allows, and the long way (every slot visited and read again in
// every frame).
enum class Path { frames, runs, long_way };

// The thirteen values of each frame START..START+COUNT-1, little-endian.
std::string render_list(const WriteList& list, Path path = Path::frames) {
    Chip chip;
    chip_reset(chip);
    chip.long_way = path == Path::long_way;
    const std::uint64_t end = list.start + list.count;
    std::vector<ChipFrame> frames(end);
    std::size_t next = 0;
    for (std::uint64_t n = 0; n < end;) {
        const auto horizon = static_cast<std::int64_t>(18 * (n + 2));
        while (next < list.events.size() && list.events[next].position < horizon) {
            EXPECT_EQ(chip_bus(chip, list.events[next].position, list.events[next].data,
                               list.events[next].value),
                      0);
            ++next;
        }
        std::uint64_t run = 1;
        if (path == Path::runs) {
            run = end - n;
            if (next < list.events.size()) {
                run = std::min<std::uint64_t>(
                    run, static_cast<std::uint64_t>(list.events[next].position / 18) - n - 1);
            }
            run = std::max<std::uint64_t>(run, 1);
        }
        chip_run(chip, frames.data() + n, static_cast<std::size_t>(run));
        n += run;
    }
    std::string out;
    for (std::uint64_t n = list.start; n < end; ++n) {
        const ChipFrame& f = frames[n];
        const std::int16_t values[13] = {f.carrier[0], f.carrier[1], f.carrier[2], f.carrier[3],
                                         f.carrier[4], f.carrier[5], f.carrier[6], f.carrier[7],
                                         f.carrier[8], f.slot13,     f.slot14,     f.mo,
                                         f.ro};
        for (std::int16_t v : values) {
            out.push_back(static_cast<char>(static_cast<std::uint16_t>(v) & 0xFF));
            out.push_back(static_cast<char>(static_cast<std::uint16_t>(v) >> 8));
        }
    }
    return out;
}

struct Expected {
    std::string name;
    std::uint64_t start, count, excerpt_start, excerpt_count;
    std::uint32_t crc;
};

std::vector<Expected> expected_cases() {
    std::ifstream in(DATA + "expected.txt");
    std::vector<Expected> cases;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream f(line);
        Expected e;
        std::string crc;
        f >> e.name >> e.start >> e.count >> crc >> e.excerpt_start >> e.excerpt_count;
        e.crc = static_cast<std::uint32_t>(std::stoul(crc, nullptr, 16));
        cases.push_back(e);
    }
    return cases;
}

// Every value of the stored excerpt, and the CRC-32 of the whole output.
void check_against(const Expected& e, const std::string& out) {
    ASSERT_EQ(out.size(), 26 * e.count);
    const std::string excerpt = test::read_file(DATA + e.name + ".raw");
    const std::size_t from = 26 * (e.excerpt_start - e.start);
    ASSERT_EQ(excerpt.size(), 26 * e.excerpt_count);
    for (std::size_t i = 0; i < excerpt.size(); i += 2) {
        const auto got =
            static_cast<std::int16_t>(static_cast<unsigned char>(out[from + i]) |
                                      static_cast<unsigned char>(out[from + i + 1]) << 8);
        const auto want =
            static_cast<std::int16_t>(static_cast<unsigned char>(excerpt[i]) |
                                      static_cast<unsigned char>(excerpt[i + 1]) << 8);
        ASSERT_EQ(got, want) << "frame " << e.excerpt_start + i / 26 << ", column " << (i % 26) / 2;
    }
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())));
    EXPECT_EQ(crc, e.crc);
}

class ChipReference : public ::testing::TestWithParam<Expected> {};

TEST_P(ChipReference, EveryValueOfEveryFrame) {
    const Expected& e = GetParam();
    const WriteList list = read_write_list(DATA + e.name + ".txt");
    ASSERT_EQ(list.start, e.start);
    ASSERT_EQ(list.count, e.count);
    for (const Path path : {Path::frames, Path::runs, Path::long_way}) {
        SCOPED_TRACE(path == Path::frames ? "frame by frame"
                     : path == Path::runs ? "in runs"
                                          : "the long way");
        check_against(e, render_list(list, path));
    }
}

// Rhythm mode switched off at cycle 15 of a frame while the high hat holds:
// its output stage is still a carrier's at cycle 15, so its output stays out
// of channel 7's feedback memory, although its phase took feedback and reset
// as a melody modulator's from cycle 12 on. Values of the die-level reference.
TEST(ChipRhythmSwitch, HighHatOutputStageKeepsItsOutputFromTheFeedback) {
    std::istringstream text("16 27 05 12 15\n"
                            "100 0E -- 1\n"
                            "429 -- 2B 7\n"
                            "491 37 67 7 9\n"
                            "501 0E -- 1\n"
                            "511 -- 09 12\n"
                            "render 512 1\n");
    const WriteList list = parse_write_list(text);
    for (const Path path : {Path::frames, Path::runs, Path::long_way}) {
        const std::string out = render_list(list, path);
        ASSERT_EQ(out.size(), 26u);
        std::int16_t v[13];
        std::memcpy(v, out.data(), sizeof v);
        const std::int16_t want[13] = {0, 0, 0, 0, 0, 0, 0, -160, 1, 268, 0, -3, 16};
        for (int i = 0; i < 13; ++i) {
            EXPECT_EQ(v[i], want[i]) << "column " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Chip, ChipReference, ::testing::ValuesIn(expected_cases()),
                         [](const ::testing::TestParamInfo<Expected>& case_info) {
                             return case_info.param.name;
                         });

// The fast paths (plain frames, sleeping slots, views kept while nothing
// changes, runs of plain frames channel by channel) against the long way,
// over random bus traffic: tone and channel writes, key-ons and key-offs on
// every channel, rhythm mode switched on and off with drum keys, and writes
// closer together than a channel latch, so that some are lost.
TEST(ChipFastPaths, MatchTheLongWayFrameForFrame) {
    struct Traffic {
        const char* name;
        int rhythm_share; // out of 64 writes, to $0E
        int gap;          // the largest spacing in cycles, from 4
    };
    // "held drums": rhythm mode mostly on, writes far apart, so that long
    // runs of rhythm frames go by with nothing new.
    const Traffic TRAFFIC[] = {
        {"melody", 0, 2000}, {"dense", 0, 60}, {"rhythm", 6, 900}, {"held drums", 12, 30000}};
    constexpr std::uint64_t FRAMES = 60000;
    for (const Traffic& t : TRAFFIC) {
        std::uint32_t seed = 0x2413u + static_cast<std::uint32_t>(t.gap);
        auto next = [&seed](std::uint32_t below) {
            seed = seed * 1664525u + 1013904223u;
            return (seed >> 8) % below;
        };
        std::vector<BusEvent> events;
        for (std::int64_t position = 40; position < static_cast<std::int64_t>(18 * FRAMES);
             position += 4 + static_cast<std::int64_t>(next(static_cast<std::uint32_t>(t.gap)))) {
            int reg = 0;
            const std::uint32_t kind = next(64);
            if (kind < static_cast<std::uint32_t>(t.rhythm_share)) {
                reg = 0x0E;
            } else if (kind < 20) {
                reg = static_cast<int>(next(8));
            } else {
                reg = 0x10 * static_cast<int>(1 + next(3)) + static_cast<int>(next(9));
            }
            int value = static_cast<int>(next(256));
            if (reg == 0x0E) {
                value = (value & 0x1F) | (next(3) != 0 ? 0x20 : 0);
            }
            events.push_back({position, false, reg});
            events.push_back({position + 3, true, value});
        }
        // The long way, and frame by frame.
        Chip slow;
        Chip fast;
        chip_reset(slow);
        chip_reset(fast);
        slow.long_way = true;
        std::vector<ChipFrame> want(FRAMES);
        std::size_t fed = 0;
        for (std::uint64_t n = 0; n < FRAMES; ++n) {
            for (; fed < events.size() &&
                   events[fed].position < static_cast<std::int64_t>(18 * (n + 2));
                 ++fed) {
                for (Chip* chip : {&slow, &fast}) {
                    chip_bus(*chip, events[fed].position, events[fed].data, events[fed].value);
                }
            }
            ChipFrame got;
            chip_step(slow, want[n]);
            chip_step(fast, got);
            ASSERT_EQ(std::memcmp(&want[n], &got, sizeof got), 0) << t.name << ", frame " << n;
        }
        // In runs: each as long as the next event allows.
        Chip runs;
        chip_reset(runs);
        std::vector<ChipFrame> got(FRAMES);
        fed = 0;
        for (std::uint64_t n = 0; n < FRAMES;) {
            for (; fed < events.size() &&
                   events[fed].position < static_cast<std::int64_t>(18 * (n + 2));
                 ++fed) {
                chip_bus(runs, events[fed].position, events[fed].data, events[fed].value);
            }
            std::uint64_t run = FRAMES - n;
            if (fed < events.size()) {
                run = std::min<std::uint64_t>(
                    run, static_cast<std::uint64_t>(events[fed].position / 18) - n - 1);
            }
            chip_run(runs, got.data() + n, static_cast<std::size_t>(run));
            n += run;
        }
        for (std::uint64_t n = 0; n < FRAMES; ++n) {
            ASSERT_EQ(std::memcmp(&want[n], &got[n], sizeof got[n]), 0)
                << t.name << ", in runs, frame " << n;
        }
    }
}

} // namespace
} // namespace quarvox

namespace quarvox {
namespace {

// The values a channel register takes, frame by frame, in order of change.
std::vector<int> register_history(Chip& chip, int table, int channel, std::uint64_t frames) {
    std::vector<int> seen = {chip.channel[table][channel]};
    ChipFrame frame;
    for (std::uint64_t n = 0; n < frames; ++n) {
        chip_step(chip, frame);
        if (chip.channel[table][channel] != seen.back()) {
            seen.push_back(chip.channel[table][channel]);
        }
    }
    return seen;
}

// A data write that arrives exactly at the cycle a waiting latch is due:
// the waiting write commits first, the new one waits for the next latch.
// One that arrives a cycle before replaces the waiting one.
TEST(ChipBus, DataAtTheLatchCycleCommitsTheOldFirst) {
    for (const int early : {0, 1}) {
        Chip chip;
        chip_reset(chip);
        // $10 (channel 0, latched at cycle 0 of a frame): the address at 37,
        // the data at 40; the latch waits for cycle 54, frame 3's cycle 0.
        chip_bus(chip, 37, false, 0x10);
        chip_bus(chip, 40, true, 0x55);
        ASSERT_TRUE(chip.pending);
        ASSERT_EQ(chip.pending_cycle, 54);
        chip_bus(chip, 54 - early, true, 0xAA);
        const std::vector<int> seen = register_history(chip, 0, 0, 10);
        if (early == 0) {
            EXPECT_EQ(seen, (std::vector<int>{0x00, 0x55, 0xAA}));
        } else {
            EXPECT_EQ(seen, (std::vector<int>{0x00, 0xAA}));
        }
    }
}

// Address $40 and above selects no register: the data after it goes nowhere.
TEST(ChipBus, DataAfterAnAddressOfNoRegisterIsIgnored) {
    for (const int address : {0x40, 0x50, 0x90, 0xD0, 0xFF}) {
        Chip chip;
        chip_reset(chip);
        chip_bus(chip, 10, false, address);
        chip_bus(chip, 13, true, 0xFF);
        ChipFrame frame;
        for (int n = 0; n < 8; ++n) {
            chip_step(chip, frame);
        }
        EXPECT_FALSE(chip.pending) << address;
        EXPECT_EQ(chip.queued, 0u) << address;
        for (int r = 0; r < 16; ++r) {
            EXPECT_EQ(chip.mode[r], 0) << address << " $" << r;
        }
        for (int t = 0; t < 3; ++t) {
            for (int c = 0; c < CHIP_CHANNELS; ++c) {
                EXPECT_EQ(chip.channel[t][c], 0) << address;
            }
        }
    }
}

} // namespace
} // namespace quarvox
