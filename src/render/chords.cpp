#include "chords.hpp"

#include "operator.hpp"

#include <algorithm>
#include <vector>

namespace quarvox {

namespace {

constexpr std::uint64_t FIRST_KEY_ON_FRAME = 64;
constexpr std::int64_t WRITE_SPACING = 24; // cycles from one write to the next

// The time the key-on writes of a step take, and the lead before its start.
constexpr std::uint64_t STEP_LEAD_FRAMES = 14; // 9 writes of 24 cycles, and room

struct Writer {
    Schedule& schedule;
    std::int64_t next; // the earliest position of the next write

    void put(std::int64_t at, int reg, int value) {
        const std::int64_t p = at > next ? at : next;
        schedule.events[0].push_back({p, false, static_cast<std::uint8_t>(reg)});
        schedule.events[0].push_back({p + 3, true, static_cast<std::uint8_t>(value)});
        next = p + WRITE_SPACING;
    }
};

int block_register(const ChordPlan& plan, const NotePitch& pitch, bool key) {
    return (plan.sustain ? 0x20 : 0) | (key ? 0x10 : 0) | (pitch.block << 1) | (pitch.fnum >> 8);
}

int channels_used(const ChordPlan& plan) {
    int most = 0;
    for (std::size_t i = 0; i < plan.step_count; ++i) {
        most = plan.steps[i].note_count > most ? plan.steps[i].note_count : most;
    }
    return most;
}

bool uses_rhythm(const ChordPlan& plan) {
    for (std::size_t i = 0; i < plan.step_count; ++i) {
        if (plan.steps[i].rhythm != 0) {
            return true;
        }
    }
    return false;
}

std::uint64_t step_release(const ChordPlan& plan, std::size_t index) {
    return plan.releases != nullptr ? plan.releases[index] : plan.off;
}

// Whether slot `s` is silent with its key up: a carrier, or in rhythm mode
// the high hat or the tom-tom; the other modulators never reach the pins.
bool slot_quiet(const Chip& chip, int s) {
    const bool rhythm = (chip.mode[0x0E] & 0x20) != 0;
    const bool sounds = (s / 3) % 2 == 1 || (rhythm && (s == 13 || s == 14));
    const OperatorState& op = chip.slot[s].op;
    return !sounds || (op.level == synth_ops::LEVEL_SILENT && op.state == EnvelopeState::release);
}

} // namespace

NoteSpan chord_step_span(const ChordPlan& plan, std::size_t index) {
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        start += plan.on + step_release(plan, i);
    }
    return NoteSpan{start, start, start + plan.on, start + plan.on + step_release(plan, index)};
}

std::uint64_t chord_length(const ChordPlan& plan) {
    return plan.step_count == 0 ? 0 : chord_step_span(plan, plan.step_count - 1).end;
}

PlotLayout chord_plot_layout(const ChordPlan& plan) {
    PlotLayout layout;
    layout.total = chord_length(plan);
    // A ROM instrument's multiple is not at hand: its fundamental stands in.
    const int ml = plan.instrument == 0 ? plan.tone[1] : 1;
    for (std::size_t i = 0; i < plan.step_count; ++i) {
        const NoteSpan span = chord_step_span(plan, i);
        layout.spans.push_back(PlotSpan{span.key_on, span.key_off});
        for (int n = 0; n < plan.steps[i].note_count; ++n) {
            layout.longest_period =
                std::max(layout.longest_period, carrier_period(plan.steps[i].notes[n], ml));
        }
    }
    if (plan.step_count > 0 && plan.steps[0].note_count > 0) {
        layout.pitch = plan.steps[0].notes[0];
    }
    layout.quantity = "MO + RO of the whole chip, less its silence";
    return layout;
}

int find_chord_release(const ChordPlan& plan, std::size_t index, std::uint64_t limit,
                       std::uint64_t& frames) {
    // The plan up to this step, whose release is the limit; then frame by
    // frame from its key-off.
    std::vector<std::uint64_t> releases(plan.releases, plan.releases + index);
    releases.push_back(limit);
    ChordPlan probe = plan;
    probe.step_count = index + 1;
    probe.releases = releases.data();
    Schedule schedule;
    chord_schedule(probe, schedule);
    Player player;
    player_start(player, schedule);
    const std::uint64_t key_off = schedule.start + chord_step_span(probe, index).key_off;
    std::vector<ChipFrame> block(CHIP_RUN);
    while (player.frame < key_off) {
        player_run(
            player, block.data(), nullptr,
            static_cast<std::size_t>(std::min<std::uint64_t>(CHIP_RUN, key_off - player.frame)));
    }
    ChipFrame frame;
    ChipFrame unused;
    for (std::uint64_t f = 1; f <= limit; ++f) {
        player_step(player, frame, unused);
        bool quiet = true;
        for (int s = 0; s < CHIP_SLOTS && quiet; ++s) {
            quiet = slot_quiet(player.chip[0], s);
        }
        if (quiet) {
            // The levels are the next frame's; the pins may still carry the
            // drums' values a frame longer (rhythm mode puts out each drum's
            // value of this frame and of the last).
            for (std::uint64_t g = f + 1; g <= f + 4; ++g) {
                player_step(player, frame, unused);
                if (frame.mo + frame.ro == CHIP_SILENT_OUTPUT) {
                    frames = g;
                    return 0;
                }
            }
            return -1;
        }
        // A release at rate 0 never moves, once the last write is in.
        const Chip& chip = player.chip[0];
        if (player.next[0] == schedule.events[0].size() && chip.queued == 0 && !chip.pending) {
            for (int s = 0; s < CHIP_SLOTS; ++s) {
                const ChipSlot& slot = chip.slot[s];
                if (!slot_quiet(chip, s) && slot.op.state == EnvelopeState::release &&
                    slot.view_valid && !slot.view.key && slot.view.rate[RATE_RELEASE].zero &&
                    (chip.dirty & (1u << s)) == 0) {
                    return -1;
                }
            }
        }
    }
    return -1;
}

void chord_schedule(const ChordPlan& plan, Schedule& schedule) {
    schedule = Schedule{};
    Writer w{schedule, 4};
    for (int reg = 0; reg < 8; ++reg) {
        w.put(0, reg, plan.tone[reg]);
    }
    const bool rhythm = uses_rhythm(plan);
    const int channels = channels_used(plan);
    const int volume = plan.volume & 15;
    for (int c = 0; c < channels; ++c) {
        const NotePitch& first =
            plan.steps[0].note_count > c ? plan.steps[0].notes[c] : plan.steps[0].notes[0];
        w.put(0, 0x30 + c, (plan.instrument << 4) | volume);
        w.put(0, 0x10 + c, first.fnum & 0xFF);
        w.put(0, 0x20 + c, block_register(plan, first, false));
    }
    if (rhythm) {
        // The drum pitches drivers use, and one volume for every drum.
        for (const auto& p : DRUM_PITCHES) {
            w.put(0, p[0], p[1]);
        }
        w.put(0, 0x36, volume);
        w.put(0, 0x37, volume << 4 | volume);
        w.put(0, 0x38, volume << 4 | volume);
        w.put(0, 0x0E, 0x20);
    }
    for (std::size_t i = 0; i < plan.step_count; ++i) {
        const ChordStep& step = plan.steps[i];
        const NoteSpan span = chord_step_span(plan, i);
        const std::uint64_t key_on = FIRST_KEY_ON_FRAME + span.key_on;
        const std::uint64_t key_off = FIRST_KEY_ON_FRAME + span.key_off;
        // The pitches go out during the lead, the keys at the step's start.
        const auto lead = static_cast<std::int64_t>(
            18 * (key_on > STEP_LEAD_FRAMES ? key_on - STEP_LEAD_FRAMES : 0));
        for (int c = 0; c < step.note_count; ++c) {
            w.put(lead, 0x10 + c, step.notes[c].fnum & 0xFF);
        }
        const auto on_at = static_cast<std::int64_t>(18 * key_on) - 3;
        for (int c = 0; c < step.note_count; ++c) {
            w.put(on_at, 0x20 + c, block_register(plan, step.notes[c], true));
        }
        if (rhythm) {
            w.put(on_at, 0x0E, 0x20 | step.rhythm);
        }
        const auto off_at = static_cast<std::int64_t>(18 * key_off) - 3;
        for (int c = 0; c < step.note_count; ++c) {
            w.put(off_at, 0x20 + c, block_register(plan, step.notes[c], false));
        }
        if (rhythm) {
            w.put(off_at, 0x0E, 0x20);
        }
    }
    schedule.start = FIRST_KEY_ON_FRAME;
    schedule.count = chord_length(plan);
}

} // namespace quarvox
