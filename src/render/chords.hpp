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
#include "sequence.hpp"
#include "words.hpp"

#include <cstddef>
#include <cstdint>

namespace quarvox {

struct ChordPlan {
    std::uint8_t tone[8];
    int instrument; // 0: the user tone, 1-15: a ROM instrument
    int volume;
    bool sustain;
    const ChordStep* steps;
    std::size_t step_count;
    std::uint64_t on;  // frames each step is held
    std::uint64_t off; // frames after its key-off
};

// The frames of output, from output sample 0.
std::uint64_t chord_length(const ChordPlan& plan);

// The bus events of the plan, and the frames to put out (from frame 64).
void chord_schedule(const ChordPlan& plan, Schedule& schedule);

} // namespace quarvox
