// Fuzz target for the VGM reader and the tone search: arbitrary bytes as a
// log, plain or gzip-compressed. The reader must end on every input, and
// every tone it reports must pack back to the same bytes.
#include "fuzz_support.hpp"
#include "registers.hpp"
#include "rip.hpp"
#include "vgm.hpp"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quarvox;
    // A descriptor over memory, as the program reads a file's.
    const int fd = memfd_create("log", 0);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        std::abort();
    }
    VgmReader reader;
    VgmError error;
    VgmHeader header;
    if (vgm_open(reader, nullptr, fd, error) != 0 || vgm_read_header(reader, header, error) != 0) {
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
