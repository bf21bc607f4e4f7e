// Reading VGM music logs (.vgm, or gzip-compressed .vgz, told apart by the
// gzip magic bytes): the header, then the command stream as the YM2413
// register writes and the waits between them. Every other chip's commands are
// skipped by their lengths. Streaming: the reader holds one buffer, whatever
// the size of the log.
//
// The header fields used (offsets in the log, little-endian 32-bit):
//   0x00  "Vgm "                    0x04  end-of-file offset, from 0x04
//   0x08  version, BCD (0x171)      0x10  YM2413 clock; 0 none, bit 30 two chips
//   0x18  total samples, 44100 Hz   0x1C  loop offset, from 0x1C; 0 none
//                                   0x34  data offset, from 0x34 (before 1.50,
//                                         or when 0: data at 0x40)
// and, where the header reaches them (before the data) and its version has
// them, the other chips played beside the YM2413:
//   0x0C  SN76489 clock; 0 none     0x28  its feedback pattern (16 bits, 1.10)
//   0x2A  its shift register's width (8 bits, 1.10)
//   0x74  AY-3-8910 clock (1.51)    0x78  its type: 0x1n the YM2149 family
//   0x79  its flags: bit 4 the YM2149's clock halved
//   0x9C  K051649 (SCC) clock (1.61); bit 31 the K052539 (SCC+)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct gzFile_s* gzFile;

namespace quarvox {

inline constexpr std::size_t VGM_MESSAGE_SIZE = 160;
inline constexpr std::uint32_t VGM_SAMPLE_RATE = 44100;

struct VgmError {
    char message[VGM_MESSAGE_SIZE]; // e.g. "offset 0x1c4: command 0x67 cut off by the end"
};

struct VgmHeader {
    std::uint32_t version;       // BCD, e.g. 0x171
    std::uint64_t file_size;     // from the end-of-file offset; 0 when not given
    std::uint32_t ym2413_clock;  // bits 29-0 of the clock field; 0: no YM2413
    bool two_ym2413;             // bit 30: a second chip, written by 0xA1
    std::uint32_t total_samples; // at 44100 Hz
    std::uint32_t data_offset;   // where the commands start
    std::uint64_t loop_offset;   // where the loop starts (0x1C + field); 0 for none
    std::uint32_t sn_clock;      // bits 29-0; 0: none
    std::uint16_t sn_feedback;   // 0: the default
    std::uint8_t sn_width;       // 0: the default
    std::uint32_t psg_clock;     // the AY-3-8910's, bits 29-0; 0: none
    std::uint8_t psg_type;
    std::uint8_t psg_flags;
    std::uint32_t scc_clock; // bits 30-0; 0: none
    bool scc_plus;           // bit 31
};

enum class VgmEventKind : std::uint8_t { write, wait, other };

// A YM2413 register write (chip 0 or 1), a wait of `samples` > 0, or a
// command of another chip played beside it (`command` and `operand`).
struct VgmEvent {
    VgmEventKind kind;
    std::uint8_t chip;
    std::uint8_t reg;
    std::uint8_t value;
    std::uint32_t samples;
    std::uint8_t command = 0;
    std::uint8_t operand[3] = {};
};

inline constexpr std::size_t VGM_BUFFER_SIZE = 128 * 1024;

// The chips other commands are for, numbered for counting: 0 is a command
// of no chip (reserved), then the chips in the order VGM_CHIP_NAMES gives.
inline constexpr std::size_t VGM_CHIP_COUNT = 18;
extern const char* const VGM_CHIP_NAMES[VGM_CHIP_COUNT];

// The chip a command byte writes to, as an index of VGM_CHIP_NAMES.
std::size_t vgm_chip_of(unsigned char command);

// Counts of commands by chip, as words: "2 commands of the SN76489, 1 of the
// AY-3-8910"; empty when all are 0.
std::string vgm_chip_counts(const std::uint64_t (&by_chip)[VGM_CHIP_COUNT]);

struct VgmReader {
    gzFile file = nullptr;
    // Or a plain log in memory, not owned (vgm_open_memory).
    const unsigned char* memory = nullptr;
    std::size_t memory_size = 0;
    std::size_t memory_at = 0; // what has been taken into the buffer
    std::uint64_t base = 0;    // log offset of buffer[0]
    std::size_t pos = 0;
    std::size_t end = 0;
    bool at_end = false; // the log has nothing more to give
    bool done = false;   // the end-of-data command, or the log's end, was reached
    bool two_chips = false;
    std::uint64_t file_size = 0;   // where the header says the log ends, or 0
    std::uint64_t data_offset = 0; // where the commands start
    bool others = false;           // commands of the chips played beside, given as events
    std::uint64_t skipped = 0;     // commands of other chips stepped over
    std::uint64_t skipped_by[VGM_CHIP_COUNT] = {}; // the same by chip, as vgm_chip_of numbers them
    unsigned char buffer[VGM_BUFFER_SIZE];

    VgmReader() = default;
    VgmReader(const VgmReader&) = delete;
    VgmReader& operator=(const VgmReader&) = delete;
    ~VgmReader();
};

// Opens the log `path`, or takes over the descriptor `fd` when `path` is
// nullptr (it is closed with the reader). Returns 0, or -1 with the reason.
int vgm_open(VgmReader& reader, const char* path, int fd, VgmError& error);

// Reads the plain log `data` of `size` bytes, which must outlive the reader.
// A gzip log is refused: vgm_inflate it first (or, where this room is built
// without zlib, as for the page, have it inflated by whoever gives it).
// Returns 0, or -1 with the reason.
int vgm_open_memory(VgmReader& reader, const unsigned char* data, std::size_t size,
                    VgmError& error);

// Reads and checks the header, and moves to the data. Returns 0 or -1.
int vgm_read_header(VgmReader& reader, VgmHeader& header, VgmError& error);

// Moves on to log offset `offset`, at or after where the reader stands (the
// loop's start, say). Returns 0, or -1 when the log ends before it.
int vgm_skip_to(VgmReader& reader, std::uint64_t offset, VgmError& error);

inline constexpr unsigned VGM_YM2413_WRITE = 0x51;      // aa dd
inline constexpr unsigned VGM_WAIT_FRAME = 0x62;        // a 60 Hz frame ...
inline constexpr std::uint32_t VGM_FRAME_SAMPLES = 735; // ... of 735 samples
inline constexpr std::size_t VGM_LONGEST_COMMAND = 12;

namespace vgm_tables {

// The length of each command with its operands, from the format's table; 0
// for a byte that is no command. 0x67 is given without its data.
constexpr std::array<std::uint8_t, 256> command_lengths() {
    std::array<std::uint8_t, 256> len{};
    const auto set = [&len](unsigned first, unsigned last, std::uint8_t n) {
        for (unsigned c = first; c <= last; ++c) {
            len[c] = n;
        }
    };
    set(0x30, 0x3F, 2);  // reserved, one operand
    set(0x40, 0x4E, 3);  // two operands
    set(0x4F, 0x50, 2);  // Game Gear stereo, SN76489
    set(0x51, 0x5F, 3);  // register writes: aa dd
    set(0x61, 0x61, 3);  // wait nn nn samples
    set(0x62, 0x63, 1);  // wait a 60 Hz or a 50 Hz frame
    set(0x64, 0x64, 4);  // override the length of 0x62/0x63
    set(0x66, 0x66, 1);  // end of data
    set(0x67, 0x67, 7);  // data block header: 0x67 0x66 tt ss ss ss ss
    set(0x68, 0x68, 12); // PCM RAM write
    set(0x70, 0x8F, 1);  // short waits; sample writes that wait
    set(0x90, 0x91, 5);  // DAC stream control
    set(0x92, 0x92, 6);
    set(0x93, 0x93, 11);
    set(0x94, 0x94, 2);
    set(0x95, 0x95, 5);
    set(0xA0, 0xBF, 3); // two operands
    set(0xC0, 0xDF, 4); // three operands
    set(0xE0, 0xFF, 5); // four operands
    return len;
}

// What the scan does with each command byte.
enum Kind : std::uint8_t {
    KIND_OTHER,  // one at a time, with its length checked: the end, a data block, no command
    KIND_SKIP,   // another chip's command, or a reserved one: stepped over
    KIND_WRITE,  // 0x51: the first YM2413
    KIND_SECOND, // 0xA1: the second YM2413, when there are two; else skipped
    KIND_WAIT,   // a wait whose length the command byte gives
    KIND_WAIT_N, // 0x61 nn nn
    KIND_CHIP,   // a chip that plays beside the YM2413: 0x4F, 0x50, 0xA0, 0xD2
};

constexpr std::array<std::uint8_t, 256> command_kinds() {
    std::array<std::uint8_t, 256> kind{};
    const std::array<std::uint8_t, 256> len = command_lengths();
    for (unsigned c = 0; c < 256; ++c) {
        kind[c] = len[c] != 0 ? KIND_SKIP : KIND_OTHER;
    }
    kind[0x51] = KIND_WRITE;
    kind[0xA1] = KIND_SECOND;
    kind[0x61] = KIND_WAIT_N;
    for (unsigned c : {0x62u, 0x63u}) {
        kind[c] = KIND_WAIT;
    }
    for (unsigned c = 0x70; c <= 0x8F; ++c) {
        kind[c] = KIND_WAIT;
    }
    for (unsigned c : {0x4Fu, 0x50u, 0xA0u, 0xD2u}) {
        kind[c] = KIND_CHIP;
    }
    kind[0x66] = KIND_OTHER;
    kind[0x67] = KIND_OTHER;
    return kind;
}

// The samples of each KIND_WAIT command: 735 (a 60 Hz frame), 882 (50 Hz),
// n + 1 for 0x7n, n for 0x8n (a sample write that also waits).
constexpr std::array<std::uint16_t, 256> wait_samples() {
    std::array<std::uint16_t, 256> samples{};
    samples[VGM_WAIT_FRAME] = VGM_FRAME_SAMPLES;
    samples[0x63] = 882;
    for (unsigned n = 0; n < 16; ++n) {
        samples[0x70 + n] = static_cast<std::uint16_t>(n + 1);
        samples[0x80 + n] = static_cast<std::uint16_t>(n);
    }
    return samples;
}

} // namespace vgm_tables

inline constexpr std::array<std::uint8_t, 256> VGM_COMMAND_LENGTH = vgm_tables::command_lengths();
inline constexpr std::array<std::uint8_t, 256> VGM_COMMAND_KIND = vgm_tables::command_kinds();
inline constexpr std::array<std::uint16_t, 256> VGM_WAIT_SAMPLES = vgm_tables::wait_samples();
static_assert(VGM_COMMAND_LENGTH[0x51] == 3 && VGM_COMMAND_LENGTH[0x93] == 11 &&
              VGM_COMMAND_LENGTH[0x00] == 0 && VGM_COMMAND_LENGTH[0xFF] == 5);

// One command, its length checked, refilling the buffer as needed: returns 1
// with `event` set for a YM2413 write, a wait of more than 0 samples or
// (when `others` is set) a command of a chip played beside the YM2413, 0 for
// any other command, 2 once the data has ended, or -1 with the reason (a
// corrupt gzip stream, a command cut off by the end of the log, a byte that
// is no command).
int vgm_step(VgmReader& reader, VgmEvent& event, VgmError& error);

// Runs the whole command stream into `sink`, which has
//   void write(unsigned chip, unsigned reg, unsigned value);  // chip 0 or 1
//   void wait(std::uint32_t samples);                         // more than 0
// and may have, for the chips played beside the YM2413 (KIND_CHIP):
//   void other(const unsigned char* command);  // the command and its operands
// (without it, their commands are skipped and counted). Returns 0 at the end of the data, or -1
// with the reason. The common commands are taken straight from the buffer here, inlined into the
// sink; vgm_step does the rest. The scan works on a copy of the sink, whose address goes nowhere,
// so that what it holds can stay in registers.
template <typename Sink> int vgm_scan(VgmReader& r, Sink& sink_in, VgmError& error) {
    constexpr bool others = requires(Sink & s, const unsigned char* p) {
        s.other(p);
    };
    r.others = others;
    Sink sink = sink_in;
    const auto result = [&sink, &sink_in](int status) {
        sink_in = sink;
        return status;
    };
    for (;;) {
        if (r.end - r.pos >= VGM_LONGEST_COMMAND) {
            const unsigned char* p = r.buffer + r.pos;
            const unsigned char* const safe = r.buffer + (r.end - VGM_LONGEST_COMMAND);
            bool stop = false;
            while (p <= safe && !stop) {
                const unsigned command = p[0];
                if (command == VGM_YM2413_WRITE) {
                    // The most common command, ahead of the table; and writes
                    // often come in runs.
                    do {
                        sink.write(0, p[1], p[2]);
                        p += 3;
                    } while (p <= safe && p[0] == VGM_YM2413_WRITE);
                    continue;
                }
                if (command == VGM_WAIT_FRAME) {
                    // A 60 Hz frame: the usual wait, often many in a row.
                    do {
                        sink.wait(VGM_FRAME_SAMPLES);
                        ++p;
                    } while (p <= safe && p[0] == VGM_WAIT_FRAME);
                    continue;
                }
                switch (VGM_COMMAND_KIND[command]) {
                case vgm_tables::KIND_SECOND:
                    if (r.two_chips) {
                        sink.write(1, p[1], p[2]);
                    }
                    p += 3;
                    break;
                case vgm_tables::KIND_WAIT:
                    if (VGM_WAIT_SAMPLES[command] != 0) {
                        sink.wait(VGM_WAIT_SAMPLES[command]);
                    }
                    ++p;
                    break;
                case vgm_tables::KIND_WAIT_N:
                    if ((p[1] | p[2]) != 0) {
                        sink.wait(static_cast<std::uint32_t>(p[1] | p[2] << 8));
                    }
                    p += 3;
                    break;
                case vgm_tables::KIND_CHIP:
                    if constexpr (others) {
                        sink.other(p);
                        p += VGM_COMMAND_LENGTH[command];
                        break;
                    }
                    [[fallthrough]];
                case vgm_tables::KIND_SKIP:
                    p += VGM_COMMAND_LENGTH[command];
                    ++r.skipped;
                    ++r.skipped_by[vgm_chip_of(static_cast<unsigned char>(command))];
                    break;
                default:
                    stop = true; // the end, a data block, or no command: one at a time
                    break;
                }
            }
            r.pos = static_cast<std::size_t>(p - r.buffer);
        }
        VgmEvent event;
        const int status = vgm_step(r, event, error);
        if (status < 0) {
            return result(-1);
        }
        if (status == 2) {
            return result(0);
        }
        if (status == 1) {
            if (event.kind == VgmEventKind::write) {
                sink.write(event.chip, event.reg, event.value);
            } else if (event.kind == VgmEventKind::other) {
                if constexpr (others) {
                    const unsigned char command[4] = {event.command, event.operand[0],
                                                      event.operand[1], event.operand[2]};
                    sink.other(command);
                }
            } else {
                sink.wait(event.samples);
            }
        }
    }
}

// --- writing a log again ---

// A gzip log inflated, a plain one copied. Returns 0, or -1 with the reason.
int vgm_inflate(const unsigned char* data, std::size_t size, std::vector<unsigned char>& out,
                VgmError& error);

// What a YM2413 write of a log becomes: (register, value) pairs in `out`,
// their count returned (0 drops the write).
using VgmWriteEdit = int (*)(void* context, unsigned chip, unsigned reg, unsigned value,
                             std::uint8_t (&out)[8][2]);

// The plain log `log` written again into `out` with each YM2413 write
// (0x51, and 0xA1 when the log has two chips) as `edit` makes it; every
// other byte as it was, and the header's end-of-file, GD3 and loop offsets
// moved with what the edits add or take away. Returns 0, or -1 with the
// reason (a log that is no log, or a command cut off).
int vgm_edit(const unsigned char* log, std::size_t size, VgmWriteEdit edit, void* context,
             std::vector<unsigned char>& out, VgmError& error);

} // namespace quarvox
