// Playing notes of a user tone on the synthesizer: the write schedule from
// reset to the last release, and the chip's output frame by frame.
//
// The schedule: from reset, setup write k (k = 0..10) puts its data just
// before frame 3k + 1, in the order $00..$07, $30 (instrument 0, volume), $10
// (F-number bits 7-0), $20 (block, F-number bit 8, key off). The first note's
// key-on is written just before frame 64, which is output sample 0, and its
// key-off `on` frames later; `off` frames after that the note ends. Each
// later note first writes its $10 (in the note's first frame, while the key is
// off) and keys on three frames later, the time the chip needs between two
// channel writes. Every $20 write has the sustain-on bit when asked for.
//
// Computation only: no I/O, no allocation.
#pragma once

#include "synth.hpp"
#include "words.hpp"

#include <cstddef>
#include <cstdint>

namespace quarvox {

struct RenderPlan {
    std::uint8_t tone[8]; // $00..$07
    int volume;           // 0 (loudest) .. 15
    bool sustain;         // the sustain-on bit of every $20 write
    const NotePitch* notes;
    std::size_t note_count;        // at least 1
    std::uint64_t on;              // frames each key is held, at least 1
    std::uint64_t off;             // frames after each key-off; with several notes at
                                   // least PITCH_LEAD_FRAMES, so that a key-off and the
                                   // next note's F-number are not written together
    const std::uint64_t* releases; // when not null, note i's own `off`
};

// The frames before a later note's key-on: the F-number write and its latch.
inline constexpr std::uint64_t PITCH_LEAD_FRAMES = 3;

// Where note `index` lies in the output, in samples from sample 0.
struct NoteSpan {
    std::uint64_t start;   // its first sample
    std::uint64_t key_on;  // the key-on write is just before this sample
    std::uint64_t key_off; // the key-off write is just before this sample
    std::uint64_t end;     // one past its last sample
};

NoteSpan note_span(const RenderPlan& plan, std::size_t index);

// The frames after note `index`'s key-off.
std::uint64_t note_release(const RenderPlan& plan, std::size_t index);

// The number of output samples of the whole plan.
std::uint64_t plan_length(const RenderPlan& plan);

struct Sequencer {
    Synth synth;
    const RenderPlan* plan;
    std::size_t note;     // the note being played
    std::uint64_t sample; // the next output sample
    NoteSpan span;        // of `note`
};

// The frames from note `index`'s key-off until its carrier's envelope is
// silent (level 127) and the output 0, that frame included, found by playing
// the plan up to there; `releases[0..index-1]` must be set. Returns 0, or -1
// when it is not silent within `limit` frames.
int find_silent_release(const RenderPlan& plan, std::size_t index, std::uint64_t limit,
                        std::uint64_t& frames);

// Resets the chip and runs the 64 setup frames. The plan must outlive the
// sequencer.
void sequencer_start(Sequencer& seq, const RenderPlan& plan);

// Renders up to `capacity` samples into `out`, the carrier's output O, and
// when `chip` is not null the whole chip's MO + RO of the same frames into
// it; returns how many, 0 once the plan is done.
std::size_t sequencer_render(Sequencer& seq, std::int16_t* out, std::size_t capacity,
                             std::int16_t* chip = nullptr);

} // namespace quarvox
