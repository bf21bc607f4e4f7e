// What the whole chip plays: a schedule of bus events in cycles from reset,
// read from a write list or made from a VGM log by the canonical schedule,
// and the frames it renders.
//
// A write list (the reference cases' format), one item a line, '#' a comment:
//   render START COUNT    the frames START .. START+COUNT-1 (one such line)
//   F AA DD [AC DC]       address AA at cycle AC of frame F, data DD at cycle
//                         DC (by default 13 and 16)
//   F AA -- [AC]          an address write alone
//   F -- DD [DC]          a data write alone
// A cycle may exceed 17; events come in any order and are sorted by position.
//
// The canonical schedule of a VGM log: command j (0x51 aa dd) at the log's
// time t_j (samples of 1/44100 s) becomes an address write at
// a_j = max(T(t_j), d_{j-1} + 21) and a data write at d_j = a_j + 3, with
// T(t) = floor(t * clock / 176400); the render has floor(t_end * clock /
// 3175200) frames. A second YM2413 (0xA1) gets its own schedule.
#pragma once

#include "chip.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarvox {

struct VgmReader;
struct VgmHeader;

// The other chips a log may hold commands for, counted by chip: as many as
// the log reader names (vgm.hpp's VGM_CHIP_COUNT).
inline constexpr std::size_t BUS_OTHER_CHIPS = 18;

struct BusEvent {
    std::int64_t position; // absolute cycle the event arrives before
    bool data;             // a data write, else an address write
    std::uint8_t value;
};

// The chips a log may play beside the YM2413, as bits of a choice.
enum : unsigned {
    PLAY_YM2413 = 1,
    PLAY_PSG = 2, // the AY-3-8910 / YM2149
    PLAY_SCC = 4, // the K051649 / K052539
    PLAY_SN = 8,  // the SN76489
    PLAY_ALL_CHIPS = 15,
};

enum class OtherChip : std::uint8_t { psg, scc, sn, sn_stereo };

// A write to one of the other chips, at its time in the log.
struct OtherWrite {
    std::uint64_t time; // samples of 1/44100 s
    OtherChip chip;
    std::uint8_t port; // the SCC's
    std::uint8_t reg;  // the AY-3-8910's and the SCC's
    std::uint8_t value;
};

// The other chips of a log, from its header, and their writes in order.
struct OtherChips {
    std::uint32_t psg_clock = 0; // 0: not played
    bool ym2149 = false;         // the YM2149 family: 32 envelope steps
    std::uint32_t scc_clock = 0; // the chip's own: twice the header's value
    bool scc_plus = false;
    std::uint32_t sn_clock = 0;
    std::uint16_t sn_feedback = 0;
    std::uint8_t sn_width = 0;
    std::vector<OtherWrite> writes;
};

// A tone replaced while a log holds it: $00-$07 as the log has written them,
// and as the chip has been given them.
struct ToneSwapState {
    std::uint8_t log[8] = {};
    std::uint8_t given[8] = {};
    // The picked tone stands for every tone that differs from it only in
    // the modulator's total level ($02 bits 5-0), as quarvox-rip
    // --merge-level merges them; each keeps the log's own $02.
    bool merge_level = false;
};

// The writes that a log's write of `value` to register `reg` becomes when a
// tone takes the place of the log's. Without `tone`, and for registers past
// $07, the write itself. With `tone` alone, every write to $00-$07 takes
// tone[reg]. With `picked` too, only while the log's $00-$07 hold the picked
// tone: until then the chip gets the log's bytes; the write that makes them
// the picked tone gives it all of `tone`, the written register first and
// then each other that differs; the write that ends it gives the log's own
// bytes back the same way. Puts (register, value) pairs in `out`; returns
// how many, 1 to 8.
int tone_writes(ToneSwapState& state, const std::uint8_t* tone, const std::uint8_t* picked,
                unsigned reg, unsigned value, std::uint8_t (&out)[8][2]);

struct Schedule {
    std::vector<BusEvent> events[2]; // per chip, in order of position
    bool two_chips = false;
    std::uint64_t start = 0; // the first frame put out
    std::uint64_t count = 0; // frames put out
    std::uint32_t clock = 3579545;
    bool ym2413 = true;              // the log has one (else only other chips sound)
    unsigned chips = PLAY_ALL_CHIPS; // what is played, as the PLAY_ bits
    OtherChips others;
    std::uint64_t other_commands = 0;                  // other chips' commands skipped in a log
    std::uint64_t other_by_chip[BUS_OTHER_CHIPS] = {}; // the same by chip
    // Where the canonical schedule stands, so that a loop can follow on.
    std::uint64_t time = 0;                   // samples of 1/44100 s
    std::int64_t last_data[2] = {-100, -100}; // each chip's last data write
    bool started[2] = {false, false};
    ToneSwapState swap[2]; // per chip, for a tone replaced while the log holds it
};

inline constexpr std::size_t PLAY_MESSAGE_SIZE = 200;

struct PlayError {
    char message[PLAY_MESSAGE_SIZE]; // "line 4: ..." or "offset 0x1c4: ..."
};

// Puts the reason into `error`; returns -1.
__attribute__((format(printf, 2, 3))) int play_fail(PlayError& error, const char* format, ...);

// Reads a write list. Returns 0, or -1 with the line and the reason.
int read_write_list(const char* text, std::size_t size, Schedule& schedule, PlayError& error);

// Whether `data` starts like a VGM log (plain or gzip). (This and
// schedule_vgm are in bus_vgm.cpp, the library quarvox_bus_vgm, over the
// log reader.)
bool looks_like_vgm(const unsigned char* data, std::size_t size);

// The canonical schedule of a log whose header has been read, added to
// `schedule` after what it holds (so that a loop, read again from its start,
// follows on). The chips played beside the YM2413 are those of
// `schedule.chips` that the header gives a clock; their writes go to
// `schedule.others`. When `tone` is not null, every write to $00-$07 takes
// tone[reg] instead; or, with `picked`, only while the log's $00-$07 hold
// the picked tone: a write that makes them the picked tone gives the chip
// all of `tone` (the written register first, then each other that differs,
// each a write of the schedule), and a write that ends it gives the chip the
// log's own values again the same way. Returns 0, or -1 with the offset and the reason. With
// `salvage`, a log damaged part way (cut short, a bad command) keeps what
// came before the damage, up to its last wait: then 1, with the damage in
// `error`. A header that no part of the log can be played with (no chip
// it plays; a chip beside the YM2413 clocked past 20 MHz or outside a
// factor of 8 of the YM2413's clock) gives SCHEDULE_REFUSED, salvage or not.
inline constexpr int SCHEDULE_REFUSED = -2;
int schedule_vgm(VgmReader& reader, const VgmHeader& header, const std::uint8_t* tone,
                 Schedule& schedule, PlayError& error, bool salvage = false,
                 const std::uint8_t* picked = nullptr);

// Plays a schedule frame by frame, both chips together.
struct Player {
    const Schedule* schedule;
    Chip chip[2];
    std::size_t next[2];
    std::uint64_t frame; // the next frame
};

void player_start(Player& player, const Schedule& schedule);

// Computes the next frame of each chip; `second` is left alone with one chip.
void player_step(Player& player, ChipFrame& first, ChipFrame& second);

// Computes up to `count` more frames of each chip (at least one when
// `count` is), the same as as many player_step calls; returns how many.
std::size_t player_run(Player& player, ChipFrame* first, ChipFrame* second, std::size_t count);

} // namespace quarvox
