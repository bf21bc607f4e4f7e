#include "chords.hpp"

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

} // namespace

std::uint64_t chord_length(const ChordPlan& plan) {
    return plan.step_count * (plan.on + plan.off);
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
        const int pitches[6][2] = {{0x16, 0x20}, {0x17, 0x50}, {0x18, 0xC0},
                                   {0x26, 0x05}, {0x27, 0x05}, {0x28, 0x01}};
        for (const auto& p : pitches) {
            w.put(0, p[0], p[1]);
        }
        w.put(0, 0x36, volume);
        w.put(0, 0x37, volume << 4 | volume);
        w.put(0, 0x38, volume << 4 | volume);
        w.put(0, 0x0E, 0x20);
    }
    for (std::size_t i = 0; i < plan.step_count; ++i) {
        const ChordStep& step = plan.steps[i];
        const std::uint64_t key_on = FIRST_KEY_ON_FRAME + i * (plan.on + plan.off);
        const std::uint64_t key_off = key_on + plan.on;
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
