// The synthesizer against renders of the chip's die-level model: every value
// of every reference file, and checksums of longer renders.
#include "sequence.hpp"
#include "support.hpp"
#include "synth.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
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
    // The user tone, rhythm mode and every channel's registers (a player of
    // several voices and the drums writes them); not the test register, the
    // unused ones or an address of no channel.
    for (int reg : {0x00, 0x07, 0x0E, 0x10, 0x20, 0x30, 0x11, 0x21, 0x31, 0x18, 0x28, 0x38}) {
        EXPECT_EQ(synth_write(synth, reg, 0), 0) << reg;
    }
    for (int reg : {0x08, 0x0D, 0x0F, 0x19, 0x1F, 0x29, 0x39, 0x3F, 0x40, -1, 0x100}) {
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

// --- the envelope, the tables and the register pipeline, against the rules
// of the chip's model worked out by hand ---

// From reset: the tone, volume 0, the pitch, then the key on just before
// frame 64, as the reference schedule writes them.
void start_note(Synth& synth, const std::uint8_t (&tone)[8], int fnum, int block) {
    synth_reset(synth);
    const int block_reg = (block << 1) | (fnum >> 8);
    const int regs[11] = {0, 1, 2, 3, 4, 5, 6, 7, 0x30, 0x10, 0x20};
    const int values[11] = {tone[0], tone[1], tone[2], tone[3],    tone[4],  tone[5],
                            tone[6], tone[7], 0,       fnum & 255, block_reg};
    for (int n = 0; n < 64; ++n) {
        if (n % 3 == 1 && n / 3 < 11) {
            synth_write(synth, regs[n / 3], values[n / 3]);
        }
        synth_step(synth);
    }
    synth_write(synth, 0x20, block_reg | 0x10);
}

// The decay-type step of the fast rates with rl = 0 (no key-scale offset in
// the low bits): rate 12 steps in the last frame of each group of four, 13 in
// every odd frame, 14 in every frame, 15 by two.
int fast_decay_step(int rh, std::uint64_t frame) {
    switch (rh) {
    case 12:
        return (frame & 3) == 3 ? 1 : 0;
    case 13:
        return (frame & 1) == 1 ? 1 : 0;
    case 14:
        return 1;
    default:
        return 2;
    }
}

struct RateCase {
    std::string name;
    std::uint8_t tone[8]; // the modulator silent (TL 63)
    int fnum;
    int block;
    bool release;        // the step is checked after a key-off at frame 300
    EnvelopeState state; // the state whose steps are checked
    int rh;              // the effective rate's high bits
};

class FastRates : public ::testing::TestWithParam<RateCase> {};

// Frame by frame the carrier's level moves by the documented step.
TEST_P(FastRates, StepEveryFrameAsTheRateSays) {
    const RateCase& c = GetParam();
    Synth synth;
    start_note(synth, c.tone, c.fnum, c.block);
    int checked = 0;
    for (int i = 0; i < 3000; ++i) {
        if (c.release && i == 300) {
            synth_write(synth, 0x20, (c.block << 1) | (c.fnum >> 8));
        }
        const std::uint64_t frame = synth.chip.frame;
        const OperatorState before = synth_slot(synth, 1).op;
        synth_step(synth);
        const bool at_sustain =
            before.state == EnvelopeState::decay && (before.level >> 3) == (c.tone[7] >> 4);
        if (before.state == c.state && before.level <= 123 && !at_sustain &&
            synth_slot(synth, 1).op.state == c.state) {
            ASSERT_EQ(synth_slot(synth, 1).op.level - before.level, fast_decay_step(c.rh, frame))
                << "frame " << frame << " from level " << before.level;
            ++checked;
        }
    }
    EXPECT_GE(checked, 40) << "too few frames of the state were seen";
}

// Carrier: $01 = EG and MULT 1 (+KSR), $05 = AR 15 and DR, $07 = SL and RR.
INSTANTIATE_TEST_SUITE_P(
    Synth, FastRates,
    ::testing::Values(RateCase{"Decay12",
                               {0x21, 0x21, 0x3F, 0, 0xF0, 0xFC, 0x00, 0xF0},
                               100,
                               0,
                               false,
                               EnvelopeState::decay,
                               12},
                      RateCase{"Decay13",
                               {0x21, 0x21, 0x3F, 0, 0xF0, 0xFD, 0x00, 0xF0},
                               100,
                               0,
                               false,
                               EnvelopeState::decay,
                               13},
                      RateCase{"Decay14",
                               {0x21, 0x21, 0x3F, 0, 0xF0, 0xFE, 0x00, 0xF0},
                               100,
                               0,
                               false,
                               EnvelopeState::decay,
                               14},
                      // Key code 8 with KSR: 4 x 14 + 8 = 64 is past the top and clamps to 60.
                      RateCase{"Decay14AtKeyCode8WithKsr",
                               {0x21, 0x31, 0x3F, 0, 0xF0, 0xFE, 0x00, 0xF0},
                               100,
                               4,
                               false,
                               EnvelopeState::decay,
                               15},
                      RateCase{"Release12",
                               {0x21, 0x21, 0x3F, 0, 0xF0, 0xF0, 0x00, 0x0C},
                               100,
                               0,
                               true,
                               EnvelopeState::release,
                               12},
                      RateCase{"Release13",
                               {0x21, 0x21, 0x3F, 0, 0xF0, 0xF0, 0x00, 0x0D},
                               100,
                               0,
                               true,
                               EnvelopeState::release,
                               13},
                      RateCase{"Release14",
                               {0x21, 0x21, 0x3F, 0, 0xF0, 0xF0, 0x00, 0x0E},
                               100,
                               0,
                               true,
                               EnvelopeState::release,
                               14}),
    test::CaseName());

// Rate 1 steps only when the timer's group count m has exactly ten trailing
// zero bits, in the group's last frame: twice in 16384 frames here.
TEST(Synth, SlowestDecayOverSixteenThousandFrames) {
    const std::uint8_t tone[8] = {0x21, 0x21, 0x3F, 0, 0xF0, 0xF1, 0x00, 0xF0};
    Synth synth;
    start_note(synth, tone, 100, 0);
    synth_step(synth); // the key-on event; the attack of rate 15 is instant
    synth_step(synth);
    ASSERT_EQ(synth_slot(synth, 1).op.level, 0);
    const std::uint64_t first = synth.chip.frame;
    int expected = 0;
    for (std::uint64_t n = first; n < first + 16384; ++n) {
        const std::uint64_t m = (n >> 2) & ((1u << 18) - 1);
        expected += (n & 3) == 3 && (m & 2047) == 1024 ? 1 : 0;
        synth_step(synth);
    }
    EXPECT_EQ(expected, 2);
    EXPECT_EQ(synth_slot(synth, 1).op.level, expected);
}

// The attack step with rl = 2 at rate 12: shift 1, or 2 in the groups where
// the table of inc_hi has a 1 (low bits 0 and 2 of m).
int attack_step(int level, std::uint64_t frame) {
    const std::uint64_t low = (frame >> 2) & 3;
    const int shift = 1 + (low == 0 || low == 2 ? 1 : 0);
    return ~level >> (5 - shift);
}

// A key-off in the middle of a fast attack: the attack steps as it should
// while the key is down (the carrier sees the key-off a frame after its
// write) and makes no step once the carrier sees it up; from then on the
// envelope is in release and only falls.
TEST(Synth, KeyOffDuringAFastAttack) {
    const std::uint8_t tone[8] = {0x21, 0x21, 0x18, 0x00, 0xF0, 0xC0, 0x07, 0x07};
    Synth synth;
    start_note(synth, tone, 290, 4); // A4: AR 12 with key-scale offset 2
    int attack_steps = 0;
    for (int i = 0; i < 10; ++i) {
        const std::uint64_t frame = synth.chip.frame;
        const OperatorState before = synth_slot(synth, 1).op;
        const bool key_seen = synth_slot(synth, 1).view.key;
        synth_step(synth);
        if (before.state == EnvelopeState::attack && key_seen) {
            EXPECT_EQ(synth_slot(synth, 1).op.level - before.level,
                      attack_step(before.level, frame))
                << "frame " << frame;
            ++attack_steps;
        }
    }
    EXPECT_GE(attack_steps, 7);
    const int level_at_key_off = synth_slot(synth, 1).op.level;
    ASSERT_GT(level_at_key_off, 0) << "the attack is still under way";
    synth_write(synth, 0x20, (4 << 1) | 1);
    int last = level_at_key_off;
    for (int i = 0; i < 4000; ++i) {
        synth_step(synth);
        if (i == 0) {
            EXPECT_LT(synth_slot(synth, 1).op.level, last) << "the write's own frame still attacks";
        } else {
            EXPECT_GE(synth_slot(synth, 1).op.level, last)
                << "an attack step after the key-off, frame " << i;
        }
        if (i >= 2) {
            EXPECT_EQ(synth_slot(synth, 1).op.state, EnvelopeState::release) << i;
        }
        last = synth_slot(synth, 1).op.level;
    }
    EXPECT_GT(last, level_at_key_off);
}

// A key-on while the last note still sounds: the carrier is damped at rate
// 12 to 124 or 125 first, and only then comes the key-on event (here at the
// top rate, which attacks at once).
TEST(Synth, KeyOnWhileTheLastNoteSounds) {
    const std::uint8_t tone[8] = {0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25};
    const NotePitch notes[2] = {{365, 3}, {274, 7}}; // C#4, Ab7
    RenderPlan plan{};
    std::copy(std::begin(tone), std::end(tone), plan.tone);
    plan.notes = notes;
    plan.note_count = 2;
    plan.on = 200;
    plan.off = 4;
    Sequencer seq;
    sequencer_start(seq, plan);
    const NoteSpan second = note_span(plan, 1);
    std::int16_t sample;
    for (std::uint64_t i = 0; i < second.key_on; ++i) {
        sequencer_render(seq, &sample, 1);
    }
    ASSERT_LT(synth_slot(seq.synth, 1).op.level, 100) << "the first note is still loud";
    int rises = 0;
    int before = synth_slot(seq.synth, 1).op.level;
    for (int i = 0; i < 200 && synth_slot(seq.synth, 1).op.state != EnvelopeState::attack; ++i) {
        before = synth_slot(seq.synth, 1).op.level;
        sequencer_render(seq, &sample, 1);
        rises += synth_slot(seq.synth, 1).op.level > before ? 1 : 0;
    }
    EXPECT_GE(rises, 10) << "the damp phase";
    ASSERT_EQ(synth_slot(seq.synth, 1).op.state, EnvelopeState::attack);
    EXPECT_TRUE(before == 124 || before == 125) << before;
    EXPECT_EQ(synth_slot(seq.synth, 1).op.level, 0);
}

// The phase increment of F-number 290 in block 4 (4640 a frame at multiple
// 1) for each MULT: 0 halves it, 11 is x10 like 10, 13 is x12 like 12, 14 and
// 15 are x15.
TEST(Synth, MultiplesOfThePhaseIncrement) {
    const struct {
        int mult;
        std::uint32_t increment;
    } cases[] = {{0, 2320},   {1, 4640},   {7, 32480},  {10, 46400}, {11, 46400},
                 {12, 55680}, {13, 55680}, {14, 69600}, {15, 69600}};
    for (const auto& c : cases) {
        const std::uint8_t mult = static_cast<std::uint8_t>(c.mult);
        const std::uint8_t tone[8] = {mult, mult, 0x3F, 0, 0xF0, 0xF0, 0, 0};
        Synth synth;
        start_note(synth, tone, 290, 4);
        for (int i = 0; i < 4; ++i) {
            synth_step(synth);
        }
        EXPECT_EQ(synth_slot(synth, 0).increment, c.increment) << "MULT " << c.mult;
        EXPECT_EQ(synth_slot(synth, 1).increment, c.increment) << "MULT " << c.mult;
    }
}

// The key-scale level of the carrier: T[F >> 5] - 8 (8 - block), at least 0,
// halved for KSL 1 and doubled for KSL 3.
TEST(Synth, KeyScaleLevel) {
    const struct {
        int fnum, block, ksl, attenuation;
    } cases[] = {
        {32, 7, 3, 48},  {63, 7, 2, 24}, {32, 7, 1, 12},  {288, 4, 3, 52},
        {319, 4, 1, 13}, {288, 4, 0, 0}, {511, 1, 3, 16}, {511, 0, 3, 0},
        {288, 0, 2, 0},  {288, 1, 3, 4}, {100, 1, 3, 0},
    };
    for (const auto& c : cases) {
        const std::uint8_t tone[8] = {0x01, 0x01, 0x3F, static_cast<std::uint8_t>(c.ksl << 6),
                                      0xF0, 0xF0, 0,    0};
        Synth synth;
        start_note(synth, tone, c.fnum, c.block);
        for (int i = 0; i < 4; ++i) {
            synth_step(synth);
        }
        EXPECT_EQ(synth_slot(synth, 1).view.attenuation, c.attenuation)
            << "F-number " << c.fnum << ", block " << c.block << ", KSL " << c.ksl;
    }
}

// The register pipeline: a tone byte reaches the carrier in the frame after
// its write and the modulator one frame later; a channel register reaches
// the carrier one frame later and the modulator two. Two writes a frame
// apart each keep their own schedule.
TEST(Synth, RegisterPipeline) {
    const std::uint8_t tone[8] = {0x21, 0x21, 0x3F, 0, 0xF0, 0xF0, 0, 0};
    Synth synth;
    start_note(synth, tone, 290, 4);
    for (int i = 0; i < 5; ++i) {
        synth_step(synth);
    }
    const auto increments = [&] {
        synth_step(synth);
        return std::pair<std::uint32_t, std::uint32_t>(synth_slot(synth, 0).increment,
                                                       synth_slot(synth, 1).increment);
    };
    using P = std::pair<std::uint32_t, std::uint32_t>;
    synth_write(synth, 1, 0x2A); // carrier MULT 10
    EXPECT_EQ(increments(), P(4640, 46400));
    EXPECT_EQ(increments(), P(4640, 46400));
    synth_write(synth, 0, 0x2A); // modulator MULT 10
    EXPECT_EQ(increments(), P(4640, 46400));
    EXPECT_EQ(increments(), P(46400, 46400));
    synth_write(synth, 0x10, 0x59); // F-number 345
    EXPECT_EQ(increments(), P(46400, 46400));
    synth_write(synth, 0, 0x21); // modulator MULT 1, a frame after the channel write
    EXPECT_EQ(increments(), P(46400, 55200));
    EXPECT_EQ(increments(), P(5520, 55200)); // both reach the modulator together
    EXPECT_EQ(increments(), P(5520, 55200));
}

// A later note's pitch reaches the modulator too: C#4, F#8, C#5.
TEST(Synth, LaterNotesRetuneBothOperators) {
    const std::uint8_t tone[8] = {0x21, 0x22, 0x3F, 0, 0xF0, 0xF0, 0, 0};
    const NotePitch notes[3] = {{365, 3}, {488, 7}, {365, 4}};
    RenderPlan plan{};
    std::copy(std::begin(tone), std::end(tone), plan.tone);
    plan.notes = notes;
    plan.note_count = 3;
    plan.on = 100;
    plan.off = 10;
    Sequencer seq;
    sequencer_start(seq, plan);
    std::int16_t sample;
    for (std::size_t n = 0; n < 3; ++n) {
        const NoteSpan span = note_span(plan, n);
        while (seq.sample < span.key_on + 3) {
            sequencer_render(seq, &sample, 1);
        }
        const std::uint32_t f = static_cast<std::uint32_t>(notes[n].fnum) << notes[n].block;
        EXPECT_EQ(synth_slot(seq.synth, 0).increment, f) << "note " << n;     // MULT 1
        EXPECT_EQ(synth_slot(seq.synth, 1).increment, 2 * f) << "note " << n; // MULT 2
    }
}

} // namespace
} // namespace quarvox
