// Fitting a user tone to a recorded note: the note's onset, pitch and
// count, the spectral distance between two sounds, and the search over the
// chip for the tone whose sound comes closest. The chip itself is the model:
// every candidate is rendered by the sequencer of src/render, as
// quarvox-render plays a note.
//
// Signals are at the chip's rate, in units of its MO + RO (a WAV sample over
// six), one channel.
#pragma once

#include "words.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarvox {

// --- the distance ---
//
// The distance is meant to be what a listener hears of the difference:
//
// - Both sounds are high-passed at FIT_LOW_HZ (a second-order Butterworth
//   run forward and back, so that nothing moves in time): DC, the rumble
//   below it and a coupling capacitor's shift count for nothing.
// - Each is scaled so that its loudest 10 ms window has an RMS of 1: the
//   level of the recording counts for nothing.
// - Each has a floor: 60 dB under its loudest moment, or for a recording
//   10 dB over the noise of a dithered 16-bit file (an RMS of half its
//   step) when that is higher, as it is in a quiet one. (The chip's own
//   sound has no noise: a quiet candidate is no excuse to hear less.) Two sounds are compared above
//   the higher of their floors (each cell, or window, below it taken as at
//   it), so that a quiet file's last bits count for nothing.
// - Spectra: at each of three resolutions, N = 256, 1024 and 4096 samples
//   (5, 21 and 82 ms), Hann windows every N/2 samples from the first sample
//   (the last ones reaching past the end padded with zeros; each frame's
//   windowed mean taken off, so that what is left of a slow shift does not
//   leak into the lowest bins) give each cell
//   (frame, bin from FIT_LOW_HZ to FIT_TOP_HZ) a level L = 10 log10(|X|^2
//   + e), e = 10^-6 N^2 / 8 (60 dB below the peak bin of a sine as loud as
//   the loudest window); its floor is the higher of 10 log10 e and the
//   dithered file's noise in a bin, 10 log10 (10 s^2 3N/8), s^2 that
//   noise's power over the loudest window's. (Above 18 kHz lie the chip's
//   aliases and the resamplers' edges, which a recording at 44.1 or 48 kHz
//   has not kept whole.) D_N is the RMS over the cells of La - Lb.
// - The loudness envelope: each 10 ms window's level E = 10 log10(m +
//   10^-6), m its mean square over the loudest window's, its floor the
//   higher of -60 dB and 10 log10 (10 s^2); D_E is the RMS over the windows
//   of Ea - Eb.
//   A note that dies away is far from one that holds.
//
// The distance is ((D_256 + D_1024 + D_4096) / 3 + D_E) / 2, in dB (the
// timbre and the loudness over time weigh the same): 0 for the same sound,
// the same either way round, the same at any level. A silent
// signal (its loudest 10 ms window under FIT_SILENT_RMS) against a
// sounding one is FIT_SILENT_DISTANCE.
inline constexpr int FIT_RESOLUTIONS = 3;
inline constexpr int FIT_SIZES[FIT_RESOLUTIONS] = {256, 1024, 4096};
inline constexpr double FIT_SILENT_DISTANCE = 100.0;
inline constexpr double FIT_LOW_HZ = 20.0;
inline constexpr double FIT_TOP_HZ = 18000.0;
// The envelope's window: 10 ms of chip samples.
inline constexpr std::size_t FIT_ENVELOPE_WINDOW = 497;
// Silence: an RMS of 80 dB below a 16-bit file's full scale (a WAV sample
// is six units), about three of its steps.
inline constexpr double FIT_SILENT_RMS = 32768.0 / 6.0 * 1e-4;
// The noise of a dithered 16-bit file, in units squared: half a step's RMS.
inline constexpr double FIT_FILE_NOISE = (0.5 / 6.0) * (0.5 / 6.0);

// The bins of a resolution that count: fit_first_bin(N) up to FIT_TOP_HZ.
std::size_t fit_first_bin(int size);
std::size_t fit_bins(int size);

// The RMS of the loudest 10 ms window of `x`, after the high-pass.
double fit_loudest(const float* x, std::size_t n);

struct FitSpectra {
    std::size_t length = 0;
    bool silent = false;
    std::vector<float> level[FIT_RESOLUTIONS]; // frame-major, fit_bins(N) cells a frame
    std::vector<float> envelope;               // E of each 10 ms window
    // The levels under which the sound's own noise may lie: compared, two
    // sounds' cells are held at the higher of their two floors.
    float floor[FIT_RESOLUTIONS] = {};
    float envelope_floor = 0.0f;
};

struct FftPlans; // the transforms and their buffers, one set a thread

// One thread's means of analysis; made and freed on one thread at a time,
// as FFTW's planner asks.
struct FitAnalyzer {
    FftPlans* plans = nullptr;
    FitAnalyzer();
    FitAnalyzer(const FitAnalyzer&) = delete;
    FitAnalyzer& operator=(const FitAnalyzer&) = delete;
    ~FitAnalyzer();
};

// `recorded`: the sound comes from a file, and its floor is over the file's
// noise as well; the chip's own sound (a candidate) has none.
void fit_spectra(FitAnalyzer& analyzer, const float* x, std::size_t n, bool recorded,
                 FitSpectra& out);
double fit_spectra_distance(const FitSpectra& a, const FitSpectra& b);
// The distance of two recordings.
double fit_distance(FitAnalyzer& analyzer, const float* a, const float* b, std::size_t n);

// --- the note ---

// The first sample of the note: in the 1 ms window before the first whose
// mean square reaches 30 dB below the loudest window's, or in that one, the
// first sample of a hundredth of the loudest sample's size. `n` for a
// silent signal.
std::size_t find_onset(const float* x, std::size_t n);

// The start of a second note after `onset`: after the level (10 ms
// windows) has fallen 20 dB or more from its loudest so far, a rise by 15 dB
// or more from that dip, to within 20 dB of the loudest window (a swell of
// a held note, 13 dB down and up again, is no second note). `n` when there
// is none.
std::size_t find_second_note(const float* x, std::size_t n, std::size_t onset);

// The fundamental frequency of the note from `onset`, by the cumulative
// mean normalised difference of 2048 samples after the attack (skipping up
// to 41 ms), between 27.5 Hz and 2 kHz; 0 when the signal has no clear
// period (noise).
double find_pitch(const float* x, std::size_t n, std::size_t onset);

// --- the search ---

// A candidate: the 24 values of a tone file, in its order; the note as a
// divisor of the pitch found (FIT_RATIOS, unless the note is given), and its
// F-number moved by up to FIT_DETUNE steps (the pitch found is an estimate);
// and when the key goes up, in FIT_HELD_STEPS-ths of the note
// (FIT_HELD_STEPS: held to the end).
inline constexpr int FIT_HELD_STEPS = 256;
inline constexpr int FIT_RATIO_COUNT = 8;
inline constexpr double FIT_RATIOS[FIT_RATIO_COUNT] = {1, 2, 3, 4, 0.5, 5, 6, 8};
inline constexpr int FIT_DETUNE = 8;

struct FitGenome {
    std::int32_t value[24];
    std::int32_t ratio;  // index of FIT_RATIOS
    std::int32_t detune; // -FIT_DETUNE .. FIT_DETUNE F-number steps
    std::int32_t held;   // 1 .. FIT_HELD_STEPS
};

// Where a search is: its stage ("first look", "islands", "polish",
// "multiples", "other notes", "pairs"), the island and generation (of the
// islands), the best distance so far, the seconds gone and an estimate of
// those left (from the tones tried so far against those the search
// usually tries).
struct FitProgress {
    const char* stage = "";
    int island = 0;
    int generation = 0;
    double best = 0.0;
    double elapsed = 0.0;
    double left = 0.0;
};

struct FitSetup {
    const float* target = nullptr; // the note, from its onset
    std::size_t length = 0;        // its samples
    double hz = 0.0;               // the pitch found, or the note given
    bool note_given = false;       // the note is hz itself: no ratio is searched
    // Only tones heard at the note played or an octave of it (fit_in_tune);
    // false searches every divisor and every pair of multiples.
    bool in_tune = true;
    std::uint64_t held = 0; // frames the key is held, when given; 0 searched
    std::uint64_t seed = 1;
    int threads = 1;
    int generations = 220; // of each island
    int population = 48;
    int islands = 3;                         // searches of their own, the best of them taken on
    double seconds = 0.0;                    // a bound on the time; 0 none
    const std::atomic<bool>* stop = nullptr; // set to end the search early
    // Called as the search goes, at every stage, with what it is doing.
    void (*progress)(void* context, const struct FitProgress& now) = nullptr;
    void* context = nullptr;
};

struct FitResult {
    FitGenome best{};
    double distance = FIT_SILENT_DISTANCE;
    int generations = 0; // of all islands
    std::uint64_t evaluations = 0;
    bool stopped = false;   // by `stop`
    bool timed_out = false; // by `seconds`
    NotePitch pitch{};      // the note played
    double note_hz = 0.0;   // the chip's frequency of it
    std::uint64_t held = 0; // frames the key is held
    bool released = false;  // the key goes up within the note
    int volume = 0;         // the channel volume whose level is the target's; `distance`
                            // is the sound's at it
    std::uint8_t reg[8] = {};
};

// Whether a candidate is heard at the pitch found or an octave of it: the
// note played is the pitch over a power of two (FIT_RATIOS 1/2 to 8), and
// the pitch heard, the note times the greatest common divisor of the two
// operators' multiples (in halves, for the multiple 1/2), is the note or
// an octave of it: that divisor is 1/2, 1, 2, 4 or 8. Such a tone plays in
// tune from any driver's note table.
bool fit_in_tune(const FitGenome& genome);

// The note of a candidate, in the chip's pitch. Returns 0, or -1 when the
// chip cannot play it, or when the setup asks for tones in tune and this
// one is not.
int fit_pitch(const FitSetup& setup, const FitGenome& genome, NotePitch& pitch);

// The chip's sound of a candidate over `length` samples, its silence (36)
// taken off, at channel volume `volume`. Returns 0, or -1 for a note the
// chip cannot play.
int fit_render(const FitSetup& setup, const FitGenome& genome, int volume, std::size_t length,
               std::vector<float>& out);

// Runs the search, then tries every value of every field of the best, one
// field at a time, taking the closest while that brings it closer. Deterministic for a given seed,
// whatever the thread count, unless `seconds` or `stop` end it. Returns 0, or -1 when no candidate
// could be played.
int fit_search(const FitSetup& setup, FitResult& result);

} // namespace quarvox
