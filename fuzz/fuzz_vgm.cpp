// Fuzz target for the VGM reader, the tone search and the chips played
// beside the YM2413: arbitrary bytes as a log, plain or gzip-compressed. The
// reader must end on every input, every tone it reports must pack back to
// the same bytes, and the other chips' sound stays finite and in bounds.
#include "bus.hpp"
#include "fuzz_support.hpp"
#include "registers.hpp"
#include "rip.hpp"
#include "song.hpp"
#include "vgm.hpp"

#include <cmath>
#include <vector>

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace quarvox;

// Opens the bytes as a log and reads its header: a plain log straight from
// memory, as the page and quarvox-play's standard input read one, a gzip
// log through a descriptor over memory, as the programs read a file's.
// Returns whether it could.
bool open_log(const std::uint8_t* data, std::size_t size, VgmReader& reader, VgmHeader& header) {
    VgmError error;
    if (size < 2 || data[0] != 0x1F || data[1] != 0x8B) {
        return vgm_open_memory(reader, data, size, error) == 0 &&
               vgm_read_header(reader, header, error) == 0;
    }
    const int fd = memfd_create("log", 0);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        std::abort();
    }
    return vgm_open(reader, nullptr, fd, error) == 0 && vgm_read_header(reader, header, error) == 0;
}

// The log's schedule with every chip, and the first frames of the other
// chips' sound.
void play_other_chips(const std::uint8_t* data, std::size_t size) {
    VgmReader reader;
    VgmHeader header;
    if (!open_log(data, size, reader, header)) {
        return;
    }
    Schedule schedule;
    PlayError why;
    if (schedule_vgm(reader, header, nullptr, schedule, why, true) < 0) {
        return;
    }
    SongPlayer song;
    SongError fault;
    fuzz::require(song_start(song, schedule, 0, fault) == 0, "the other chips start");
    // The first frames only: an input may say hours of music, and the
    // fuzzer learns more from many inputs than from long songs.
    constexpr std::size_t FRAME_BUDGET = 600;
    const std::size_t frames =
        schedule.count < FRAME_BUDGET ? static_cast<std::size_t>(schedule.count) : FRAME_BUDGET;
    std::vector<float> out(frames, 0.0f);
    fuzz::require(song_run(song, out.data(), frames, fault) == 0, "the other chips play");
    for (float v : out) {
        fuzz::require(std::isfinite(v) && std::fabs(v) < 20000.0f, "their sound is in bounds");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quarvox;
    play_other_chips(data, size);
    VgmReader reader;
    VgmError error;
    VgmHeader header;
    if (!open_log(data, size, reader, header)) {
        return 0;
    }
    // The events as they come, checked, then given to the ripper.
    struct CheckingSink {
        RipSink rip;
        bool two_chips;
        void write(unsigned chip, unsigned reg, unsigned value) {
            fuzz::require(chip == 0 || (chip == 1 && two_chips), "chip 2 only with two");
            fuzz::require(reg < 256 && value < 256, "bytes");
            rip.write(chip, reg, value);
        }
        void wait(std::uint32_t samples) {
            fuzz::require(samples > 0, "waits are never empty");
            rip.wait(samples);
        }
    };
    Ripper ripper;
    ripper_reset(ripper);
    CheckingSink sink{RipSink{&ripper, 0}, header.two_ym2413};
    const int status = vgm_scan(reader, sink, error);
    sink.rip.flush();
    if (status != 0) {
        return 0;
    }
    ripper_finish(ripper);
    for (const std::vector<RippedTone>& tones : {ripper.tones, merge_levels(ripper.tones)}) {
        for (const RippedTone& tone : tones) {
            RegisterImage image;
            for (int i = 0; i < REGISTER_COUNT; ++i) {
                image.reg[i] = tone.bytes[i];
            }
            ToneParams params;
            unpack_registers(image, params);
            RegisterImage again;
            pack_registers(params, again);
            for (int i = 0; i < REGISTER_COUNT; ++i) {
                fuzz::require(again.reg[i] == image.reg[i], "a tone packs back to its bytes");
            }
            fuzz::require(tone.key_ons > 0 && tone.channels != 0, "a tone was played");
        }
    }
    return 0;
}
