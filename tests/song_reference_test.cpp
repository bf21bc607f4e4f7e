// The chips beside the YM2413 held to logs of known notes (tests/data/
// song-reference, each with a .marks file naming its sections): through
// quarvox-play --solo, every tone section plays its documented pitch within
// 0.01 %, the envelope's and the periodic noise's periods too, each level
// step is the documented one, and the SCC's channel 5 shares channel 4's
// waveform where the SCC+ has its own. The expected figures are the
// documented ones (the chips' formulas over the clocks a VGM log stores),
// written out here, not the program's output.
#include "support.hpp"

#include <gtest/gtest.h>

#include <fftw3.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quarvox::test {
namespace {

const std::string PLAY = QUARVOX_PLAY_BINARY;
const std::string DATA = QUARVOX_TEST_DATA "/song-reference/";

// The YM2413's frame rate, the rate of quarvox-play --rate native.
constexpr double RATE = 3579545.0 / 72.0;

struct Section {
    double start = 0.0; // in seconds
    double end = 0.0;
};

std::map<std::string, Section> marks_of(const std::string& log) {
    std::map<std::string, Section> sections;
    std::ifstream in(DATA + log + ".marks");
    std::string label;
    double start = 0;
    double end = 0;
    while (in >> label >> start >> end) {
        sections[label] = Section{start / 44100.0, end / 44100.0};
    }
    return sections;
}

// The log's sound with only `part` heard, at the chip's rate, less the
// silence of the YM2413 beside it.
std::vector<double> solo(const std::string& log, const std::string& part) {
    TempDir dir;
    const std::string wav = dir.path() + "/solo.wav";
    const Outcome r =
        run_program(PLAY, {DATA + log + ".vgm", "--solo", part, "--rate", "native", "-o", wav});
    EXPECT_EQ(r.status, 0) << log << ": " << r.err;
    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    std::vector<short> samples(f != nullptr ? static_cast<std::size_t>(info.frames) : 0);
    if (f != nullptr) {
        sf_read_short(f, samples.data(), info.frames);
        sf_close(f);
    }
    std::vector<double> sound(samples.begin(), samples.end());
    for (double& v : sound) {
        v -= 216.0;
    }
    return sound;
}

// The samples of a section, its first and last tenth left out (the edges
// of its notes).
std::vector<double> section_of(const std::vector<double>& sound, const Section& s) {
    const double length = s.end - s.start;
    const auto first = static_cast<std::size_t>((s.start + 0.1 * length) * RATE);
    const auto last = static_cast<std::size_t>((s.end - 0.1 * length) * RATE);
    if (last > sound.size() || first >= last) {
        return {};
    }
    return std::vector<double>(sound.begin() + static_cast<long>(first),
                               sound.begin() + static_cast<long>(last));
}

// The frequency of the strongest partial above 15 Hz: a Hann window, the
// FFT zero-padded sixteen times, a parabola through the log magnitudes of
// the three bins around the peak.
double strongest_partial(const std::vector<double>& x) {
    std::size_t n = 1;
    while (n < 16 * x.size()) {
        n *= 2;
    }
    std::vector<float> in(n, 0.0f);
    double mean = 0.0;
    for (double v : x) {
        mean += v / static_cast<double>(x.size());
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) /
                                              static_cast<double>(x.size() - 1));
        in[i] = static_cast<float>((x[i] - mean) * w);
    }
    std::vector<fftwf_complex> out(n / 2 + 1);
    fftwf_plan plan =
        fftwf_plan_dft_r2c_1d(static_cast<int>(n), in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    const auto magnitude = [&](std::size_t k) {
        return std::log(std::hypot(static_cast<double>(out[k][0]), static_cast<double>(out[k][1])) +
                        1e-12);
    };
    const auto lowest = static_cast<std::size_t>(15.0 * static_cast<double>(n) / RATE);
    std::size_t peak = lowest;
    for (std::size_t k = lowest; k + 1 < out.size(); ++k) {
        if (magnitude(k) > magnitude(peak)) {
            peak = k;
        }
    }
    const double a = magnitude(peak - 1);
    const double b = magnitude(peak);
    const double c = magnitude(peak + 1);
    const double shift = 0.5 * (a - c) / (a - 2.0 * b + c);
    return (static_cast<double>(peak) + shift) * RATE / static_cast<double>(n);
}

double rms(const std::vector<double>& x) {
    double mean = 0.0;
    for (double v : x) {
        mean += v / static_cast<double>(x.size());
    }
    double sum = 0.0;
    for (double v : x) {
        sum += (v - mean) * (v - mean);
    }
    return std::sqrt(sum / static_cast<double>(x.size()));
}

struct PitchCase {
    std::string name;
    std::string log;
    std::string part;
    std::vector<std::pair<std::string, double>> sections; // label, Hz
};

void PrintTo(const PitchCase& c, std::ostream* os) {
    *os << c.name;
}

class Pitches : public ::testing::TestWithParam<PitchCase> {};

TEST_P(Pitches, AreTheDocumentedOnes) {
    const PitchCase& c = GetParam();
    const std::vector<double> sound = solo(c.log, c.part);
    const std::map<std::string, Section> marks = marks_of(c.log);
    for (const auto& [label, hz] : c.sections) {
        ASSERT_EQ(marks.count(label), 1u) << label;
        const std::vector<double> x = section_of(sound, marks.at(label));
        ASSERT_FALSE(x.empty()) << label;
        const double found = strongest_partial(x);
        EXPECT_NEAR(found, hz, 1e-4 * hz) << c.log << " " << label;
    }
}

// The AY-3-8910's tones at clock / (16 TP), 1789773 Hz at 0x74; the SCC's
// at 3579545 / (32 (P + 1)), twice the 1789773 at 0x9C; the SN76489's at
// clock / (32 N), 3579545 Hz at 0x0C. The envelope's cycle of 16 steps (32
// on the YM2149) lasts 256 EP / clock, the triangle two of them; the
// periodic noise's fundamental is its shift rate over 16.
// The AY-3-8910's and the YM2149's tones alike: TP 8, 50, 254, 1000, 4095.
const std::vector<std::pair<std::string, double>> AY_TONES = {{"tone8", 13982.602},
                                                              {"tone50", 2237.216},
                                                              {"tone254", 440.397},
                                                              {"tone1000", 111.861},
                                                              {"tone4095", 27.316}};

INSTANTIATE_TEST_SUITE_P(SongReference, Pitches,
                         ::testing::Values(PitchCase{"AyTones", "ay_tone", "psg", AY_TONES},
                                           PitchCase{"Ym2149Tones", "ym_tone", "psg", AY_TONES},
                                           PitchCase{"SccTones",
                                                     "scc_tone",
                                                     "scc",
                                                     {{"tone9", 11186.08},
                                                      {"tone31", 3495.65},
                                                      {"tone100", 1107.53},
                                                      {"tone253", 440.397},
                                                      {"tone1000", 111.749},
                                                      {"tone4095", 27.310}}},
                                           PitchCase{"SnTones",
                                                     "sn_tone",
                                                     "sn",
                                                     {{"tone8", 13982.598},
                                                      {"tone100", 1118.608},
                                                      {"tone254", 440.397},
                                                      {"tone1000", 111.861},
                                                      {"tone1023", 109.346}}},
                                           PitchCase{
                                               "AyEnvelopePeriods",
                                               "ay_envper",
                                               "psg",
                                               {{"envtri100", 34.9565}, {"envsaw100", 69.9130}}},
                                           PitchCase{"SnPeriodicNoise",
                                                     "sn_noise3",
                                                     "sn",
                                                     {{"periodic_rate0", 436.96},
                                                      {"periodic_rate1", 218.48},
                                                      {"periodic_rate2", 109.24},
                                                      {"periodic_tone2_16", 436.96},
                                                      {"periodic_tone2_32", 218.48},
                                                      {"periodic_tone2_64", 109.24}}}),
                         CaseName());

// Every level step of each chip, as the RMS of its section against the
// loudest: the AY-3-8910 3 dB a level down to level 1, level 0 silent; the
// SCC's volume linear, 15 the loudest and 0 silent; the SN76489 2 dB an
// attenuation step, 15 silent.
TEST(SongReference, LevelSteps) {
    const struct {
        const char* log;
        const char* part;
        const char* prefix; // of the section labels, then the step's number
        double (*expected_db)(int step);
    } chips[] = {
        {"ay_vol", "psg", "vol", [](int v) { return v == 0 ? -1000.0 : -3.0 * (15 - v); }},
        {"scc_vol", "scc", "vol",
         [](int v) { return v == 0 ? -1000.0 : 20.0 * std::log10(v / 15.0); }},
        {"sn_vol", "sn", "att", [](int a) { return a == 15 ? -1000.0 : -2.0 * a; }},
    };
    for (const auto& chip : chips) {
        const std::vector<double> sound = solo(chip.log, chip.part);
        const std::map<std::string, Section> marks = marks_of(chip.log);
        const int loudest = std::string(chip.prefix) == "att" ? 0 : 15;
        const double reference =
            rms(section_of(sound, marks.at(chip.prefix + std::to_string(loudest))));
        ASSERT_GT(reference, 50.0) << chip.log;
        for (int step = 0; step <= 15; ++step) {
            const std::string label = chip.prefix + std::to_string(step);
            ASSERT_EQ(marks.count(label), 1u) << chip.log << " " << label;
            const double level = rms(section_of(sound, marks.at(label)));
            const double expected = chip.expected_db(step);
            if (expected < -100.0) {
                EXPECT_LT(level, 1.0) << chip.log << " " << label;
            } else {
                // The AY-3-8910's documented steps are near 3 dB, not exactly.
                const double tolerance = std::string(chip.log) == "ay_vol" ? 0.6 : 0.1;
                EXPECT_NEAR(20.0 * std::log10(level / reference), expected, tolerance)
                    << chip.log << " " << label;
            }
        }
    }
}

// The power of `x` in a band of 2 % around `hz`, from a periodogram of
// Hann-windowed stretches of 4096 samples averaged.
double band_power(const std::vector<double>& x, double hz) {
    constexpr std::size_t N = 4096;
    std::vector<float> in(N);
    std::vector<fftwf_complex> out(N / 2 + 1);
    fftwf_plan plan =
        fftwf_plan_dft_r2c_1d(static_cast<int>(N), in.data(), out.data(), FFTW_ESTIMATE);
    std::vector<double> power(N / 2 + 1, 0.0);
    for (std::size_t start = 0; start + N <= x.size(); start += N / 2) {
        for (std::size_t i = 0; i < N; ++i) {
            in[i] = static_cast<float>(
                x[start + i] *
                (0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / (N - 1))));
        }
        fftwf_execute(plan);
        for (std::size_t k = 0; k < power.size(); ++k) {
            power[k] += static_cast<double>(out[k][0]) * out[k][0] +
                        static_cast<double>(out[k][1]) * out[k][1];
        }
    }
    fftwf_destroy_plan(plan);
    double sum = 0.0;
    const auto first = static_cast<std::size_t>(0.99 * hz * N / RATE);
    const auto last = static_cast<std::size_t>(1.01 * hz * N / RATE) + 1;
    for (std::size_t k = first; k <= last && k < power.size(); ++k) {
        sum += power[k];
    }
    return sum / static_cast<double>(last - first + 1);
}

// White noise held for each shift of its register has a spectrum that
// falls to a null at the shift rate: there its power lies far below that
// at half the rate. The AY-3-8910 shifts at clock / (16 NP), the SN76489 at
// clock / 512, / 1024, / 2048, or at the third tone's rate.
TEST(SongReference, WhiteNoiseShiftsAtItsRate) {
    const struct {
        const char* log;
        const char* part;
        const char* label;
        double null_hz;
    } cases[] = {
        {"ay_noise", "psg", "noise8", 13982.6},     {"ay_noise", "psg", "noise16", 6991.3},
        {"sn_noise3", "sn", "white_rate0", 6991.3}, {"sn_noise3", "sn", "white_rate1", 3495.6},
        {"sn_noise3", "sn", "white_rate2", 1747.8}, {"sn_noise3", "sn", "white_tone2_32", 3495.6},
    };
    std::map<std::string, std::vector<double>> sounds;
    for (const auto& c : cases) {
        const std::string key = std::string(c.log) + c.part;
        if (sounds.count(key) == 0) {
            sounds[key] = solo(c.log, c.part);
        }
        const std::vector<double> x = section_of(sounds[key], marks_of(c.log).at(c.label));
        ASSERT_FALSE(x.empty()) << c.label;
        const double drop =
            10.0 * std::log10(band_power(x, c.null_hz) / band_power(x, c.null_hz / 2));
        EXPECT_LT(drop, -15.0) << c.log << " " << c.label;
        // Nor is it a null a step away: the shift rate is this one.
        const double beside =
            10.0 * std::log10(band_power(x, c.null_hz * 1.15) / band_power(x, c.null_hz / 2));
        EXPECT_GT(beside, drop + 6.0) << c.log << " " << c.label;
    }
}

// Each of the sixteen envelope shapes at EP 1000 (a cycle of 16 steps,
// 256 EP / clock = 143 ms): the level near the start and the end of the
// first two cycles and after four, high (H) or low (L), as the data sheet
// draws them.
TEST(SongReference, EnvelopeShapes) {
    const std::vector<double> sound = solo("ay_env", "psg");
    const std::map<std::string, Section> marks = marks_of("ay_env");
    const double cycle = 256.0 * 1000.0 / 1789773.0;
    const auto level = [&](double at) {
        const auto from = static_cast<std::size_t>((at - 0.0025) * RATE);
        const auto to = static_cast<std::size_t>((at + 0.0025) * RATE);
        double peak = 0.0;
        for (std::size_t i = from; i < to && i < sound.size(); ++i) {
            peak = std::max(peak, sound[i]);
        }
        return peak > 1000.0 ? 'H' : peak < 400.0 ? 'L' : '?';
    };
    const std::string shapes[] = {"HLLLL", "HLLLL", "HLLLL", "HLLLL", "LHLLL", "LHLLL",
                                  "LHLLL", "LHLLL", "HLHLH", "HLLLL", "HLLHH", "HLHHH",
                                  "LHLHL", "LHHHH", "LHHLL", "LHLLL"};
    for (int shape = 0; shape < 16; ++shape) {
        const std::string label = "env" + std::to_string(shape);
        ASSERT_EQ(marks.count(label), 1u) << label;
        const double start = marks.at(label).start;
        std::string seen;
        for (const double at : {0.1, 0.9, 1.1, 1.9, 4.05}) {
            seen += level(start + at * cycle);
        }
        EXPECT_EQ(seen, shapes[shape]) << label;
    }
}

// On the SCC channel 5 plays channel 4's waveform; on the SCC+ its own: the
// two sections of scc_share sound alike, those of scc_share_plus do not.
TEST(SongReference, SccChannelFiveSharesChannelFoursWave) {
    for (const bool plus : {false, true}) {
        const std::string log = plus ? "scc_share_plus" : "scc_share";
        const std::vector<double> sound = solo(log, "scc");
        const std::map<std::string, Section> marks = marks_of(log);
        const std::vector<double> five = section_of(sound, marks.at("ch5"));
        const std::vector<double> four = section_of(sound, marks.at("ch4"));
        ASSERT_GT(rms(five), 50.0) << log;
        ASSERT_GT(rms(four), 50.0) << log;
        // The same wave at the same pitch: the same level and partial.
        const double level_db = 20.0 * std::log10(rms(five) / rms(four));
        const double pitch_ratio = strongest_partial(five) / strongest_partial(four);
        if (plus) {
            EXPECT_TRUE(std::fabs(level_db) > 0.5 || std::fabs(pitch_ratio - 1.0) > 1e-3)
                << log << ": " << level_db << " dB, ratio " << pitch_ratio;
        } else {
            EXPECT_NEAR(level_db, 0.0, 0.1) << log;
            EXPECT_NEAR(pitch_ratio, 1.0, 1e-4) << log;
        }
    }
}

} // namespace
} // namespace quarvox::test
