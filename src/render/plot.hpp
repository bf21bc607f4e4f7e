// A picture of a render: the amplitude envelope of the whole render with its
// key-ons and key-offs, and a few periods of the first note's held waveform,
// taken from the loudest part of the held note (the attack of a percussive
// tone, the end of a sustained one). Both panels are scaled to their peaks,
// so that a quiet render still shows its shape.
#pragma once

#include "sequence.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace quarvox {

inline constexpr std::size_t PLOT_COLUMNS = 800;
inline constexpr std::size_t PLOT_WINDOW_MAX = 4096;

// What a picture shows of a render: each note's (or chord's) key-on and
// key-off, the first note's pitch, and what the values are.
struct PlotSpan {
    std::uint64_t key_on;
    std::uint64_t key_off;
};

struct PlotLayout {
    std::uint64_t total = 0;     // samples in the render
    std::vector<PlotSpan> spans; // at least one
    NotePitch pitch{};           // of the first note (F-number 0: none)
    double longest_period = 0.0; // of the lowest carrier, in samples
    const char* quantity = "output O";
};

// The layout of a render of one channel: its values are the carrier's O.
PlotLayout plot_layout(const RenderPlan& plan);

// The period in samples of a carrier at `pitch` with multiple field `ml`
// ($01 low nibble): 2^19 / (F-number x 2^block x its multiple); 0 for an
// F-number of 0.
double carrier_period(const NotePitch& pitch, int ml);

struct PlotData {
    PlotLayout layout;
    std::uint64_t total;             // samples in the render
    std::int16_t low[PLOT_COLUMNS];  // smallest value in each column
    std::int16_t high[PLOT_COLUMNS]; // largest value in each column
    std::uint64_t window_start;      // first sample of the waveform window
    std::size_t window_length;
    std::int16_t window[PLOT_WINDOW_MAX];
    int window_peak; // largest magnitude in the window
    double periods;  // periods of the note's pitch in the window
    // The block of the held note being collected; a full block as loud as
    // nine tenths of the loudest so far replaces the window.
    std::uint64_t held_end; // the first note's key-off
    std::uint64_t block_start;
    std::int16_t block[PLOT_WINDOW_MAX];
    int block_peak;
    int loudest;
};

// Prepares to collect a render laid out as `layout`.
void plot_begin(PlotData& plot, const PlotLayout& layout);

// Takes samples `first` .. `first + count - 1` of the render.
void plot_add(PlotData& plot, std::uint64_t first, const std::int16_t* values, std::size_t count);

// Writes the picture as SVG. `title` names the tone and `notes` its notes.
void plot_write_svg(std::FILE* out, const PlotData& plot, const char* title, const char* notes);

} // namespace quarvox
