// The chips a log plays beside the YM2413 (the AY-3-8910, the SCC, the
// SN76489), rendered from a schedule's writes: each chip runs at its own
// rate (the AY-3-8910 and the SCC at clock / 8, the SN76489 at clock / 16),
// the chips of one rate are summed into one stream, and each stream is
// resampled once, with libsoxr, to the YM2413's frame rate (clock / 72),
// where it adds to the YM2413's MO + RO.
//
// A write at log time t (samples of 1/44100 s) takes effect before the tick
// floor(t * rate / 44100) of its chip.
#pragma once

#include "bus.hpp"
#include "psg.hpp"
#include "scc.hpp"
#include "sn.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

struct soxr;

namespace quarvox {

// The other chips' parts, as bits of a mute mask: the AY-3-8910's channels
// A-C (0-2), the SCC's channels 1-5 (3-7), the SN76489's channels 0-3
// (8-11; 3 the noise).
inline constexpr unsigned OTHER_PARTS = 12;
inline constexpr unsigned OTHER_PSG_SHIFT = 0;
inline constexpr unsigned OTHER_SCC_SHIFT = 3;
inline constexpr unsigned OTHER_SN_SHIFT = 8;

inline constexpr std::size_t SONG_MESSAGE_SIZE = 160;

struct SongError {
    char message[SONG_MESSAGE_SIZE];
};

// The chips of one rate, their ticks, and their resampler.
struct SongStream {
    unsigned chips = 0;      // PLAY_PSG, PLAY_SCC, PLAY_SN
    std::uint64_t clock = 0; // the rate is clock / divider
    unsigned divider = 1;
    std::uint64_t tick = 0;     // the next tick to compute
    std::size_t next_write = 0; // the next of the writes to look at
    soxr* resampler = nullptr;
    std::vector<float> native; // one chunk of ticks
    std::vector<float> ready;  // resampled, not yet taken
    std::size_t taken = 0;     // of `ready`
};

struct SongPlayer {
    const OtherChips* others = nullptr;
    unsigned mute = 0; // OTHER_PARTS bits
    Psg psg;
    Scc scc;
    Sn sn;
    SongStream streams[3];
    int stream_count = 0;

    SongPlayer() = default;
    SongPlayer(const SongPlayer&) = delete;
    SongPlayer& operator=(const SongPlayer&) = delete;
    ~SongPlayer();
};

// Which of the other chips a schedule gives a sound (some write makes a
// channel not in `mute` audible), as PLAY_ bits.
unsigned song_sounding_chips(const OtherChips& others, unsigned mute);

// Sets the player up for the schedule's other chips, leaving out the parts
// in `mute`. Chips that never sound are not run at all. Returns 0, or -1
// with the reason.
int song_start(SongPlayer& player, const Schedule& schedule, unsigned mute, SongError& error);

// Whether the player has anything to add.
bool song_active(const SongPlayer& player);

// Adds the other chips' next `count` frames to out[0 .. count). Returns 0,
// or -1 with the reason.
int song_run(SongPlayer& player, float* out, std::size_t count, SongError& error);

// The same for the stream `stream` (0 .. stream_count) alone; song_run is
// each stream's in turn, and a stream's chips are its own.
int song_run_stream(SongPlayer& player, int stream, float* out, std::size_t count,
                    SongError& error);

} // namespace quarvox
