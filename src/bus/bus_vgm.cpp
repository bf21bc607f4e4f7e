// The canonical schedule of a VGM log, over the log reader.
#include "bus.hpp"
#include "vgm.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quarvox {

static_assert(BUS_OTHER_CHIPS == VGM_CHIP_COUNT, "a count for every chip the reader names");

namespace {

__extension__ typedef unsigned __int128 Wide;

} // namespace

bool looks_like_vgm(const unsigned char* data, std::size_t size) {
    return (size >= 4 && std::memcmp(data, "Vgm ", 4) == 0) ||
           (size >= 2 && data[0] == 0x1F && data[1] == 0x8B);
}

namespace {

// The log's commands as the canonical schedule spaces them.
struct ScheduleSink {
    Schedule* schedule;
    const std::uint8_t* tone;
    const std::uint8_t* picked; // with `tone`: only while the log holds this one
    std::uint64_t time = 0;     // samples of 1/44100 s
    std::int64_t last_data[2] = {-100, -100};
    bool first[2] = {true, true};

    void write(unsigned chip, unsigned reg, unsigned value) {
        if (!schedule->ym2413) {
            return; // not played
        }
        chip &= 1;
        std::uint8_t writes[8][2];
        const int count =
            tone_writes(schedule->swap[chip], tone, picked, reg & 0xFF, value, writes);
        for (int i = 0; i < count; ++i) {
            put(chip, writes[i][0], writes[i][1]);
        }
    }

    void put(unsigned chip, unsigned reg, unsigned value) {
        const auto t =
            static_cast<std::int64_t>(static_cast<Wide>(time) * schedule->clock / 176400);
        const std::int64_t a = first[chip] ? t : std::max(t, last_data[chip] + 21);
        first[chip] = false;
        last_data[chip] = a + 3;
        std::vector<BusEvent>& events = schedule->events[chip];
        events.push_back({a, false, static_cast<std::uint8_t>(reg)});
        events.push_back({a + 3, true, static_cast<std::uint8_t>(value)});
    }
    void wait(std::uint32_t samples) { time += samples; }

    // A command of a chip beside the YM2413: kept when that chip is played,
    // counted as skipped when it cannot be (a second chip, no clock).
    void other(const unsigned char* p) {
        const unsigned command = p[0];
        const unsigned chips = schedule->chips;
        OtherChips& o = schedule->others;
        const auto keep = [this](OtherChip chip, unsigned port, unsigned reg, unsigned value) {
            schedule->others.writes.push_back({time, chip, static_cast<std::uint8_t>(port),
                                               static_cast<std::uint8_t>(reg),
                                               static_cast<std::uint8_t>(value)});
        };
        const auto skip = [this, command] {
            ++schedule->other_commands;
            ++schedule->other_by_chip[vgm_chip_of(static_cast<unsigned char>(command))];
        };
        switch (command) {
        case 0xA0: // aa dd; bit 7 of aa the second chip
            if ((chips & PLAY_PSG) == 0) {
                return;
            }
            if (o.psg_clock == 0 || (p[1] & 0x80) != 0) {
                return skip();
            }
            return keep(OtherChip::psg, 0, p[1] & 0x0F, p[2]);
        case 0xD2: // pp aa dd; bit 7 of pp the second chip
            if ((chips & PLAY_SCC) == 0) {
                return;
            }
            if (o.scc_clock == 0 || (p[1] & 0x80) != 0) {
                return skip();
            }
            return keep(OtherChip::scc, p[1], p[2], p[3]);
        default: // 0x50 dd, 0x4F dd
            if ((chips & PLAY_SN) == 0) {
                return;
            }
            if (o.sn_clock == 0) {
                return skip();
            }
            return keep(command == 0x50 ? OtherChip::sn : OtherChip::sn_stereo, 0, 0, p[1]);
        }
    }
};

} // namespace

int schedule_vgm(VgmReader& reader, const VgmHeader& header, const std::uint8_t* tone,
                 Schedule& schedule, PlayError& error, bool salvage, const std::uint8_t* picked) {
    OtherChips& o = schedule.others;
    const unsigned chips = schedule.chips;
    o.psg_clock = (chips & PLAY_PSG) != 0 ? header.psg_clock : 0;
    // The YM2149 family, and its clock halved by its pin 26.
    o.ym2149 = header.psg_type >= 0x10 && header.psg_type <= 0x1F;
    if (o.ym2149 && (header.psg_flags & 0x10) != 0) {
        o.psg_clock /= 2;
    }
    o.scc_clock = (chips & PLAY_SCC) != 0 ? header.scc_clock : 0;
    o.scc_plus = header.scc_plus;
    o.sn_clock = (chips & PLAY_SN) != 0 ? header.sn_clock : 0;
    o.sn_feedback = header.sn_feedback;
    o.sn_width = header.sn_width;
    const bool others = o.psg_clock != 0 || o.scc_clock != 0 || o.sn_clock != 0;
    if (header.ym2413_clock == 0 && !others) {
        play_fail(error, "the log has no YM2413 (its clock, at offset 0x10, is 0)");
        return SCHEDULE_REFUSED;
    }
    // Every machine's YM2413 runs near 3.58 MHz (3579545 Hz, or 3546893 Hz on
    // PAL machines); a clock far from it is a damaged header, and would
    // play the song at another speed, so it is refused, whichever chips
    // play, for it sets the frames of them all.
    static constexpr std::uint32_t YM2413_CLOCK_MIN = 1000000;
    static constexpr std::uint32_t YM2413_CLOCK_MAX = 8000000;
    if (header.ym2413_clock != 0 &&
        (header.ym2413_clock < YM2413_CLOCK_MIN || header.ym2413_clock > YM2413_CLOCK_MAX)) {
        play_fail(error,
                  "the YM2413's clock, %u Hz at offset 0x10, is not one any machine had (they "
                  "lie near 3.58 MHz; 1 to 8 MHz is taken)",
                  header.ym2413_clock);
        return SCHEDULE_REFUSED;
    }
    // Without a YM2413 the other chips still sound at its usual frame rate.
    schedule.ym2413 = header.ym2413_clock != 0 && (chips & PLAY_YM2413) != 0;
    schedule.clock = header.ym2413_clock != 0 ? header.ym2413_clock : 3579545;
    schedule.two_chips = header.two_ym2413 && schedule.ym2413;
    // A chip clocked past any such chip, or far faster or slower than the
    // YM2413 that sets the frames (a damaged header), would cost that many
    // ticks, or a resampling that steep, for every frame of the song:
    // refused, and named. (Their clocks are about half the YM2413's, or the
    // same.)
    static constexpr std::uint32_t OTHER_CLOCK_MAX = 20000000;
    const struct {
        std::uint32_t clock;
        const char* name;
        unsigned offset;
    } clocks[] = {{o.psg_clock, "AY-3-8910", 0x74},
                  {o.scc_clock, "SCC", 0x9C},
                  {o.sn_clock, "SN76489", 0x0C}};
    const std::uint64_t ym = schedule.clock;
    for (const auto& c : clocks) {
        if (c.clock > OTHER_CLOCK_MAX) {
            play_fail(error,
                      "the %s's clock, %u Hz at offset 0x%02X, is past the 20 MHz of any such "
                      "chip (--chips ym2413 plays the YM2413 alone)",
                      c.name, c.clock, c.offset);
            return SCHEDULE_REFUSED;
        }
        if (c.clock != 0 && (c.clock > 8 * ym || 8 * std::uint64_t{c.clock} < ym)) {
            play_fail(error,
                      "the %s's clock, %u Hz at offset 0x%02X, is not within a factor of 8 of "
                      "the YM2413's, %u Hz (--chips ym2413 plays the YM2413 alone)",
                      c.name, c.clock, c.offset, static_cast<unsigned>(ym));
            return SCHEDULE_REFUSED;
        }
    }
    // A VGM log stores half the SCC's clock at 0x9C (1789773 on every MSX
    // log, for the 3.579545 MHz of the MSX bus that clocks the chip): the
    // chip runs at twice the header's value.
    o.scc_clock *= 2;
    ScheduleSink sink{&schedule,
                      tone,
                      picked,
                      schedule.time,
                      {schedule.last_data[0], schedule.last_data[1]},
                      {!schedule.started[0], !schedule.started[1]}};
    VgmError why;
    const int status = vgm_scan(reader, sink, why);
    schedule.time = sink.time;
    for (int c = 0; c < 2; ++c) {
        schedule.last_data[c] = sink.last_data[c];
        schedule.started[c] = !sink.first[c];
    }
    if (status != 0 && !salvage) {
        return play_fail(error, "%s", why.message);
    }
    schedule.start = 0;
    schedule.count =
        static_cast<std::uint64_t>(static_cast<Wide>(sink.time) * schedule.clock / 3175200);
    schedule.other_commands += reader.skipped;
    for (std::size_t i = 0; i < VGM_CHIP_COUNT; ++i) {
        schedule.other_by_chip[i] += reader.skipped_by[i];
    }
    if (status != 0) {
        std::snprintf(error.message, sizeof error.message, "%s", why.message);
        return 1; // what came before the damage
    }
    return 0;
}

} // namespace quarvox
