// The other chips of a song computed ahead, on a thread of their own, while
// the YM2413 computes the same frames: a batch of SONG_AHEAD_FRAMES frames
// at a time, each stream's values kept apart, so that they are added to the
// YM2413's in the same order as song_run adds them and the sum is the same
// to the bit. Two batches: one filled while the other is taken.
#pragma once
#include "song.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace quarvox {

inline constexpr std::size_t SONG_AHEAD_FRAMES = 16384;

struct SongAhead {
    SongPlayer* player = nullptr;
    std::uint64_t left = 0; // frames the thread has still to compute
    pthread_t thread{};
    bool running = false; // the thread was made
    std::mutex lock;
    std::condition_variable changed;
    std::vector<float> values[2][3]; // per batch, per stream
    std::size_t frames[2] = {0, 0};  // in each batch ready to take; 0 while filled
    bool failed = false;             // the thread's computing failed: `error` says why
    SongError error{};
    bool done = false; // the thread has computed all it was asked for, and ended
    bool stop = false;
    int reading = 0;       // the batch being taken
    std::size_t taken = 0; // of it
    SongAhead() = default;
    SongAhead(const SongAhead&) = delete;
    SongAhead& operator=(const SongAhead&) = delete;
    ~SongAhead(); // stops the thread and waits for it
};

// Starts computing the `frames` next frames of `player` (set up by
// song_start, and left to the thread until the end) ahead. Returns 0, or -1
// when no thread can be made (then `player` is the caller's again).
int song_ahead_start(SongAhead& ahead, SongPlayer& player, std::uint64_t frames);

// Adds the other chips' next `count` frames to out[0 .. count), as
// song_run would. Returns 0, or -1 with the reason.
int song_ahead_add(SongAhead& ahead, float* out, std::size_t count, SongError& error);

} // namespace quarvox
