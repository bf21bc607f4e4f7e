/*
 * Checks how the text of a tone file becomes a record of 24 values, which status comes back, and
 * where a bad or cut input stops the read. Table cases write a text to a temporary file, read it
 * into a fresh record and compare the status and the stored values. Two further fixtures attach a
 * read function to a scanner instead: one fails after a set number of bytes, the other hands out
 * pieces as a pipe would. The remaining tests drive single scanner steps, or count open
 * descriptors around repeated reads. Records are made anew before a read because a failed read
 * leaves the values stored so far in place.
 */
#include "reader.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace quarvox::test {
namespace {

using namespace std::string_literals;

// The worked example after its TL and FB, on one line.
const std::string TAIL = " 15 0 4 7 1 1 0 1 1 0 0 12 3 2 5 0 2 0 0 1 1 1";
// The worked example, all 24 values on one line.
const std::string LINE = "32 5" + TAIL;

// One input and what it must leave behind. The text is a std::string and not a C string because
// one input holds NUL bytes in its middle. The expected values cover the unread positions too, so
// a value stored after the point of failure is caught as well as a missing one.
struct ReadCase {
    const char* name;
    std::string text;
    int status;
    Values values;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter of a failed
// case, so it must stay in the namespace of ReadCase.
std::ostream& operator<<(std::ostream& os, const ReadCase& c) {
    return os << c.name;
}

// The table cases run under the prefix Cases/, which keeps them apart from the plain TEST cases
// that reuse the name ReadToneFile without using this fixture.
class ReadToneFile : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadToneFile, StoresEachValueAndStopsAtTheFirstFailure) {
    const ReadCase& c = GetParam();
    TempDir dir;
    ToneParams tone = make_tone();
    EXPECT_EQ(read_tone_file(dir.write("tone.txt", c.text).c_str(), tone), c.status);
    // The status alone would not do: an early end, a stray letter and an out-of-range value all
    // give -1, and the stored values tell where the read stopped. For "32 8" both numbers are
    // expected, since an out-of-range value is stored before the read fails.
    EXPECT_EQ(values_of(tone), c.values);
    // The carrier's TL and FB are never read.
    EXPECT_EQ(tone.op[CARRIER].TL, PARAM_UNSET);
    EXPECT_EQ(tone.op[CARRIER].FB, PARAM_UNSET);
}

// Padding that brings what follows it to the reader's buffer boundary.
std::string fill_to_boundary(std::size_t used, char c) {
    // `used` counts the bytes after the padding that still belong to the buffer, so it must not
    // exceed SCANNER_BUFFER_SIZE: the subtraction is unsigned and would wrap. With 1, one byte is
    // left free, and "\r\n" behind the padding puts the CR in the last byte of one buffer and the
    // LF in the first byte of the next.
    return std::string(SCANNER_BUFFER_SIZE - used, c);
}

// Comment lines of every length from 0 to `longest` characters, one after
// another: each line end falls at a different offset.
std::string comment_lines(std::size_t longest, const char* line_end) {
    std::string text;
    for (std::size_t n = 0; n <= longest; ++n) {
        // With "\n" and `longest` 2 the text is ";\n;c\n;cc\n", whose line feeds sit at offsets 1,
        // 4 and 8.
        text += ";" + std::string(n, 'c') + line_end;
    }
    return text;
}

// 4294967301 is 2^32 + 5: cut to 32 bits it would become 5, a valid first value, so the case
// expects INT32_MAX and a range failure. Outside a comment a CR needs an LF behind it: "32 05\r15
// 0" stops after 5. Inside a comment a lone CR is plain text. Byte 0xFF is tried in a comment
// because, held in a signed char, it equals -1, the usual EOF value. The s suffix on the text with
// \0 keeps what follows the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadToneFile,
    ::testing::Values(
        // Layout and separators
        ReadCase{"WorkedExample", WORKED_TEXT, 0, WORKED},
        ReadCase{"AllOnOneLine", LINE, 0, WORKED},
        ReadCase{"OnePerLine",
                 "32\n5\n15\n0\n4\n7\n1\n1\n0\n1\n1\n0\n0\n12\n3\n2\n5\n0\n2\n0\n0\n1\n1\n1", 0,
                 WORKED},
        ReadCase{"CommaSeparated", "32,5" + TAIL, 0, WORKED},
        ReadCase{"SpacedComma", "32 , 5" + TAIL, 0, WORKED},
        ReadCase{"CommentAfterNumber", "32;x\n5" + TAIL, 0, WORKED},
        ReadCase{"TabNulAndSemicolonRuns", "\t32\t\0\0,,5"s + TAIL, 0, WORKED},
        ReadCase{"LeadingZeros", "0032 005" + TAIL, 0, WORKED},
        ReadCase{"CrLfLineEnds", ";TL FB\r\n 32 05\r\n;AR\r\n" + TAIL.substr(1) + "\r\n", 0,
                 WORKED},
        ReadCase{"TextAfterLastValue", LINE + "x and anything else", 0, WORKED},
        ReadCase{"LetterDirectlyBehindLastDigit", LINE + "x", 0, WORKED},
        ReadCase{"ByteFFInComment", ";\xff\xff\n" + LINE, 0, WORKED},
        // Missing values
        ReadCase{"OnlyTlAndFb", "32 5", -1, values_prefix({32, 5})},
        ReadCase{"LetterAfterNumber", "12x 5", -1, values_prefix({12})},
        ReadCase{"MinusSign", "-1", -1, values_prefix({})},
        ReadCase{"Period", "32.5", -1, values_prefix({32})},
        ReadCase{"ByteFFWhereValueExpected", "32 \xff", -1, values_prefix({32})},
        ReadCase{"CommentRunsToEndOfInput", "32 5 ;no line end", -1, values_prefix({32, 5})},
        ReadCase{"LoneCrWithHeaderComment", ";TL FB\r 32 05\r15", -1, values_prefix({})},
        ReadCase{"LoneCrWithoutComments", "32 05\r15 0", -1, values_prefix({32, 5})},
        ReadCase{"Byte1AEndsInput", "32 5\x1a" + TAIL, -1, values_prefix({32, 5})},
        ReadCase{"Byte1AInsideComment", "32 5 ;x\x1a\n" + TAIL, -1, values_prefix({32, 5})},
        // Ranges
        ReadCase{"TlAtLimit", "63 5" + TAIL, 0,
                 Values{63, 5, 15, 0, 4, 7, 1, 1, 0, 1, 1, 0, 0, 12, 3, 2, 5, 0, 2, 0, 0, 1, 1, 1}},
        ReadCase{"TlAboveLimit", "64 5", -1, values_prefix({64})},
        ReadCase{"TlOfHundred", "100", -1, values_prefix({100})},
        ReadCase{"FbAboveLimit", "32 8", -1, values_prefix({32, 8})},
        ReadCase{"ModulatorArAboveLimit", "32 5 16 0", -1, values_prefix({32, 5, 16})},
        ReadCase{"KlAboveLimit", "32 5 15 0 4 7 4", -1, values_prefix({32, 5, 15, 0, 4, 7, 4})},
        ReadCase{"AmAboveLimit", "32 5 15 0 4 7 1 1 2", -1,
                 values_prefix({32, 5, 15, 0, 4, 7, 1, 1, 2})},
        ReadCase{"CarrierWfAboveLimit", "32 5 15 0 4 7 1 1 0 1 1 0 0 12 3 2 5 0 2 0 0 1 1 2", -1,
                 Values{32, 5, 15, 0, 4, 7, 1, 1, 0, 1, 1, 0, 0, 12, 3, 2, 5, 0, 2, 0, 0, 1, 1, 2}},
        ReadCase{"FailureInsideCarrierLine", "32 5 15 0 4 7 1 1 0 1 1 0 0 12 3 x", -1,
                 values_prefix({32, 5, 15, 0, 4, 7, 1, 1, 0, 1, 1, 0, 0, 12, 3})},
        ReadCase{"HugeDigitRunSaturates", "99999999999999999999999", -1,
                 values_prefix({INT32_MAX})},
        ReadCase{"TwoToThe32PlusFiveIsOutOfRange", "4294967301", -1, values_prefix({INT32_MAX})},
        ReadCase{"LargestInt32", "2147483647", -1, values_prefix({INT32_MAX})},
        // Buffer boundaries: a CR LF pair, a lone CR, a long comment, a 0x1A
        ReadCase{"CrLfSplitAcrossRefill", fill_to_boundary(1, ' ') + "\r\n" + LINE, 0, WORKED},
        ReadCase{"LoneCrAtEndOfBuffer", fill_to_boundary(1, ' ') + "\r" + LINE, -1,
                 values_prefix({})},
        ReadCase{"CommentLongerThanBuffer",
                 ";" + std::string(3 * SCANNER_BUFFER_SIZE, 'c') + "\n" + LINE, 0, WORKED},
        ReadCase{"CommentBlockOfEveryLineLength", comment_lines(100, "\n") + LINE, 0, WORKED},
        ReadCase{"CommentBlockWithCrLf", comment_lines(40, "\r\n") + LINE, 0, WORKED},
        ReadCase{"CommentBlockLongerThanBuffer", comment_lines(600, "\n") + LINE, 0, WORKED},
        ReadCase{"CommentBlockEndsAtIndentedComment", ";a\n;b\n ;c\n" + LINE, 0, WORKED},
        ReadCase{"CommentBlockLeavesTheValueAfterIt", ";a\n;b\nx" + LINE, -1, values_prefix({})},
        ReadCase{"CommentBlockLoneCrIsCommentText", ";a\r32\n;b\r5\n" + LINE, 0, WORKED},
        ReadCase{"LineFeedInLastByteThenComment",
                 ";" + fill_to_boundary(2, 'c') + "\n;next\n" + LINE, 0, WORKED},
        ReadCase{"LineFeedInLastByteThenValue", ";" + fill_to_boundary(2, 'c') + "\n" + LINE, 0,
                 WORKED},
        ReadCase{"SemicolonInFirstByteOfNextBuffer",
                 ";" + fill_to_boundary(2, 'c') + "\n;" + std::string(100, 'c') + "\n" + LINE, 0,
                 WORKED},
        ReadCase{"NumberSplitAcrossRefill", fill_to_boundary(1, ' ') + "32 5" + TAIL, 0, WORKED},
        ReadCase{"Byte1AInSecondBuffer", fill_to_boundary(0, ' ') + "32 5\x1a" + TAIL, -1,
                 values_prefix({32, 5})},
        ReadCase{"Byte1ALateInFirstBuffer", fill_to_boundary(20, ' ') + "32 5 15\x1a" + TAIL, -1,
                 values_prefix({32, 5, 15})},
        ReadCase{"ExactlyOneBufferLastValueInLastByte", fill_to_boundary(LINE.size(), ' ') + LINE,
                 0, WORKED},
        ReadCase{"EmptyFile", "", -1, values_prefix({})},
        // The saturation edge
        ReadCase{"JustBelowSaturation", "2147483646", -1, values_prefix({2147483646})},
        ReadCase{"JustAboveSaturation", "2147483648", -1, values_prefix({INT32_MAX})}),
    CaseName{});

// A comment line of every length ahead of the values: its line end, where the
// comment block ends, falls at every offset of the block scan's chunks.
TEST(ReadToneFile, CommentOfEveryLengthBeforeTheValues) {
    TempDir dir;
    // With n characters the line feed is at offset n + 1. ASSERT ends the loop at the first length
    // that fails, and the streamed n names it.
    for (std::size_t n = 0; n <= 70; ++n) {
        ToneParams tone = make_tone();
        const std::string text = ";" + std::string(n, 'c') + "\n" + LINE;
        ASSERT_EQ(read_tone_file(dir.write("tone.txt", text).c_str(), tone), 0) << n;
        ASSERT_EQ(values_of(tone), WORKED) << n;
    }
}

// Input served from memory, `chunk` bytes a read at most, that fails with a
// read error once `fail_at` bytes have been served.
struct FailingInput {
    std::string data;
    // An offset into `data`, not a number of calls. If it lay beyond the end of `data` no failure
    // would occur: the input would end with a read of 0 bytes.
    std::size_t fail_at;
    std::size_t chunk = SCANNER_BUFFER_SIZE;
    // Bytes served so far. It stays at or below both `fail_at` and the size of `data`, which keeps
    // the unsigned differences in failing_read from wrapping.
    std::size_t pos = 0;
};

// Serves as the scanner's source: a positive result counts the bytes put in the buffer, 0 is the
// end of the input and -1 an error. Bytes ahead of the limit arrive by a read that succeeds, and
// the error comes with the next call and stays. With "3" and `fail_at` 1 the first call returns 1,
// the second -1.
long failing_read(void* context, unsigned char* buffer, std::size_t size) {
    FailingInput& in = *static_cast<FailingInput*>(context);
    if (in.pos >= in.fail_at) {
        return -1;
    }
    // The smallest of four limits: room in the buffer, size of a piece, bytes before the failure,
    // bytes left. With pieces of 7, `fail_at` 51 and `pos` 49 it is 2.
    const std::size_t n = std::min({size, in.chunk, in.fail_at - in.pos, in.data.size() - in.pos});
    std::copy_n(in.data.data() + in.pos, n, buffer);
    in.pos += n;
    return static_cast<long>(n);
}

struct ReadErrorCase {
    const char* name;
    std::string text;
    std::size_t fail_at;
    int status;
    Values values;
};

std::ostream& operator<<(std::ostream& os, const ReadErrorCase& c) {
    return os << c.name;
}

class ReadError : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(ReadError, FailsTheReadWhereItHappens) {
    const ReadErrorCase& c = GetParam();
    // Reads of 7 bytes split the text at many places, while the larger size lets one read fill the
    // buffer; the outcome must be the same. The source and the scanner are made anew in each round
    // because serving moves `pos`, and the source is passed by address, so it has to outlive the
    // reading.
    for (const std::size_t chunk : {SCANNER_BUFFER_SIZE, std::size_t{7}}) {
        FailingInput in{c.text, c.fail_at, chunk};
        ToneScanner scanner;
        scanner_attach_source(failing_read, &in, scanner);
        ToneParams tone = make_tone();
        EXPECT_EQ(read_tone_scanner(scanner, tone), c.status) << "reads of " << chunk;
        EXPECT_EQ(values_of(tone), c.values) << "reads of " << chunk;
    }
}

// The worked example with its last value written "01", and that value split
// by the buffer boundary: padding and the values up to its "0", then its "1".
const std::string LINE_01 = "32 5" + TAIL.substr(0, TAIL.size() - 1) + "01";
// LINE_01 has 51 characters, so its first 50 end exactly at the boundary, with the "0" in the
// buffer's last byte. A reader that took this 0 for the whole value would report success, since 0
// is in range, and the cut would go unnoticed.
const std::string CUT_LAST =
    fill_to_boundary(LINE_01.size() - 1, ' ') + LINE_01.substr(0, LINE_01.size() - 1);
// Expected when the end of the last number was not seen: 23 values are stored and the last is
// still unset.
const Values WORKED_BUT_LAST = [] {
    Values v = WORKED;
    v[VALUE_COUNT - 1] = PARAM_UNSET;
    return v;
}();

// A number counts once the character after it, or the end of the input, has been seen. LINE is 50
// characters long: with `fail_at` 51 the space behind the last digit still arrives, and the read
// succeeds although the source would fail further on. In the case after a boundary, "32 5 " fills
// the last five bytes of the buffer and the 3 bytes served beyond it are " 15", so 15 is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadError,
    ::testing::Values(
        ReadErrorCase{"AtTheStart", LINE, 0, -1, values_prefix({})},
        ReadErrorCase{"InsideTheFirstValue", "3", 1, -1, values_prefix({})},
        ReadErrorCase{"CutsTheLastValueAtTheBoundary", CUT_LAST + "1\n", SCANNER_BUFFER_SIZE, -1,
                      WORKED_BUT_LAST},
        ReadErrorCase{"WhereTheLastValueWouldEnd", fill_to_boundary(LINE.size(), ' ') + LINE + "\n",
                      SCANNER_BUFFER_SIZE, -1, WORKED_BUT_LAST},
        ReadErrorCase{"InTheMiddleAfterABoundary", fill_to_boundary(5, ' ') + "32 5 " + TAIL,
                      SCANNER_BUFFER_SIZE + 3, -1, values_prefix({32, 5})},
        ReadErrorCase{"AfterTheLastValueAndItsEnd", LINE + " ;" + std::string(100000, 'c'),
                      LINE.size() + 1, 0, WORKED}),
    CaseName{});

// Input served from memory in the pieces a pipe would give.
struct ChunkedInput {
    // One entry is one read. An empty entry would look like the end of the input, as it gives a
    // read of 0 bytes.
    std::vector<std::string> chunks;
    std::size_t next = 0;
};

// Hands over a chunk whole and does not split it, so a chunk must fit in the room the scanner
// offers. Once the chunks are used up, further calls return 0, the end of the input.
long chunked_read(void* context, unsigned char* buffer, std::size_t size) {
    ChunkedInput& in = *static_cast<ChunkedInput*>(context);
    if (in.next == in.chunks.size()) {
        return 0;
    }
    const std::string& chunk = in.chunks[in.next++];
    EXPECT_LE(chunk.size(), size);
    std::copy_n(chunk.data(), chunk.size(), buffer);
    return static_cast<long>(chunk.size());
}

struct ChunkCase {
    const char* name;
    std::vector<std::string> chunks;
    int status;
    Values values;
};

std::ostream& operator<<(std::ostream& os, const ChunkCase& c) {
    return os << c.name;
}

class ReadInPieces : public ::testing::TestWithParam<ChunkCase> {};

// Each read of a pipe brings what is there: a line end, a comment or a CR LF
// split between reads reads as in one piece, and no byte is read twice.
TEST_P(ReadInPieces, AsInOnePiece) {
    const ChunkCase& c = GetParam();
    ChunkedInput in{c.chunks};
    ToneScanner scanner;
    // A source is attached in place of a temporary file because a file would not let the test
    // choose where one read ends and the next begins.
    scanner_attach_source(chunked_read, &in, scanner);
    ToneParams tone = make_tone();
    EXPECT_EQ(read_tone_scanner(scanner, tone), c.status);
    EXPECT_EQ(values_of(tone), c.values);
}

// The worked example's first twelve values and its last twelve.
const std::string FIRST_12 = "32 5 15 0 4 7 1 1 0 1 1 0";
const std::string LAST_12 = "0 12 3 2 5 0 2 0 0 1 1 1";
// The PARAM_UNSET in 13th place marks where reading must stop. The worked example has a 0 there,
// so a value read too far would show as 0.
const Values FIRST_12_ONLY = values_prefix({32, 5, 15, 0, 4, 7, 1, 1, 0, 1, 1, 0, PARAM_UNSET});

// A CR at the end of a read cannot be judged before the next read: with "\n" behind it reading
// goes on, with the "0" of LAST_12 behind it reading stops at twelve values. The 0x1A is joined to
// "c\n" from a literal of its own because a hex escape takes all the hex digits that follow, so
// "\x1Ac" would be a single escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadInPieces,
    ::testing::Values(
        ChunkCase{
            "CrLfSplitAfterALineEnd", {"\n", FIRST_12 + " ", "\r", "\n" + LAST_12}, 0, WORKED},
        ChunkCase{
            "LoneCrAtTheEndOfARead", {"\n", FIRST_12 + " ", "\r", LAST_12}, -1, FIRST_12_ONLY},
        ChunkCase{"CommentEndsWithTheRead", {";" + std::string(300, 'c') + "\n", LINE}, 0, WORKED},
        ChunkCase{
            "CommentLineEndInTheNextRead", {";" + std::string(300, 'c'), "\n" + LINE}, 0, WORKED},
        ChunkCase{"CommentBlockEndsWithTheRead",
                  {FIRST_12 + "\n;a\n;bb\n;" + std::string(200, 'c') + "\n", LAST_12},
                  0,
                  WORKED},
        // 0x1A ends the input, also inside a comment late in a read.
        ChunkCase{"EndOfFileByteInAComment",
                  {FIRST_12 + "\n;" + std::string(5000, 'c') + "\x1A" + "c\n" + LAST_12},
                  -1,
                  FIRST_12_ONLY},
        ChunkCase{"EndOfFileByteInACommentOfTheNextRead",
                  {FIRST_12 + "\n;" + std::string(100, 'c'), "cc\x1A\n" + LAST_12},
                  -1,
                  FIRST_12_ONLY}),
    CaseName{});

TEST(ReadToneFile, FailsWithRecordUntouchedWhenFileCannotBeOpened) {
    TempDir dir;
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // deduce.
    for (const char* name : {static_cast<const char*>(nullptr), "", "/nonexistent/tone.txt"}) {
        ToneParams tone = make_tone();
        EXPECT_EQ(read_tone_file(name, tone), -1);
        EXPECT_EQ(values_of(tone), values_prefix({}));
    }
    // On Linux a directory can be opened for reading, but its bytes cannot be read, so it may take
    // another path than a name that does not open.
    ToneParams tone = make_tone();
    EXPECT_EQ(read_tone_file(dir.path().c_str(), tone), -1) << "a directory reads as empty";
    EXPECT_EQ(values_of(tone), values_prefix({}));
}

// The iteration holds a descriptor of its own, which is counted too. It appears in both counts
// that are compared and so cancels out.
int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST(ReadToneFile, ReleasesTheFileOnEveryPath) {
    TempDir dir;
    const std::string files[] = {
        dir.write("good.txt", WORKED_TEXT), dir.write("empty.txt", ""),
        dir.write("range.txt", "64"),       dir.write("letter.txt", "32 x"),
        dir.write("early.txt", "32 5 1"),   dir.path(),
    };
    const int before = open_descriptors();
    // A path that kept one descriptor per read would raise the count by 200. The statuses are
    // ignored, since good and bad files are mixed on purpose.
    for (int round = 0; round < 200; ++round) {
        for (const std::string& file : files) {
            ToneParams tone = make_tone();
            read_tone_file(file.c_str(), tone);
        }
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(ToneScanner, LeavesTheLookaheadOnTheCharacterAfterANumber) {
    TempDir dir;
    ToneScanner s;
    // One call has to pass a space, a comment and a CR LF before it reaches the number; leading
    // zeros are digits, so 007 gives 7.
    ASSERT_EQ(scanner_open(dir.write("t", " ;c\r\n007x").c_str(), s), 0);
    EXPECT_EQ(scanner_read_number(s), 7);
    EXPECT_EQ(s.lookahead, 'x');
    // -1 cannot be mistaken for a number, as a minus sign is not read as part of one.
    EXPECT_EQ(scanner_read_number(s), -1);
    EXPECT_EQ(s.lookahead, 'x') << "a failed read consumes nothing";
}

TEST(ToneScanner, CommentSkipStopsOnItsLineFeed) {
    TempDir dir;
    ToneScanner s;
    ASSERT_EQ(scanner_open(dir.write("t", ";a\rb\r\nZ").c_str(), s), 0);
    // The lone CR after "a" is passed over as comment text; the skip ends at the line feed of the
    // later CR LF.
    scanner_skip_comment(s);
    EXPECT_EQ(s.lookahead, '\n');
    scanner_skip_comment(s);
    EXPECT_EQ(s.lookahead, '\n') << "a comment skip on an LF stays there";
    scanner_skip_separators(s);
    EXPECT_EQ(s.lookahead, 'Z');
}

} // namespace
} // namespace quarvox::test

namespace quarvox {
namespace {

// Its namesake above lives in the unnamed namespace of quarvox::test, so the two do not clash. The
// iterator's own descriptor is in this count as well.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Every path through the reader closes what it opened: a good file, a bad
// one, one cut short, a directory, a missing file, many times over.
TEST(ReaderFiles, NoDescriptorIsLeftOpen) {
    test::TempDir dir;
    const std::string good =
        dir.write("good.txt", "32 5 15 0 4 7 1 1 0 1 1 0 0 12 3 2 5 0 2 0 0 1 1 1\n");
    // 99 is above the third value's limit of 15, so this read ends on a range failure, while "32
    // 5" runs out of input.
    const std::string bad = dir.write("bad.txt", "32 5 99");
    const std::string cut = dir.write("cut.txt", "32 5");
    const std::string missing = dir.path() + "/missing.txt";
    // Counted after the files are written, so that just the 1000 reads lie between the two counts.
    const std::size_t before = open_descriptors();
    for (int round = 0; round < 200; ++round) {
        for (const std::string& name : {good, bad, cut, dir.path(), missing}) {
            ToneParams tone = make_tone();
            read_tone_file(name.c_str(), tone);
        }
    }
    EXPECT_EQ(open_descriptors(), before);
}

} // namespace
} // namespace quarvox
