/*
 * Checks the decoding of register bytes at three levels. The first tests call pack_registers and
 * unpack_registers directly and require each to undo the other. The parameterized tests feed text
 * through a FILE to decode_register_text and compare the bytes or the exact error message. The
 * last tests run the built program and compare its output, error text and exit status.
 * WORKED_BYTES and the WORKED values and texts stand for one patch in several forms, so a change
 * to one has to be carried into the others.
 */
#include "decode.hpp"
#include "registers.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace quarvox::test {
namespace {

using Bytes = std::array<std::int32_t, REGISTER_COUNT>;

// The index is the register number, so 0x61 belongs to register $00 and 0x25 to register $07.
const Bytes WORKED_BYTES = {0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25};

// std::copy checks no bounds, so this relies on image.reg having room for REGISTER_COUNT values.
RegisterImage image_of(const Bytes& bytes) {
    RegisterImage image;
    std::copy(bytes.begin(), bytes.end(), image.reg);
    return image;
}

// A std::array compares element by element with ==, which lets the tests compare a whole image in
// a single assertion.
Bytes bytes_of(const RegisterImage& image) {
    Bytes bytes;
    std::copy(std::begin(image.reg), std::end(image.reg), bytes.begin());
    return bytes;
}

// Backgrounds for the sweeps: every field 0, every field at its limit, the
// worked example.
std::array<Values, 3> record_backgrounds() {
    Values zero;
    Values max;
    for (int i = 0; i < VALUE_COUNT; ++i) {
        zero[static_cast<std::size_t>(i)] = 0;
        // Slots follow the reading order while limits are kept per field, so READ_ORDER has to
        // turn the slot into its field before FIELD_TABLE is asked.
        max[static_cast<std::size_t>(i)] = FIELD_TABLE[READ_ORDER[i].field].max;
    }
    return {zero, max, WORKED};
}

// Packs a record and unpacks it again. On the all-zero background a stray bit set in a
// neighbouring field shows up, and on the all-maximum background a bit wrongly cleared does, so
// the two together catch fields that overlap or are masked too widely.
TEST(UnpackRegisters, GivesBackEveryValidRecordOfASweep) {
    // Each field through its whole range, on each background.
    for (const Values& background : record_backgrounds()) {
        for (int slot = 0; slot < VALUE_COUNT; ++slot) {
            const std::size_t s = static_cast<std::size_t>(slot);
            // The limit is itself a valid value, hence <= and not <.
            for (std::int32_t v = 0; v <= FIELD_TABLE[READ_ORDER[slot].field].max; ++v) {
                // Starting again from the background each time means that only the swept slot
                // differs from it.
                Values values = background;
                values[s] = v;
                RegisterImage image;
                pack_registers(tone_of(values), image);
                ToneParams back;
                unpack_registers(image, back);
                // ASSERT rather than EXPECT: the test stops at the first mismatch instead of
                // printing one for each value of the sweep.
                ASSERT_EQ(values_of(back), values) << "slot " << slot << " value " << v;
                // The carrier gets no TL or FB from the registers, so unpacking has to leave both
                // as PARAM_UNSET whatever the bytes hold.
                ASSERT_EQ(back.op[CARRIER].TL, PARAM_UNSET);
                ASSERT_EQ(back.op[CARRIER].FB, PARAM_UNSET);
            }
        }
    }
}

// The opposite direction to the sweep above: it starts from bytes, so it also covers bit patterns
// that were not produced by pack_registers.
TEST(UnpackRegisters, PackingGivesBackEveryByteAtEveryRegister) {
    // Every byte value at every register, the others at boundary bytes.
    const Bytes backgrounds[] = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0xFF, 0xFF, 0xFF, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x80, 0x01, 0x7F, 0x40, 0x0F, 0xF0, 0x55, 0xAA},
        WORKED_BYTES,
    };
    for (const Bytes& background : backgrounds) {
        for (std::size_t reg = 0; reg < REGISTER_COUNT; ++reg) {
            for (std::int32_t v = 0; v < 256; ++v) {
                Bytes bytes = background;
                bytes[reg] = v;
                ToneParams tone;
                unpack_registers(image_of(bytes), tone);
                RegisterImage again;
                pack_registers(tone, again);
                // The four backgrounds leave this bit clear in register 3, so the mask matters
                // only while register 3 is the one swept: 0xFF there has to come back as 0xDF, and
                // 0x35 as 0x15.
                bytes[3] &= ~0x20; // the one bit no field holds
                ASSERT_EQ(bytes_of(again), bytes) << "register " << reg << " byte " << v;
            }
        }
    }
}

// A null message marks a case that must decode, and only then are the bytes compared; error cases
// leave them as {}.
struct DecodeCase {
    const char* name;
    std::string text;
    Bytes bytes;         // when it decodes
    const char* message; // when it does not: the reason, exactly
};

// GoogleTest finds this operator by the type's namespace and uses it to print the parameter;
// without it a failure would show the struct as raw bytes.
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) {
    return os << c.name;
}

// Needs no state of its own. The parameterized runs are registered under the prefixes Forms/ and
// Errors/, so the plain TEST further down can use the same suite name.
class DecodeRegisterText : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRegisterText, ReadsEightBytesOrSaysWhatIsWrong) {
    const DecodeCase& c = GetParam();
    // The parameter is const and fmemopen takes a pointer to non-const memory, so the stream reads
    // a copy, which has to outlive it.
    std::string text = c.text;
    // fmemopen may refuse a size of 0, so empty input comes from /dev/null. The size leaves out
    // the string's closing NUL, which would otherwise be read as one more input byte.
    std::FILE* in =
        text.empty() ? std::fopen("/dev/null", "r") : fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(in, nullptr);
    RegisterImage image{};
    DecodeError error{};
    const int status = decode_register_text(in, image, error);
    // Closed before any result is checked, because a failing ASSERT returns at once and would
    // leave the stream open.
    std::fclose(in);
    if (c.message == nullptr) {
        // The reason the decoder gave is printed if a case that should decode is refused.
        ASSERT_EQ(status, 0) << error.message;
        EXPECT_EQ(bytes_of(image), c.bytes);
    } else {
        EXPECT_EQ(status, -1);
        EXPECT_STREQ(error.message, c.message);
    }
}

// The registers arrive in the order 7, 0, 3, 1, 5, 2, 6, 4, so the bytes match only if each is
// stored under the register selected for it and not by its place in the text.
const char* const Y_SHUFFLED = "y$9010,$07y$9030,$25\n"
                               "y$9010,$00y$9030,$61\n"
                               "y$9010,$03y$9030,$15\n"
                               "y$9010,$01y$9030,$32\n"
                               "y$9010,$05y$9030,$C3\n"
                               "y$9010,$02y$9030,$60\n"
                               "y$9010,$06y$9030,$47\n"
                               "y$9010,$04y$9030,$F0\n";

// Inputs that must decode. A byte may have one or two digits, in either case, with no prefix, $ or
// 0x, so "f" gives 15 and "$7" gives 7. A comment with ; or # has to be the first thing on its
// line, though blanks, commas and a lone CR may come before it, while // may also follow data.
// Comments may end with the input instead of a line end.
INSTANTIATE_TEST_SUITE_P(
    Forms, DecodeRegisterText,
    ::testing::Values(
        DecodeCase{"RegisterList", WORKED_LIST, WORKED_BYTES, nullptr},
        DecodeCase{"YCommands", WORKED_Y, WORKED_BYTES, nullptr},
        DecodeCase{"YCommandsInAnyOrderAnyCase", Y_SHUFFLED, WORKED_BYTES, nullptr},
        DecodeCase{"PlainUpperCase", "61 32 60 15 F0 C3 47 25", WORKED_BYTES, nullptr},
        DecodeCase{"ZeroXPrefixesAndCommas", "0x61, 0x32,0X60,\t0x15,\n0xf0 0xC3 0x47 0x25",
                   WORKED_BYTES, nullptr},
        DecodeCase{
            "SingleDigitsAndZero", "0 1 f 0x0 $7 00 0x00 $0", {0, 1, 15, 0, 7, 0, 0, 0}, nullptr},
        DecodeCase{"CrLfLines", "61 32 60 15\r\nF0 C3 47 25\r\n", WORKED_BYTES, nullptr},
        DecodeCase{"Comments",
                   "; a patch from a table\n# another note\n  ; indented note\n"
                   "61 32 60 15 // modulator and levels\nF0 C3 47 25//envelopes\n",
                   WORKED_BYTES, nullptr},
        DecodeCase{"HexLettersAtBothEndsInBothCases",
                   "a0 f0 A0 F0 0a 0f 0A 0F",
                   {0xA0, 0xF0, 0xA0, 0xF0, 0x0A, 0x0F, 0x0A, 0x0F},
                   nullptr},
        DecodeCase{"CommentLinesAfterTheData", "61 32 60 15\nF0 C3 47 25\n; a note\n# another\n",
                   WORKED_BYTES, nullptr},
        DecodeCase{"CommentToTheEndWithoutLineEnd", "61 32 60 15 F0 C3 47 25 // last words",
                   WORKED_BYTES, nullptr},
        DecodeCase{"CommentLineToTheEndWithoutLineEnd", "61 32 60 15 F0 C3 47 25\n; last",
                   WORKED_BYTES, nullptr},
        DecodeCase{"CommentAfterBlanksCommasAndLoneCr", " ,\r\t; note\n" + std::string(WORKED_LIST),
                   WORKED_BYTES, nullptr},
        DecodeCase{"UpperCaseYCommands",
                   "Y$9010,$00Y$9030,$61 Y$9010,$01Y$9030,$32 Y$9010,$02Y$9030,$60 "
                   "Y$9010,$03Y$9030,$15 Y$9010,$04Y$9030,$F0 Y$9010,$05Y$9030,$C3 "
                   "Y$9010,$06Y$9030,$47 Y$9010,$07Y$9030,$25",
                   WORKED_BYTES, nullptr},
        DecodeCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBF" + std::string(WORKED_LIST), WORKED_BYTES,
                   nullptr}),
    CaseName{});

INSTANTIATE_TEST_SUITE_P(
    Errors, DecodeRegisterText,
    ::testing::Values(
        DecodeCase{
            "SevenBytes", "61 32 60 15\nF0 C3 47\n", {}, "line 2: expected 8 bytes, found 7"},
        DecodeCase{"Empty", "", {}, "line 1: expected 8 bytes, found 0"},
        DecodeCase{"NineBytes",
                   "61 32 60 15 F0 C3 47 25 00",
                   {},
                   "line 1, column 25: expected 8 bytes, found more"},
        DecodeCase{"NotAHexDigit",
                   "61 32 60 1g F0 C3 47 25",
                   {},
                   "line 1, column 11: 'g' is not a hexadecimal digit"},
        DecodeCase{"ControlByte",
                   "61 32\x01",
                   {},
                   "line 1, column 6: byte 0x01 is not a hexadecimal digit"},
        DecodeCase{"ThreeDigits",
                   "61 320 60",
                   {},
                   "line 1, column 4: more than two hexadecimal digits in one byte"},
        DecodeCase{
            "BarePrefix", "61 0x 60", {}, "line 1, column 6: a space is not a hexadecimal digit"},
        DecodeCase{"CommentMidLine",
                   "61 32 ; note",
                   {},
                   "line 1, column 7: ';' is not a hexadecimal digit"},
        DecodeCase{"SingleSlash",
                   "61 / 32",
                   {},
                   "line 1, column 4: a single '/'; a comment starts with \"//\""},
        DecodeCase{"RegisterGivenTwice",
                   "y$9010,$03y$9030,$15\ny$9010,$03y$9030,$15\n",
                   {},
                   "line 2, column 11: register $03 given twice"},
        DecodeCase{"RegisterMissing",
                   "y$9010,$00y$9030,$61\ny$9010,$01y$9030,$32\n",
                   {},
                   "line 2: register $02 not given"},
        DecodeCase{"RegisterOutsideUserTone",
                   "y$9010,$08y$9030,$00",
                   {},
                   "line 1, column 1: register $08 is not a user-tone register ($00 to $07)"},
        DecodeCase{"OtherAddress",
                   "y$9020,$00",
                   {},
                   "line 1, column 1: address $9020 is neither the register select $9010 nor "
                   "the data $9030"},
        DecodeCase{"DataWithoutSelect",
                   "y$9030,$61",
                   {},
                   "line 1, column 1: a data write with no register selected"},
        DecodeCase{"SelectNeverWritten",
                   "y$9010,$00y$9010,$01",
                   {},
                   "line 1, column 1: register $00 selected but never written"},
        DecodeCase{"ShortAddress",
                   "y$901,$00",
                   {},
                   "line 1, column 1: an address has four hexadecimal digits"},
        DecodeCase{"MissingComma",
                   "y$9010 $00",
                   {},
                   "line 1, column 7: expected ',' after the address, found a space"},
        DecodeCase{"MixedForms",
                   "y$9010,$00y$9030,$61 61",
                   {},
                   "line 1, column 22: a plain byte among y commands"},
        DecodeCase{"MixedFormsTheOtherWay",
                   "61 y$9010,$00",
                   {},
                   "line 1, column 4: a y command among plain bytes"},
        DecodeCase{"StrayTextAmongYCommands",
                   "y$9010,$00y$9030,$61 ;note",
                   {},
                   "line 1, column 22: expected a y command, found ';'"},
        DecodeCase{"UpperCaseGRejected",
                   "61 32 60 15 F0 C3 47 2G",
                   {},
                   "line 1, column 23: 'G' is not a hexadecimal digit"},
        DecodeCase{"LowerCaseGRejected",
                   "g1 32 60 15 F0 C3 47 25",
                   {},
                   "line 1, column 1: 'g' is not a hexadecimal digit"},
        DecodeCase{"BytesWithoutSeparators",
                   "$61$32$60$15$f0$c3$47$25",
                   {},
                   "line 1, column 4: '$' is not a hexadecimal digit"},
        DecodeCase{"YCommandWithoutDollar",
                   "y9010,$00",
                   {},
                   "line 1, column 2: expected '$' after 'y', found '9'"},
        DecodeCase{"SelectWithNoDataAtTheEnd",
                   "y$9010,$00y$9030,$61\ny$9010,$01",
                   {},
                   "line 2, column 1: register $01 selected but never written"},
        DecodeCase{"ByteOrderMarkCutShort",
                   "\xEF\xBB 61",
                   {},
                   "line 1, column 1: byte 0xEF is not a hexadecimal digit"},
        DecodeCase{"EndsAfterTwoBytes", "61 3", {}, "line 1: expected 8 bytes, found 2"},
        DecodeCase{"EndsAtALineEnd", "61 3\n", {}, "line 1: expected 8 bytes, found 2"},
        DecodeCase{"OneValue", "61", {}, "line 1: expected 8 bytes, found 1"},
        DecodeCase{
            "TabCountsOneColumn", "61\t3g", {}, "line 1, column 5: 'g' is not a hexadecimal digit"},
        DecodeCase{
            "Delete", "61 3\x7F", {}, "line 1, column 5: byte 0x7F is not a hexadecimal digit"},
        DecodeCase{
            "YAfterABareByte", "$00y", {}, "line 1, column 4: 'y' is not a hexadecimal digit"},
        DecodeCase{"YAtTheEnd",
                   "y$9010,$00y",
                   {},
                   "line 1, column 12: expected '$' after 'y', found the end of the input"},
        DecodeCase{"FiveDigitAddress",
                   "y$90100,$00",
                   {},
                   "line 1, column 1: an address has four hexadecimal digits"},
        DecodeCase{"ValueWithoutDollar",
                   "y$9010,x05",
                   {},
                   "line 1, column 8: expected '$' before the value, found 'x'"},
        DecodeCase{"AddressAtTheEnd",
                   "y$9010",
                   {},
                   "line 1, column 7: expected ',' after the address, found the end of the input"},
        DecodeCase{"DollarByteAmongYCommands",
                   "y$9010,$00y$9030,$61 $62",
                   {},
                   "line 1, column 22: a plain byte among y commands"}),
    CaseName{});

// y commands for every register but one.
TEST(DecodeRegisterText, NamesTheOneRegisterMissing) {
    for (int missing = 0; missing < REGISTER_COUNT; ++missing) {
        std::string text;
        // A command pair is 20 characters, so with the line end and the NUL it takes 22 of these
        // 32.
        char command[32];
        for (int reg = 0; reg < REGISTER_COUNT; ++reg) {
            if (reg != missing) {
                // The bytes are signed 32-bit values and %X expects an unsigned one, hence the
                // cast.
                std::snprintf(command, sizeof command, "y$9010,$%02Xy$9030,$%02X\n", reg,
                              static_cast<unsigned>(WORKED_BYTES[static_cast<std::size_t>(reg)]));
                text += command;
            }
        }
        std::FILE* in = fmemopen(text.data(), text.size(), "r");
        RegisterImage image{};
        DecodeError error{};
        EXPECT_EQ(decode_register_text(in, image, error), -1);
        std::fclose(in);
        char expected[64];
        std::snprintf(expected, sizeof expected, "line 7: register $%02X not given", missing);
        EXPECT_STREQ(error.message, expected);
    }
}

// The program itself, end to end.
const std::string DECODE = QUARVOX_DECODE_BINARY;
const std::string QUARVOX = QUARVOX_BINARY;
// Made by report_text from the worked values rather than written out, so the tests that compare
// with it do not pin the layout of the text on their own.
const std::string WORKED_TONE_TEXT = report_text(WORKED);

TEST(DecodeProgram, ReadsAFileStandardInputOrDash) {
    TempDir dir;
    const std::string file = dir.write("bytes.txt", WORKED_LIST);
    // All three runs finish while the braced list is being built, before the first result is
    // checked.
    for (const Outcome& got :
         {run_program(DECODE, {file}),
          run_program(DECODE, {}, {.cwd = "", .stdin_path = file.c_str()}),
          run_program(DECODE, {"-"}, {.cwd = "", .stdin_path = file.c_str()})}) {
        EXPECT_EQ(got.out, WORKED_TONE_TEXT);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, 0);
    }
}

// A tone text is named as what it holds, with the programs that take it.
TEST(DecodeProgram, ATonesTextSaysWhatItIs) {
    TempDir dir;
    const std::string file = dir.write("tone.txt", WORKED_TEXT);
    const Outcome r = run_program(DECODE, {file});
    // Status 1 is for input that cannot be used; CommandLineConventions expects 2 for a wrong
    // command line.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quarvox-decode: " + file +
                         ": this is a tone text, the tone's fields already: quarvox turns it into "
                         "register bytes, quarvox-convert into other formats\n");
}

TEST(DecodeProgram, RoundTripsThroughQuarvox) {
    TempDir dir;
    // The last patch has 0xDF and not 0xFF in register 3: bit 5 would be dropped on decoding, and
    // the list that comes back would no longer equal the one that went in.
    const Bytes patches[] = {WORKED_BYTES,
                             {0x71, 0x61, 0x1E, 0x17, 0xEF, 0x7F, 0x00, 0x17},
                             {0, 0, 0, 0, 0, 0, 0, 0},
                             {0xFF, 0xFF, 0xFF, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF}};
    for (const Bytes& patch : patches) {
        std::string list;
        char item[8];
        for (const std::int32_t b : patch) {
            // Lower-case digits, the $ and the space after each byte, the last one included, have
            // to match what QUARVOX prints, since the list serves both as input and as the
            // expected output. The worked patch gives "$61 $32 $60 $15 $f0 $c3 $47 $25 " and a
            // line end.
            std::snprintf(item, sizeof item, "$%02x ", static_cast<unsigned>(b));
            list += item;
        }
        list += "\n";
        const std::string in = dir.write("in.txt", list);
        const Outcome decoded = run_program(DECODE, {in});
        // The next step feeds this output to the second program, so the test stops here if
        // decoding failed.
        ASSERT_EQ(decoded.status, 0) << decoded.err;
        dir.write("tone.txt", decoded.out);
        // Run inside the folder with a bare name, because this program takes an argument that
        // starts with '/' as an option, and an absolute path would start that way.
        const Outcome converted = run_program(QUARVOX, {"tone.txt"}, {.cwd = dir.path()});
        EXPECT_EQ(converted.out, list);
        EXPECT_EQ(converted.status, 0);
    }
}

TEST(DecodeProgram, DropsBit5Of03WithAWarning) {
    TempDir dir;
    // 0x35 is the worked byte 0x15 with bit 5 (0x20) added, so once the bit is dropped the output
    // has to be the worked tone exactly. The warning goes to standard error only and leaves the
    // status at 0.
    const Outcome got = run_program(DECODE, {dir.write("b", "61 32 60 35 F0 C3 47 25")});
    EXPECT_EQ(got.out, WORKED_TONE_TEXT);
    EXPECT_EQ(got.err, "quarvox-decode: warning: bit 5 of register $03 is set; no field holds "
                       "it, so it is dropped\n");
    EXPECT_EQ(got.status, 0);
}

TEST(DecodeProgram, BadInputGetsOneLineAndNoOutput) {
    TempDir dir;
    const Outcome got = run_program(DECODE, {dir.write("b", "61 32 60\n15 F0 C3 47\n")});
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "quarvox-decode: line 2: expected 8 bytes, found 7\n");
    EXPECT_EQ(got.status, 1);

    // A file that cannot be opened is named by its path, followed by the system's own words for
    // the error.
    const Outcome missing = run_program(DECODE, {dir.path() + "/missing.txt"});
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "quarvox-decode: " + dir.path() + "/missing.txt: No such file or directory\n");
    EXPECT_EQ(missing.status, 1);
}

TEST(DecodeProgram, FaultsOfTheEnvironmentAreReported) {
    TempDir dir;
    // Linux lets a directory be opened for reading and fails only the read, so a check of the open
    // alone would miss this.
    const Outcome directory = run_program(DECODE, {dir.path()});
    EXPECT_EQ(directory.err, "quarvox-decode: " + dir.path() + ": Is a directory\n");
    EXPECT_EQ(directory.status, 1);

    // Writes to /dev/full fail with "No space left on device". As standard output is normally
    // buffered, such a failure may appear only when the buffer is flushed, so the program has to
    // check that too before it reports success.
    const Outcome full =
        run_program(DECODE, {dir.write("b", WORKED_LIST)}, {.cwd = "", .stdout_path = "/dev/full"});
    EXPECT_EQ(full.err, "quarvox-decode: cannot write standard output: No space left on device\n");
    EXPECT_EQ(full.status, 1);
}

TEST(DecodeProgram, CommandLineConventions) {
    // Kept for the whole test: -h has to print the same text, and the last check looks for the
    // options section in it.
    const Outcome help = run_program(DECODE, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: quarvox-decode [FILE]\n")) << help.out;
    EXPECT_EQ(run_program(DECODE, {"-h"}).out, help.out);

    const Outcome version = run_program(DECODE, {"--version"});
    // QUARVOX_VERSION has to be a string literal, as it is joined to its neighbours at compile
    // time.
    EXPECT_EQ(version.out, "quarvox-decode " QUARVOX_VERSION "\n");
    EXPECT_EQ(version.status, 0);

    // Help and version to a full disk: a failed write, said so.
    for (const char* option : {"--help", "--version"}) {
        const Outcome full = run_program(DECODE, {option}, {.cwd = "", .stdout_path = "/dev/full"});
        EXPECT_EQ(full.status, 1) << option;
        EXPECT_EQ(full.err,
                  "quarvox-decode: cannot write standard output: No space left on device\n")
            << option;
    }

    // "--" ends the options, so a file may be named "-x.txt".
    TempDir dir;
    dir.write("-x.txt", WORKED_LIST);
    // The file is given by its bare name from inside its folder; with the folder's path in front
    // it would not begin with '-' and would prove nothing.
    const Outcome dashed = run_program(DECODE, {"--", "-x.txt"}, {.cwd = dir.path()});
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_EQ(dashed.out, WORKED_TONE_TEXT);

    // Usage errors quote what was wrong and point to the help.
    const struct {
        // Neither a.txt nor "b c.txt" is created, so the count of files has to be checked before
        // one is opened; otherwise the message would be about a missing file.
        std::vector<std::string> args;
        const char* err;
    } usage[] = {
        {{"-x"}, "quarvox-decode: unknown option '-x'\nTry 'quarvox-decode --help'.\n"},
        {{"--frobnicate"},
         "quarvox-decode: unknown option '--frobnicate'\nTry 'quarvox-decode --help'.\n"},
        {{"a.txt", "b c.txt"},
         "quarvox-decode: only one file may be given; also got 'b c.txt'\n"
         "Try 'quarvox-decode --help'.\n"},
    };
    for (const auto& u : usage) {
        const Outcome got = run_program(DECODE, u.args);
        // In each case the last argument is the one at fault, so it labels the failure.
        EXPECT_EQ(got.status, 2) << u.args.back();
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, u.err);
    }
    EXPECT_NE(help.out.find("\nOptions:\n  -h, --help "), std::string::npos) << help.out;
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// Positions past 2^31 characters are counted right: a line of 2^31 + 4
// blanks, then a character that is wrong there.
TEST(DecodeProgram, PositionsPastTwoToThe31) {
#ifdef QUARVOX_SANITIZED
    // GTEST_SKIP returns from the test, so nothing below it runs in such a build.
    GTEST_SKIP() << "2 GiB through the sanitizers takes minutes; the plain build runs this";
#endif
    // The input is streamed through a pipe, so the 2 GiB never have to exist as a file or in this
    // process's memory.
    int to_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    TempDir dir;
    const std::string err_path = dir.path() + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(to_child[0], STDIN_FILENO);
        close(to_child[0]);
        // The child must not keep the write end: while it held a copy, its own standard input
        // could never reach the end.
        close(to_child[1]);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_WRONLY);
        dup2(err, STDERR_FILENO);
        dup2(null, STDOUT_FILENO);
        // No argument follows the program's name, so it reads standard input. execl is variadic,
        // and its list has to end with a null of type char*.
        execl(QUARVOX_DECODE_BINARY, QUARVOX_DECODE_BINARY, static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the cleanup inherited from the test process,
        // and 127 fails the check for status 1 below.
        _exit(127);
    }
    // With the read end closed here, a child that ends early makes the writes fail; otherwise they
    // would block for good once the pipe was full.
    close(to_child[0]);
    // 2^20 blanks at a time, 2048 times, make 2^31 = 2147483648 characters.
    const std::string blanks(1 << 20, ' ');
    for (int i = 0; i < 2048; ++i) { // 2^31 bytes
        ASSERT_EQ(write(to_child[1], blanks.data(), blanks.size()),
                  static_cast<ssize_t>(blanks.size()));
    }
    // The four blanks take columns 2147483649 to 2147483652, which puts the g at 2147483653,
    // beyond the 2147483647 that a signed 32-bit counter can hold.
    ASSERT_EQ(write(to_child[1], "    g", 5), 5);
    // Closed before the wait, so a child that reads on to the end of its input gets there; waiting
    // first could leave both processes stuck.
    close(to_child[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    // Read only after waitpid, when the child has written all it is going to write.
    EXPECT_EQ(read_file(err_path),
              "quarvox-decode: line 1, column 2147483653: 'g' is not a hexadecimal digit\n");
}

} // namespace
} // namespace quarvox::test
