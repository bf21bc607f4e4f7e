/*
 * Reduces a stream of rendered samples to two fixed-size summaries and draws them as one SVG page.
 * A layout, built from a plan or supplied by the caller, fixes the total length and the notes'
 * key-on and key-off positions; plot_begin copies it and clears the state, so it has to come
 * before the first plot_add. As samples arrive, each widens the range of its time column, and
 * those of the first note's held part also pass through a block buffer from which the waveform
 * window is chosen. Drawing comes last and only reads the collected data, so memory use does not
 * grow with the length of the render.
 */
#include "plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace quarvox {

namespace {

// The page: two panels, the envelope above and the waveform below.
constexpr int WIDTH = 920;
constexpr int HEIGHT = 560;
constexpr int LEFT = 70;
// One page unit per column: the envelope path uses LEFT + column directly as its x, so the panel
// width and PLOT_COLUMNS have to stay equal.
constexpr int PANEL_WIDTH = static_cast<int>(PLOT_COLUMNS);
constexpr int ENVELOPE_TOP = 60;
constexpr int ENVELOPE_HEIGHT = 230;
constexpr int WAVE_TOP = 350;
constexpr int WAVE_HEIGHT = 160;
// Maps sample 0 to the panel's left edge and `total` itself to its right edge, 870, so a key-off
// at the very end still lands on the frame. `total` must not be 0.
double column_of(const PlotData& plot, std::uint64_t sample) {
    return LEFT + static_cast<double>(sample) * PANEL_WIDTH / static_cast<double>(plot.total);
}

// SVG's y grows downwards, hence the subtraction: +scale lands on `top`, 0 on the middle and
// -scale on the bottom edge. In the envelope panel (top 60, height 230) a value of 100 at scale
// 200 gives 60 + 115 - 57.5 = 117.5.
double y_of(int top, int height, double scale, double value) {
    return top + height / 2.0 - value / scale * (height / 2.0);
}

// The axis' full scale for a peak: 1, 2 or 5 times a power of ten, at least
// 16, and 2048 (an output O's whole range) at the top; a louder mix of the
// whole chip goes to 5000 (MO + RO stays within 4881).
int scale_for(int peak) {
    if (peak > 2048) {
        return 5000;
    }
    // Candidates rise as 1, 2, 5, 10, 20 and so on, and the first that is large enough wins: peak
    // 130 passes over 100 and gets 200, and peak 0 gets 20, so the scale is never 0 as a divisor.
    // A peak of 2040 reaches 5000, which the minimum brings down to 2048.
    for (int step = 1; step < 2048; step *= 10) {
        for (int m : {1, 2, 5}) {
            if (step * m >= 16 && step * m >= peak) {
                return std::min(step * m, 2048);
            }
        }
    }
    return 2048;
}

// A tick step for a span of `seconds`: 1, 2 or 5 times a power of ten, for
// at most ten ticks.
double tick_step(double seconds) {
    double step = 0.001;
    for (;;) {
        for (double m : {1.0, 2.0, 5.0}) {
            if (seconds / (step * m) <= 10.0) {
                return step * m;
            }
        }
        step *= 10.0;
    }
}

// Text as SVG character data.
void put_escaped(std::FILE* out, const char* text) {
    // Quotes pass through unchanged, which is enough for text between tags but not inside an
    // attribute value.
    for (const char* c = text; *c != '\0'; ++c) {
        switch (*c) {
        case '&':
            std::fputs("&amp;", out);
            break;
        case '<':
            std::fputs("&lt;", out);
            break;
        case '>':
            std::fputs("&gt;", out);
            break;
        default:
            std::fputc(*c, out);
        }
    }
}

// `label` is printed as it is, without put_escaped, so it must not contain markup characters.
// `scale` only labels the axis here; the caller has to pass the same value to y_of for the curve
// to match.
void panel_frame(std::FILE* out, int top, int height, int scale, const char* label) {
    std::fprintf(out,
                 "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#fbfbfd\" "
                 "stroke=\"#999\"/>\n",
                 LEFT, top, PANEL_WIDTH, height);
    std::fprintf(out, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#ccc\"/>\n", LEFT,
                 top + height / 2.0, LEFT + PANEL_WIDTH, top + height / 2.0);
    std::fprintf(out, "<text x=\"%d\" y=\"%d\" class=\"head\">%s</text>\n", LEFT, top - 10, label);
    std::fprintf(out, "<text x=\"%d\" y=\"%d\" class=\"axis\" text-anchor=\"end\">+%d</text>\n",
                 LEFT - 6, top + 10, scale);
    std::fprintf(out, "<text x=\"%d\" y=\"%.1f\" class=\"axis\" text-anchor=\"end\">0</text>\n",
                 LEFT - 6, top + height / 2.0 + 4);
    std::fprintf(out, "<text x=\"%d\" y=\"%d\" class=\"axis\" text-anchor=\"end\">-%d</text>\n",
                 LEFT - 6, top + height - 2, scale);
}

} // namespace

double carrier_period(const NotePitch& pitch, int ml) {
    static constexpr double MULTIPLE[16] = {0.5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 12, 12, 15, 15};
    // Guards the division below; plot_layout's maximum then simply ignores such a note.
    if (pitch.fnum <= 0) {
        return 0.0;
    }
    // F-number 256 in block 4 with multiple 1 gives 524288 / 4096 = 128 samples, and field value 0
    // doubles that to 256. The mask lets callers pass the whole register byte, as plot_layout does
    // with tone[1].
    return 524288.0 / (pitch.fnum * (1 << pitch.block) * MULTIPLE[ml & 15]);
}

PlotLayout plot_layout(const RenderPlan& plan) {
    PlotLayout layout;
    layout.total = plan_length(plan);
    for (std::size_t n = 0; n < plan.note_count; ++n) {
        const NoteSpan span = note_span(plan, n);
        layout.spans.push_back(PlotSpan{span.key_on, span.key_off});
        layout.longest_period =
            std::max(layout.longest_period, carrier_period(plan.notes[n], plan.tone[1]));
    }
    // Relies on the plan holding at least one note, as does the use of spans[0] later.
    layout.pitch = plan.notes[0];
    return layout;
}

void plot_begin(PlotData& plot, const PlotLayout& layout) {
    // The copy takes the `quantity` pointer, not its text, so that string has to live until the
    // picture is written.
    plot.layout = layout;
    plot.total = layout.total;
    // Starting from 0 rather than from the extremes means each column's range includes the centre
    // line, and a column that receives no sample (a render shorter than 800 samples) is drawn flat
    // at 0.
    std::fill(std::begin(plot.low), std::end(plot.low), std::int16_t{0});
    std::fill(std::begin(plot.high), std::end(plot.high), std::int16_t{0});

    // A few periods of the first note's pitch, just before its key-off.
    const PlotSpan span = layout.spans[0];
    const NotePitch& pitch = layout.pitch;
    std::size_t length = 512;
    plot.periods = 0.0;
    if (pitch.fnum > 0) {
        const double period = 524288.0 / (static_cast<double>(pitch.fnum) * (1 << pitch.block));
        // Four periods, held within the buffer's size: a period of 128 samples gives 512. The
        // carrier's multiple is left out, so this counts periods of the note's pitch and not of
        // the carrier's waveform.
        length = static_cast<std::size_t>(
            std::clamp(std::lround(4.0 * period), 64L, static_cast<long>(PLOT_WINDOW_MAX)));
    }
    // The window never exceeds the held note, so at least one full block fits between key-on and
    // key-off.
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, span.key_off - span.key_on));
    plot.window_length = length;
    plot.window_start = span.key_off - length;
    plot.window_peak = 0;
    std::fill(std::begin(plot.window), std::end(plot.window), std::int16_t{0});
    plot.block_start = span.key_on;
    plot.held_end = span.key_off;
    plot.block_peak = 0;
    // Below any possible peak, so the first full block is always taken, even a silent one.
    plot.loudest = -1;
    if (pitch.fnum > 0) {
        plot.periods = static_cast<double>(length) * pitch.fnum * (1 << pitch.block) / 524288.0;
    }
}

// Samples must come in order and without gaps, since a block is complete only when its last
// position is written; how they are divided among calls does not matter. Every sample number must
// be below `total`, or the column index would run past the arrays.
void plot_add(PlotData& plot, std::uint64_t first, const std::int16_t* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t sample = first + i;
        const auto column = static_cast<std::size_t>(sample * PLOT_COLUMNS / plot.total);
        plot.low[column] = std::min(plot.low[column], values[i]);
        plot.high[column] = std::max(plot.high[column], values[i]);
        // The held note in blocks of the window's length, from its key-on.
        if (sample >= plot.block_start && sample < plot.held_end) {
            const std::size_t at = static_cast<std::size_t>(sample - plot.block_start);
            plot.block[at] = values[i];
            plot.block_peak = std::max(plot.block_peak, std::abs(static_cast<int>(values[i])));
            if (at + 1 == plot.window_length) {
                // Integer form of peak >= 0.9 * loudest: after a loudest block of 1000, a later
                // one of 900 replaces the window and one of 899 does not. On a steady tone the
                // window therefore moves on to the last full block.
                if (10 * plot.block_peak >= 9 * plot.loudest) {
                    std::copy_n(plot.block, plot.window_length, plot.window);
                    plot.window_start = plot.block_start;
                    plot.window_peak = plot.block_peak;
                }
                // Keeps the maximum of all blocks, not the peak of the chosen one; otherwise a
                // slow decay could move the window along in steps of a tenth down to a quiet part.
                plot.loudest = std::max(plot.loudest, plot.block_peak);
                // Blocks follow one another without overlap, and a remainder shorter than a block
                // at the key-off is never considered.
                plot.block_start += plot.window_length;
                plot.block_peak = 0;
            }
        }
    }
}

void plot_write_svg(std::FILE* out, const PlotData& plot, const char* title, const char* notes) {
    const PlotLayout& layout = plot.layout;
    const double seconds = static_cast<double>(plot.total) / SYNTH_NATIVE_RATE;
    std::fprintf(out,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                 "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\">\n",
                 WIDTH, HEIGHT, WIDTH, HEIGHT);
    std::fputs("<style>.head{font-size:14px;fill:#222}.axis{font-size:11px;fill:#555}"
               ".mark{font-size:11px}</style>\n",
               out);
    std::fprintf(out, "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n", WIDTH, HEIGHT);
    std::fprintf(out, "<text x=\"%d\" y=\"26\" font-size=\"17\" fill=\"#111\">", LEFT);
    put_escaped(out, title);
    std::fputs(": ", out);
    put_escaped(out, notes);
    std::fprintf(out, ", %.3f s at 49716 Hz</text>\n", seconds);

    // The envelope: the smallest and largest value of each column, taken
    // over at least one period of the lowest note, so that a low note shows
    // its envelope and not its waveform.
    const double per_column = static_cast<double>(plot.total) / PLOT_COLUMNS;
    // Half a period in columns, rounded up, is added on both sides. With 100 samples per column
    // and a period of 1024, that is 5.12, so 6 columns each way and 13 in all. Near the panel's
    // edges the range is cut short.
    const auto reach =
        static_cast<std::size_t>(std::ceil(layout.longest_period / per_column / 2.0));
    std::int16_t low[PLOT_COLUMNS];
    std::int16_t high[PLOT_COLUMNS];
    int peak = 0;
    for (std::size_t c = 0; c < PLOT_COLUMNS; ++c) {
        // The comparison keeps the unsigned subtraction from wrapping below 0.
        const std::size_t first = c > reach ? c - reach : 0;
        const std::size_t last = std::min(PLOT_COLUMNS - 1, c + reach);
        low[c] = *std::min_element(plot.low + first, plot.low + last + 1);
        high[c] = *std::max_element(plot.high + first, plot.high + last + 1);
        peak = std::max(
            {peak, std::abs(static_cast<int>(low[c])), std::abs(static_cast<int>(high[c]))});
    }
    const int scale = scale_for(peak);
    char head[120];
    std::snprintf(head, sizeof head, "Amplitude over the whole render (%s)", layout.quantity);
    panel_frame(out, ENVELOPE_TOP, ENVELOPE_HEIGHT, scale, head);
    std::fputs("<path fill=\"#7aa6d8\" stroke=\"#2b5d9b\" stroke-width=\"0.6\" d=\"", out);
    for (std::size_t c = 0; c < PLOT_COLUMNS; ++c) {
        std::fprintf(out, "%c%zu %.1f", c == 0 ? 'M' : 'L', LEFT + c,
                     y_of(ENVELOPE_TOP, ENVELOPE_HEIGHT, scale, high[c]));
    }
    // Returns from right to left along the minima to close the outline. These points sit one unit
    // further right, so the shape reaches the frame's right edge.
    for (std::size_t c = PLOT_COLUMNS; c-- > 0;) {
        std::fprintf(out, "L%zu %.1f", LEFT + c + 1,
                     y_of(ENVELOPE_TOP, ENVELOPE_HEIGHT, scale, low[c]));
    }
    std::fputs("Z\"/>\n", out);

    // Key-on and key-off marks.
    for (const PlotSpan& span : layout.spans) {
        const struct {
            std::uint64_t at;
            const char* colour;
            const char* label;
        } marks[2] = {{span.key_on, "#1b8a3a", "key on"}, {span.key_off, "#c0392b", "key off"}};
        for (const auto& m : marks) {
            const double x = column_of(plot, m.at);
            std::fprintf(out,
                         "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"%s\" "
                         "stroke-dasharray=\"4 3\"/>\n",
                         x, ENVELOPE_TOP, x, ENVELOPE_TOP + ENVELOPE_HEIGHT, m.colour);
            // With more than eight notes only the lines are drawn, as the words would crowd each
            // other. Key-off words stand 14 units lower than key-on words, so close marks stay
            // readable.
            if (layout.spans.size() <= 8) {
                // A label that would run past the frame's right edge stands
                // to the left of its mark instead.
                constexpr double LABEL_WIDTH = 48.0;
                const bool left = x + 3 + LABEL_WIDTH > LEFT + PANEL_WIDTH;
                std::fprintf(
                    out, "<text x=\"%.1f\" y=\"%d\" class=\"mark\" fill=\"%s\"%s>%s</text>\n",
                    left ? x - 3 : x + 3, ENVELOPE_TOP + 14 + (m.at == span.key_off ? 14 : 0),
                    m.colour, left ? " text-anchor=\"end\"" : "", m.label);
            }
        }
    }

    // The time axis.
    const double step = tick_step(seconds);
    // `t` collects rounding errors as it is summed; the small margin keeps the tick at the very
    // end from being lost.
    for (double t = 0.0; t <= seconds + 1e-9; t += step) {
        const double x = LEFT + t / seconds * PANEL_WIDTH;
        const int bottom = ENVELOPE_TOP + ENVELOPE_HEIGHT;
        std::fprintf(out, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#999\"/>\n",
                     x, bottom, x, bottom + 5);
        std::fprintf(
            out, "<text x=\"%.1f\" y=\"%d\" class=\"axis\" text-anchor=\"middle\">%g s</text>\n", x,
            bottom + 18, t);
    }

    // The held waveform.
    char label[200];
    // The window never starts before the first key-on, so this unsigned difference cannot wrap.
    const double from =
        static_cast<double>(plot.window_start - layout.spans[0].key_on) / SYNTH_NATIVE_RATE;
    const int written = std::snprintf(label, sizeof label,
                                      "Held waveform: %zu sample%s from %.3f s after the first "
                                      "key-on",
                                      plot.window_length, plot.window_length == 1 ? "" : "s", from);
    // `written` is the offset of the terminating null, so the second part continues the text
    // there; the buffer is far longer than the first part.
    if (plot.periods > 0.0 && written > 0) {
        std::snprintf(label + written, sizeof label - static_cast<std::size_t>(written),
                      " (%.1f periods of the note)", plot.periods);
    }
    // Scaled to the window's own peak, so the two panels may show different full scales.
    const int wave_scale = scale_for(plot.window_peak);
    panel_frame(out, WAVE_TOP, WAVE_HEIGHT, wave_scale, label);
    std::fputs("<polyline fill=\"none\" stroke=\"#8e3b8e\" stroke-width=\"1.4\" points=\"", out);
    // The first and last samples sit on the frame's two edges, which takes length - 1 gaps: 512
    // samples are 800 / 511, about 1.57 units, apart. A single sample has no gap and stays at the
    // left edge.
    const double dx = plot.window_length > 1 ? static_cast<double>(PANEL_WIDTH) /
                                                   static_cast<double>(plot.window_length - 1)
                                             : 0.0;
    for (std::size_t i = 0; i < plot.window_length; ++i) {
        std::fprintf(out, "%.1f,%.1f ", LEFT + static_cast<double>(i) * dx,
                     y_of(WAVE_TOP, WAVE_HEIGHT, wave_scale, plot.window[i]));
    }
    std::fputs("\"/>\n</svg>\n", out);
}

} // namespace quarvox
