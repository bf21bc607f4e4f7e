#include "fit.hpp"

#include "formats.hpp"
#include "registers.hpp"
#include "sequence.hpp"
#include "tone.hpp"

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

namespace quarvox {

// --- the distance ---

std::size_t fit_first_bin(int size) {
    return static_cast<std::size_t>(std::ceil(FIT_LOW_HZ / (SYNTH_NATIVE_RATE / size)));
}

std::size_t fit_bins(int size) {
    return static_cast<std::size_t>(FIT_TOP_HZ / (SYNTH_NATIVE_RATE / size)) + 1 -
           fit_first_bin(size);
}

struct FftPlans {
    fftwf_plan plan[FIT_RESOLUTIONS] = {};
    float* in[FIT_RESOLUTIONS] = {};
    fftwf_complex* out[FIT_RESOLUTIONS] = {};
    std::vector<float> window[FIT_RESOLUTIONS];
    std::vector<float> passed; // the sound after the high-pass
};

namespace {

// FFTW's planner is not for two threads at once.
std::mutex& planner() {
    // A local static is initialised once even when several threads arrive together. Creating and
    // destroying plans take this lock; executing a plan does not need it.
    static std::mutex m;
    return m;
}

// log2 of v > 0: the exponent's bits, and the series of 2 atanh((m-1)/(m+1))
// for the mantissa m in [1, 2), within 2e-5.
float fast_log2(float v) {
    // Zero, negative and subnormal inputs are not handled, so the caller adds a positive floor
    // first. Example: 12 has exponent 3 and mantissa 1.5, t is 0.2, the series gives 0.20273, and
    // 3 + 2.88539 * 0.20273 is 3.58496.
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const auto exponent = static_cast<float>(static_cast<int>((bits >> 23) & 0xFF) - 127);
    // The exponent field is replaced by that of 1.0, which leaves the mantissa as a float in [1,
    // 2).
    bits = (bits & 0x007FFFFFu) | 0x3F800000u;
    float m;
    std::memcpy(&m, &bits, sizeof m);
    const float t = (m - 1.0f) / (m + 1.0f);
    const float t2 = t * t;
    const float series = t * (1.0f + t2 * (1.0f / 3 + t2 * (1.0f / 5 + t2 * (1.0f / 7))));
    return exponent + 2.8853900817779268f * series; // 2 / ln 2
}

constexpr float DB_PER_LOG2 = 3.0102999566398120f; // 10 log10(2)

} // namespace

FitAnalyzer::FitAnalyzer() : plans(new FftPlans) {
    const std::lock_guard<std::mutex> lock(planner());
    for (int r = 0; r < FIT_RESOLUTIONS; ++r) {
        const int n = FIT_SIZES[r];
        plans->in[r] = fftwf_alloc_real(static_cast<std::size_t>(n));
        plans->out[r] = fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
        // FFTW_ESTIMATE picks a plan without timing trial transforms, so building an analyzer for
        // each worker stays cheap.
        plans->plan[r] = fftwf_plan_dft_r2c_1d(n, plans->in[r], plans->out[r], FFTW_ESTIMATE);
        plans->window[r].resize(static_cast<std::size_t>(n));
        for (int j = 0; j < n; ++j) {
            // A periodic Hann window: dividing by n rather than n - 1 makes two windows half a
            // size apart add up to one, which matches the hop in fit_spectra.
            plans->window[r][static_cast<std::size_t>(j)] =
                static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * j / n));
        }
    }
}

FitAnalyzer::~FitAnalyzer() {
    const std::lock_guard<std::mutex> lock(planner());
    for (int r = 0; r < FIT_RESOLUTIONS; ++r) {
        fftwf_destroy_plan(plans->plan[r]);
        fftwf_free(plans->in[r]);
        fftwf_free(plans->out[r]);
    }
    delete plans;
}

namespace {

// The high-pass at FIT_LOW_HZ: a second-order Butterworth section. Its
// poles lie within 0.3 % of 1 at the chip's rate, so it runs in double.
struct HighPass {
    double b0 = 0.0, a1 = 0.0, a2 = 0.0; // b1 = -2 b0, b2 = b0
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

    HighPass() {
        const double k = std::tan(M_PI * FIT_LOW_HZ / SYNTH_NATIVE_RATE);
        const double q = std::sqrt(0.5);
        b0 = 1.0 / (1.0 + k / q + k * k);
        a1 = 2.0 * (k * k - 1.0) * b0;
        a2 = (1.0 - k / q + k * k) * b0;
    }
    double step(double v) {
        const double y = b0 * (v - 2.0 * x1 + x2) - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = v;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// The high-pass forward over `x` (its mean taken off first, a smaller step
// to ring), then backward over what came out, into `out`: nothing moves in
// time.
void high_pass(const float* x, std::size_t n, std::vector<float>& out) {
    out.resize(n);
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        mean += x[i];
    }
    mean = n > 0 ? mean / static_cast<double>(n) : 0.0;
    HighPass forward;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(forward.step(x[i] - mean));
    }
    HighPass backward;
    for (std::size_t i = n; i-- > 0;) {
        out[i] = static_cast<float>(backward.step(out[i]));
    }
}

// The mean squares of the 10 ms windows of `x` (the last one partial).
void envelope_power(const float* x, std::size_t n, std::vector<double>& power) {
    power.clear();
    for (std::size_t start = 0; start < n; start += FIT_ENVELOPE_WINDOW) {
        const std::size_t end = std::min(n, start + FIT_ENVELOPE_WINDOW);
        double sum = 0.0;
        for (std::size_t i = start; i < end; ++i) {
            sum += static_cast<double>(x[i]) * x[i];
        }
        power.push_back(sum / static_cast<double>(FIT_ENVELOPE_WINDOW));
    }
}

} // namespace

double fit_loudest(const float* x, std::size_t n) {
    std::vector<float> passed;
    high_pass(x, n, passed);
    std::vector<double> power;
    envelope_power(passed.data(), n, power);
    const double peak = power.empty() ? 0.0 : *std::max_element(power.begin(), power.end());
    return std::sqrt(peak);
}

void fit_spectra(FitAnalyzer& analyzer, const float* x, std::size_t n, bool recorded,
                 FitSpectra& out) {
    out.length = n;
    FftPlans& p = *analyzer.plans;
    high_pass(x, n, p.passed);
    const float* passed = p.passed.data();
    std::vector<double> power;
    envelope_power(passed, n, power);
    const double peak = power.empty() ? 0.0 : *std::max_element(power.begin(), power.end());
    out.silent = std::sqrt(peak) < FIT_SILENT_RMS;
    if (out.silent) {
        return;
    }
    out.envelope.resize(power.size());
    for (std::size_t w = 0; w < power.size(); ++w) {
        out.envelope[w] = static_cast<float>(10.0 * std::log10(power[w] / peak + 1e-6));
    }
    const double noise = recorded ? FIT_FILE_NOISE / peak : 0.0; // over the loudest window
    out.envelope_floor = static_cast<float>(10.0 * std::log10(std::max(1e-6, 10.0 * noise)));
    const auto scale = static_cast<float>(1.0 / std::sqrt(peak));
    for (int r = 0; r < FIT_RESOLUTIONS; ++r) {
        const auto size = static_cast<std::size_t>(FIT_SIZES[r]);
        const std::size_t hop = size / 2;
        const std::size_t first = fit_first_bin(FIT_SIZES[r]);
        const std::size_t bins = fit_bins(FIT_SIZES[r]);
        const std::size_t frames = (n + hop - 1) / hop;
        const float floor = 1e-6f * static_cast<float>(size * size) / 8.0f;
        out.floor[r] = static_cast<float>(
            10.0 * std::log10(std::max<double>(floor, 10.0 * noise * 3.0 *
                                                          static_cast<double>(size) / 8.0)));
        std::vector<float>& level = out.level[r];
        const double window_sum = static_cast<double>(size) / 2.0;
        level.resize(frames * bins);
        const float* window = p.window[r].data();
        for (std::size_t k = 0; k < frames; ++k) {
            const std::size_t start = k * hop;
            const std::size_t have = std::min(size, n - start);
            double weighted = 0.0;
            for (std::size_t j = 0; j < have; ++j) {
                weighted += static_cast<double>(passed[start + j]) * window[j];
            }
            const auto mean = static_cast<float>(weighted / window_sum);
            for (std::size_t j = 0; j < have; ++j) {
                p.in[r][j] = (passed[start + j] - mean) * scale * window[j];
            }
            std::fill(p.in[r] + have, p.in[r] + size, 0.0f);
            fftwf_execute_dft_r2c(p.plan[r], p.in[r], p.out[r]);
            float* cells = level.data() + k * bins;
            for (std::size_t b = 0; b < bins; ++b) {
                const float re = p.out[r][first + b][0];
                const float im = p.out[r][first + b][1];
                cells[b] = DB_PER_LOG2 * fast_log2(re * re + im * im + floor);
            }
        }
    }
}

double fit_spectra_distance(const FitSpectra& a, const FitSpectra& b) {
    if (a.silent || b.silent) {
        return a.silent && b.silent ? 0.0 : FIT_SILENT_DISTANCE;
    }
    double total = 0.0;
    for (int r = 0; r < FIT_RESOLUTIONS; ++r) {
        const std::size_t cells = std::min(a.level[r].size(), b.level[r].size());
        double sum = 0.0;
        const float* la = a.level[r].data();
        const float* lb = b.level[r].data();
        const float floor = std::max(a.floor[r], b.floor[r]);
        for (std::size_t i = 0; i < cells; ++i) {
            const double d = std::max(la[i], floor) - std::max(lb[i], floor);
            sum += d * d;
        }
        total += cells > 0 ? std::sqrt(sum / static_cast<double>(cells)) : 0.0;
    }
    const std::size_t windows = std::min(a.envelope.size(), b.envelope.size());
    double sum = 0.0;
    const float floor = std::max(a.envelope_floor, b.envelope_floor);
    for (std::size_t w = 0; w < windows; ++w) {
        const double d = std::max(a.envelope[w], floor) - std::max(b.envelope[w], floor);
        sum += d * d;
    }
    const double envelope = windows > 0 ? std::sqrt(sum / static_cast<double>(windows)) : 0.0;
    return (total / FIT_RESOLUTIONS + envelope) / 2.0;
}

double fit_distance(FitAnalyzer& analyzer, const float* a, const float* b, std::size_t n) {
    FitSpectra sa;
    FitSpectra sb;
    fit_spectra(analyzer, a, n, true, sa);
    fit_spectra(analyzer, b, n, true, sb);
    return fit_spectra_distance(sa, sb);
}

// --- the note ---

namespace {

// Mean squares of consecutive windows of `size` samples.
std::vector<double> window_power(const float* x, std::size_t n, std::size_t size) {
    std::vector<double> power;
    // A last window that is not full is dropped, so fewer than size samples give an empty result,
    // which callers treat as no sound.
    for (std::size_t start = 0; start + size <= n; start += size) {
        double sum = 0.0;
        for (std::size_t j = 0; j < size; ++j) {
            sum += static_cast<double>(x[start + j]) * x[start + j];
        }
        power.push_back(sum / static_cast<double>(size));
    }
    return power;
}

constexpr std::size_t MS = 50; // about 1 ms of chip samples

} // namespace

std::size_t find_onset(const float* recorded, std::size_t n) {
    // The level the recording starts at (a DC offset, a coupling's shift)
    // is no sound: a second-order high-pass at FIT_LOW_HZ, at rest at the
    // first sample, takes it off.
    std::vector<float> passed(n);
    HighPass filter;
    for (std::size_t i = 0; i < n; ++i) {
        passed[i] = static_cast<float>(filter.step(recorded[i] - recorded[0]));
    }
    const float* x = passed.data();
    const std::vector<double> power = window_power(x, n, MS);
    const double peak = power.empty() ? 0.0 : *std::max_element(power.begin(), power.end());
    if (peak <= 1e-6) {
        return n;
    }
    // Then to the sample: the first within a window of it whose size
    // reaches a hundredth of the loudest sample's.
    float loudest = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        loudest = std::max(loudest, std::fabs(x[i]));
    }
    for (std::size_t w = 0; w < power.size(); ++w) {
        if (power[w] >= peak * 1e-3) {
            const std::size_t from = w > 0 ? (w - 1) * MS : 0;
            for (std::size_t i = from; i < n; ++i) {
                if (std::fabs(x[i]) >= 0.01f * loudest) {
                    return i;
                }
            }
            return from;
        }
    }
    return n;
}

// Looks for a fall and a fresh rise in level after the onset. Returns the start of the window
// where the rise is seen, so the answer is as coarse as one window, or n when there is a single
// note.
std::size_t find_second_note(const float* x, std::size_t n, std::size_t onset) {
    constexpr std::size_t WINDOW = 10 * MS;
    if (onset >= n) {
        return n;
    }
    const std::vector<double> power = window_power(x + onset, n - onset, WINDOW);
    std::vector<double> level(power.size());
    for (std::size_t w = 0; w < power.size(); ++w) {
        // The small constant keeps a window of zeros at -120 dB instead of minus infinity.
        level[w] = 10.0 * std::log10(power[w] + 1e-12);
    }
    const double peak = level.empty() ? 0.0 : *std::max_element(level.begin(), level.end());
    double loudest = -1e9; // so far
    double dip = 1e9;      // the lowest since the loudest so far
    for (std::size_t w = 0; w < level.size(); ++w) {
        // Needs a fall of 20 dB from the loudest so far, a rise of 15 dB from the dip, and a level
        // within 20 dB of the whole sound's peak. Levels 60, 35, 52 pass at the third: down 25, up
        // 17, and 8 under the peak. The starting values of loudest and dip keep the first window
        // from passing.
        if (loudest - dip >= 20.0 && level[w] - dip >= 15.0 && level[w] >= peak - 20.0) {
            return onset + w * WINDOW;
        }
        // A new loudest starts the fall over, so a dip inside a slow attack does not count against
        // the later peak.
        if (level[w] > loudest) {
            loudest = level[w];
            dip = level[w];
        }
        dip = std::min(dip, level[w]);
    }
    return n;
}

// The YIN method: compares a stretch of sound with itself shifted by tau and takes the shift where
// the two agree. Periods from 2000 Hz down to 27.5 Hz are tried. Returns 0 when the sound is too
// short or no period is clear.
double find_pitch(const float* x, std::size_t n, std::size_t onset) {
    constexpr std::size_t W = 2048;
    const double rate = SYNTH_NATIVE_RATE;
    const auto tau_min = static_cast<std::size_t>(rate / 2000.0);
    const auto tau_max = static_cast<std::size_t>(rate / 27.5);
    if (onset >= n || n - onset < W + tau_min + 2) {
        return 0.0;
    }
    // After the attack, when the note is long enough to leave it out.
    const std::size_t have = n - onset;
    const std::size_t skip = have > 2 * W + tau_max + 2 ? W : 0;
    const std::size_t start = onset + skip;
    // The largest index read is start + W - 1 + last, which this bound keeps below n. A short note
    // therefore loses its longest periods, and so its lowest pitches, before anything else.
    const std::size_t last = std::min(tau_max, n - start - W - 1);
    std::vector<double> d(last + 2, 0.0);
    for (std::size_t tau = 1; tau <= last; ++tau) {
        double sum = 0.0;
        for (std::size_t j = 0; j < W; ++j) {
            const double diff = static_cast<double>(x[start + j]) - x[start + j + tau];
            sum += diff * diff;
        }
        d[tau] = sum;
    }
    // The cumulative mean normalised difference.
    std::vector<double> cmnd(last + 2, 1.0);
    double running = 0.0;
    for (std::size_t tau = 1; tau <= last; ++tau) {
        running += d[tau];
        // Dividing by the mean of the differences up to tau removes the favour that small shifts
        // get merely for being small. A constant signal has running at 0 and gets 1, which counts
        // as no period.
        cmnd[tau] = running > 0.0 ? d[tau] * static_cast<double>(tau) / running : 1.0;
    }
    std::size_t best = 0;
    for (std::size_t tau = tau_min; tau <= last; ++tau) {
        // The first dip under the threshold is taken, not the deepest, since twice the period
        // matches about as well and would give a note an octave down. The inner loop then walks to
        // the bottom of that dip.
        if (cmnd[tau] < 0.15) {
            while (tau + 1 <= last && cmnd[tau + 1] < cmnd[tau]) {
                ++tau;
            }
            best = tau;
            break;
        }
    }
    // No shift was clearly periodic, so the best one overall is accepted if it is at least
    // moderately good.
    if (best == 0) {
        best = tau_min;
        for (std::size_t tau = tau_min; tau <= last; ++tau) {
            best = cmnd[tau] < cmnd[best] ? tau : best;
        }
        if (cmnd[best] > 0.4) {
            return 0.0; // no period stands out: noise
        }
    }
    // Between samples, by the parabola through the neighbours of the plain
    // difference.
    double period = static_cast<double>(best);
    // Both neighbours must have been computed: d[last + 1] was never filled in.
    if (best > 1 && best < last) {
        const double a = d[best - 1];
        const double b = d[best];
        const double c = d[best + 1];
        const double denominator = a - 2.0 * b + c;
        if (denominator > 0.0) {
            // The lowest point of the parabola. With a = 4, b = 1 and c = 2 the denominator is 4
            // and the period grows by 0.25, towards the smaller neighbour.
            period += 0.5 * (a - c) / denominator;
        }
    }
    return rate / period;
}

// --- the search ---

namespace {

int field_max(int i) {
    return FIELD_TABLE[READ_ORDER[i].field].max;
}

// Turns the genome's values into the chip's eight tone registers by way of ToneParams. The note
// and key-up genes have no part in this; fit_pitch and held_frames read those.
void genome_bytes(const FitGenome& g, std::uint8_t (&reg)[8]) {
    ToneParams params;
    // Fields start out marked as unset, so one that READ_ORDER did not cover would not pass for a
    // chosen zero.
    for (OperatorParams& op : params.op) {
        for (const FieldInfo& f : FIELD_TABLE) {
            op.*f.member = PARAM_UNSET;
        }
    }
    for (int i = 0; i < VALUE_COUNT; ++i) {
        params.op[READ_ORDER[i].op].*FIELD_TABLE[READ_ORDER[i].field].member = g.value[i];
    }
    RegisterImage image;
    pack_registers(params, image);
    for (int i = 0; i < 8; ++i) {
        reg[i] = static_cast<std::uint8_t>(image.reg[i]);
    }
}

// The way back from registers, used to seed the search with ROM instruments. Bytes hold no note or
// key-up, so the genome gets the first ratio, no detune and a key held to the end.
FitGenome genome_of_bytes(const std::uint8_t (&reg)[8]) {
    RegisterImage image;
    for (int i = 0; i < 8; ++i) {
        image.reg[i] = reg[i];
    }
    ToneParams params;
    unpack_registers(image, params);
    FitGenome g{};
    for (int i = 0; i < VALUE_COUNT; ++i) {
        g.value[i] = params.op[READ_ORDER[i].op].*FIELD_TABLE[READ_ORDER[i].field].member;
    }
    g.ratio = 0;
    g.detune = 0;
    g.held = FIT_HELD_STEPS;
    return g;
}

// How long the key stays down. A hold given in the setup wins over the gene. The top step means
// the whole length and lower ones a proportional part: half the steps of 10000 frames is 5000. The
// result is at least 1, so a short sound still has its key pressed.
std::uint64_t held_frames(const FitSetup& s, const FitGenome& g, std::size_t length) {
    if (s.held > 0) {
        return s.held;
    }
    if (g.held >= FIT_HELD_STEPS) {
        return length;
    }
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(g.held) * length / FIT_HELD_STEPS);
}

// What one thread needs to score candidates without locks. The spectra and sound are overwritten
// by each candidate and keep their memory between them.
struct Worker {
    FitAnalyzer analyzer;
    FitSpectra spectra;
    std::vector<float> sound;
};

// Given to a candidate that cannot be rendered or was skipped after a stop, and used as the
// starting best. fit_search fails when nothing comes in below it.
constexpr double UNPLAYABLE = 1000.0;

// The candidates of the first look.
constexpr std::size_t FIRST_LOOK = 1024;

// How much further a tone at the recorded note may lie than the closest
// tone found an octave or more away, and still be taken.
constexpr double FIT_NOTE_PREFERENCE = 0.25;

// The most rounds of the polish by pairs of fields.
constexpr int PAIR_ROUNDS = 8;

// The closest points of the harmonics' grid that are polished.
constexpr std::size_t HARMONIC_TRIES = 4;

// A candidate's distance, its sound taken from its own onset, found as the
// target's was.
constexpr std::size_t ONSET_ROOM = 512;

double evaluate(const FitSetup& s, const FitSpectra& target, Worker& w, const FitGenome& g,
                int volume = 0) {
    if (fit_render(s, g, volume, s.length + ONSET_ROOM, w.sound) != 0) {
        return UNPLAYABLE;
    }
    const std::size_t onset = std::min(find_onset(w.sound.data(), w.sound.size()), ONSET_ROOM);
    fit_spectra(w.analyzer, w.sound.data() + onset, s.length, false, w.spectra);
    return fit_spectra_distance(target, w.spectra);
}

// Each thread a share of the candidates, so that the result does not
// depend on which thread takes which.
void evaluate_all(const FitSetup& s, const FitSpectra& target, std::vector<Worker>& workers,
                  const std::vector<FitGenome>& genomes, std::vector<double>& distance,
                  std::size_t from) {
    const std::size_t count = workers.size();
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            // With 4 workers and from = 4, thread 1 takes 5, 9, 13 and so on. No two threads write
            // the same distance or share a worker, so no lock is needed.
            for (std::size_t i = from + t; i < genomes.size(); i += count) {
                if (s.stop != nullptr && s.stop->load()) {
                    // After a stop the remaining candidates are marked so they cannot be chosen,
                    // and the loop runs out quickly.
                    distance[i] = UNPLAYABLE;
                    continue;
                }
                distance[i] = evaluate(s, target, workers[t], genomes[i]);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// The indices of `distance`, closest first (ties in their order).
std::vector<std::size_t> closest_first(const std::vector<double>& distance) {
    std::vector<std::size_t> order(distance.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return distance[a] < distance[b]; });
    return order;
}

// The mt19937_64 sequence is fixed by the C++ standard, while that of uniform_int_distribution is
// not, so the plain remainder gives the same draws with any library. n must be above 0.
int random_below(std::mt19937_64& random, int n) {
    return static_cast<int>(random() % static_cast<std::uint64_t>(n));
}

void randomise(FitGenome& g, std::mt19937_64& random, bool note_given) {
    for (int i = 0; i < VALUE_COUNT; ++i) {
        g.value[i] = random_below(random, field_max(i) + 1);
    }
    g.ratio = note_given ? 0 : random_below(random, FIT_RATIO_COUNT);
    g.detune = 0;
    g.held = 1 + random_below(random, FIT_HELD_STEPS);
}

// Gene k: 0-23 the values, then the ratio, the detune and the key-up.
constexpr int RATIO = VALUE_COUNT;
constexpr int DETUNE = VALUE_COUNT + 1;
constexpr int HELD = VALUE_COUNT + 2;
constexpr int GENES = VALUE_COUNT + 3;

// Returns a reference so that search steps can treat the fields, ratio, detune and key-up alike.
// An index beyond the others falls through to held, so k must be below GENES.
std::int32_t& gene(FitGenome& g, int k) {
    return k < VALUE_COUNT ? g.value[k] : k == RATIO ? g.ratio : k == DETUNE ? g.detune : g.held;
}

int gene_max(int k) {
    return k < VALUE_COUNT ? field_max(k)
           : k == RATIO    ? FIT_RATIO_COUNT - 1
           : k == DETUNE   ? FIT_DETUNE
                           : FIT_HELD_STEPS;
}

// Detune runs equally far both ways, and the key-up starts at 1 because a key released at once
// would make no note.
int gene_min(int k) {
    return k == DETUNE ? -FIT_DETUNE : k == HELD ? 1 : 0;
}

// A note given in the setup makes fit_pitch ignore the ratio, and a given hold makes held_frames
// ignore the gene. Moving either would only render the same sound again.
bool gene_free(const FitSetup& s, int k) {
    return !(k == RATIO && s.note_given) && !(k == HELD && s.held > 0);
}

// Where a field of an operator stands among the 24 values.
constexpr int value_index(int op, field::Index f) {
    for (int i = 0; i < VALUE_COUNT; ++i) {
        if (READ_ORDER[i].op == op && READ_ORDER[i].field == f) {
            return i;
        }
    }
    return -1;
}

// The frequency multiple of each ML value.
constexpr double MULTIPLE[16] = {0.5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 12, 12, 15, 15};

// The ML value of a frequency multiple, or -1 when the chip has none.
int multiple_value(double wanted) {
    // The tolerance absorbs rounding from dividing ratios. 10, 12 and 15 stand twice in the table
    // and give the lower value; 11, 13 and 14 are absent and give -1.
    for (int v = 0; v < 16; ++v) {
        if (std::fabs(MULTIPLE[v] - wanted) < 1e-9) {
            return v;
        }
    }
    return -1;
}

// The genome with the note moved to another divisor of the pitch, and both
// multiples moved with it so that each operator keeps its frequency, when
// the chip has multiples for that. Returns false when it has not.
bool retune(FitGenome& g, int ratio) {
    // The note is the pitch divided by the ratio, so a larger ratio lowers it and the multiples
    // must grow alike. From ratio 1 to 2, multiples 1 and 3 become 2 and 6; a multiple of 7 would
    // need 14, which fails.
    const double scale = FIT_RATIOS[ratio] / FIT_RATIOS[g.ratio];
    std::int32_t ml[2];
    for (int op = 0; op < 2; ++op) {
        const int at = value_index(op, field::ML);
        ml[op] = multiple_value(MULTIPLE[g.value[at]] * scale);
        if (ml[op] < 0) {
            return false;
        }
    }
    // Written after both multiples are known to exist, so a failed retune leaves the genome as it
    // was.
    g.value[value_index(MODULATOR, field::ML)] = ml[MODULATOR];
    g.value[value_index(CARRIER, field::ML)] = ml[CARRIER];
    g.ratio = ratio;
    return true;
}

// A candidate made in tune where the setup asks for it (fit_in_tune): the
// note on a power-of-two divisor of the pitch, and the modulator's multiple
// drawn again until the two multiples' divisor is an octave (the carrier's
// made 1, whose divisor with any multiple is, when none is found), so that
// the search spends its evaluations on tones it may give.
void make_in_tune(const FitSetup& s, FitGenome& g, std::mt19937_64& random) {
    if (!s.in_tune || fit_in_tune(g)) {
        return;
    }
    constexpr int OCTAVES[] = {0, 1, 3, 4, 7}; // FIT_RATIOS 1, 2, 4, 1/2 and 8
    static_assert(FIT_RATIOS[1] == 2 && FIT_RATIOS[3] == 4 && FIT_RATIOS[4] == 0.5 &&
                  FIT_RATIOS[7] == 8);
    if (!s.note_given &&
        std::find(std::begin(OCTAVES), std::end(OCTAVES), g.ratio) == std::end(OCTAVES)) {
        g.ratio = OCTAVES[random_below(random, 5)];
    }
    const int m_ml = value_index(MODULATOR, field::ML);
    for (int tries = 0; tries < 16 && !fit_in_tune(g); ++tries) {
        g.value[m_ml] = random_below(random, 16);
    }
    if (!fit_in_tune(g)) {
        g.value[value_index(CARRIER, field::ML)] = 1;
    }
}

// Moves one gene at random: half the time by one or two steps, half the time to any value in its
// range. The first refines, the second gets out of a local best. A step past the edge is clamped,
// so the gene may stay where it is.
void step_gene(const FitSetup& s, FitGenome& g, int k, std::mt19937_64& random) {
    if (!gene_free(s, k)) {
        return;
    }
    // A new ratio alone shifts both operators' frequencies. Half the time the multiples are moved
    // along to keep them, and when that is impossible the genome is left unchanged.
    if (k == RATIO && random() % 2 == 0) {
        retune(g, random_below(random, FIT_RATIO_COUNT));
        return;
    }
    std::int32_t& v = gene(g, k);
    if (random() % 2 == 0) {
        const int step = 1 + random_below(random, 2);
        v = std::clamp(v + (random() % 2 == 0 ? step : -step), gene_min(k), gene_max(k));
    } else {
        v = gene_min(k) + random_below(random, gene_max(k) - gene_min(k) + 1);
    }
}

} // namespace

bool fit_in_tune(const FitGenome& g) {
    const auto power_of_two = [](int n) { return n > 0 && (n & (n - 1)) == 0; };
    // The ratio in halves (1/2 is 1), and the multiples in halves.
    if (!power_of_two(static_cast<int>(std::lround(2.0 * FIT_RATIOS[g.ratio])))) {
        return false;
    }
    const auto halves = [&g](int op) {
        return static_cast<int>(std::lround(2.0 * MULTIPLE[g.value[value_index(op, field::ML)]]));
    };
    return power_of_two(std::gcd(halves(MODULATOR), halves(CARRIER)));
}

int fit_pitch(const FitSetup& s, const FitGenome& g, NotePitch& pitch) {
    if (s.in_tune && !fit_in_tune(g)) {
        return -1;
    }
    const double hz = s.note_given ? s.hz : s.hz / FIT_RATIOS[g.ratio];
    if (frequency_pitch(hz, pitch) != 0) {
        return -1;
    }
    pitch.fnum += g.detune;
    return pitch.fnum > 0 && pitch.fnum <= 511 ? 0 : -1;
}

// Plays one note of the genome and returns the chip's own output centred on zero, as length
// samples. Returns -1, with out untouched, when the note cannot be played.
int fit_render(const FitSetup& s, const FitGenome& g, int volume, std::size_t length,
               std::vector<float>& out) {
    NotePitch pitch{};
    if (fit_pitch(s, g, pitch) != 0) {
        return -1;
    }
    RenderPlan plan{};
    genome_bytes(g, plan.tone);
    plan.volume = volume;
    plan.sustain = false;
    plan.notes = &pitch;
    plan.note_count = 1;
    plan.on = held_frames(s, g, length);
    // A key held to the end still gets one frame of release; the loop below stops at length, so it
    // is not heard.
    plan.off = length > plan.on ? length - plan.on : 1;
    plan.releases = nullptr;
    Sequencer seq;
    sequencer_start(seq, plan);
    out.resize(length);
    std::int16_t o[1024];
    std::int16_t chip[1024];
    std::size_t done = 0;
    while (done < length) {
        const std::size_t got =
            sequencer_render(seq, o, std::min<std::size_t>(1024, length - done), chip);
        if (got == 0) {
            break;
        }
        for (std::size_t i = 0; i < got; ++i) {
            out[done + i] = static_cast<float>(chip[i] - CHIP_SILENT_OUTPUT);
        }
        done += got;
    }
    // The sequencer may end early. Callers reuse the vector, and resize keeps its old samples, so
    // the rest must be cleared.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), 0.0f);
    return 0;
}

int fit_search(const FitSetup& s, FitResult& r) {
    const auto began = std::chrono::steady_clock::now();
    // The tones a search usually tries: the first looks and the islands, as
    // set up, and about a third as many again after them (measured on the
    // benchmark's targets).
    const auto size_of_island = static_cast<double>(std::max(s.population, 8));
    const double islands_tones =
        std::max(1, s.islands) *
        (FIRST_LOOK + static_cast<double>(s.generations) * (size_of_island - 4));
    const double usual_tones = islands_tones * 4.0 / 3.0;
    const auto report = [&](const char* stage, int island, int generation, double best) {
        if (s.progress == nullptr) {
            return;
        }
        FitProgress now;
        now.stage = stage;
        now.island = island;
        now.generation = generation;
        now.best = best;
        now.elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const auto tried = static_cast<double>(r.evaluations);
        // Past the usual count, a tenth more is left at each step.
        const double total = std::max(usual_tones, tried * 1.1);
        now.left = tried > 0 ? now.elapsed * (total - tried) / tried : 0.0;
        if (s.seconds > 0.0) {
            now.left = std::min(now.left, std::max(0.0, s.seconds - now.elapsed));
        }
        s.progress(s.context, now);
    };
    const int threads = std::max(1, s.threads);
    std::vector<Worker> workers(static_cast<std::size_t>(threads));
    FitSpectra target;
    fit_spectra(workers[0].analyzer, s.target, s.length, true, target);

    // Islands: searches of their own from seeds of their own, the closest
    // of their bests taken on.
    r.distance = UNPLAYABLE;
    for (int island = 0; island < std::max(1, s.islands) && !r.stopped && !r.timed_out; ++island) {
        const std::uint64_t island_seed = s.seed * 1000003u + static_cast<std::uint64_t>(island);
        const auto size = static_cast<std::size_t>(std::max(s.population, 8));
        std::vector<FitGenome> population(size);
        std::mt19937_64 start(island_seed);
        // A wide first look: the ROM instruments (tones that sound well) at every
        // divisor of the pitch, and many random tones; the closest of them
        // start the search.
        std::vector<FitGenome> pool;
        for (int preset = 1; preset <= 15; ++preset) {
            std::uint8_t rom[8];
            rom_tone(preset, rom);
            const FitGenome g = genome_of_bytes(rom);
            for (int ratio = 0; ratio < (s.note_given ? 1 : FIT_RATIO_COUNT); ++ratio) {
                // The key up at a few times too: a note that dies away is
                // far from one held, however like it sounds.
                for (const int held : {FIT_HELD_STEPS, FIT_HELD_STEPS * 3 / 4, FIT_HELD_STEPS / 2,
                                       FIT_HELD_STEPS / 4, FIT_HELD_STEPS / 8}) {
                    FitGenome tuned = g;
                    tuned.ratio = ratio;
                    tuned.held = held;
                    if (!s.in_tune || fit_in_tune(tuned)) {
                        pool.push_back(tuned);
                    }
                }
            }
        }
        while (pool.size() < FIRST_LOOK) {
            FitGenome g;
            randomise(g, start, s.note_given);
            make_in_tune(s, g, start);
            pool.push_back(g);
        }
        report("first look", island, 0, r.distance);
        std::vector<double> pool_distance(pool.size(), UNPLAYABLE);
        evaluate_all(s, target, workers, pool, pool_distance, 0);
        r.evaluations += pool.size();
        const std::vector<std::size_t> first = closest_first(pool_distance);
        std::vector<double> distance(size, UNPLAYABLE);
        for (std::size_t i = 0; i < size; ++i) {
            population[i] = pool[first[i]];
            distance[i] = pool_distance[first[i]];
        }

        constexpr std::size_t ELITE = 4;
        constexpr std::size_t NEIGHBOURS = 8;
        std::vector<std::size_t> order;
        int generation = 0;
        for (;;) {
            order = closest_first(distance);
            report("islands", island, generation, std::min(r.distance, distance[order[0]]));
            if (s.stop != nullptr && s.stop->load()) {
                r.stopped = true;
                break;
            }
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            if (s.seconds > 0.0 && elapsed >= s.seconds) {
                r.timed_out = true;
                break;
            }
            if (generation >= s.generations) {
                break;
            }
            ++generation;
            const std::uint64_t mixed = island_seed * std::uint64_t{0x9E3779B97F4A7C15} +
                                        static_cast<std::uint64_t>(generation);
            std::mt19937_64 random(mixed);
            std::vector<FitGenome> next(size);
            std::vector<double> next_distance(size, UNPLAYABLE);
            for (std::size_t k = 0; k < ELITE; ++k) {
                next[k] = population[order[k]];
                next_distance[k] = distance[order[k]];
            }
            const auto pick = [&] {
                std::size_t best =
                    order[static_cast<std::size_t>(random_below(random, static_cast<int>(size)))];
                for (int t = 0; t < 2; ++t) {
                    const std::size_t other = order[static_cast<std::size_t>(
                        random_below(random, static_cast<int>(size)))];
                    best = distance[other] < distance[best] ? other : best;
                }
                return best;
            };
            for (std::size_t k = ELITE; k < size; ++k) {
                FitGenome child;
                if (k < ELITE + NEIGHBOURS) {
                    // Close to the best: one gene or two moved.
                    child = population[order[0]];
                    for (int n = 1 + random_below(random, 2); n > 0; --n) {
                        step_gene(s, child, random_below(random, GENES), random);
                    }
                } else {
                    const FitGenome& a = population[pick()];
                    const FitGenome& b = population[pick()];
                    child = a;
                    if (random() % 10 < 7) {
                        for (int g = 0; g < GENES; ++g) {
                            if (random() % 2 == 0) {
                                gene(child, g) = gene(const_cast<FitGenome&>(b), g);
                            }
                        }
                    }
                    for (int g = 0; g < GENES; ++g) {
                        if (random() % 10 == 0) {
                            step_gene(s, child, g, random);
                        }
                    }
                }
                make_in_tune(s, child, random);
                next[k] = child;
            }
            evaluate_all(s, target, workers, next, next_distance, ELITE);
            r.evaluations += size - ELITE;
            population.swap(next);
            distance.swap(next_distance);
        }

        const std::size_t best = order[0];
        if (distance[best] < r.distance) {
            r.best = population[best];
            r.distance = distance[best];
        }
        r.generations += generation;
    }
    if (r.distance >= UNPLAYABLE) {
        return -1;
    }

    // The polish: every other value of every gene, all tried at once, the
    // best of them taken, while one is closer.
    // (`note_held`: the note stays where it is, the divisor of the pitch too.)
    const auto polish = [&](FitGenome& best_genome, double& best_distance, bool note_held = false) {
        const auto free = [&](int k) { return gene_free(s, k) && !(note_held && k == RATIO); };
        while (!r.stopped && !r.timed_out) {
            report("polish", 0, 0, std::min(r.distance, best_distance));
            std::vector<FitGenome> steps;
            for (int k = 0; k < GENES; ++k) {
                for (int v = gene_min(k); v <= gene_max(k) && free(k); ++v) {
                    FitGenome g = best_genome;
                    if (gene(g, k) != v) {
                        gene(g, k) = v;
                        steps.push_back(g);
                    }
                }
            }
            for (int ratio = 0; ratio < FIT_RATIO_COUNT && free(RATIO); ++ratio) {
                FitGenome g = best_genome;
                if (ratio != g.ratio && retune(g, ratio)) {
                    steps.push_back(g);
                }
            }
            std::vector<double> step_distance(steps.size(), UNPLAYABLE);
            evaluate_all(s, target, workers, steps, step_distance, 0);
            r.evaluations += steps.size();
            const auto closest = static_cast<std::size_t>(
                std::min_element(step_distance.begin(), step_distance.end()) -
                step_distance.begin());
            if (s.stop != nullptr && s.stop->load()) {
                r.stopped = true;
            }
            if (step_distance[closest] >= best_distance || r.stopped) {
                break;
            }
            best_genome = steps[closest];
            best_distance = step_distance[closest];
            if (s.seconds > 0.0 &&
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() >=
                    s.seconds) {
                r.timed_out = true;
            }
        }
    };
    // The harmonics: both multiples and the modulator's level together (a
    // multiple alone moves nothing while the modulator is quiet, and the
    // sidebands of one pair may stand in for another's), every pair of
    // multiples at a spread of levels; the closest few polished.
    const auto harmonics = [&](FitGenome& best_genome, double& best_distance) {
        if (r.stopped || r.timed_out) {
            return;
        }
        const int m_ml = value_index(MODULATOR, field::ML);
        const int c_ml = value_index(CARRIER, field::ML);
        const int m_tl = value_index(MODULATOR, field::TL);
        const std::int32_t own = best_genome.value[m_tl];
        std::vector<std::int32_t> levels = {0, 8, 16, 24, 32, 40, 48, 63};
        if (std::find(levels.begin(), levels.end(), own) == levels.end()) {
            levels.push_back(own);
        }
        std::vector<FitGenome> grid;
        for (std::int32_t tl : levels) {
            for (int mm = 0; mm < 16; ++mm) {
                for (int cm = 0; cm < 16; ++cm) {
                    FitGenome g = best_genome;
                    g.value[m_ml] = mm;
                    g.value[c_ml] = cm;
                    g.value[m_tl] = tl;
                    grid.push_back(g);
                }
            }
        }
        // At another divisor of the pitch (the pitch found may be a harmonic
        // of the note), the carrier kept at its frequency when it can be,
        // every modulator's multiple.
        for (int ratio = 0; ratio < FIT_RATIO_COUNT && gene_free(s, RATIO); ++ratio) {
            const int cm = multiple_value(MULTIPLE[best_genome.value[c_ml]] * FIT_RATIOS[ratio] /
                                          FIT_RATIOS[best_genome.ratio]);
            if (ratio == best_genome.ratio || cm < 0) {
                continue;
            }
            for (std::int32_t tl : levels) {
                for (int mm = 0; mm < 16; ++mm) {
                    FitGenome g = best_genome;
                    g.ratio = ratio;
                    g.value[m_ml] = mm;
                    g.value[c_ml] = cm;
                    g.value[m_tl] = tl;
                    grid.push_back(g);
                }
            }
        }
        report("multiples", 0, 0, best_distance);
        std::vector<double> grid_distance(grid.size(), UNPLAYABLE);
        evaluate_all(s, target, workers, grid, grid_distance, 0);
        r.evaluations += grid.size();
        const std::vector<std::size_t> rank = closest_first(grid_distance);
        for (std::size_t i = 0; i < std::min<std::size_t>(HARMONIC_TRIES, rank.size()); ++i) {
            FitGenome g = grid[rank[i]];
            double d = grid_distance[rank[i]];
            polish(g, d);
            if (d < best_distance) {
                best_genome = g;
                best_distance = d;
            }
        }
    };
    polish(r.best, r.distance);
    harmonics(r.best, r.distance);

    // The same sound from another divisor of the pitch (the multiples moved
    // with the note) is another tone to the key scaling: each polished too.
    std::vector<FitGenome> retuned;
    for (int ratio = 0; ratio < FIT_RATIO_COUNT && gene_free(s, RATIO); ++ratio) {
        FitGenome g = r.best;
        if (ratio != g.ratio && retune(g, ratio)) {
            retuned.push_back(g);
        }
    }
    report("other notes", 0, 0, r.distance);
    std::vector<double> retuned_distance(retuned.size(), UNPLAYABLE);
    evaluate_all(s, target, workers, retuned, retuned_distance, 0);
    r.evaluations += retuned.size();
    for (std::size_t i = 0; i < retuned.size(); ++i) {
        polish(retuned[i], retuned_distance[i]);
        if (retuned_distance[i] < r.distance) {
            r.best = retuned[i];
            r.distance = retuned_distance[i];
        }
    }
    // Fields that only move together (a level and its feedback, a rate and
    // its level): every pair of fields a step each way, the closest taken and
    // polished again, while one is closer.
    for (int round = 0; round < PAIR_ROUNDS && !r.stopped && !r.timed_out; ++round) {
        std::vector<FitGenome> pairs;
        for (int i = 0; i < GENES; ++i) {
            for (int j = i + 1; j < GENES; ++j) {
                for (int di : {-1, 1}) {
                    for (int dj : {-1, 1}) {
                        FitGenome g = r.best;
                        std::int32_t& vi = gene(g, i);
                        std::int32_t& vj = gene(g, j);
                        if (gene_free(s, i) && gene_free(s, j) && vi + di >= gene_min(i) &&
                            vi + di <= gene_max(i) && vj + dj >= gene_min(j) &&
                            vj + dj <= gene_max(j)) {
                            vi += di;
                            vj += dj;
                            pairs.push_back(g);
                        }
                    }
                }
            }
        }
        report("pairs", 0, 0, r.distance);
        std::vector<double> pair_distance(pairs.size(), UNPLAYABLE);
        evaluate_all(s, target, workers, pairs, pair_distance, 0);
        r.evaluations += pairs.size();
        const auto closest = static_cast<std::size_t>(
            std::min_element(pair_distance.begin(), pair_distance.end()) - pair_distance.begin());
        if (pairs.empty() || pair_distance[closest] >= r.distance) {
            break;
        }
        r.best = pairs[closest];
        r.distance = pair_distance[closest];
        polish(r.best, r.distance);
    }
    // The recorded note itself, when the tone plays there nearly as close
    // (its multiples moved with the note): a musician plays a tone where it
    // was recorded, not octaves below.
    if (gene_free(s, RATIO) && r.best.ratio != 0 && !r.stopped && !r.timed_out) {
        FitGenome g = r.best;
        if (retune(g, 0)) {
            report("the recorded note", 0, 0, r.distance);
            std::vector<FitGenome> at_note{g};
            std::vector<double> at_note_distance(1, UNPLAYABLE);
            evaluate_all(s, target, workers, at_note, at_note_distance, 0);
            r.evaluations += 1;
            double d = at_note_distance[0];
            if (d < UNPLAYABLE) {
                polish(g, d, true);
            }
            if (d <= r.distance + FIT_NOTE_PREFERENCE) {
                r.best = g;
                r.distance = d;
            }
        }
    }
    fit_pitch(s, r.best, r.pitch);
    r.note_hz = pitch_frequency(r.pitch);
    r.held = held_frames(s, r.best, s.length);
    r.released = r.held < s.length;
    genome_bytes(r.best, r.reg);

    // The volume whose level comes nearest the target's.
    double target_power = 0.0;
    for (std::size_t i = 0; i < s.length; ++i) {
        target_power += static_cast<double>(s.target[i]) * s.target[i];
    }
    double nearest = 1e9;
    std::vector<float> sound;
    for (int v = 0; v < 16; ++v) {
        fit_render(s, r.best, v, s.length, sound);
        double power = 0.0;
        for (float x : sound) {
            power += static_cast<double>(x) * x;
        }
        const double off = std::fabs(10.0 * std::log10((power + 1e-9) / (target_power + 1e-9)));
        if (off < nearest) {
            nearest = off;
            r.volume = v;
        }
    }
    // The distance reported is that of the sound reported: at this volume
    // (the chip's steps are coarser further down).
    r.distance = evaluate(s, target, workers[0], r.best, r.volume);
    return 0;
}

} // namespace quarvox
