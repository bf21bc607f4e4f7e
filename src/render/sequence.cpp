/*
 * Turns a plan of notes into timed register writes and the samples between them. note_span works
 * out where each note lies, and the other functions take their timing from it. sequencer_start
 * must run first to set up the chip; sequencer_render then continues from the position kept in the
 * Sequencer, call after call. find_silent_release plays the same schedule on a private sequencer
 * to measure a release.
 */
#include "sequence.hpp"

#include <algorithm>

namespace quarvox {

namespace {

constexpr std::uint64_t FIRST_KEY_ON_FRAME = 64;

// F-number 300 (0x12C) in block 4 with the key on and no sustain gives 0x10 | 0x08 | 0x01 = 0x19;
// the low byte 0x2C goes to $10 separately.
int block_register(const RenderPlan& plan, const NotePitch& pitch, bool key) {
    return (plan.sustain ? 0x20 : 0) | (key ? 0x10 : 0) | (pitch.block << 1) | (pitch.fnum >> 8);
}

} // namespace

std::uint64_t note_release(const RenderPlan& plan, std::size_t index) {
    return plan.releases != nullptr ? plan.releases[index] : plan.off;
}

NoteSpan note_span(const RenderPlan& plan, std::size_t index) {
    NoteSpan span;
    if (plan.releases == nullptr) {
        // With equal releases the start follows directly. For 100 frames on and 50 off, the first
        // note takes 150 and later ones 153, so note 2 starts at 303, keys on at 306, keys off at
        // 406 and ends at 456.
        const std::uint64_t first_length = plan.on + plan.off;
        const std::uint64_t later_length = PITCH_LEAD_FRAMES + first_length;
        span.start = index == 0 ? 0 : first_length + (index - 1) * later_length;
    } else {
        span.start = 0;
        for (std::size_t i = 0; i < index; ++i) {
            // Each note may have its own release, so the earlier lengths are added up one by one,
            // with no lead for the first note.
            span.start += (i == 0 ? 0 : PITCH_LEAD_FRAMES) + plan.on + plan.releases[i];
        }
    }
    span.key_on = span.start + (index == 0 ? 0 : PITCH_LEAD_FRAMES);
    span.key_off = span.key_on + plan.on;
    span.end = span.key_off + note_release(plan, index);
    return span;
}

std::uint64_t plan_length(const RenderPlan& plan) {
    // Needs at least one note; a count of 0 would wrap the index.
    return note_span(plan, plan.note_count - 1).end;
}

int find_silent_release(const RenderPlan& plan, std::size_t index, std::uint64_t limit,
                        std::uint64_t& frames) {
    // The plan up to this note's key-off, then frame by frame.
    RenderPlan probe = plan;
    // The copy ends at the measured note. Only that note's key-off time is used below, and it does
    // not depend on its own release, which is still being looked for.
    probe.note_count = index + 1;
    Sequencer seq;
    sequencer_start(seq, probe);
    const NoteSpan span = note_span(probe, index);
    std::int16_t scratch[4096];
    for (std::uint64_t left = span.key_off; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 4096));
        sequencer_render(seq, scratch, n);
        left -= n;
    }
    // Rendering exactly key_off samples stops just before the sequencer would write the key-off,
    // so it is written here and the chip is then stepped directly.
    synth_write(seq.synth, 0x20, block_register(plan, plan.notes[index], false));
    for (std::uint64_t f = 1; f <= limit; ++f) {
        synth_step(seq.synth);
        const ChipSlot& carrier = synth_slot(seq.synth, 1);
        // The state is tested too, so that a level of 127 before the release has begun does not
        // count.
        if (carrier.op.level == 127 && carrier.op.state == EnvelopeState::release) {
            frames = f + 1; // the level is the next frame's: that frame puts out 0
            return 0;
        }
        // A release at rate 0 never moves.
        const Chip& chip = seq.synth.chip;
        // The rate is relied on only when no write is waiting and the valid view shows the key
        // off. Giving up here saves stepping through the rest of `limit`.
        if (carrier.op.state == EnvelopeState::release && chip.queued == 0 && !chip.pending &&
            (chip.dirty & (1u << 3)) == 0 && carrier.view_valid && !carrier.view.key &&
            carrier.view.rate[RATE_RELEASE].zero) {
            return -1;
        }
    }
    return -1;
}

void sequencer_start(Sequencer& seq, const RenderPlan& plan) {
    seq.plan = &plan;
    seq.note = 0;
    seq.sample = 0;
    seq.span = note_span(plan, 0);
    synth_reset(seq.synth);

    const NotePitch& pitch = plan.notes[0];
    const int regs[11] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x30, 0x10, 0x20};
    const int values[11] = {plan.tone[0],
                            plan.tone[1],
                            plan.tone[2],
                            plan.tone[3],
                            plan.tone[4],
                            plan.tone[5],
                            plan.tone[6],
                            plan.tone[7],
                            plan.volume & 15,
                            pitch.fnum & 0xFF,
                            block_register(plan, pitch, false)};
    for (std::uint64_t frame = 0; frame < FIRST_KEY_ON_FRAME; ++frame) {
        // Frames 1, 4, ... 31 carry the eleven writes; the remaining frames up to 64 run without
        // any. None of these frames is output, so `sample` stays 0.
        if (frame % 3 == 1 && frame / 3 < 11) {
            synth_write(seq.synth, regs[frame / 3], values[frame / 3]);
        }
        synth_step(seq.synth);
    }
}

std::size_t sequencer_render(Sequencer& seq, std::int16_t* out, std::size_t capacity,
                             std::int16_t* chip) {
    const RenderPlan& plan = *seq.plan;
    std::size_t done = 0;
    while (done < capacity) {
        // Tested before the writes, so a finished plan leaves the loop with what was rendered so
        // far, and later calls return 0.
        if (seq.sample == seq.span.end) {
            if (seq.note + 1 >= plan.note_count) {
                break;
            }
            ++seq.note;
            seq.span = note_span(plan, seq.note);
        }
        const NotePitch& pitch = plan.notes[seq.note];
        // The writes due before this sample.
        if (seq.sample == seq.span.start && seq.note > 0) {
            synth_write(seq.synth, 0x10, pitch.fnum & 0xFF);
        }
        if (seq.sample == seq.span.key_on) {
            synth_write(seq.synth, 0x20, block_register(plan, pitch, true));
        }
        if (seq.sample == seq.span.key_off) {
            synth_write(seq.synth, 0x20, block_register(plan, pitch, false));
        }
        // Up to the next write or the end of the note.
        std::uint64_t next = seq.span.end;
        // Stopping at each mark makes the equality tests above hit it exactly once, however the
        // caller splits the output. With 100 on, 50 off and a capacity of 128, the first call
        // renders 100 samples, writes the key-off and renders 28 more.
        for (std::uint64_t mark : {seq.span.key_on, seq.span.key_off}) {
            if (mark > seq.sample) {
                next = std::min(next, mark);
            }
        }
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(next - seq.sample, capacity - done));
        synth_render(seq.synth, out + done, count, chip != nullptr ? chip + done : nullptr);
        done += count;
        seq.sample += count;
    }
    return done;
}

} // namespace quarvox
