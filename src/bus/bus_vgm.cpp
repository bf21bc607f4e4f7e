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
    std::uint64_t time = 0; // samples of 1/44100 s
    std::int64_t last_data[2] = {-100, -100};
    bool first[2] = {true, true};

    void write(unsigned chip, unsigned reg, unsigned value) {
        chip &= 1;
        reg &= 0xFF;
        if (tone != nullptr && reg < 8) {
            value = tone[reg];
        }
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
};

} // namespace

int schedule_vgm(VgmReader& reader, const VgmHeader& header, const std::uint8_t* tone,
                 Schedule& schedule, PlayError& error, bool salvage) {
    if (header.ym2413_clock == 0) {
        return play_fail(error, "the log has no YM2413 (its clock, at offset 0x10, is 0)");
    }
    schedule.clock = header.ym2413_clock;
    schedule.two_chips = header.two_ym2413;
    ScheduleSink sink{&schedule,
                      tone,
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
