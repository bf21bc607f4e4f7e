/*
 * Renders the PSG, SCC and SN chips of a schedule from their timed register writes, and adds the
 * result to the caller's buffer. song_start resets the chips, picks those that may sound and gives
 * each distinct tick rate a stream with its own resampler. song_run then draws samples from the
 * streams; when one runs short, fill runs its chips for a chunk of ticks, applying their writes on
 * the way, and resamples the chunk. Chip state lives in the player, but a chip belongs to at most
 * one stream, so the streams can advance separately.
 */
#include "song.hpp"

#include <soxr.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace quarvox {

namespace {

// Wide enough that a 64-bit time multiplied by a clock cannot overflow in tick_of.
__extension__ typedef unsigned __int128 Wide;

constexpr std::size_t CHUNK_TICKS = 4096;

__attribute__((format(printf, 2, 3))) int fail(SongError& error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(error.message, sizeof error.message, format, args);
    va_end(args);
    return -1;
}

// Stereo writes fall under the default as well, so they go to the stream that plays the SN.
unsigned chip_bit(OtherChip chip) {
    switch (chip) {
    case OtherChip::psg:
        return PLAY_PSG;
    case OtherChip::scc:
        return PLAY_SCC;
    default:
        return PLAY_SN;
    }
}

// Converts a time in 44100 Hz samples to a tick of the stream, rounded down. It starts from the
// absolute time, so rounding errors do not add up: at clock 1789772 and divider 8, time 44100 is
// tick 223721.
std::uint64_t tick_of(const SongStream& s, std::uint64_t time) {
    return static_cast<std::uint64_t>(static_cast<Wide>(time) * s.clock /
                                      (static_cast<Wide>(s.divider) * 44100));
}

void apply(SongPlayer& p, const OtherWrite& w) {
    switch (w.chip) {
    case OtherChip::psg:
        psg_write(p.psg, w.reg, w.value);
        break;
    case OtherChip::scc:
        scc_write(p.scc, w.port, w.reg, w.value);
        break;
    case OtherChip::sn:
        sn_write(p.sn, w.value);
        break;
    case OtherChip::sn_stereo:
        sn_stereo(p.sn, w.value);
        break;
    }
}

// The stream's chips over `count` ticks, added into `out`.
void run_chips(SongPlayer& p, const SongStream& s, float* out, std::size_t count) {
    if (count == 0) {
        return;
    }
    if ((s.chips & PLAY_PSG) != 0) {
        psg_run(p.psg, out, count, (p.mute >> OTHER_PSG_SHIFT) & 7);
    }
    if ((s.chips & PLAY_SCC) != 0) {
        scc_run(p.scc, out, count, (p.mute >> OTHER_SCC_SHIFT) & 31);
    }
    if ((s.chips & PLAY_SN) != 0) {
        sn_run(p.sn, out, count, (p.mute >> OTHER_SN_SHIFT) & 15);
    }
}

// The stream's next chunk of ticks, resampled onto `ready`.
int fill(SongPlayer& p, SongStream& s, SongError& error) {
    const std::vector<OtherWrite>& writes = p.others->writes;
    // The chips add into the buffer, so the last chunk must be wiped first.
    std::fill(s.native.begin(), s.native.end(), 0.0f);
    const std::uint64_t end = s.tick + CHUNK_TICKS;
    std::size_t done = 0;
    for (; s.next_write < writes.size(); ++s.next_write) {
        const OtherWrite& w = writes[s.next_write];
        // Each stream walks the whole list with its own next_write and passes over the writes of
        // chips it does not play.
        if ((chip_bit(w.chip) & s.chips) == 0) {
            continue;
        }
        const std::uint64_t at = tick_of(s, w.time);
        // next_write stays on this write, and the next chunk begins with it.
        if (at >= end) {
            break;
        }
        // The chips run up to the write's tick before it is applied: in a chunk that starts at
        // 4096, a write at 4100 comes after 4 ticks. Writes on one tick are applied in list order
        // with no ticks between them.
        const std::size_t upto = at > s.tick ? static_cast<std::size_t>(at - s.tick) : 0;
        if (upto > done) {
            run_chips(p, s, s.native.data() + done, upto - done);
            done = upto;
        }
        apply(p, w);
    }
    run_chips(p, s, s.native.data() + done, CHUNK_TICKS - done);
    s.tick = end;

    // Drop what was taken, then resample the chunk onto the end.
    s.ready.erase(s.ready.begin(), s.ready.begin() + static_cast<std::ptrdiff_t>(s.taken));
    s.taken = 0;
    std::size_t consumed_all = 0;
    float out[2048];
    // One call may take only part of the input or fill `out` first, so it is repeated until the
    // chunk is used up. A call may also take input and produce nothing yet.
    while (consumed_all < CHUNK_TICKS) {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        const soxr_error_t err =
            soxr_process(s.resampler, s.native.data() + consumed_all, CHUNK_TICKS - consumed_all,
                         &consumed, out, sizeof out / sizeof out[0], &produced);
        if (err != nullptr) {
            return fail(error, "resampling the other chips failed: %s", err);
        }
        consumed_all += consumed;
        s.ready.insert(s.ready.end(), out, out + produced);
    }
    return 0;
}

bool psg_sounds(const OtherChips& o, unsigned mute) {
    for (const OtherWrite& w : o.writes) {
        // Bits 3-0 are the fixed level and bit 4 hands the level to the envelope, so a value of
        // 0x10 counts as sound too.
        if (w.chip == OtherChip::psg && w.reg >= 8 && w.reg <= 10 && (w.value & 0x1F) != 0 &&
            ((mute >> (w.reg - 8)) & 1) == 0) {
            return true;
        }
    }
    return false;
}

// Errs towards true: an unmuted volume and an unmuted key need not belong to the same channel or
// the same moment.
bool scc_sounds(const OtherChips& o, unsigned mute) {
    bool volume = false;
    bool key = false;
    for (const OtherWrite& w : o.writes) {
        if (w.chip != OtherChip::scc) {
            continue;
        }
        volume = volume ||
                 (w.port == 2 && w.reg < 5 && (w.value & 0x0F) != 0 && ((mute >> w.reg) & 1) == 0);
        key = key || (w.port == 3 && (w.value & ~mute & 0x1F) != 0);
    }
    return volume && key;
}

bool sn_sounds(const OtherChips& o, unsigned mute) {
    // An attenuation can be set by a latch byte or by a data byte after it, so a scratch chip
    // decodes the writes. It is checked after each one, as a later write may silence the channel
    // again. Only attenuations are read, so feedback and width play no part.
    Sn sn;
    sn_reset(sn, 0, 0);
    for (const OtherWrite& w : o.writes) {
        if (w.chip != OtherChip::sn) {
            continue;
        }
        sn_write(sn, w.value);
        for (int c = 0; c < SN_CHANNELS; ++c) {
            if (sn.attenuation[c] != 15 && ((mute >> c) & 1) == 0) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

// The player owns its resamplers, including those made before a song_start that failed.
SongPlayer::~SongPlayer() {
    for (SongStream& s : streams) {
        if (s.resampler != nullptr) {
            soxr_delete(s.resampler);
        }
    }
}

unsigned song_sounding_chips(const OtherChips& o, unsigned mute) {
    unsigned chips = 0;
    chips |= o.psg_clock != 0 && psg_sounds(o, (mute >> OTHER_PSG_SHIFT) & 7) ? PLAY_PSG : 0u;
    chips |= o.scc_clock != 0 && scc_sounds(o, (mute >> OTHER_SCC_SHIFT) & 31) ? PLAY_SCC : 0u;
    chips |= o.sn_clock != 0 && sn_sounds(o, (mute >> OTHER_SN_SHIFT) & 15) ? PLAY_SN : 0u;
    return chips;
}

// Keeps a pointer into `schedule`, which must outlive the player's use and stay unchanged. Streams
// are added after those already counted, so the player must be a fresh one.
int song_start(SongPlayer& p, const Schedule& schedule, unsigned mute, SongError& error) {
    const OtherChips& o = schedule.others;
    p.others = &o;
    p.mute = mute;
    psg_reset(p.psg, o.ym2149);
    scc_reset(p.scc, o.scc_plus);
    sn_reset(p.sn, o.sn_feedback, o.sn_width);
    const unsigned chips = song_sounding_chips(o, mute);
    const struct {
        unsigned chip;
        std::uint32_t clock;
        unsigned divider;
    } rates[3] = {{PLAY_PSG, o.psg_clock, 8},
                  {PLAY_SCC, o.scc_clock, SCC_CYCLES_PER_TICK},
                  {PLAY_SN, o.sn_clock, 16}};
    for (const auto& r : rates) {
        if ((chips & r.chip) == 0) {
            continue;
        }
        // The chips of one rate share a stream.
        SongStream* stream = nullptr;
        for (int i = 0; i < p.stream_count; ++i) {
            SongStream& s = p.streams[i];
            // Compares clock / divider by cross-multiplying, which avoids rounding: a PSG at
            // 1789772 / 8 and an SCC at 3579544 / 16 both give 28636352 and share a stream.
            if (s.clock * r.divider == std::uint64_t{r.clock} * s.divider) {
                stream = &s;
            }
        }
        if (stream == nullptr) {
            stream = &p.streams[p.stream_count++];
            stream->clock = r.clock;
            stream->divider = r.divider;
            stream->native.assign(CHUNK_TICKS, 0.0f);
            soxr_error_t err = nullptr;
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
            const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
            stream->resampler =
                soxr_create(static_cast<double>(r.clock) / r.divider, schedule.clock / 72.0, 1,
                            &err, &io, &quality, &runtime);
            if (stream->resampler == nullptr || err != nullptr) {
                return fail(error, "cannot set up the resampler: %s", err != nullptr ? err : "?");
            }
        }
        stream->chips |= r.chip;
    }
    return 0;
}

bool song_active(const SongPlayer& p) {
    return p.stream_count > 0;
}

int song_run_stream(SongPlayer& p, int stream, float* out, std::size_t count, SongError& error) {
    SongStream& s = p.streams[stream];
    // One chunk may yield fewer than `count` samples, hence the loop. Nothing is added to `out`
    // until enough are ready, so a failure here leaves it as it was.
    while (s.ready.size() - s.taken < count) {
        if (fill(p, s, error) != 0) {
            return -1;
        }
    }
    // Taken only after the filling, which may move the vector's storage.
    const float* from = s.ready.data() + s.taken;
    for (std::size_t n = 0; n < count; ++n) {
        out[n] += from[n];
    }
    s.taken += count;
    return 0;
}

// Adds to what `out` holds. When a later stream fails, the earlier ones have already been added
// and have moved on.
int song_run(SongPlayer& p, float* out, std::size_t count, SongError& error) {
    for (int i = 0; i < p.stream_count; ++i) {
        if (song_run_stream(p, i, out, count, error) != 0) {
            return -1;
        }
    }
    return 0;
}

} // namespace quarvox
