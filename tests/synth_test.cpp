// The synthesizer against renders of the chip's die-level model: every value
// of every reference file, and checksums of longer renders.
#include "support.hpp"
#include "synth.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarvox {
namespace {

struct Case {
    std::string name;
    std::uint8_t tone[8];
    int fnum;
    int block;
    int volume;
    std::size_t on;
    std::size_t off;
};

// The reference schedule: from reset, write k (0..10) has its data just
// before frame 3k + 1, in the order $00..$07, $30, $10, $20 (key off); key-on
// just before frame 64, key-off just before frame 64 + on. Sample i is frame
// 64 + i.
std::vector<std::int16_t> render_case(const Case& c) {
    Synth synth;
    synth_reset(synth);
    const int block_reg = (c.block << 1) | (c.fnum >> 8);
    const int regs[11] = {0, 1, 2, 3, 4, 5, 6, 7, 0x30, 0x10, 0x20};
    const int values[11] = {c.tone[0], c.tone[1], c.tone[2], c.tone[3],    c.tone[4], c.tone[5],
                            c.tone[6], c.tone[7], c.volume,  c.fnum & 255, block_reg};
    for (int n = 0; n < 64; ++n) {
        if (n % 3 == 1 && n / 3 < 11) {
            EXPECT_EQ(synth_write(synth, regs[n / 3], values[n / 3]), 0);
        }
        EXPECT_EQ(synth_step(synth), 0) << "frame " << n;
    }
    std::vector<std::int16_t> out(c.on + c.off);
    synth_write(synth, 0x20, block_reg | 0x10);
    synth_render(synth, out.data(), c.on);
    synth_write(synth, 0x20, block_reg);
    synth_render(synth, out.data() + c.on, c.off);
    return out;
}

std::vector<Case> reference_cases() {
    std::ifstream in(QUARVOX_TEST_DATA "/render-reference/cases.txt");
    std::vector<Case> cases;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        Case c{};
        std::string tone;
        fields >> c.name >> tone >> c.fnum >> c.block >> c.volume >> c.on >> c.off;
        for (int i = 0; i < 8; ++i) {
            c.tone[i] = static_cast<std::uint8_t>(
                std::stoi(tone.substr(static_cast<std::size_t>(2 * i), 2), nullptr, 16));
        }
        cases.push_back(c);
    }
    return cases;
}

std::vector<std::int16_t> read_raw(const std::string& name) {
    std::ifstream in(QUARVOX_TEST_DATA "/render-reference/" + name + ".raw", std::ios::binary);
    std::vector<std::int16_t> values;
    for (int lo, hi; (lo = in.get()) != EOF && (hi = in.get()) != EOF;) {
        values.push_back(static_cast<std::int16_t>(lo | (hi << 8)));
    }
    return values;
}

class ReferenceRender : public ::testing::TestWithParam<Case> {};

TEST_P(ReferenceRender, EveryValueMatches) {
    const Case& c = GetParam();
    const std::vector<std::int16_t> expected = read_raw(c.name);
    ASSERT_EQ(expected.size(), c.on + c.off);
    const std::vector<std::int16_t> got = render_case(c);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(got[i], expected[i]) << "first difference at sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ReferenceRender, ::testing::ValuesIn(reference_cases()),
                         test::CaseName());

TEST(ReferenceRender, AllCasesPresent) {
    EXPECT_EQ(reference_cases().size(), 15u);
}

// Longer renders, summed up: the first nonzero sample and the seven after
// it, the count of nonzero samples, the sum, the sum of squares and the
// CRC-32 of the little-endian bytes.
struct Checkpoint {
    const char* name;
    Case setting;
    std::size_t first;
    std::int16_t head[8];
    std::size_t nonzero;
    std::int64_t sum;
    std::int64_t squares;
    std::uint32_t crc;
};

class Checksum : public ::testing::TestWithParam<Checkpoint> {};

TEST_P(Checksum, WholeRenderMatches) {
    const Checkpoint& p = GetParam();
    const std::vector<std::int16_t> got = render_case(p.setting);
    std::size_t first = got.size();
    std::size_t nonzero = 0;
    std::int64_t sum = 0;
    std::int64_t squares = 0;
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::int16_t v = got[i];
        if (v != 0) {
            first = std::min(first, i);
            ++nonzero;
        }
        sum += v;
        squares += std::int64_t{v} * v;
        bytes.push_back(static_cast<unsigned char>(v & 0xFF));
        bytes.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    }
    ASSERT_EQ(first, p.first);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(got[first + k], p.head[k]) << "sample " << first + k;
    }
    EXPECT_EQ(nonzero, p.nonzero);
    EXPECT_EQ(sum, p.sum);
    EXPECT_EQ(squares, p.squares);
    EXPECT_EQ(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())), p.crc);
}

INSTANTIATE_TEST_SUITE_P(
    Renders, Checksum,
    ::testing::Values(
        Checkpoint{"PlainFm",
                   {"", {0x21, 0x21, 0x0F, 0x00, 0xF0, 0xF0, 0x0F, 0x0F}, 300, 4, 0, 2000, 1000},
                   2,
                   {119, 991, 1658, 2015, 1972, 1575, 833, 31},
                   2063,
                   47276,
                   4997019158,
                   0x563e4d32},
        Checkpoint{"Feedback7HalfWave",
                   {"", {0x21, 0x21, 0x0A, 0x1F, 0xA3, 0xB2, 0x24, 0x46}, 256, 3, 0, 6000, 3000},
                   5,
                   {1, 2, 3, 5, 6, 7, 8, 9},
                   8995,
                   3774476,
                   5620257246,
                   0x002464e4},
        Checkpoint{"TremoloVibratoPercussive",
                   {"", {0xC1, 0xC2, 0x18, 0x04, 0xE6, 0xF5, 0x46, 0x37}, 410, 5, 3, 30000, 4000},
                   2,
                   {224, 424, 609, 716, 662, 366, -135, -700},
                   16223,
                   161459,
                   514432141,
                   0xf9fa0ff1},
        Checkpoint{"KeyScaleBlock7TopRate",
                   {"", {0xB1, 0xB1, 0xCF, 0xC7, 0xEF, 0xEF, 0x8F, 0x8F}, 400, 7, 0, 3000, 2000},
                   2,
                   {11, 19, 17, 9, 0, -8, -12, -13},
                   2925,
                   -2214,
                   109112,
                   0x705edbea}),
    test::CaseName());

// Rendering in blocks and frame by frame are the same computation.
TEST(Synth, BlocksAndSingleFramesAgree) {
    Synth a;
    Synth b;
    synth_reset(a);
    synth_reset(b);
    const int writes[][2] = {{0, 0x61}, {1, 0x61}, {2, 0x1E}, {3, 0x17},    {4, 0xD0},
                             {5, 0x78}, {6, 0x00}, {7, 0x17}, {0x10, 0x22}, {0x20, 0x19}};
    std::vector<std::int16_t> block(700);
    for (const auto& w : writes) {
        synth_write(a, w[0], w[1]);
        synth_write(b, w[0], w[1]);
        synth_render(a, block.data(), block.size());
        for (std::size_t i = 0; i < block.size(); ++i) {
            ASSERT_EQ(synth_step(b), block[i]) << "after write to $" << std::hex << w[0];
        }
    }
}

TEST(Synth, OnlyTheModelledRegistersAreTaken) {
    Synth synth;
    synth_reset(synth);
    for (int reg : {0x00, 0x07, 0x10, 0x20, 0x30}) {
        EXPECT_EQ(synth_write(synth, reg, 0xFF), 0) << reg;
    }
    for (int reg : {0x08, 0x0E, 0x0F, 0x11, 0x21, 0x31, 0x38, -1, 0x100}) {
        EXPECT_EQ(synth_write(synth, reg, 0xFF), -1) << reg;
    }
}

TEST(Synth, DacCodeSkipsZero) {
    struct {
        std::int32_t o;
        std::int32_t code;
    } const cases[] = {{0, 1},   {7, 1},   {8, 2},   {2042, 256},
                       {-1, -1}, {-8, -1}, {-9, -2}, {-2043, -256}};
    for (const auto& c : cases) {
        EXPECT_EQ(synth_dac_code(c.o), c.code) << c.o;
    }
}

} // namespace
} // namespace quarvox
