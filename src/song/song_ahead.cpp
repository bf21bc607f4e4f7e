/*
 * Runs a producer thread that fills two batches in turn and a consumer that adds them to the
 * caller's output. A batch's frame count is the hand-over: 0 gives it to the thread, anything else
 * to the reader. Both sides start at batch 0 and flip after each, so frames come out in order.
 */
#include "song_ahead.hpp"

#include <algorithm>
#include <cstdio>

namespace quarvox {

namespace {

// The thread: each batch in turn, once it is free, filled with each
// stream's next values.
void* compute(void* context) {
    SongAhead& a = *static_cast<SongAhead*>(context);
    for (int batch = 0;; batch ^= 1) {
        std::unique_lock<std::mutex> held(a.lock);
        a.changed.wait(held, [&] { return a.stop || a.frames[batch] == 0; });
        // With nothing left, this is reached only once the next batch is free, so the other may
        // still hold unread frames when `done` is set.
        if (a.stop || a.left == 0) {
            a.done = true;
            a.changed.notify_all();
            return nullptr;
        }
        // The last batch may be short: 40000 frames go as 16384, 16384 and 7232.
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(SONG_AHEAD_FRAMES, a.left));
        // Computing needs no lock: the count of 0 keeps the reader off this batch.
        held.unlock();
        SongPlayer& p = *a.player;
        SongError error{};
        bool failed = false;
        for (int i = 0; i < p.stream_count && !failed; ++i) {
            std::vector<float>& values = a.values[batch][i];
            values.assign(count, 0.0f);
            // One stream alone into zeros: its own values, as song_run takes them.
            failed = song_run_stream(p, i, values.data(), count, error) != 0;
        }
        held.lock();
        a.left -= count;
        if (failed) {
            a.failed = true;
            a.error = error;
            a.frames[batch] = 0;
            a.changed.notify_all();
            return nullptr;
        }
        a.frames[batch] = count;
        a.changed.notify_all();
    }
}

} // namespace

SongAhead::~SongAhead() {
    if (running) {
        {
            // Set under the lock, so the thread cannot miss it between testing its condition and
            // going to sleep. A batch being computed is still finished before the join returns.
            const std::lock_guard<std::mutex> held(lock);
            stop = true;
        }
        changed.notify_all();
        pthread_join(thread, nullptr);
    }
}

int song_ahead_start(SongAhead& a, SongPlayer& player, std::uint64_t frames) {
    a.player = &player;
    a.left = frames;
    a.running = pthread_create(&a.thread, nullptr, compute, &a) == 0;
    return a.running ? 0 : -1;
}

int song_ahead_add(SongAhead& a, float* out, std::size_t count, SongError& error) {
    while (count > 0) {
        std::unique_lock<std::mutex> held(a.lock);
        a.changed.wait(held, [&] { return a.failed || a.done || a.frames[a.reading] > 0; });
        // The count is tested before `failed`, so a batch completed before the failure is still
        // delivered. Frames already added to `out` stay there on -1.
        if (a.frames[a.reading] == 0) {
            if (!a.failed) {
                std::snprintf(a.error.message, sizeof a.error.message,
                              "the other chips were asked for frames past the song's end");
            }
            error = a.error;
            return -1;
        }
        const int batch = a.reading;
        const std::size_t have = a.frames[batch] - a.taken;
        held.unlock();
        // A request may span batches: with 100 frames left in this one, a count of 300 takes 100,
        // then 200 from the other.
        const std::size_t n = std::min(count, have);
        for (int i = 0; i < a.player->stream_count; ++i) {
            const float* from = a.values[batch][i].data() + a.taken;
            for (std::size_t k = 0; k < n; ++k) {
                out[k] += from[k];
            }
        }
        out += n;
        count -= n;
        a.taken += n;
        if (a.taken == a.frames[batch]) {
            held.lock();
            a.frames[batch] = 0; // free to be filled again
            a.reading ^= 1;
            a.taken = 0;
            a.changed.notify_all();
        }
    }
    return 0;
}

} // namespace quarvox
