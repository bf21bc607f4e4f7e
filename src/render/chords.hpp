// Renders of the whole chip for quarvox-render: chords (each note of a step
// on its own channel), a ROM instrument in place of the user tone, and the
// rhythm instruments. The writes go out as a host would send them: address,
// data 3 cycles later, the next write 24 cycles on.
//
// From reset: $00-$07, then for each channel used $30 (instrument, volume),
// $10 and $20 (key off); with rhythm notes $0E = $20 and the drum pitches
// ($16-$18, $26-$28) and volumes ($36-$38). Step i keys on at frame
// 64 + start_i, the chord's channels one write after another, and keys off
// `on` frames later; the next step follows `off` frames after that. Output
// frame 64 is sample 0.
//
// Computation only.
#pragma once

#include "bus.hpp"
#include "plot.hpp"
#include "sequence.hpp"
#include "words.hpp"

#include <cstddef>
#include <cstdint>

namespace quarvox {

// The drum pitches drivers use, as register and value: $16-$18 and
// $26-$28 (bass drum, high hat and snare, tom-tom and top cymbal).
inline constexpr int DRUM_PITCHES[6][2] = {{0x16, 0x20}, {0x17, 0x50}, {0x18, 0xC0},
                                           {0x26, 0x05}, {0x27, 0x05}, {0x28, 0x01}};

struct ChordPlan {
    std::uint8_t tone[8];
    int instrument; // 0: the user tone, 1-15: a ROM instrument
    int volume;
    bool sustain;
    const ChordStep* steps;
    std::size_t step_count;
    std::uint64_t on;              // frames each step is held
    std::uint64_t off;             // frames after its key-off
    const std::uint64_t* releases; // when not null, step i's own `off`
};

// Where step `index` lies in the output, in samples from sample 0: its
// start is its key-on.
NoteSpan chord_step_span(const ChordPlan& plan, std::size_t index);

// The frames of output, from output sample 0.
std::uint64_t chord_length(const ChordPlan& plan);

// The frames from step `index`'s key-off until every slot that reaches the
// output pins (the carriers, and in rhythm mode the high hat and the tom-tom)
// is silent with its key up, that frame included, found by playing the plan
// up to there; `releases[0..index-1]` must be set. Returns 0, or -1 when the
// chip is not silent within `limit` frames.
// The picture's layout of a render of the plan: its values are the whole
// chip's MO + RO less CHIP_SILENT_OUTPUT, silence at 0.
PlotLayout chord_plot_layout(const ChordPlan& plan);

int find_chord_release(const ChordPlan& plan, std::size_t index, std::uint64_t limit,
                       std::uint64_t& frames);

// The bus events of the plan, and the frames to put out (from frame 64).
void chord_schedule(const ChordPlan& plan, Schedule& schedule);

} // namespace quarvox
