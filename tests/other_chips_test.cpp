// The chips played beside the YM2413, against values worked out by hand from
// their data sheets: the AY-3-8910's tones, noise, envelope shapes and
// levels; the SCC's steps and shared waveform; the SN76489's writes, noise
// modes and attenuation; each chip's fast runs against its tick by tick
// steps; and the song room's timing of a write.
#include "psg.hpp"
#include "scc.hpp"
#include "sn.hpp"
#include "song.hpp"
#include "song_ahead.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace quarvox::test {
namespace {

constexpr float AY_15 = 364.0f; // level 15, the loudest

unsigned pick(std::mt19937& random, unsigned n) {
    return static_cast<unsigned>(random() % n);
}

std::vector<float> psg_channel(Psg& psg, int channel, int ticks) {
    std::vector<float> v;
    for (int t = 0; t < ticks; ++t) {
        float c[PSG_CHANNELS];
        psg_step(psg, c);
        v.push_back(c[channel]);
    }
    return v;
}

// A tone of period TP flips every TP ticks (0 counts as 1); the first flip
// comes at tick TP, from 0.
TEST(Psg, TonePeriods) {
    const struct {
        int fine, coarse, period;
    } cases[] = {{3, 0, 3}, {0, 0, 1}, {1, 0, 1}, {0x10, 0x01, 0x110}, {0xFF, 0xFF, 0xFFF}};
    for (const auto& c : cases) {
        Psg psg;
        psg_reset(psg, false);
        psg_write(psg, 2, static_cast<unsigned>(c.fine)); // channel B
        psg_write(psg, 3, static_cast<unsigned>(c.coarse));
        psg_write(psg, 7, 0x3D); // B's tone alone
        psg_write(psg, 9, 15);
        const std::vector<float> b = psg_channel(psg, 1, 4 * c.period + 1);
        for (int t = 1; t <= 4 * c.period; ++t) {
            const bool high = (t / c.period) % 2 == 1;
            ASSERT_EQ(b[static_cast<std::size_t>(t - 1)], high ? AY_15 : 0.0f)
                << c.period << " tick " << t;
        }
    }
}

// A4 at the MSX's clock: TP 254 gives 1789772 / (16 x 254) = 440.4 Hz, one
// cycle every 508 ticks of clock / 8.
TEST(Psg, PitchOfANote) {
    Psg psg;
    psg_reset(psg, false);
    psg_write(psg, 0, 254);
    psg_write(psg, 7, 0x3E);
    psg_write(psg, 8, 15);
    const int ticks = 1789772 / 8; // a second
    int rises = 0;
    float last = 0.0f;
    for (int t = 0; t < ticks; ++t) {
        float c[PSG_CHANNELS];
        psg_step(psg, c);
        rises += c[0] > last ? 1 : 0;
        last = c[0];
    }
    EXPECT_EQ(rises, 440); // 223721 / 508 = 440.4 cycles
}

// The noise's shift register from reset, stepping every 2 NP ticks: its
// first 64 outputs, 8 to a byte, first bit highest.
TEST(Psg, NoiseSequence) {
    for (int np : {1, 3}) {
        Psg psg;
        psg_reset(psg, false);
        psg_write(psg, 6, static_cast<unsigned>(np));
        psg_write(psg, 7, 0x37); // A's noise alone
        psg_write(psg, 8, 15);
        const std::vector<float> a = psg_channel(psg, 0, 2 * np * 64);
        const unsigned char expected[8] = {0x00, 0x00, 0x80, 0x02, 0x40, 0x08, 0x20, 0x24};
        for (int k = 0; k < 64; ++k) {
            const bool bit = ((expected[k / 8] >> (7 - k % 8)) & 1) != 0;
            ASSERT_EQ(a[static_cast<std::size_t>(2 * np * (k + 1) - 1)], bit ? AY_15 : 0.0f)
                << "NP " << np << " output " << k;
        }
    }
}

// Every envelope shape over two cycles: the AY-3-8910's 16 levels, a step
// every 2 EP ticks (EP 1), read on a channel that follows the envelope alone.
TEST(Psg, EnvelopeShapes) {
    const auto down = [](int k) { return 15 - k % 16; };
    const auto up = [](int k) { return k % 16; };
    const struct {
        const char* name;
        int first[2]; // the levels over each cycle: 1 up, -1 down, else held
    } shapes[16] = {
        {"0 \\___", {-1, 0}}, {"1 \\___", {-1, 0}},   {"2 \\___", {-1, 0}},
        {"3 \\___", {-1, 0}}, {"4 /___", {1, 0}},     {"5 /___", {1, 0}},
        {"6 /___", {1, 0}},   {"7 /___", {1, 0}},     {"8 \\\\\\\\", {-1, -1}},
        {"9 \\___", {-1, 0}}, {"10 \\/\\/", {-1, 1}}, {"11 \\^^^", {-1, 15}},
        {"12 ////", {1, 1}},  {"13 /^^^", {1, 15}},   {"14 /\\/\\", {1, -1}},
        {"15 /___", {1, 0}},
    };
    for (int shape = 0; shape < 16; ++shape) {
        Psg psg;
        psg_reset(psg, false);
        psg_write(psg, 7, 0x3F); // no tone, no noise: the level alone
        psg_write(psg, 8, 0x10);
        psg_write(psg, 11, 1);
        psg_write(psg, 13, static_cast<unsigned>(shape));
        const std::vector<float> a = psg_channel(psg, 0, 64);
        for (int k = 0; k < 32; ++k) {
            const int how = shapes[shape].first[k / 16];
            const int v = how == 1 ? up(k) : how == -1 ? down(k) : how;
            const float expected = v == 0 ? 0.0f : psg_amplitude(static_cast<unsigned>(2 * v + 1));
            // Step k shows from tick 2k to tick 2k + 1.
            ASSERT_EQ(a[static_cast<std::size_t>(2 * k)], expected)
                << shapes[shape].name << " step " << k;
        }
    }
}

// The YM2149's 32 steps, a step every EP ticks: shape 10 down and up again.
TEST(Psg, Ym2149EnvelopeHas32Steps) {
    Psg psg;
    psg_reset(psg, true);
    psg_write(psg, 7, 0x3F);
    psg_write(psg, 8, 0x10);
    psg_write(psg, 11, 2);
    psg_write(psg, 13, 10);
    const std::vector<float> a = psg_channel(psg, 0, 128);
    for (int k = 0; k < 64; ++k) {
        const int v = k < 32 ? 31 - k : k - 32;
        ASSERT_EQ(a[static_cast<std::size_t>(2 * k)], psg_amplitude(static_cast<unsigned>(v))) << k;
    }
}

// 3 dB a level of the AY-3-8910's 16 (1.5 dB of the 32), level 0 silent.
TEST(Psg, Levels) {
    EXPECT_EQ(psg_amplitude(0), 0.0f);
    EXPECT_FLOAT_EQ(psg_amplitude(31), 364.0f);
    EXPECT_NEAR(psg_amplitude(29), 364.0 / std::pow(10.0, 3.0 / 20.0), 0.01); // fixed level 14
    EXPECT_NEAR(psg_amplitude(1), 364.0 / std::pow(10.0, 45.0 / 20.0), 0.001);
    for (unsigned v = 1; v < 31; ++v) {
        EXPECT_NEAR(20.0 * std::log10(psg_amplitude(v + 1) / psg_amplitude(v)), 1.5, 1e-4) << v;
    }
}

// The sum of one tick's channels whose bit is clear in `mute`.
template <typename Value, std::size_t N>
Value unmuted_sum(const Value (&channel)[N], unsigned mute) {
    Value sum = 0;
    for (std::size_t k = 0; k < N; ++k) {
        sum += ((mute >> k) & 1) != 0 ? Value{0} : channel[k];
    }
    return sum;
}

// A run is as many steps, with writes between runs, over random registers.
// `step` takes one tick and gives the sum of the channels not muted.
template <typename Chip, typename Step, typename Run, typename Write>
void runs_equal_steps(Chip chip, int channels, Step step, Run run, Write write) {
    std::mt19937 random(7);
    Chip stepped = chip;
    Chip ran = chip;
    for (int round = 0; round < 300; ++round) {
        const unsigned mute = pick(random, 1u << channels);
        write(stepped, ran, random);
        const std::size_t ticks = pick(random, 700);
        std::vector<float> by_run(ticks, 0.0f);
        run(ran, by_run.data(), ticks, mute);
        for (std::size_t t = 0; t < ticks; ++t) {
            ASSERT_EQ(by_run[t], step(stepped, mute)) << "round " << round << " tick " << t;
        }
    }
}

TEST(Psg, RunsEqualSteps) {
    for (bool ym : {false, true}) {
        Psg psg;
        psg_reset(psg, ym);
        runs_equal_steps(
            psg, PSG_CHANNELS,
            [](Psg& p, unsigned mute) {
                float c[PSG_CHANNELS];
                psg_step(p, c);
                return unmuted_sum(c, mute);
            },
            psg_run,
            [](Psg& a, Psg& b, std::mt19937& random) {
                for (int n = static_cast<int>(pick(random, 3)); n >= 0; --n) {
                    const unsigned reg = pick(random, 14);
                    unsigned value = pick(random, 256);
                    value = reg == 11 || reg == 12 || (reg < 6 && reg % 2 == 1) ? value % 8 : value;
                    psg_write(a, reg, value);
                    psg_write(b, reg, value);
                }
            });
    }
}

// A channel's output: its sample times its volume.
int scc_out(int sample, int volume) {
    return sample * volume;
}

// A channel steps every P + 1 cycles, 16 cycles a tick: at tick t it plays
// sample floor(16t / (P + 1)) mod 32; A4 is P = 253 at the SCC's 3579545 Hz
// (440.4 Hz).
TEST(Scc, StepsAndVolume) {
    Scc scc;
    scc_reset(scc, false);
    for (int i = 0; i < 32; ++i) {
        scc_write(scc, 0, 0x20 + static_cast<unsigned>(i), static_cast<unsigned>(i * 4 - 64));
    }
    scc_write(scc, 1, 2, 253); // channel 2: P = 253
    scc_write(scc, 2, 1, 9);
    scc_write(scc, 3, 0, 0x02);
    for (int t = 1; t <= 600; ++t) {
        int c[SCC_CHANNELS];
        scc_step(scc, c);
        const int sample = (16 * t / 254) % 32;
        ASSERT_EQ(c[1], scc_out(sample * 4 - 64, 9)) << t;
        ASSERT_EQ(c[0], 0);
    }
    // The high nibble of the frequency, and the key off.
    scc_write(scc, 1, 3, 0x1F); // bits 11-8 = 0xF
    EXPECT_EQ(scc.frequency[1], 0xFFD);
    scc_write(scc, 3, 0, 0x00);
    int c[SCC_CHANNELS];
    scc_step(scc, c);
    EXPECT_EQ(c[1], 0);
}

// On the SCC channel 5 plays channel 4's waveform; on the SCC+ its own.
TEST(Scc, ChannelFiveSharesAWaveformOnTheScc) {
    for (bool plus : {false, true}) {
        Scc scc;
        scc_reset(scc, plus);
        scc_write(scc, 0, 0x60, 100);  // channel 4's first sample
        scc_write(scc, 4, 0x80, 0xC0); // channel 5's own, -64 (the SCC+'s area)
        scc_write(scc, 1, 8, 0xFF);    // channel 5: a long step
        scc_write(scc, 1, 9, 0x0F);
        scc_write(scc, 2, 4, 15);
        scc_write(scc, 3, 0, 0x10);
        int c[SCC_CHANNELS];
        scc_step(scc, c);
        EXPECT_EQ(c[4], scc_out(plus ? -64 : 100, 15)) << plus;
    }
}

TEST(Scc, RunsEqualSteps) {
    Scc scc;
    scc_reset(scc, false);
    for (unsigned i = 0; i < 128; ++i) {
        scc_write(scc, 0, i, i * 37);
    }
    runs_equal_steps(
        scc, SCC_CHANNELS,
        [](Scc& s, unsigned mute) {
            int c[SCC_CHANNELS];
            scc_step(s, c);
            return static_cast<float>(unmuted_sum(c, mute)) * SCC_UNIT;
        },
        scc_run,
        [](Scc& a, Scc& b, std::mt19937& random) {
            const unsigned port = pick(random, 4);
            const unsigned reg = pick(random, port == 0 ? 128 : 10);
            const unsigned value = port == 1 && reg % 2 == 0 ? pick(random, 64) : pick(random, 256);
            scc_write(a, port, reg, value);
            scc_write(b, port, reg, value);
        });
}

// A latch and a data byte make a 10-bit period; a tone of period N flips
// every N ticks, between +A and -A; 0 and 1 hold it high.
TEST(Sn, TonesAndWrites) {
    Sn sn;
    sn_reset(sn, 0, 0);
    sn_write(sn, 0x80 | 0x0E); // tone 0, low bits E
    sn_write(sn, 0x3F);        // its bits 9-4
    EXPECT_EQ(sn.period[0], 0x3FE);
    sn_write(sn, 0xA0 | 0x05); // tone 1: period 5
    sn_write(sn, 0x00);
    sn_write(sn, 0xB0 | 0x00); // tone 1 at full volume
    for (int t = 1; t <= 40; ++t) {
        float c[SN_CHANNELS];
        sn_step(sn, c);
        ASSERT_EQ(c[1], (t / 5) % 2 == 1 ? 182.0f : -182.0f) << t;
        ASSERT_EQ(c[0], 0.0f); // attenuation 15 from reset
    }
    sn_write(sn, 0xA0 | 0x01);
    sn_write(sn, 0x00);
    for (int t = 0; t < 5; ++t) {
        float c[SN_CHANNELS];
        sn_step(sn, c);
        ASSERT_EQ(c[1], 182.0f);
    }
    // The Game Gear's stereo: on one side only, half as loud.
    sn_stereo(sn, 0x20);
    float c[SN_CHANNELS];
    sn_step(sn, c);
    EXPECT_EQ(c[1], 91.0f);
}

// 2 dB an attenuation step, 15 off.
TEST(Sn, AttenuationSteps) {
    for (int a = 0; a < 16; ++a) {
        Sn sn;
        sn_reset(sn, 0, 0);
        sn_write(sn, 0x80 | 0x01); // tone 0 held high
        sn_write(sn, 0x00);
        sn_write(sn, 0x90 | static_cast<unsigned>(a));
        float c[SN_CHANNELS];
        sn_step(sn, c);
        const double expected = a == 15 ? 0.0 : 182.0 * std::pow(10.0, -a / 10.0);
        EXPECT_NEAR(c[0], expected, 1e-3) << a;
    }
}

// The noise: its clock flips every 16 << rate ticks (or with tone 2) and the
// register steps on each rising flip: periodic noise is one 1 in `width`;
// white noise taps the feedback pattern. The first 64 outputs, 8 to a byte.
TEST(Sn, NoiseModes) {
    const struct {
        const char* name;
        unsigned mode;
        std::uint16_t feedback;
        std::uint8_t width;
        unsigned char bytes[8];
    } cases[] = {
        {"periodic", 0x00, 0x0009, 16, {0x00, 0x02, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02}},
        {"white, Sega", 0x04, 0x0009, 16, {0x00, 0x02, 0x00, 0x12, 0x00, 0x82, 0x04, 0x92}},
        {"white, 15 bits", 0x04, 0x0003, 15, {0x00, 0x04, 0x00, 0x18, 0x00, 0x50, 0x01, 0xE0}},
    };
    for (const auto& c : cases) {
        Sn sn;
        sn_reset(sn, c.feedback, c.width);
        sn_write(sn, 0xE0 | c.mode); // rate 0: a flip every 16 ticks
        sn_write(sn, 0xF0);          // the noise at full volume
        std::vector<float> v;
        for (int t = 0; t < 32 * 64; ++t) {
            float out[SN_CHANNELS];
            sn_step(sn, out);
            v.push_back(out[3]);
        }
        for (int k = 0; k < 64; ++k) {
            const bool bit = ((c.bytes[k / 8] >> (7 - k % 8)) & 1) != 0;
            // The k-th step comes at the rising flip, tick 32k + 16.
            ASSERT_EQ(v[static_cast<std::size_t>(32 * k + 15)], bit ? 182.0f : -182.0f)
                << c.name << " output " << k;
        }
    }
    // Rate 3: the noise's clock is tone 2's.
    Sn sn;
    sn_reset(sn, 0, 0);
    sn_write(sn, 0xC0 | 0x03); // tone 2: period 3
    sn_write(sn, 0x00);
    sn_write(sn, 0xE3);
    sn_write(sn, 0xF0);
    // Tone 2 rises at ticks 3, 9, 15 ..., and so does the noise's clock: the
    // periodic register's 1 reaches bit 0 at its 15th step, tick 87.
    float out[SN_CHANNELS];
    for (int t = 1; t < 87; ++t) {
        sn_step(sn, out);
        ASSERT_EQ(out[3], -182.0f) << t;
    }
    sn_step(sn, out);
    EXPECT_EQ(out[3], 182.0f);
}

TEST(Sn, RunsEqualSteps) {
    Sn sn;
    sn_reset(sn, 0, 0);
    runs_equal_steps(
        sn, SN_CHANNELS,
        [](Sn& s, unsigned mute) {
            float c[SN_CHANNELS];
            sn_step(s, c);
            return unmuted_sum(c, mute);
        },
        sn_run,
        [](Sn& a, Sn& b, std::mt19937& random) {
            const unsigned value = pick(random, 256);
            sn_write(a, value);
            sn_write(b, value);
        });
}

// A run of no ticks leaves a chip as it was: two writes at the same moment
// have none between them. (The SN76489's run once set a tone of period 0 or
// 1 high even then, so that the tone given a period next started inverted.)
TEST(OtherChips, ARunOfNoTicksChangesNothing) {
    Psg psg;
    psg_reset(psg, false);
    psg_write(psg, 7, 0x38);
    psg_write(psg, 8, 15);
    Scc scc;
    scc_reset(scc, false);
    scc_write(scc, 0, 0xAA, 15);
    Sn sn;
    sn_reset(sn, 0, 0);
    sn_write(sn, 0x90); // tone 1 at full volume, its period still 0
    const Psg psg_before = psg;
    const Scc scc_before = scc;
    const Sn sn_before = sn;
    float out[1] = {};
    psg_run(psg, out, 0, 0);
    scc_run(scc, out, 0, 0);
    sn_run(sn, out, 0, 0);
    EXPECT_EQ(std::memcmp(&psg, &psg_before, sizeof psg), 0);
    EXPECT_EQ(std::memcmp(&scc, &scc_before, sizeof scc), 0);
    EXPECT_EQ(std::memcmp(&sn, &sn_before, sizeof sn), 0);
}

// The other chips computed ahead on their own thread add what song_run
// adds, to the bit, whatever the pieces the frames are asked in: two
// streams (the AY-3-8910 and the SCC at one rate, an SN76489 at another),
// four seconds of changing notes, taken in pieces of 1 to 700 frames.
TEST(OtherChips, ComputedAheadTheyAddWhatSongRunAdds) {
    Schedule schedule;
    OtherChips& o = schedule.others;
    o.psg_clock = 1789773;
    o.scc_clock = 2 * 1789773; // twice the header's, as the logs give it: the AY-3-8910's rate
    o.sn_clock = 4000000;
    o.sn_feedback = 0x0009;
    o.sn_width = 16;
    const auto at = [&o](std::uint64_t time, OtherChip chip, int port, int reg, int value) {
        o.writes.push_back({time, chip, static_cast<std::uint8_t>(port),
                            static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(value)});
    };
    for (int i = 0; i < 32; ++i) {
        at(0, OtherChip::scc, 0, i, i * 8 - 128);
    }
    at(0, OtherChip::psg, 0, 7, 0x38);
    at(0, OtherChip::psg, 0, 8, 12);
    at(0, OtherChip::scc, 2, 0, 13);
    at(0, OtherChip::scc, 3, 0, 0x01);
    at(0, OtherChip::sn, 0, 0, 0x90);
    for (int step = 0; step < 40; ++step) {
        const std::uint64_t t = 4410u * static_cast<std::uint64_t>(step);
        at(t, OtherChip::psg, 0, 0, 60 + 7 * step);
        at(t, OtherChip::scc, 1, 0, 100 + 3 * step);
        at(t, OtherChip::sn, 0, 0, 0x80 | (step & 15));
        at(t, OtherChip::sn, 0, 0, 8 + step);
    }
    const std::size_t frames = 4 * 49716;
    SongPlayer plain;
    SongError error;
    ASSERT_EQ(song_start(plain, schedule, 0, error), 0) << error.message;
    ASSERT_EQ(plain.stream_count, 2);
    std::vector<float> expected(frames, 36.0f);
    ASSERT_EQ(song_run(plain, expected.data(), frames, error), 0) << error.message;

    SongPlayer player;
    ASSERT_EQ(song_start(player, schedule, 0, error), 0) << error.message;
    std::vector<float> got(frames, 36.0f);
    {
        SongAhead ahead;
        ASSERT_EQ(song_ahead_start(ahead, player, frames), 0);
        std::mt19937 random(9);
        for (std::size_t done = 0; done < frames;) {
            const std::size_t n = std::min<std::size_t>(frames - done, 1 + random() % 700);
            ASSERT_EQ(song_ahead_add(ahead, got.data() + done, n, error), 0) << error.message;
            done += n;
        }
    }
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), frames * sizeof(float)), 0);
    double heard = 0.0;
    for (const float v : expected) {
        heard = std::max(heard, std::fabs(static_cast<double>(v) - 36.0));
    }
    EXPECT_GT(heard, 1.0); // the chips sound
}

} // namespace
} // namespace quarvox::test
