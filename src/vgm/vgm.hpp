// Reading VGM music logs (.vgm, or gzip-compressed .vgz, told apart by the
// gzip magic bytes): the header, then the command stream as the YM2413
// register writes and the waits between them. Every other chip's commands are
// skipped by their lengths. Streaming: the reader holds one buffer, whatever
// the size of the log.
//
// The header fields used (offsets in the log, little-endian 32-bit):
//   0x00  "Vgm "                    0x04  end-of-file offset, from 0x04
//   0x08  version, BCD (0x171)      0x10  YM2413 clock; 0 none, bit 30 two chips
//   0x18  total samples, 44100 Hz   0x34  data offset, from 0x34 (before 1.50,
//                                         or when 0: data at 0x40)
#pragma once

#include <cstddef>
#include <cstdint>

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
};

enum class VgmEventKind : std::uint8_t { write, wait };

// A YM2413 register write (chip 0 or 1) or a wait of `samples` > 0.
struct VgmEvent {
    VgmEventKind kind;
    std::uint8_t chip;
    std::uint8_t reg;
    std::uint8_t value;
    std::uint32_t samples;
};

inline constexpr std::size_t VGM_BUFFER_SIZE = 128 * 1024;

struct VgmReader {
    gzFile file = nullptr;
    std::uint64_t base = 0; // log offset of buffer[0]
    std::size_t pos = 0;
    std::size_t end = 0;
    bool at_end = false; // the log has nothing more to give
    bool done = false;   // the end-of-data command, or the log's end, was reached
    bool two_chips = false;
    unsigned char buffer[VGM_BUFFER_SIZE];

    VgmReader() = default;
    VgmReader(const VgmReader&) = delete;
    VgmReader& operator=(const VgmReader&) = delete;
    ~VgmReader();
};

// Opens the log `path`, or takes over the descriptor `fd` when `path` is
// nullptr (it is closed with the reader). Returns 0, or -1 with the reason.
int vgm_open(VgmReader& reader, const char* path, int fd, VgmError& error);

// Reads and checks the header, and moves to the data. Returns 0 or -1.
int vgm_read_header(VgmReader& reader, VgmHeader& header, VgmError& error);

// Reads up to `capacity` events. Returns how many, 0 once the data ends, or
// -1 with the reason: a corrupt gzip stream, a command cut off by the end of
// the log, or a byte that is no command.
long vgm_read_events(VgmReader& reader, VgmEvent* events, std::size_t capacity, VgmError& error);

} // namespace quarvox
