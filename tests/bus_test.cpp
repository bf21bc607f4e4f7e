// The whole chip's bus: write lists and the canonical schedule of a log.
#include "bus.hpp"
#include "vgm.hpp"

#include "support.hpp"
#include "vgm_log.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace quarvox {
namespace {

struct Event {
    std::int64_t position;
    bool data;
    int value;
    bool operator==(const Event&) const = default;
};

std::vector<Event> events_of(const std::vector<BusEvent>& events) {
    std::vector<Event> out;
    for (const BusEvent& e : events) {
        out.push_back({e.position, e.data, e.value});
    }
    return out;
}

int read_list(const std::string& text, Schedule& schedule, std::string& message) {
    PlayError error{};
    const int status = read_write_list(text.data(), text.size(), schedule, error);
    message = error.message;
    return status;
}

// A line without cycles puts the address at cycle 13 of its frame and the
// data at 16; CR LF lines read as LF lines; a single write takes one cycle.
TEST(WriteList, LinesAndTheirCycles) {
    Schedule lf;
    Schedule crlf;
    std::string message;
    ASSERT_EQ(read_list("render 2 10\n3 20 19\n5 -- 09 4\n6 0E -- 1\n", lf, message), 0) << message;
    ASSERT_EQ(read_list("render 2 10\r\n3 20 19\r\n5 -- 09 4\r\n6 0E -- 1\r\n", crlf, message), 0)
        << message;
    const std::vector<Event> expected = {{3 * 18 + 13, false, 0x20},
                                         {3 * 18 + 16, true, 0x19},
                                         {5 * 18 + 4, true, 0x09},
                                         {6 * 18 + 1, false, 0x0E}};
    EXPECT_EQ(events_of(lf.events[0]), expected);
    EXPECT_EQ(events_of(crlf.events[0]), expected);
    EXPECT_EQ(lf.start, 2u);
    EXPECT_EQ(lf.count, 10u);
}

TEST(WriteList, RefusedLinesSayWhich) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"render 0 100 5\n", "line 1: expected 'render START COUNT'"},
        {"render 0 10\n1a 10 20\n", "line 2: expected 'F AA DD [AC DC]'"},
        {"render 0 10\n5 10 20 7\n", "line 2: expected one cycle after a single write"},
        {"render 0 10\n5 10 20 7 9 11\n", "line 2: expected 'F AA DD [AC DC]'"},
        {"render 0 10\n5 10 20 7 9 11 13\n", "line 2: too many words"},
        {"render 0 10\n5 -- --\n", "line 2: a byte is two hexadecimal digits or --"},
    };
    for (const auto& c : cases) {
        Schedule schedule;
        std::string message;
        EXPECT_EQ(read_list(c.text, schedule, message), -1) << c.text;
        EXPECT_EQ(message, c.message) << c.text;
    }
}

// The schedule of a log file, with `passes` passes (the later ones from
// its loop offset, as quarvox-play follows a loop).
int schedule_file(const std::string& path, Schedule& schedule, int passes = 1,
                  const std::uint8_t* tone = nullptr, const std::uint8_t* picked = nullptr) {
    for (int pass = 0; pass < passes; ++pass) {
        VgmReader reader;
        VgmError error;
        VgmHeader header;
        PlayError why;
        if (vgm_open(reader, path.c_str(), -1, error) != 0 ||
            vgm_read_header(reader, header, error) != 0 ||
            (pass > 0 && vgm_skip_to(reader, header.loop_offset, error) != 0) ||
            schedule_vgm(reader, header, tone, schedule, why, false, picked) != 0) {
            return -1;
        }
    }
    return 0;
}

// A log read from memory gives the schedule the same log gives from a file,
// whatever the buffer's refills cut (a log longer than the reader's buffer);
// a gzip log in memory is refused, to be inflated first.
TEST(CanonicalSchedule, FromMemoryAsFromAFile) {
    test::TempDir dir;
    test::Log log;
    for (int i = 0; i < 40000; ++i) {
        log.write(0x10, i & 0xFF).write(0x20, 0x10 | (i & 1)).wait(1 + i % 5);
    }
    const std::string bytes = log.end().bytes();
    ASSERT_GT(bytes.size(), VGM_BUFFER_SIZE * 2);
    Schedule from_file;
    ASSERT_EQ(schedule_file(dir.write("m.vgm", bytes), from_file), 0);
    VgmReader reader;
    VgmError error;
    VgmHeader header;
    PlayError why;
    Schedule from_memory;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    ASSERT_EQ(vgm_open_memory(reader, data, bytes.size(), error), 0);
    ASSERT_EQ(vgm_read_header(reader, header, error), 0) << error.message;
    ASSERT_EQ(schedule_vgm(reader, header, nullptr, from_memory, why), 0) << why.message;
    EXPECT_EQ(events_of(from_memory.events[0]), events_of(from_file.events[0]));
    EXPECT_EQ(from_memory.count, from_file.count);

    const unsigned char gzip[] = {0x1F, 0x8B, 8, 0};
    VgmReader packed;
    EXPECT_EQ(vgm_open_memory(packed, gzip, sizeof gzip, error), -1);
    EXPECT_STREQ(error.message, "a gzip log, to be inflated first");
}

// Command j at the log's time t goes out at a = max(floor(t x clock /
// 176400), the last data + 21), its data at a + 3: commands of one instant
// are 24 cycles apart, and a write soon after a wait may be held back too.
TEST(CanonicalSchedule, WritesSpacedByTheClockAndTheBus) {
    test::TempDir dir;
    test::Log log;
    log.write(0x30, 0x10).write(0x10, 0xAC).wait(1).write(0x20, 0x19).wait(735).write(0x20, 0x09);
    log.wait(735).end();
    Schedule s;
    ASSERT_EQ(schedule_file(dir.write("a.vgm", log.bytes()), s), 0);
    // floor(1 x 3579545 / 176400) = 20 < 27 + 21; floor(736 x 3579545 /
    // 176400) = 14935.
    const std::vector<Event> expected = {
        {0, false, 0x30},  {3, true, 0x10},  {24, false, 0x10},    {27, true, 0xAC},
        {48, false, 0x20}, {51, true, 0x19}, {14935, false, 0x20}, {14938, true, 0x09}};
    EXPECT_EQ(events_of(s.events[0]), expected);
    EXPECT_TRUE(s.events[1].empty());
    EXPECT_FALSE(s.two_chips);
    // floor(1471 x 3579545 / 3175200) frames.
    EXPECT_EQ(s.count, 1471ull * 3579545 / 3175200);
}

// A loop's pass follows on: its first write is spaced from the last data of
// the pass before, and its times go on from the end of that pass.
TEST(CanonicalSchedule, LoopPassesKeepTheSpacing) {
    test::TempDir dir;
    test::Log log;
    log.write(0x30, 0x10);
    const std::size_t loop_at = log.data_offset + log.commands.size();
    log.write(0x10, 0xAC).end(); // no wait: the loop starts at the same instant
    std::string bytes = log.bytes();
    const auto relative = static_cast<std::uint32_t>(loop_at - 0x1C);
    for (int i = 0; i < 4; ++i) {
        bytes[0x1C + static_cast<std::size_t>(i)] = static_cast<char>((relative >> (8 * i)) & 0xFF);
    }
    Schedule s;
    ASSERT_EQ(schedule_file(dir.write("l.vgm", bytes), s, 3), 0);
    const std::vector<Event> expected = {{0, false, 0x30},  {3, true, 0x10},   {24, false, 0x10},
                                         {27, true, 0xAC},  {48, false, 0x10}, {51, true, 0xAC},
                                         {72, false, 0x10}, {75, true, 0xAC}};
    EXPECT_EQ(events_of(s.events[0]), expected);
}

// A second YM2413 (0xA1) has a schedule of its own, spaced on its own bus;
// a gzip log is read as the plain one.
TEST(CanonicalSchedule, TwoChipsAndGzip) {
    test::TempDir dir;
    test::Log log;
    log.clock = 3579545 | 1u << 30;
    log.write(0x30, 0x10).write2(0x31, 0x20).write2(0x11, 0x40).wait(100).end();
    const std::string plain = log.bytes();
    Schedule s;
    ASSERT_EQ(schedule_file(dir.write("two.vgm", plain), s), 0);
    EXPECT_TRUE(s.two_chips);
    EXPECT_EQ(events_of(s.events[0]), (std::vector<Event>{{0, false, 0x30}, {3, true, 0x10}}));
    EXPECT_EQ(events_of(s.events[1]),
              (std::vector<Event>{
                  {0, false, 0x31}, {3, true, 0x20}, {24, false, 0x11}, {27, true, 0x40}}));

    uLongf packed_size = compressBound(static_cast<uLong>(plain.size())) + 32;
    std::string packed(packed_size, '\0');
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK); // gzip
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    packed.resize(z.total_out);
    deflateEnd(&z);
    EXPECT_TRUE(
        looks_like_vgm(reinterpret_cast<const unsigned char*>(packed.data()), packed.size()));
    Schedule g;
    ASSERT_EQ(schedule_file(dir.write("two.vgz", packed), g), 0);
    EXPECT_EQ(events_of(g.events[0]), events_of(s.events[0]));
    EXPECT_EQ(events_of(g.events[1]), events_of(s.events[1]));
    EXPECT_EQ(g.count, s.count);
}

// Short waits (0x7n) last n + 1 samples.
TEST(CanonicalSchedule, ShortWaits) {
    test::TempDir dir;
    test::Log log;
    log.op({0x70}).write(0x30, 0x10).op({0x7F}).op({0x7F}).write(0x30, 0x20).end();
    Schedule s;
    ASSERT_EQ(schedule_file(dir.write("w.vgm", log.bytes()), s), 0);
    ASSERT_EQ(s.events[0].size(), 4u);
    EXPECT_EQ(s.events[0][0].position, 3579545 / 176400);        // after 1 sample
    EXPECT_EQ(s.events[0][2].position, 33ll * 3579545 / 176400); // after 1 + 16 + 16
    EXPECT_EQ(s.count, 33ull * 3579545 / 3175200);
}

// The reader takes the log through a buffer: commands of every length
// across its edge, at every alignment, are read whole.
TEST(CanonicalSchedule, CommandsAcrossTheReadersBufferEdge) {
    test::TempDir dir;
    for (int shift = 0; shift < 7; ++shift) {
        test::Log log;
        for (int i = 0; i < shift; ++i) {
            log.op({0x70});
        }
        int writes = 0;
        while (log.data_offset + log.commands.size() < VGM_BUFFER_SIZE - 40) {
            log.write(0x10 + writes % 9, writes & 0xFF);
            ++writes;
        }
        // Near the edge: writes, five-byte seeks and a data block in turn.
        while (log.data_offset + log.commands.size() < VGM_BUFFER_SIZE + 40) {
            log.write(0x10 + writes % 9, writes & 0xFF);
            ++writes;
            log.op({0xE0, 0, 0, 0, 0});
            log.op({0x67, 0x66, 0x00, 2, 0, 0, 0, 0xAA, 0xBB});
        }
        log.wait(10).end();
        Schedule s;
        ASSERT_EQ(schedule_file(dir.write("e.vgm", log.bytes()), s), 0) << shift;
        ASSERT_EQ(s.events[0].size(), 2u * static_cast<std::size_t>(writes)) << shift;
        for (int i = 0; i < writes; ++i) {
            const BusEvent& address = s.events[0][2 * static_cast<std::size_t>(i)];
            const BusEvent& data = s.events[0][2 * static_cast<std::size_t>(i) + 1];
            ASSERT_EQ(address.value, 0x10 + i % 9) << shift << " write " << i;
            ASSERT_EQ(data.value, i & 0xFF) << shift << " write " << i;
        }
        EXPECT_EQ(s.count, static_cast<std::uint64_t>(shift + 10) * 3579545 / 3175200) << shift;
    }
}

} // namespace
// A tone replaced while the log holds it: the log A, B, A, each written a
// byte at a time, with A replaced by C. While the log's $00-$07 are not A
// the chip gets the log's bytes; the write that completes A gives it C, the
// written register first and then every other; the write that ends A gives
// the log's own bytes back the same way.
TEST(CanonicalSchedule, AToneReplacedWhileTheLogHoldsIt) {
    test::TempDir dir;
    test::Log log;
    const std::vector<int> a = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    const std::vector<int> b = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27};
    log.tone(a).key_on(0).wait(735).tone(b).wait(735).tone(a).wait(735).end();
    const std::uint8_t picked[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    const std::uint8_t c[8] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37};
    Schedule s;
    ASSERT_EQ(schedule_file(dir.write("abc.vgm", log.bytes()), s, 1, c, picked), 0);
    std::vector<std::pair<int, int>> tone_writes; // (register, value) of $00-$07
    int selected = -1;
    for (const BusEvent& e : s.events[0]) {
        if (!e.data) {
            selected = e.value;
        } else if (selected < 8) {
            tone_writes.emplace_back(selected, e.value);
        }
    }
    const std::vector<std::pair<int, int>> expected = {
        // A written: the log's bytes, until the last makes it A: then C.
        {0, 0x10},
        {1, 0x11},
        {2, 0x12},
        {3, 0x13},
        {4, 0x14},
        {5, 0x15},
        {6, 0x16},
        {7, 0x37},
        {0, 0x30},
        {1, 0x31},
        {2, 0x32},
        {3, 0x33},
        {4, 0x34},
        {5, 0x35},
        {6, 0x36},
        // B's first byte ends A: the log's bytes back.
        {0, 0x20},
        {1, 0x11},
        {2, 0x12},
        {3, 0x13},
        {4, 0x14},
        {5, 0x15},
        {6, 0x16},
        {7, 0x17},
        {1, 0x21},
        {2, 0x22},
        {3, 0x23},
        {4, 0x24},
        {5, 0x25},
        {6, 0x26},
        {7, 0x27},
        // A again.
        {0, 0x10},
        {1, 0x11},
        {2, 0x12},
        {3, 0x13},
        {4, 0x14},
        {5, 0x15},
        {6, 0x16},
        {7, 0x37},
        {0, 0x30},
        {1, 0x31},
        {2, 0x32},
        {3, 0x33},
        {4, 0x34},
        {5, 0x35},
        {6, 0x36}};
    EXPECT_EQ(tone_writes, expected);
    // Every write still keeps the bus's spacing.
    for (std::size_t i = 2; i < s.events[0].size(); i += 2) {
        EXPECT_GE(s.events[0][i].position, s.events[0][i - 1].position + 21) << i;
    }
}

} // namespace quarvox
