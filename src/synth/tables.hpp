// The chip's lookup tables, computed at compile time from their formulas:
// the quarter-wave log-sine table and the exponent table of the operator
// output stage, plus the small constant tables of the phase, key-scale and
// envelope logic.
#pragma once

#include <array>
#include <cstdint>

namespace quarvox::synth_tables {

// Plain double arithmetic that the compiler can evaluate: the standard
// library's sin, log2 and exp2 are not constexpr. Each series runs until its
// terms no longer change the sum, which is far more precise than the table
// entries need (none of them lies near a rounding tie).

inline constexpr double PI = 3.14159265358979323846;
inline constexpr double LN2 = 0.69314718055994530942;

// sin(x) for 0 < x <= pi/2, by its Taylor series.
constexpr double sine(double x) {
    double term = x;
    double sum = x;
    for (int k = 1; k < 40; ++k) {
        term *= -x * x / ((2.0 * k) * (2.0 * k + 1.0));
        sum += term;
    }
    return sum;
}

// ln(y) for y > 0: y = m * 2^e with m in [1, 2), and ln(m) = 2 atanh((m-1)/(m+1)).
constexpr double natural_log(double y) {
    int e = 0;
    while (y >= 2.0) {
        y /= 2.0;
        ++e;
    }
    while (y < 1.0) {
        y *= 2.0;
        --e;
    }
    const double u = (y - 1.0) / (y + 1.0);
    double power = u;
    double sum = 0.0;
    for (int k = 0; k < 60; ++k) {
        sum += power / (2.0 * k + 1.0);
        power *= u * u;
    }
    return 2.0 * sum + e * LN2;
}

// e^x for small |x|, by its Taylor series.
constexpr double natural_exp(double x) {
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= x / k;
        sum += term;
    }
    return sum;
}

// Rounds a non-negative value to the nearest integer.
constexpr int round_half_up(double x) {
    return static_cast<int>(x + 0.5);
}

// LS[i] = round(-log2(sin((2i+1) pi / 1024)) * 256): a quarter sine wave as
// attenuation, in 1/256 of a factor of 2. 12-bit entries, 2137 down to 0.
constexpr std::array<std::uint16_t, 256> make_log_sine() {
    std::array<std::uint16_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        const double s = sine((2.0 * i + 1.0) * PI / 1024.0);
        table[static_cast<std::size_t>(i)] =
            static_cast<std::uint16_t>(round_half_up(-natural_log(s) / LN2 * 256.0));
    }
    return table;
}

// EX[i] = round(2^((255 - i) / 256) * 1024): the mantissa of an attenuation's
// fractional part, leading 1 (1024) included. 11-bit entries, 2042 down to 1024.
constexpr std::array<std::uint16_t, 256> make_exponent() {
    std::array<std::uint16_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        const double x = (255.0 - i) / 256.0 * LN2;
        table[static_cast<std::size_t>(i)] =
            static_cast<std::uint16_t>(round_half_up(natural_exp(x) * 1024.0));
    }
    return table;
}

inline constexpr std::array<std::uint16_t, 256> LOG_SINE = make_log_sine();
inline constexpr std::array<std::uint16_t, 256> EXPONENT = make_exponent();

constexpr int table_sum(const std::array<std::uint16_t, 256>& table) {
    int sum = 0;
    for (std::uint16_t v : table) {
        sum += v;
    }
    return sum;
}

// The chip's own figures for both tables.
static_assert(LOG_SINE[0] == 2137 && LOG_SINE[1] == 1731 && LOG_SINE[7] == 1137);
static_assert(LOG_SINE[127] == 129 && LOG_SINE[128] == 127 && LOG_SINE[240] == 2);
static_assert(LOG_SINE[241] == 1 && LOG_SINE[247] == 1 && LOG_SINE[248] == 0);
static_assert(LOG_SINE[255] == 0 && table_sum(LOG_SINE) == 65406);
static_assert(EXPONENT[0] == 2042 && EXPONENT[3] == 2026 && EXPONENT[128] == 1444);
static_assert(EXPONENT[255] == 1024 && table_sum(EXPONENT) == 377687);

// The two lookups of an operator's output, unrolled for speed and computed
// from the tables above:
//   - WAVE_ATTENUATION[w][q & 1023]: LS of the mirrored half-wave index, so
//     the first quarter wave rises and the second falls back, for the sine
//     (w = 0); for the half-wave rectified sine (w = 1) the negative half is
//     SILENT_ATTENUATION, whose magnitude is 0 at every attenuation;
//   - MAGNITUDE[att]: EX[att & 255] >> (att >> 8) for att = LS + 16 A, which
//     reaches 4095 + 16 * 127; past 4095 it holds the value at 4095 (0), as
//     the 12-bit sum saturates there.
inline constexpr int SILENT_ATTENUATION = 4095;
inline constexpr int ATTENUATION_SUM_MAX = SILENT_ATTENUATION + 16 * 127;

constexpr std::array<std::uint16_t, 512> make_sine_attenuation() {
    std::array<std::uint16_t, 512> table{};
    for (int q = 0; q < 512; ++q) {
        const int index = (q & 0x100) != 0 ? (q & 255) ^ 255 : q & 255;
        table[static_cast<std::size_t>(q)] = LOG_SINE[static_cast<std::size_t>(index)];
    }
    return table;
}

constexpr std::array<std::array<std::uint16_t, 1024>, 2> make_wave_attenuation() {
    const std::array<std::uint16_t, 512> half = make_sine_attenuation();
    std::array<std::array<std::uint16_t, 1024>, 2> table{};
    for (std::size_t q = 0; q < 1024; ++q) {
        table[0][q] = half[q & 511];
        table[1][q] = q < 512 ? half[q] : static_cast<std::uint16_t>(SILENT_ATTENUATION);
    }
    return table;
}

constexpr std::array<std::uint16_t, ATTENUATION_SUM_MAX + 1> make_magnitude() {
    std::array<std::uint16_t, ATTENUATION_SUM_MAX + 1> table{};
    for (int a = 0; a <= ATTENUATION_SUM_MAX; ++a) {
        const int att = a < 4095 ? a : 4095;
        table[static_cast<std::size_t>(a)] =
            static_cast<std::uint16_t>(EXPONENT[static_cast<std::size_t>(att & 255)] >> (att >> 8));
    }
    return table;
}

inline constexpr std::array<std::array<std::uint16_t, 1024>, 2> WAVE_ATTENUATION =
    make_wave_attenuation();
inline constexpr std::array<std::uint16_t, ATTENUATION_SUM_MAX + 1> MAGNITUDE = make_magnitude();

static_assert(WAVE_ATTENUATION[0][0] == 2137 && WAVE_ATTENUATION[0][511] == 2137);
static_assert(WAVE_ATTENUATION[0][255] == 0 && WAVE_ATTENUATION[0][256] == 0);
static_assert(WAVE_ATTENUATION[0][512 + 255] == 0 && WAVE_ATTENUATION[1][255] == 0);
static_assert(WAVE_ATTENUATION[1][512] == SILENT_ATTENUATION);
static_assert(MAGNITUDE[0] == 2042 && MAGNITUDE[255] == 1024 && MAGNITUDE[256] == 1021);
static_assert(MAGNITUDE[4095] == (1024 >> 15) + 0 && MAGNITUDE[ATTENUATION_SUM_MAX] == 0);

// Twice the frequency multiple for MULT 0..15 (x1/2, x1, ... x10, x10, x12,
// x12, x15, x15).
inline constexpr std::array<std::uint8_t, 16> MULTIPLE_X2 = {1,  2,  4,  6,  8,  10, 12, 14,
                                                             16, 18, 20, 20, 24, 24, 30, 30};

// Key-scale level base by the top four F-number bits, before the block's
// correction.
inline constexpr std::array<std::uint8_t, 16> KEY_SCALE = {0,  32, 40, 45, 48, 51, 53, 55,
                                                           56, 58, 59, 60, 61, 62, 63, 64};

// The envelope's fine increment by rate low bits (row) and timer low bits
// (column).
inline constexpr std::array<std::array<std::uint8_t, 4>, 4> RATE_FINE = {{
    {0, 0, 0, 0},
    {1, 0, 0, 0},
    {1, 0, 1, 0},
    {1, 1, 1, 0},
}};

} // namespace quarvox::synth_tables
