#include "sequence.hpp"

#include <algorithm>

namespace quarvox {

namespace {

constexpr std::uint64_t FIRST_KEY_ON_FRAME = 64;

int block_register(const RenderPlan& plan, const NotePitch& pitch, bool key) {
    return (plan.sustain ? 0x20 : 0) | (key ? 0x10 : 0) | (pitch.block << 1) | (pitch.fnum >> 8);
}

} // namespace

NoteSpan note_span(const RenderPlan& plan, std::size_t index) {
    const std::uint64_t first_length = plan.on + plan.off;
    const std::uint64_t later_length = PITCH_LEAD_FRAMES + first_length;
    NoteSpan span;
    span.start = index == 0 ? 0 : first_length + (index - 1) * later_length;
    span.key_on = span.start + (index == 0 ? 0 : PITCH_LEAD_FRAMES);
    span.key_off = span.key_on + plan.on;
    span.end = span.key_off + plan.off;
    return span;
}

std::uint64_t plan_length(const RenderPlan& plan) {
    return note_span(plan, plan.note_count - 1).end;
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
        if (frame % 3 == 1 && frame / 3 < 11) {
            synth_write(seq.synth, regs[frame / 3], values[frame / 3]);
        }
        synth_step(seq.synth);
    }
}

std::size_t sequencer_render(Sequencer& seq, std::int16_t* out, std::size_t capacity) {
    const RenderPlan& plan = *seq.plan;
    std::size_t done = 0;
    while (done < capacity) {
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
        for (std::uint64_t mark : {seq.span.key_on, seq.span.key_off}) {
            if (mark > seq.sample) {
                next = std::min(next, mark);
            }
        }
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(next - seq.sample, capacity - done));
        synth_render(seq.synth, out + done, count);
        done += count;
        seq.sample += count;
    }
    return done;
}

} // namespace quarvox
