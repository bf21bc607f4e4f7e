// The page's song: a VGM log played on the whole chip as quarvox-play plays
// its YM2413, its user tones listed as quarvox-rip finds them, one of them
// replaced by the edited tone (also while it plays), parts muted, and the log
// written again with the replacement.
//
// The log comes in plain (the page inflates a .vgz with the browser's own
// gzip) through qv_song_input; the frames go out through qv_song_block. The
// same calls serve the page's renders and the audio worklet's instance.
#include "bus.hpp"
#include "rip.hpp"
#if QUARVOX_PAGE_OTHER_CHIPS
#include "song.hpp"
#endif
#include "vgm.hpp"
#include "wav_header.hpp"
#include "words.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#define QV_EXPORT extern "C" __attribute__((used, visibility("default")))

namespace {

using namespace quarvox;

constexpr std::size_t SONG_BLOCK = 4096; // frames a call puts out at most
constexpr int FRAME_VALUES = 13;         // of --format frames: 9 carriers, slots 13, 14, MO, RO
constexpr int WAV_SCALE = 6;             // a WAV sample: six times MO + RO
constexpr int CYCLES_A_FRAME = 18;       // bus positions of one output frame

// The play at a frame: the two chips and where the schedule stands, to go
// on from (the schedule itself is the play's). A plain record: the page's
// worker makes them and the worklet's instance takes them as bytes.
struct SongSnapshot {
    std::uint64_t key;
    std::uint64_t put_out;
    Chip chip[2];
    std::uint64_t next[2];
    std::uint64_t frame;
};

constexpr std::uint64_t SNAPSHOT_FRAMES = 3 * 49716; // about three seconds

struct Song {
    std::vector<unsigned char> log; // plain
    bool loaded = false;
    std::vector<RippedTone> tones;
    std::uint64_t frames = 0; // of the whole log, from its header's samples

    // The play set up by qv_song_start.
    Schedule schedule;
    Player player;
    bool started = false;
    std::uint64_t put_out = 0; // frames put out since the start
    std::uint8_t tone[8] = {}; // the edited tone, qv_song_set_tone
    int replace = 0;           // the log's tone it replaces, from 1; 0 none
    std::uint32_t mute = 0;    // the YM2413's parts left out
#if QUARVOX_PAGE_OTHER_CHIPS
    // The chips beside the YM2413, for the WAV samples (raw and frames are
    // the YM2413's own values, as quarvox-play's).
    std::unique_ptr<SongPlayer> others;
    std::uint32_t other_mute = 0; // their parts left out
    float mix[SONG_BLOCK];
#endif
    std::uint64_t length = 0; // frames at most; 0 the whole
    int passes = 0;           // of the log's loop added by qv_song_extend since the start

    // Snapshots of the play every SNAPSHOT_FRAMES of the song, for seeks:
    // the chips and the schedule's place, of the plays whose schedule is
    // `snapshot_key`'s (the log and the tone it plays). Taken while a play
    // of the log's first pass runs on its own schedule (no edit since its
    // start); a seek goes on from the last one before it.
    std::vector<SongSnapshot> snapshots;
    std::uint64_t log_key = 0;      // of the log's bytes
    std::uint64_t snapshot_key = 0; // of the snapshots held
    bool own_schedule = false;      // no edit since the start: snapshots may be taken

    ChipFrame first[SONG_BLOCK];
    ChipFrame second[SONG_BLOCK];
    std::int16_t block[SONG_BLOCK * FRAME_VALUES];
    std::vector<unsigned char> written; // the log written again
    std::vector<std::int32_t> notes;    // for the picture: frame, row, instrument
    unsigned char header[WAV_HEADER_SIZE] = {};
    char message[PLAY_MESSAGE_SIZE] = {};
    char parts[512] = {};
};

Song song;

void say(const char* text) {
    std::snprintf(song.message, sizeof song.message, "%s", text);
}

// Opens the loaded log and reads its header. Returns 0 or -1. (A reader
// holds a large buffer: it lives on the heap, not on the module's small
// stack.)
int open_log(std::unique_ptr<VgmReader>& reader, VgmHeader& header) {
    VgmError error;
    reader = std::make_unique<VgmReader>();
    if (vgm_open_memory(*reader, song.log.data(), song.log.size(), error) != 0 ||
        vgm_read_header(*reader, header, error) != 0) {
        say(error.message);
        return -1;
    }
    return 0;
}

// The log's tone `replace` (from 1) replaces, or nullptr for none.
const std::uint8_t* picked_tone(int replace) {
    return replace > 0 ? song.tones[static_cast<std::size_t>(replace) - 1].bytes : nullptr;
}

// One pass of the log from where the reader stands, added to `schedule`,
// with the set replacement. Returns 0, or -1 with the reason.
int schedule_pass(VgmReader& reader, const VgmHeader& header, Schedule& schedule) {
    PlayError why;
    if (schedule_vgm(reader, header, song.replace > 0 ? song.tone : nullptr, schedule, why, false,
                     picked_tone(song.replace)) != 0) {
        say(why.message);
        return -1;
    }
    return 0;
}

// The canonical schedule of the log with the set replacement.
int make_schedule(Schedule& schedule) {
    schedule = Schedule{};
#if QUARVOX_PAGE_OTHER_CHIPS
    schedule.chips = PLAY_ALL_CHIPS;
#else
    schedule.chips = PLAY_YM2413;
#endif
    std::unique_ptr<VgmReader> reader;
    VgmHeader header;
    if (open_log(reader, header) != 0) {
        return -1;
    }
    // (A log with no chip the page plays is refused by the schedule.)
    return schedule_pass(*reader, header, schedule);
}

// The user-tone registers $00-$07 a schedule has given its first chip by
// bus position `before`.
void given_tone(const Schedule& schedule, std::int64_t before, std::uint8_t (&tone)[8]) {
    int selected = 0x40;
    std::memset(tone, 0, sizeof tone);
    for (const BusEvent& e : schedule.events[0]) {
        if (e.position >= before) {
            break;
        }
        if (!e.data) {
            selected = e.value;
        } else if (selected < 8) {
            tone[selected] = e.value;
        }
    }
}

// What the log written again makes of each YM2413 write.
struct LogEdit {
    const std::uint8_t* tone;   // the set tone, or nullptr
    const std::uint8_t* picked; // the log's tone it replaces
    ToneSwapState swap[2];
};

int edit_write(void* context, unsigned chip, unsigned reg, unsigned value,
               std::uint8_t (&out)[8][2]) {
    auto& e = *static_cast<LogEdit*>(context);
    return tone_writes(e.swap[chip & 1], e.tone, e.picked, reg, value, out);
}

// One more pass of the log's loop at the end of `schedule`, within the
// play's length. Returns 0, or -1 when the log has no loop.
int add_pass(Schedule& schedule) {
    std::unique_ptr<VgmReader> reader;
    VgmHeader header;
    if (open_log(reader, header) != 0) {
        return -1;
    }
    if (header.loop_offset == 0) {
        say("the log has no loop");
        return -1;
    }
    VgmError error;
    if (vgm_skip_to(*reader, header.loop_offset, error) != 0) {
        say(error.message);
        return -1;
    }
    if (schedule_pass(*reader, header, schedule) != 0) {
        return -1;
    }
    if (song.length > 0 && song.length < schedule.count) {
        schedule.count = song.length;
    }
    return 0;
}

// FNV-1a over `size` bytes, on from `hash`.
std::uint64_t fnv(const void* data, std::size_t size, std::uint64_t hash) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 0x100000001B3u;
    }
    return hash;
}

// What a play's schedule is made of: the log, and the replaced tone when it
// is one (a replacement by the tone's own bytes changes nothing).
std::uint64_t schedule_key() {
    std::uint64_t key = song.log_key;
    if (song.replace > 0 && std::memcmp(song.tone, picked_tone(song.replace), 8) != 0) {
        key = fnv(&song.replace, sizeof song.replace, key);
        key = fnv(song.tone, sizeof song.tone, key);
    }
    return key;
}

// Whether snapshots can stand for the play: the chips beside the YM2413
// are resampled with a state that cannot be copied, so a play that sounds
// them goes the long way.
bool snapshots_serve() {
#if QUARVOX_PAGE_OTHER_CHIPS
    if (song.others && song_active(*song.others)) {
        return false;
    }
#endif
    return song.own_schedule && song.passes == 0 && song.snapshot_key == schedule_key();
}

void snapshot_now() {
    SongSnapshot shot{};
    shot.key = song.snapshot_key;
    shot.put_out = song.put_out;
    shot.chip[0] = song.player.chip[0];
    shot.chip[1] = song.player.chip[1];
    shot.next[0] = song.player.next[0];
    shot.next[1] = song.player.next[1];
    shot.frame = song.player.frame;
    song.snapshots.push_back(shot);
}

// A snapshot when the play has gone SNAPSHOT_FRAMES past the last one.
void maybe_snapshot() {
    const std::uint64_t last = song.snapshots.empty() ? 0 : song.snapshots.back().frame;
    if (song.player.frame >= last + SNAPSHOT_FRAMES && snapshots_serve()) {
        snapshot_now();
    }
}

} // namespace

// Room for a log of `size` bytes; the page writes it there, then calls
// qv_song_load.
QV_EXPORT unsigned char* qv_song_input(std::size_t size) {
    song.loaded = false;
    song.started = false;
    // What the last log held is let go first, so that a large log after a
    // large log needs the room of one.
#if QUARVOX_PAGE_OTHER_CHIPS
    song.others.reset();
#endif
    std::vector<unsigned char>().swap(song.log);
    song.schedule = Schedule{};
    song.tones.clear();
    song.tones.shrink_to_fit();
    std::vector<std::int32_t>().swap(song.notes);
    std::vector<unsigned char>().swap(song.written);
    std::vector<SongSnapshot>().swap(song.snapshots);
    song.log.assign(size, 0);
    return song.log.data();
}

QV_EXPORT const char* qv_song_message() {
    return song.message;
}

// Reads the log in qv_song_input: its header, its user tones as quarvox-rip
// finds them, its length. Returns 0, or -1 with the reason.
QV_EXPORT int qv_song_load() {
    song.loaded = false;
    song.started = false;
    song.tones.clear();
    std::unique_ptr<VgmReader> reader;
    VgmHeader header;
    if (open_log(reader, header) != 0) {
        return -1;
    }
    Ripper ripper;
    ripper_reset(ripper);
    VgmError error;
    if (ripper_scan(ripper, *reader, error) != 0) {
        say(error.message);
        return -1;
    }
    song.tones = ripper.tones;
    song.log_key = fnv(song.log.data(), song.log.size(), 0xCBF29CE484222325u);
    song.snapshot_key = song.log_key;
    song.snapshots.clear();
    song.replace = 0;
    song.mute = 0;
    song.length = 0;
    if (make_schedule(song.schedule) != 0) {
        return -1;
    }
    song.frames = song.schedule.count;
    song.loaded = true;
    return 0;
}

// The log's output frames at the chip's rate (49716 a second at 3.58 MHz).
QV_EXPORT double qv_song_frames() {
    return static_cast<double>(song.frames);
}

QV_EXPORT double qv_song_rate() {
    return static_cast<double>(song.schedule.clock) / 72.0;
}

QV_EXPORT int qv_song_tone_count() {
    return static_cast<int>(song.tones.size());
}

// Of the log's tone `index` (from 0): `field` 0-7 its bytes, 8 the
// channels it plays on (bit ch), 9 its key-ons, 10 the sample (1/44100 s)
// of its first.
QV_EXPORT double qv_song_tone(int index, int field) {
    if (index < 0 || static_cast<std::size_t>(index) >= song.tones.size()) {
        return -1;
    }
    const RippedTone& t = song.tones[static_cast<std::size_t>(index)];
    return field < 8    ? t.bytes[field]
           : field == 8 ? t.channels
           : field == 9 ? static_cast<double>(t.key_ons)
                        : static_cast<double>(t.first_sample);
}

// The edited tone's register `reg` (0-7), for the replacement.
QV_EXPORT void qv_song_set_tone(int reg, int value) {
    song.tone[reg & 7] = static_cast<std::uint8_t>(value);
}

// Sets up a play from the log's start: the log's tone `replace` (from 1, 0
// none) replaced by the set tone while the log holds it, the YM2413's parts
// of `mute` (the words room's part bits) left out, at most `length` frames
// (0 the whole). Returns the frames it will put out, or -1 with the reason.
QV_EXPORT double qv_song_start(int replace, double mute, double length) {
    song.started = false;
    if (!song.loaded) {
        say("no log is loaded");
        return -1;
    }
    if (replace < 0 || static_cast<std::size_t>(replace) > song.tones.size()) {
        say("the log has no such user tone");
        return -1;
    }
    song.replace = replace;
    song.mute = static_cast<std::uint32_t>(mute) & ((1u << YM2413_PARTS) - 1);
    song.length = static_cast<std::uint64_t>(length);
    if (make_schedule(song.schedule) != 0) {
        return -1;
    }
#if QUARVOX_PAGE_OTHER_CHIPS
    song.other_mute = static_cast<std::uint32_t>(mute) >> YM2413_PARTS;
    song.others = std::make_unique<SongPlayer>();
    SongError error;
    if (song_start(*song.others, song.schedule, song.other_mute, error) != 0) {
        say(error.message);
        return -1;
    }
#endif
    if (song.length > 0 && song.length < song.schedule.count) {
        song.schedule.count = song.length;
    }
    player_start(song.player, song.schedule);
    song.player.chip[0].mute = song.mute;
    song.player.chip[1].mute = song.mute;
    song.put_out = 0;
    song.passes = 0;
    song.started = true;
    song.own_schedule = true;
    if (song.snapshot_key != schedule_key()) { // made for another tone
        song.snapshots.clear();
        song.snapshot_key = schedule_key();
    }
    return static_cast<double>(song.schedule.count);
}

// The next frames of the play into qv_song_block: `format` 0 raw (the
// YM2413's MO + RO), 1 the WAV samples (six times that, held at full
// scale), 2 frames (13 values a frame, as --format frames). Returns how many
// frames, 0 at the end.
QV_EXPORT int qv_song_next(int format, int most) {
    if (!song.started) {
        return 0;
    }
    const Schedule& s = song.schedule;
    if (!s.ym2413 && format != 1) {
        say("the log has no YM2413; raw and frames are its values: render wav");
        return -1;
    }
    const std::uint64_t end = s.start + s.count;
    int done = 0;
    const auto limit = static_cast<std::size_t>(std::clamp(most, 1, static_cast<int>(SONG_BLOCK)));
    while (done == 0 && song.player.frame < end) {
        const std::uint64_t want = std::min<std::uint64_t>(limit, end - song.player.frame);
        const std::uint64_t at = song.player.frame;
        std::size_t have = static_cast<std::size_t>(want);
        if (s.ym2413) {
            have = player_run(song.player, song.first, song.second, have);
        } else {
            // The other chips alone, at the YM2413's usual frame rate.
            std::fill_n(song.first, have, ChipFrame{});
            std::fill_n(song.second, have, ChipFrame{});
            song.player.frame += have;
        }
#if QUARVOX_PAGE_OTHER_CHIPS
        // The WAV samples with the other chips: the YM2413's MO + RO and
        // theirs added as floats, rounded at six times, as quarvox-play's.
        const bool mixed = format == 1 && song.others && song_active(*song.others);
        if (mixed) {
            for (std::size_t i = 0; i < have; ++i) {
                song.mix[i] =
                    static_cast<float>(song.first[i].mo + song.first[i].ro +
                                       (s.two_chips ? song.second[i].mo + song.second[i].ro : 0));
            }
            SongError error;
            if (song_run(*song.others, song.mix, have, error) != 0) {
                say(error.message);
                song.started = false;
                return 0;
            }
        }
#endif
        for (std::size_t i = 0; i < have; ++i) {
            if (at + i < s.start) {
                continue; // the frames before the first put out
            }
            const ChipFrame& f = song.first[i];
            if (format == 2) {
                const std::int16_t values[FRAME_VALUES] = {
                    f.carrier[0], f.carrier[1], f.carrier[2], f.carrier[3], f.carrier[4],
                    f.carrier[5], f.carrier[6], f.carrier[7], f.carrier[8], f.slot13,
                    f.slot14,     f.mo,         f.ro};
                std::memcpy(song.block + FRAME_VALUES * done, values, sizeof values);
            } else {
                std::int32_t sample = f.mo + f.ro;
                if (s.two_chips) {
                    sample += song.second[i].mo + song.second[i].ro;
                }
                if (format == 1) {
                    sample = std::clamp(WAV_SCALE * sample, -32768, 32767);
                }
#if QUARVOX_PAGE_OTHER_CHIPS
                if (mixed) {
                    const float level = std::nearbyint(static_cast<float>(WAV_SCALE) * song.mix[i]);
                    sample = static_cast<std::int32_t>(std::clamp(level, -32768.0f, 32767.0f));
                }
#endif
                song.block[done] = static_cast<std::int16_t>(sample);
            }
            ++done;
        }
    }
    song.put_out += static_cast<std::uint64_t>(done);
    maybe_snapshot();
    return done;
}

QV_EXPORT std::int16_t* qv_song_block() {
    return song.block;
}

// The frames the play set up puts out, its loop's passes added so far.
QV_EXPORT double qv_song_frames_now() {
    return song.started ? static_cast<double>(song.schedule.count) : 0.0;
}

// Frames put out since the start.
QV_EXPORT double qv_song_position() {
    return static_cast<double>(song.put_out);
}

// Moves on `count` frames without putting them out (a seek forward): as
// the WAV samples are made, so that the other chips move on with the
// YM2413.
QV_EXPORT double qv_song_skip(double count) {
    auto left = static_cast<std::uint64_t>(count);
    // From the last snapshot before the place, when one is past where the
    // play stands.
    if (song.started && left > 0 && snapshots_serve()) {
        const std::uint64_t target = song.player.frame + left;
        const auto after = std::upper_bound(
            song.snapshots.begin(), song.snapshots.end(), target,
            [](std::uint64_t frame, const SongSnapshot& shot) { return frame < shot.frame; });
        if (after != song.snapshots.begin() && (after - 1)->frame > song.player.frame &&
            (after - 1)->put_out <= song.put_out + left) {
            const SongSnapshot& shot = *(after - 1);
            left -= shot.put_out - song.put_out;
            song.player.chip[0] = shot.chip[0];
            song.player.chip[1] = shot.chip[1];
            song.player.chip[0].mute = song.mute; // the parts heard are the play's own
            song.player.chip[1].mute = song.mute;
            song.player.next[0] = static_cast<std::size_t>(shot.next[0]);
            song.player.next[1] = static_cast<std::size_t>(shot.next[1]);
            song.player.frame = shot.frame;
            song.put_out = shot.put_out;
        }
    }
    while (left > 0 && song.started) {
        const int n = qv_song_next(1, static_cast<int>(std::min<std::uint64_t>(left, SONG_BLOCK)));
        if (n <= 0) {
            break;
        }
        left -= static_cast<std::uint64_t>(n);
    }
    return static_cast<double>(song.put_out);
}

// The set tone has changed while the play goes on: the writes still to
// come take it, and where the chip holds the replaced tone now it is given
// the new bytes at once. Returns 0, or -1 with the reason.
QV_EXPORT int qv_song_retone() {
    if (!song.started || song.replace == 0) {
        return 0;
    }
    song.own_schedule = false; // the play is the log's with an edit: no snapshots of it
    // The new schedule holds as many passes of the loop as the play has
    // now, so that an edit in a later pass goes on from where it is.
    Schedule next;
    if (make_schedule(next) != 0) {
        return -1;
    }
    for (int pass = 0; pass < song.passes; ++pass) {
        if (add_pass(next) != 0) {
            return -1;
        }
    }
    next.count = song.schedule.count;
    // Everything the player has fed the chip lies before this position.
    const std::int64_t fed = CYCLES_A_FRAME * static_cast<std::int64_t>(song.player.frame + 1);
    for (int c = 0; c < 2; ++c) {
        const std::vector<BusEvent>& events = next.events[c];
        song.player.next[c] = static_cast<std::size_t>(
            std::lower_bound(events.begin(), events.end(), fed,
                             [](const BusEvent& e, std::int64_t p) { return e.position < p; }) -
            events.begin());
    }
    // The user tone as the new schedule would have it by now, against what
    // the chip holds: the registers that differ are written first.
    std::uint8_t wanted[8];
    given_tone(next, fed, wanted);
    std::vector<BusEvent> now;
    std::int64_t at = fed + 1;
    for (int r = 0; r < 8; ++r) {
        if (song.player.chip[0].mode[r] != wanted[r]) {
            now.push_back({at, false, static_cast<std::uint8_t>(r)});
            now.push_back({at + 3, true, wanted[r]});
            at += 24;
        }
    }
    std::vector<BusEvent>& events = next.events[0];
    events.insert(events.begin() + static_cast<long>(song.player.next[0]), now.begin(), now.end());
    // Writes already due within the new ones' span wait behind them.
    for (std::size_t i = song.player.next[0] + now.size(); i < events.size(); ++i) {
        if (events[i].position < at) {
            events[i].position = at + (events[i].data ? 3 : 0);
        }
    }
    song.schedule = std::move(next);
    song.player.schedule = &song.schedule;
    return 0;
}

// The log written again with the replacement's writes (0 none): its bytes
// at qv_song_written, qv_song_written_length of them. Returns 0 or -1.
QV_EXPORT int qv_song_write_log(int replace) {
    if (!song.loaded || replace < 0 || static_cast<std::size_t>(replace) > song.tones.size()) {
        say("no such log or user tone");
        return -1;
    }
    LogEdit edit{replace > 0 ? song.tone : nullptr, picked_tone(replace), {}};
    VgmError error;
    if (vgm_edit(song.log.data(), song.log.size(), edit_write, &edit, song.written, error) != 0) {
        say(error.message);
        return -1;
    }
    return 0;
}

QV_EXPORT const unsigned char* qv_song_written() {
    return song.written.data();
}

QV_EXPORT double qv_song_written_length() {
    return static_cast<double>(song.written.size());
}

// Room for a list of quarvox-play's part names ("0,bd,hh"), then
// qv_song_parts.
QV_EXPORT char* qv_song_parts_input() {
    return song.parts;
}

// The list in qv_song_parts_input (`size` bytes) as the words room's part
// bits; -1 for a word that names no part.
QV_EXPORT double qv_song_parts(std::size_t size) {
    std::uint32_t bits = 0;
    if (parse_parts(std::string_view(song.parts, std::min(size, sizeof song.parts)), bits) != 0) {
        return -1;
    }
    return bits;
}

// The parts of `mute` (part bits) left out from now on.
QV_EXPORT void qv_song_mute(double mute) {
    song.mute = static_cast<std::uint32_t>(mute) & ((1u << YM2413_PARTS) - 1);
    song.player.chip[0].mute = song.mute;
    song.player.chip[1].mute = song.mute;
#if QUARVOX_PAGE_OTHER_CHIPS
    // (A chip muted when the play was set up is not running to be heard.)
    song.other_mute = static_cast<std::uint32_t>(mute) >> YM2413_PARTS;
    if (song.others) {
        song.others->mute = song.other_mute;
    }
#endif
}

// The notes of the loaded log for its picture, three numbers a note in
// qv_song_notes_data: the frame of its key-on, its row (channels 0-8, then
// bd, sd, tom, tc, hh as 9-13) and what it plays (0 the user tone, 1-15 a
// ROM instrument, 16 a drum). Returns how many notes.
QV_EXPORT int qv_song_notes() {
    song.notes.clear();
    if (!song.loaded) {
        return 0;
    }
    constexpr int DRUM = 16;
    constexpr int DRUM_ROWS[5] = {13, 12, 11, 10, 9}; // $0E bits 0-4: hh tc tom sd bd
    std::uint8_t regs[64] = {};
    int selected = 0x40;
    for (const BusEvent& e : song.schedule.events[0]) {
        if (!e.data) {
            selected = e.value;
            continue;
        }
        if (selected >= 0x40) {
            continue;
        }
        const int before = regs[selected];
        regs[selected] = e.value;
        const auto frame = static_cast<std::int32_t>(
            std::min<std::int64_t>(e.position / CYCLES_A_FRAME, INT32_MAX));
        const int rising = e.value & ~before;
        if (selected >= 0x20 && selected <= 0x28 && (rising & 0x10) != 0) {
            const int ch = selected - 0x20;
            const bool drum_channel = (regs[0x0E] & 0x20) != 0 && ch >= 6;
            if (!drum_channel) {
                song.notes.insert(song.notes.end(), {frame, ch, regs[0x30 + ch] >> 4});
            }
        } else if (selected == 0x0E && (e.value & 0x20) != 0) {
            for (int bit = 0; bit < 5; ++bit) {
                if ((rising >> bit & 1) != 0) {
                    song.notes.insert(song.notes.end(), {frame, DRUM_ROWS[bit], DRUM});
                }
            }
        }
    }
    return static_cast<int>(song.notes.size() / 3);
}

QV_EXPORT const std::int32_t* qv_song_notes_data() {
    return song.notes.data();
}

// The WAV header of the play set up (--format wav --rate native), its 44
// bytes at qv_song_header; -1 for a play too long for RIFF's sizes.
QV_EXPORT int qv_song_wav_header() {
    if (!song.started || song.schedule.count > UINT32_MAX / 2 - WAV_HEADER_SIZE) {
        say("a WAV file holds at most 2^31 samples; play a shorter --length");
        return -1;
    }
    wav_header(song.header, static_cast<std::uint32_t>(song.schedule.count));
    return 0;
}

QV_EXPORT const unsigned char* qv_song_header() {
    return song.header;
}

// One more pass of the log's loop after what the play holds, as each of
// quarvox-play's --loops adds one (the chip plays on without a break).
// Returns the frames the play now puts out, or -1 when the log has no loop.
QV_EXPORT double qv_song_extend() {
    if (!song.started) {
        say("no play is set up");
        return -1;
    }
    if (add_pass(song.schedule) != 0) {
        return -1;
    }
    ++song.passes;
    return static_cast<double>(song.schedule.count);
}

// Whether this module plays the chips beside the YM2413 (it was built with
// libsoxr for WebAssembly).
QV_EXPORT int qv_song_other_chips() {
#if QUARVOX_PAGE_OTHER_CHIPS
    return 1;
#else
    return 0;
#endif
}

// The snapshots, as bytes: qv_song_snapshot_size each, qv_song_snapshots of
// them from qv_song_snapshot_data (their frames in order).
QV_EXPORT int qv_song_snapshot_size() {
    return static_cast<int>(sizeof(SongSnapshot));
}

QV_EXPORT int qv_song_snapshots() {
    return static_cast<int>(song.snapshots.size());
}

QV_EXPORT const SongSnapshot* qv_song_snapshot_data() {
    return song.snapshots.data();
}

// Whether the play set up makes and takes snapshots (1) or not (0: it
// sounds the chips beside the YM2413, or it was edited since its start).
QV_EXPORT int qv_song_snapshots_serve() {
    return song.started && snapshots_serve() ? 1 : 0;
}

// The frame the snapshots reach: a seek to before it costs at most
// SNAPSHOT_FRAMES of the song.
QV_EXPORT double qv_song_snapshot_reach() {
    return song.snapshots.empty() ? 0.0 : static_cast<double>(song.snapshots.back().frame);
}

// Room for `count` snapshots made by another instance, then
// qv_song_snapshot_take.
QV_EXPORT SongSnapshot* qv_song_snapshot_room(int count) {
    static std::vector<SongSnapshot> room;
    room.assign(static_cast<std::size_t>(std::max(count, 0)), SongSnapshot{});
    return room.data();
}

// Takes the `count` snapshots in the room (of the same log and tone as the
// play set up or the next: their key says) after those held that end
// before them; snapshots of another schedule are left. Returns how many
// are held.
QV_EXPORT int qv_song_snapshot_take(const SongSnapshot* room, int count) {
    for (int i = 0; i < count; ++i) {
        const SongSnapshot& shot = room[i];
        if (shot.key != song.snapshot_key) {
            if (!song.snapshots.empty() || shot.key != schedule_key()) {
                continue;
            }
            song.snapshot_key = shot.key; // the first of a new schedule's
        }
        if (song.snapshots.empty() || shot.frame >= song.snapshots.back().frame + SNAPSHOT_FRAMES) {
            song.snapshots.push_back(shot);
        }
    }
    return static_cast<int>(song.snapshots.size());
}
