/*
 * Turns a text write list into bus events sorted by position and spaced at least 2 cycles apart,
 * and plays a schedule by handing each chip its events shortly before the frames that need them.
 * Positions are absolute cycles, 18 to a frame, which ties the parser's arithmetic to the
 * player's. A player has to be started on a schedule before it is run, since starting sets the
 * pointer and cursors that running relies on. Apart from these, one register write can be expanded
 * into several when a tone is being replaced, using state kept per chip.
 */
#include "bus.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace quarvox {

int play_fail(PlayError& error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // A message longer than the buffer is cut short but still ends in a null.
    std::vsnprintf(error.message, sizeof error.message, format, args);
    va_end(args);
    return -1;
}

namespace {

// A whole number of the write list, decimal or (for bytes) hexadecimal.
bool number(std::string_view word, int base, std::int64_t limit, std::int64_t& value) {
    // Twelve digits, even hexadecimal ones, stay below 2^48, so the sum cannot overflow before it
    // is compared with the limit. On any failure `value` is left as it was.
    if (word.empty() || word.size() > 12) {
        return false;
    }
    std::int64_t v = 0;
    for (char c : word) {
        // The 99 is past either base, so any other character is refused by the same test that
        // refuses 'a' (10) in a decimal number.
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : 99;
        if (d >= base) {
            return false;
        }
        v = v * base + d;
    }
    if (v > limit) {
        return false;
    }
    value = v;
    return true;
}

// The frames at most a write list may name: an hour of the chip.
constexpr std::int64_t MAX_FRAMES = 3600LL * 3579545 / 72;

} // namespace

int read_write_list(const char* text, std::size_t size, Schedule& schedule, PlayError& error) {
    const std::string_view all(text, size);
    std::size_t line_start = 0;
    bool have_render = false;
    std::vector<BusEvent>& events = schedule.events[0];
    for (std::size_t line_number = 1; line_start < all.size(); ++line_number) {
        std::size_t end = all.find('\n', line_start);
        // A last line without a newline runs to the end of the text; `line_start` then passes the
        // size and ends the loop.
        end = end == std::string_view::npos ? all.size() : end;
        std::string_view line = all.substr(line_start, end - line_start);
        line_start = end + 1;
        line = line.substr(0, line.find('#'));
        // No valid line has more than five words. The sixth slot lets a line one word too long
        // reach the checks below, which name the expected form.
        std::string_view words[6];
        int count = 0;
        for (std::size_t p = 0; p < line.size();) {
            while (p < line.size() && (line[p] == ' ' || line[p] == '\t' || line[p] == '\r')) {
                ++p;
            }
            const std::size_t q = p;
            while (p < line.size() && line[p] != ' ' && line[p] != '\t' && line[p] != '\r') {
                ++p;
            }
            if (p > q) {
                if (count == 6) {
                    return play_fail(error, "line %zu: too many words", line_number);
                }
                words[count++] = line.substr(q, p - q);
            }
        }
        if (count == 0) {
            continue;
        }
        if (words[0] == "render") {
            std::int64_t start = 0;
            std::int64_t frames = 0;
            if (count != 3 || !number(words[1], 10, MAX_FRAMES, start) ||
                !number(words[2], 10, MAX_FRAMES, frames)) {
                return play_fail(error, "line %zu: expected 'render START COUNT'", line_number);
            }
            if (have_render) {
                return play_fail(error, "line %zu: a second render line", line_number);
            }
            have_render = true;
            schedule.start = static_cast<std::uint64_t>(start);
            schedule.count = static_cast<std::uint64_t>(frames);
            continue;
        }
        std::int64_t frame = 0;
        if ((count != 3 && count != 4 && count != 5) || !number(words[0], 10, MAX_FRAMES, frame)) {
            return play_fail(error, "line %zu: expected 'F AA DD [AC DC]'", line_number);
        }
        const bool address = words[1] != "--";
        const bool data = words[2] != "--";
        std::int64_t a = 0;
        std::int64_t d = 0;
        if ((address && !number(words[1], 16, 255, a)) || (data && !number(words[2], 16, 255, d)) ||
            (!address && !data)) {
            return play_fail(error, "line %zu: a byte is two hexadecimal digits or --",
                             line_number);
        }
        std::int64_t ac = 13;
        std::int64_t dc = 16;
        if (count == 5) {
            if (!address || !data || !number(words[3], 10, 1 << 20, ac) ||
                !number(words[4], 10, 1 << 20, dc)) {
                return play_fail(error, "line %zu: expected the two cycles AC DC", line_number);
            }
        } else if (count == 4) {
            // With both bytes present, a single cycle would be ambiguous, so it is refused.
            // Otherwise the conditional picks which default the parsed number overwrites.
            if (address == data || !number(words[3], 10, 1 << 20, address ? ac : dc)) {
                return play_fail(error, "line %zu: expected one cycle after a single write",
                                 line_number);
            }
        }
        // For example, "2 10 20" puts the address at 18 * 2 + 13 = 49 and the data at 36 + 16 =
        // 52. A cycle of 20 in frame 2 gives 56, which is cycle 2 of frame 3.
        if (address) {
            events.push_back({18 * frame + ac, false, static_cast<std::uint8_t>(a)});
        }
        if (data) {
            events.push_back({18 * frame + dc, true, static_cast<std::uint8_t>(d)});
        }
    }
    if (!have_render) {
        return play_fail(error, "no 'render START COUNT' line");
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const BusEvent& x, const BusEvent& y) { return x.position < y.position; });
    // Comparing neighbours is enough only because the events are sorted by now: 49 and 51 pass, 49
    // and 50 do not.
    for (std::size_t i = 1; i < events.size(); ++i) {
        if (events[i].position < events[i - 1].position + 2) {
            return play_fail(error, "two bus events less than 2 cycles apart, at cycle %lld",
                             static_cast<long long>(events[i].position));
        }
    }
    return 0;
}

// The player keeps a pointer to the schedule, so the schedule must outlive it. Playing begins at
// frame 0 whatever `schedule.start` says.
void player_start(Player& player, const Schedule& schedule) {
    player.schedule = &schedule;
    chip_reset(player.chip[0]);
    chip_reset(player.chip[1]);
    player.next[0] = 0;
    player.next[1] = 0;
    player.frame = 0;
}

std::size_t player_run(Player& player, ChipFrame* first, ChipFrame* second, std::size_t count) {
    if (count == 0) {
        return 0;
    }
    // Events of the current frame and the one after it are due now: at frame 0, those at cycles 0
    // to 35.
    const auto horizon = static_cast<std::int64_t>(18 * (player.frame + 2));
    const int chips = player.schedule->two_chips ? 2 : 1;
    // The events due by the next frame go in; the frames before the next
    // event's need nothing more.
    std::size_t run = count;
    for (int c = 0; c < chips; ++c) {
        const std::vector<BusEvent>& events = player.schedule->events[c];
        std::size_t& next = player.next[c];
        while (next < events.size() && events[next].position < horizon) {
            chip_bus(player.chip[c], events[next].position, events[next].data, events[next].value);
            ++next;
        }
        if (next < events.size()) {
            // With frame 0 and the next event at cycle 100, 100 / 18 - 0 - 1 gives 4 frames. At
            // frame 4 the horizon is 108, so the event goes in exactly when single steps would
            // have given it.
            const auto free = static_cast<std::uint64_t>(events[next].position / 18) -
                              player.frame - 1; // at least 1: that event is past the horizon
            run = static_cast<std::size_t>(std::min<std::uint64_t>(run, free));
        }
    }
    // This needs its own loop: either chip's next event may shorten `run`, and both chips must
    // advance by the same number of frames.
    for (int c = 0; c < chips; ++c) {
        chip_run(player.chip[c], c == 0 ? first : second, run);
    }
    player.frame += run;
    return run;
}

void player_step(Player& player, ChipFrame& first, ChipFrame& second) {
    player_run(player, &first, &second, 1);
}

int tone_writes(ToneSwapState& state, const std::uint8_t* tone, const std::uint8_t* picked,
                unsigned reg, unsigned value, std::uint8_t (&out)[8][2]) {
    // These cases never touch `state`; the log and given bytes are tracked only when a picked tone
    // is being watched for.
    if (tone == nullptr || reg >= 8 || picked == nullptr) {
        out[0][0] = static_cast<std::uint8_t>(reg);
        out[0][1] = static_cast<std::uint8_t>(tone != nullptr && reg < 8 ? tone[reg] : value);
        return 1;
    }
    // Recorded before the comparison, so that the write completing or breaking the picked tone
    // already counts.
    state.log[reg] = static_cast<std::uint8_t>(value);
    // When merging, only the top two bits of $02 must agree: 0x5A matches a picked 0x43, while
    // 0x9A does not.
    const bool held = state.merge_level ? std::memcmp(state.log, picked, 2) == 0 &&
                                              ((state.log[2] ^ picked[2]) & 0xC0) == 0 &&
                                              std::memcmp(state.log + 3, picked + 3, 5) == 0
                                        : std::memcmp(state.log, picked, 8) == 0;
    std::uint8_t swapped[8];
    std::memcpy(swapped, tone, sizeof swapped);
    if (state.merge_level) {
        swapped[2] = state.log[2];
    }
    // What the chip should hold after this write; the code below sends only what is needed to get
    // there.
    const std::uint8_t* target = held ? swapped : state.log;
    int count = 0;
    const auto give = [&](unsigned r) {
        out[count][0] = static_cast<std::uint8_t>(r);
        out[count][1] = target[r];
        ++count;
        state.given[r] = target[r];
    };
    // Sent even if the chip already has this byte, so a log write always yields at least one
    // write. The loop skips `reg`, so no register is given twice and `out` cannot overflow its
    // eight pairs.
    give(reg);
    for (unsigned r = 0; r < 8; ++r) {
        if (r != reg && state.given[r] != target[r]) {
            give(r);
        }
    }
    return count;
}

} // namespace quarvox
