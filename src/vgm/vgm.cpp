/*
 * Reads a VGM log as a stream of chip writes and waits, and rewrites the YM2413 writes of a log
 * held whole in memory. A reader sees the log through one buffer that slides forward: base is the
 * log offset of the buffer's start, and the unread bytes are buffer[pos..end). After an open call,
 * vgm_read_header() must come first, since it leaves pos at the data and stores the header facts
 * that vgm_step() consults; then vgm_step() is called until it returns 2 or -1. vgm_inflate() and
 * vgm_edit() need no reader and work on whole byte arrays.
 */
#include "vgm.hpp"

#if QUARVOX_VGM_GZIP
#include <zlib.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace quarvox {

// Indexed by what vgm_chip_of() returns, as are the counters in skipped_by, so the order here and
// the numbers there must change together.
const char* const VGM_CHIP_NAMES[VGM_CHIP_COUNT] = {"reserved",
                                                    "SN76489",
                                                    "YM2612",
                                                    "YM2151",
                                                    "YM2203",
                                                    "YM2608",
                                                    "YM2610",
                                                    "YM3812",
                                                    "YM3526",
                                                    "Y8950",
                                                    "YMZ280B",
                                                    "YMF262",
                                                    "AY-3-8910",
                                                    "K051649 (SCC)",
                                                    "RF5C68",
                                                    "PCM chips",
                                                    "YM2413 (a second one)",
                                                    "other chips"};

std::size_t vgm_chip_of(unsigned char command) {
    // By the VGM command table: 0x4F/0x50 SN76489, 0x52-0x5F the Yamaha FM
    // chips, 0xA0 AY-3-8910, 0xA1 a second YM2413, 0xB0-0xBF and 0xD0-0xD6
    // the two-byte chips, 0xC0-0xC8 and 0xE0-0xE1 the PCM chips.
    switch (command) {
    case 0x4F:
    case 0x50:
        return 1;
    case 0x52:
    case 0x53:
        return 2;
    case 0x54:
        return 3;
    case 0x55:
        return 4;
    case 0x56:
    case 0x57:
        return 5;
    case 0x58:
    case 0x59:
        return 6;
    case 0x5A:
        return 7;
    case 0x5B:
        return 8;
    case 0x5C:
        return 9;
    case 0x5D:
        return 10;
    case 0x5E:
    case 0x5F:
        return 11;
    case 0xA0:
        return 12;
    case 0xD2:
        return 13;
    case 0xB0:
        return 14;
    case 0xA1:
        return 16;
    default:
        break;
    }
    // The switch has already taken the single codes, so these ranges only see what it left: 0x4F,
    // for one, never reaches the reserved range below.
    if ((command >= 0xC0 && command <= 0xC8) || (command >= 0xE0 && command <= 0xE1)) {
        return 15;
    }
    if ((command >= 0x30 && command <= 0x3F) || (command >= 0x40 && command <= 0x4E)) {
        return 0;
    }
    return 17;
}

// Counts of 1 at index 1 and 3 at index 2 give "1 command of the SN76489, 3 of the YM2612": only
// the first entry carries the word "command". With every count zero the result is an empty string.
std::string vgm_chip_counts(const std::uint64_t (&by_chip)[VGM_CHIP_COUNT]) {
    std::string list;
    for (std::size_t i = 0; i < VGM_CHIP_COUNT; ++i) {
        const std::uint64_t n = by_chip[i];
        if (n == 0) {
            continue;
        }
        char part[96];
        std::snprintf(part, sizeof part, "%s%llu%s of the %s", list.empty() ? "" : ", ",
                      static_cast<unsigned long long>(n),
                      list.empty() ? (n == 1 ? " command" : " commands") : "", VGM_CHIP_NAMES[i]);
        list += part;
    }
    return list;
}

namespace {

// Returns -1 at all times, so that a caller can set the message and give up in one return
// statement. A message longer than the array is cut to fit.
__attribute__((format(printf, 2, 3))) int fail(VgmError& error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(error.message, sizeof error.message, format, args);
    va_end(args);
    return -1;
}

// Commands whose handling is more than a skip.
constexpr int YM2413_WRITE = 0x51;
constexpr int SECOND_YM2413_WRITE = 0xA1;
constexpr int WAIT_N = 0x61;
constexpr int END_OF_DATA = 0x66;
constexpr int DATA_BLOCK = 0x67; // 0x67 0x66 tt ss ss ss ss, then ss bytes

// A length counts the command byte itself, and 0 marks a byte that is no command. For a data block
// it covers the fixed part only; the payload is added by the code that handles the block.
constexpr const std::array<std::uint8_t, 256>& COMMAND_LENGTH = VGM_COMMAND_LENGTH;
constexpr std::size_t LONGEST_COMMAND = VGM_LONGEST_COMMAND;

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters:
// 50 01 00 00 gives 0x150. The casts come before the shifts because a byte of 0x80 or more,
// shifted by 24 as an int, would not fit.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

#if QUARVOX_VGM_GZIP
// A read that failed: a corrupt or cut gzip stream, or an I/O error.
int read_failure(VgmReader& r, VgmError& error) {
    int code = Z_OK;
    const char* what = gzerror(r.file, &code);
    // Z_ERRNO means that the system call failed, and then errno has the reason; for other codes
    // zlib's own text does. The offset reported is base + end, as far as the bytes arrived.
    if (code == Z_ERRNO) {
        return fail(error, "offset 0x%llx: cannot read: %s",
                    static_cast<unsigned long long>(r.base + r.end), std::strerror(errno));
    }
    return fail(error, "offset 0x%llx: the gzip stream is corrupt: %s",
                static_cast<unsigned long long>(r.base + r.end), what);
}
#endif

// Takes what is left of a log in memory into the buffer after `end`.
void take_memory(VgmReader& r) {
    // Relies on fill() having moved the unread bytes to the front, which makes the space after end
    // as large as it can be.
    const std::size_t n = std::min(VGM_BUFFER_SIZE - r.end, r.memory_size - r.memory_at);
    std::memcpy(r.buffer + r.end, r.memory + r.memory_at, n);
    r.memory_at += n;
    r.end += n;
    // Says that nothing is left to fetch, not that all has been consumed: up to a whole buffer may
    // still lie between pos and end.
    r.at_end = r.memory_at == r.memory_size;
}

// Whether the log is read through a gzip stream, whose own check of its data
// comes at its end.
bool gzip_stream(const VgmReader& r) {
#if QUARVOX_VGM_GZIP
    return r.file != nullptr && gzdirect(r.file) == 0;
#else
    (void)r;
    return false;
#endif
}

// Makes at least `want` bytes available at `pos`, unless the log ends first.
// Returns 0 (check `end - pos` for what there is) or -1 for a read failure.
int fill(VgmReader& r, std::size_t want, VgmError& error) {
    // Once at_end is set, a short supply is a normal result and not an error. `want` must not be
    // more than VGM_BUFFER_SIZE. Past this return the bytes move, so a pointer into the buffer
    // from before the call is no longer good.
    if (r.end - r.pos >= want || r.at_end) {
        return 0;
    }
    // Keep what is left, at the front.
    const std::size_t left = r.end - r.pos;
    std::memmove(r.buffer, r.buffer + r.pos, left);
    // Keeps base + pos unchanged by the move: with pos 10 and end 14, the 4 bytes left go to the
    // front, base grows by 10 and pos becomes 0.
    r.base += r.pos;
    r.pos = 0;
    r.end = left;
    if (r.memory != nullptr) {
        take_memory(r);
        return 0;
    }
#if QUARVOX_VGM_GZIP
    while (r.end < want) {
        const int got =
            gzread(r.file, r.buffer + r.end, static_cast<unsigned>(VGM_BUFFER_SIZE - r.end));
        if (got < 0) {
            return read_failure(r, error);
        }
        // A count of 0 comes both at a proper end and where a gzip stream breaks off, and only
        // gzerror() tells the two apart.
        if (got == 0) {
            int code = Z_OK;
            gzerror(r.file, &code);
            if (code != Z_OK) {
                return read_failure(r, error); // a gzip stream cut short
            }
            r.at_end = true;
            return 0;
        }
        r.end += static_cast<std::size_t>(got);
    }
#else
    (void)error;
    r.at_end = true;
#endif
    return 0;
}

// Skips `count` bytes from `pos`. Returns 0, 1 when the log ends first, or -1.
int skip(VgmReader& r, std::uint64_t count, VgmError& error) {
    // `count` may be far larger than the buffer. With 100 bytes buffered and a count of 250, the
    // first pass takes 100, a refill follows, and the rest comes out of the new bytes.
    while (count > 0) {
        if (r.pos == r.end) {
            // The whole buffer is used up, so base moves past it and pos and end restart at 0. If
            // the refill then brings nothing, base + pos is the length of the log, which callers
            // use in their messages and checks.
            r.base += r.end;
            r.pos = 0;
            r.end = 0;
            if (fill(r, 1, error) != 0) {
                return -1;
            }
            if (r.end == 0) {
                return 1;
            }
        }
        const std::uint64_t step = std::min<std::uint64_t>(count, r.end - r.pos);
        r.pos += static_cast<std::size_t>(step);
        count -= step;
    }
    return 0;
}

unsigned long long offset_of(const VgmReader& r) {
    return static_cast<unsigned long long>(r.base + r.pos);
}

} // namespace

// gzclose() also closes the descriptor beneath. A log in memory is not freed, because the reader
// only points at it.
VgmReader::~VgmReader() {
#if QUARVOX_VGM_GZIP
    if (file != nullptr) {
        gzclose(file);
    }
#endif
}

// Keeps the pointer and copies nothing here, so the data must outlive the reading. pos, end, base
// and done are not reset, which means that the reader must be a fresh one.
int vgm_open_memory(VgmReader& reader, const unsigned char* data, std::size_t size,
                    VgmError& error) {
    if (size >= 2 && data[0] == 0x1F && data[1] == 0x8B) {
        return fail(error, "a gzip log, to be inflated first");
    }
    reader.memory = data;
    reader.memory_size = size;
    reader.memory_at = 0;
    // An empty log may come with a null pointer, and fill() knows a memory log by its pointer.
    // With at_end set, fill() returns before it gets to that test.
    reader.at_end = size == 0;
    return 0;
}

#if QUARVOX_VGM_GZIP
// A non-null path wins over fd. The reader takes over fd: gzclose() closes it later, and when the
// open fails it is closed here, since gzdopen() leaves it open in that case.
int vgm_open(VgmReader& reader, const char* path, int fd, VgmError& error) {
    reader.file = path != nullptr ? gzopen(path, "rb") : gzdopen(fd, "rb");
    if (reader.file == nullptr) {
        if (path == nullptr && fd >= 0) {
            close(fd);
        }
        return fail(error, "%s", errno != 0 ? std::strerror(errno) : "cannot open");
    }
    // Half the reader's buffer at most, so that zlib reads and inflates
    // straight into it.
    gzbuffer(reader.file, VGM_BUFFER_SIZE / 4);
    return 0;
}
#endif

// Parses the fixed fields, checks that the data offset is usable, and moves pos to the data. h
// points into the buffer, so every field has to be read before the skip() near the end, which may
// overwrite those bytes.
int vgm_read_header(VgmReader& r, VgmHeader& header, VgmError& error) {
    // The header is 0x40 bytes, but the fields read here end at 0x38, where
    // a log of version 1.50 may start its data.
    constexpr std::size_t HEADER = 0x40;
    constexpr std::size_t FIELDS = 0x38;
    constexpr std::size_t LONGEST_HEADER = 0x100; // the other chips' fields
    if (fill(r, LONGEST_HEADER, error) != 0) {
        return -1;
    }
    const unsigned char* h = r.buffer + r.pos;
    const std::size_t have = r.end - r.pos;
    // The length test stands first, so that memcmp() never looks at bytes that were not read.
    if (have < 4 || std::memcmp(h, "Vgm ", 4) != 0) {
        return fail(error, "not a VGM log (it does not start with \"Vgm \")");
    }
    if (have < FIELDS) {
        return fail(error, "offset 0x%zx: the header is cut off", have);
    }
    header.version = le32(h + 0x08);
    const std::uint32_t eof = le32(h + 0x04);
    // Header offsets count from their own field: 0xFC stored at 0x04 means a file of 0x100 bytes.
    // Zero means that no size is given, and the checks against the file's end are then left out.
    header.file_size = eof != 0 ? std::uint64_t{eof} + 4 : 0;
    const std::uint32_t clock = le32(h + 0x10);
    header.ym2413_clock = clock & 0x3FFFFFFF;
    // Bit 30 of the clock marks a second chip, but counts only if the clock itself is not zero.
    header.two_ym2413 = header.ym2413_clock != 0 && (clock & 0x40000000) != 0;
    header.total_samples = le32(h + 0x18);
    const std::uint32_t loop = le32(h + 0x1C);
    header.loop_offset = loop != 0 ? std::uint64_t{0x1C} + loop : 0;
    const std::uint32_t relative = le32(h + 0x34);
    // Logs before version 1.50, and those with a zero field, have their data at 0x40. A stored
    // 0x0C gives the same place: 0x34 + 0x0C.
    header.data_offset = header.version >= 0x150 && relative != 0
                             ? 0x34 + relative
                             : static_cast<std::uint32_t>(HEADER);
    // The sum above is taken in 32 bits and can wrap: 0xFFFFFFD0 would come out as 0x04. This test
    // must therefore come before data_offset is relied on.
    if (relative > 0xFFFFFFFFu - 0x34) {
        return fail(error, "offset 0x34: the data offset 0x34 + 0x%x is past any file", relative);
    }
    if (header.data_offset < 0x38) {
        return fail(error, "offset 0x34: the data offset 0x%x points into the header",
                    header.data_offset);
    }
    // Equality passes on purpose: such a log has no data at all, and vgm_step() answers it with a
    // plain end.
    if (header.file_size != 0 && header.data_offset > header.file_size) {
        return fail(error,
                    "offset 0x34: the data offset 0x%x is outside the file, which ends at "
                    "0x%llx",
                    header.data_offset, static_cast<unsigned long long>(header.file_size));
    }
    r.two_chips = header.two_ym2413;
    r.file_size = header.file_size;
    r.data_offset = header.data_offset;

    // The other chips' fields, where the header has them: within what was
    // read, before the data, and of a version that has them.
    const auto field = [&](std::size_t offset, std::size_t size, std::uint32_t since) {
        // In a log whose data starts at 0x40, the bytes at 0x74 are already commands, so a field
        // there reads as 0 and not as a clock.
        if (offset + size > std::min<std::size_t>(have, header.data_offset) ||
            header.version < since) {
            return std::uint32_t{0};
        }
        std::uint32_t v = 0;
        // Goes from the last byte to the first, so that the little-endian field ends up with its
        // lowest byte lowest.
        for (std::size_t i = size; i > 0; --i) {
            v = v << 8 | h[offset + i - 1];
        }
        return v;
    };
    header.sn_clock = field(0x0C, 4, 0) & 0x3FFFFFFF;
    header.sn_feedback = static_cast<std::uint16_t>(field(0x28, 2, 0x110));
    header.sn_width = static_cast<std::uint8_t>(field(0x2A, 1, 0x110));
    header.psg_clock = field(0x74, 4, 0x151) & 0x3FFFFFFF;
    header.psg_type = static_cast<std::uint8_t>(field(0x78, 1, 0x151));
    header.psg_flags = static_cast<std::uint8_t>(field(0x79, 1, 0x151));
    const std::uint32_t scc = field(0x9C, 4, 0x161);
    header.scc_clock = scc & 0x7FFFFFFF;
    header.scc_plus = (scc & 0x80000000u) != 0;

    // Move to the data: back within the header, or on past it.
    if (header.data_offset <= r.base + r.end) {
        r.pos = static_cast<std::size_t>(header.data_offset - r.base);
    } else {
        // The buffer holds nothing of the data yet, so all of it is given up and skip() counts
        // from its end.
        r.pos = r.end;
        const int status = skip(r, header.data_offset - (r.base + r.end), error);
        if (status < 0) {
            return -1;
        }
        if (status > 0) {
            return fail(error,
                        "offset 0x%llx: the data offset 0x%x is outside the file, which ends "
                        "at 0x%llx",
                        offset_of(r), header.data_offset, offset_of(r));
        }
    }
    return 0;
}

// Goes forward only, as bytes before the buffer cannot be had again. The commands passed over are
// not looked at, so they give no events and are not counted as skipped. The offset should be the
// start of a command, or the next vgm_step() decodes from the middle of one.
int vgm_skip_to(VgmReader& r, std::uint64_t offset, VgmError& error) {
    const std::uint64_t at = r.base + r.pos;
    if (offset < at) {
        return fail(error, "offset 0x%llx: it lies before the data",
                    static_cast<unsigned long long>(offset));
    }
    if (offset <= r.base + r.end) {
        r.pos = static_cast<std::size_t>(offset - r.base);
        return 0;
    }
    r.pos = r.end;
    const int status = skip(r, offset - (r.base + r.end), error);
    if (status < 0) {
        return -1;
    }
    if (status > 0) {
        return fail(error, "offset 0x%llx: the log ends before it",
                    static_cast<unsigned long long>(offset));
    }
    return 0;
}

// Handles one command. Returns 1 with `event` filled, 0 when the command gave nothing to report
// and the caller should go on, 2 at the end of the log, or -1 for an error. Once done is set, each
// later call returns 2.
int vgm_step(VgmReader& r, VgmEvent& event, VgmError& error) {
    if (r.done) {
        return 2;
    }
    // Having the longest command in the buffer lets the code below read operands through p without
    // a refill in between. Near the end of the log fewer bytes are normal, so the real length is
    // tested again further down.
    if (r.end - r.pos < LONGEST_COMMAND) {
        if (fill(r, LONGEST_COMMAND, error) != 0) {
            return -1;
        }
        if (r.pos == r.end) {
            r.done = true;
            if (offset_of(r) == r.data_offset && r.file_size == r.data_offset) {
                return 2; // a log of no data at all, as its header says
            }
            return fail(error,
                        "offset 0x%llx: the log ends without its end-of-data command 0x66 "
                        "(cut short)",
                        offset_of(r));
        }
    }
    const unsigned char* p = r.buffer + r.pos;
    const unsigned command = p[0];
    const std::size_t length = COMMAND_LENGTH[command];
    if (length == 0) {
        return fail(error, "offset 0x%llx: byte 0x%02x is not a VGM command", offset_of(r),
                    command);
    }
    if (r.end - r.pos < length) {
        return fail(error, "offset 0x%llx: command 0x%02x is cut off by the end of the log",
                    offset_of(r), command);
    }
    // Kept for the data block message, because pos will have moved on by then.
    const unsigned long long at = offset_of(r);
    // pos goes past the command now, while p still points at it; p holds good until the next
    // fill() or skip().
    r.pos += length;
    const auto wait = [&event](std::uint32_t samples) {
        event = VgmEvent{VgmEventKind::wait, 0, 0, 0, samples};
        // A wait of no samples returns 0, so the caller does not get an event that does nothing.
        return samples != 0 ? 1 : 0;
    };
    // 0xA1 is a write to the second YM2413 only if the header announces one; otherwise it falls
    // through and is counted as skipped.
    if (command == YM2413_WRITE || (command == SECOND_YM2413_WRITE && r.two_chips)) {
        event = VgmEvent{VgmEventKind::write,
                         static_cast<std::uint8_t>(command == YM2413_WRITE ? 0 : 1), p[1], p[2], 0};
        return 1;
    }
    if (VGM_COMMAND_KIND[command] == vgm_tables::KIND_WAIT) {
        return wait(VGM_WAIT_SAMPLES[command]);
    }
    // Chip commands become events only when the reader has `others` set, and then they are not
    // counted in skipped. Operands that a command lacks are given as 0: one of 3 bytes fills two
    // and leaves the third 0.
    if (VGM_COMMAND_KIND[command] == vgm_tables::KIND_CHIP && r.others) {
        event = VgmEvent{VgmEventKind::other,
                         0,
                         0,
                         0,
                         0,
                         static_cast<std::uint8_t>(command),
                         {p[1], static_cast<std::uint8_t>(length > 2 ? p[2] : 0),
                          static_cast<std::uint8_t>(length > 3 ? p[3] : 0)}};
        return 1;
    }
    if (command == WAIT_N) {
        // The count is 16 bits, low byte first: DF 02 is 0x02DF, or 735 samples.
        return wait(static_cast<std::uint32_t>(p[1] | p[2] << 8));
    }
    if (command == END_OF_DATA) {
        // Set before the rest is read, so that a failure there is reported once and the next call
        // returns 2.
        r.done = true;
        // What follows (a tag, usually) is read through, so that the gzip
        // stream's own check of its data is made, and so that a log cut
        // short of the end its header gives is found.
        if (gzip_stream(r) || r.file_size != 0) {
            // UINT64_MAX asks for more than any log holds, so a result of 1 is the expected one
            // here. The offset is then the full length of the log, ready to be compared with the
            // header's.
            r.pos = r.end;
            if (skip(r, UINT64_MAX, error) < 0) {
                return -1;
            }
            if (offset_of(r) < r.file_size) {
                return fail(error,
                            "offset 0x%llx: the log ends short of offset 0x%llx, where its "
                            "header (0x04) says it ends (cut short)",
                            offset_of(r), static_cast<unsigned long long>(r.file_size));
            }
        }
        return 2;
    }
    if (VGM_COMMAND_KIND[command] == vgm_tables::KIND_SKIP ||
        VGM_COMMAND_KIND[command] == vgm_tables::KIND_CHIP ||
        (command == SECOND_YM2413_WRITE && !r.two_chips)) {
        ++r.skipped;
        ++r.skipped_by[vgm_chip_of(static_cast<unsigned char>(command))];
    }
    if (command == DATA_BLOCK) {
        // Bit 31 of the size marks some blocks as the second chip's.
        const std::uint32_t size = le32(p + 3) & 0x7FFFFFFF;
        const int status = skip(r, size, error);
        if (status < 0) {
            return -1;
        }
        if (status > 0) {
            return fail(error,
                        "offset 0x%llx: data block of %u byte%s is cut off by the end of the log",
                        at, size, size == 1 ? "" : "s");
        }
    }
    return 0;
}

// Data without the gzip mark 1F 8B is copied as it is, so a caller can pass either kind. When
// inflating fails midway, `out` keeps what came before the failure; only a return of 0 means that
// it is complete.
int vgm_inflate(const unsigned char* data, std::size_t size, std::vector<unsigned char>& out,
                VgmError& error) {
    out.clear();
    if (size < 2 || data[0] != 0x1F || data[1] != 0x8B) {
        out.assign(data, data + size);
        return 0;
    }
#if !QUARVOX_VGM_GZIP
    return fail(error, "a gzip log, to be inflated first");
#else
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer, and so check the
    // stream's CRC and length.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        return fail(error, "cannot inflate the log");
    }
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    unsigned char chunk[65536];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
        if (status == Z_BUF_ERROR && z.avail_in == 0) {
            break;
        }
    }
    inflateEnd(&z);
    // Input that runs out early ends the loop with a status other than Z_STREAM_END, so a cut
    // stream fails here just as a corrupt one does.
    if (status != Z_STREAM_END) {
        return fail(error, "the gzip stream is corrupt or cut short");
    }
    return 0;
#endif
}

// Copies the log into `out`, replacing each YM2413 write by the pairs that `edit` puts into
// `writes`, then corrects the header offsets that this moved. `edit` must return a count from 0 to
// 8, the size of that array; 0 drops the write. The log must be inflated already.
int vgm_edit(const unsigned char* log, std::size_t size, VgmWriteEdit edit, void* context,
             std::vector<unsigned char>& out, VgmError& error) {
    // Requiring 0x40 bytes puts every header field read below inside the log.
    if (size < 0x40 || std::memcmp(log, "Vgm ", 4) != 0) {
        return fail(error, "not a VGM log (it does not start with \"Vgm \")");
    }
    const std::uint32_t version = le32(log + 0x08);
    const std::uint32_t relative = le32(log + 0x34);
    const std::uint64_t data =
        version >= 0x150 && relative != 0 ? 0x34 + std::uint64_t{relative} : 0x40;
    const bool two_chips = (le32(log + 0x10) & 0x40000000u) != 0;
    const std::uint32_t loop_field = le32(log + 0x1C);
    const std::uint64_t loop = loop_field != 0 ? 0x1C + std::uint64_t{loop_field} : 0;
    const std::uint32_t gd3_field = le32(log + 0x14);
    const std::uint64_t gd3 = gd3_field != 0 ? 0x14 + std::uint64_t{gd3_field} : 0;
    if (data > size) {
        return fail(error, "offset 0x34: the data offset 0x%llx is outside the file",
                    static_cast<unsigned long long>(data));
    }
    // The header goes over with its old offsets; they are corrected last, when the new positions
    // are known.
    out.assign(log, log + data);
    std::uint64_t new_loop = 0;
    std::size_t p = static_cast<std::size_t>(data);
    while (p < size) {
        // Must run before the command is written, so that the loop takes in whatever replaces it.
        // With loop and p both at 0x100 and 0x106 bytes written so far, the new loop is at 0x106.
        // Zero can stand for "not found yet" because the header is already in `out`.
        if (loop != 0 && new_loop == 0 && p >= loop) {
            new_loop = out.size() - (p - loop);
        }
        const unsigned command = log[p];
        if (command == END_OF_DATA) {
            break; // the end command and what follows it, as they are
        }
        std::uint64_t length = COMMAND_LENGTH[command];
        if (length == 0) {
            return fail(error, "offset 0x%zx: byte 0x%02x is not a VGM command", p, command);
        }
        // The payload is part of the length, so that its bytes are copied and not taken for
        // commands. The size field is read only if all of it lies within the log.
        if (command == DATA_BLOCK && p + 7 <= size) {
            length = 7 + std::uint64_t{le32(log + p + 3) & 0x7FFFFFFF};
        }
        if (p + length > size) {
            return fail(error, "offset 0x%zx: command 0x%02x is cut off by the end of the log", p,
                        command);
        }
        if (command == YM2413_WRITE || (command == SECOND_YM2413_WRITE && two_chips)) {
            std::uint8_t writes[8][2];
            const int count =
                edit(context, command == YM2413_WRITE ? 0 : 1, log[p + 1], log[p + 2], writes);
            for (int i = 0; i < count; ++i) {
                // The original command byte is reused, so the pairs go to the same chip. Two pairs
                // turn 3 bytes into 6 and move all that follows by 3.
                out.insert(out.end(),
                           {static_cast<unsigned char>(command), writes[i][0], writes[i][1]});
            }
        } else {
            out.insert(out.end(), log + p, log + p + length);
        }
        p += static_cast<std::size_t>(length);
    }
    // The rest (the end command, a GD3 tag) moves by what the edits changed.
    const auto shift = static_cast<std::int64_t>(out.size()) - static_cast<std::int64_t>(p);
    // `shift` has to be worked out before this insert: the sizes differ by the edits alone only
    // while `out` ends at the point that matches p.
    out.insert(out.end(), log + p, log + size);
    const auto put = [&out](std::size_t at, std::uint64_t value) {
        for (int i = 0; i < 4; ++i) {
            out[at + static_cast<std::size_t>(i)] =
                static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
        }
    };
    // Offset fields are stored less their own position, so 0x200 bytes in all are written as
    // 0x1FC.
    put(0x04, out.size() - 4);
    // A tag that lies before p was not in the part that moved as a whole, so its field is left
    // alone. One at 0x500 with a shift of 3 is stored as 0x503 - 0x14, or 0x4EF. The sum is signed
    // because edits can also shorten the log.
    if (gd3 != 0 && gd3 >= p) {
        put(0x14, static_cast<std::uint64_t>(static_cast<std::int64_t>(gd3) + shift) - 0x14);
    }
    if (loop != 0) {
        // Still zero when the loop point lies beyond the place where the walk stopped; it then
        // moves with the rest of the log, by the same shift as the tag.
        if (new_loop == 0) {
            new_loop = static_cast<std::uint64_t>(static_cast<std::int64_t>(loop) + shift);
        }
        put(0x1C, new_loop - 0x1C);
    }
    return 0;
}

} // namespace quarvox
