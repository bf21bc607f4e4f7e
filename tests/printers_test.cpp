/*
 * Checks the exact text that the register and error-report printers write, and the status and
 * message that follow a write to a stream that has already failed. Each test passes its call to
 * `capture` as a lambda taking a `FILE*`, then examines the string that comes back. Report cases
 * go from a short list of numbers through `values_prefix` and `tone_of` to the printer. The tests
 * share only constant data, so they do not depend on the order they run in.
 */
#include "cli.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace quarvox::test {
namespace {

RegisterImage image_of(std::initializer_list<std::int32_t> bytes) {
    // The empty braces zero the image, so a list shorter than `reg` leaves the remaining registers
    // at 0. The list must not be longer than `reg`, since the loop does not check the index.
    RegisterImage image{};
    int i = 0;
    for (const std::int32_t b : bytes) {
        image.reg[i++] = b;
    }
    return image;
}

const RegisterImage WORKED_IMAGE = image_of({0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25});

TEST(RegisterListing, WorkedExampleInBothForms) {
    EXPECT_EQ(capture([](std::FILE* f) { print_register_list(f, WORKED_IMAGE); }), WORKED_LIST);
    EXPECT_EQ(capture([](std::FILE* f) { print_y_commands(f, WORKED_IMAGE); }), WORKED_Y);
}

TEST(RegisterListing, PadsWithZerosAndWritesLowerCaseHex) {
    // 0, 1 and 0xF need a leading zero, 0x10 and 0x0A would expose swapped digits, and the others
    // show the case of the letters.
    const RegisterImage image = image_of({0, 1, 0xF, 0x10, 0xAB, 0xFF, 0x0A, 0xDF});
    EXPECT_EQ(capture([&](std::FILE* f) { print_register_list(f, image); }),
              "$00 $01 $0f $10 $ab $ff $0a $df \n");
    // Only a piece is matched: register $05 is the sixth value, 0xFF, and a line break must follow
    // it.
    const std::string y = capture([&](std::FILE* f) { print_y_commands(f, image); });
    EXPECT_NE(y.find("y$9010,$05y$9030,$ff\n"), std::string::npos) << y;
}

struct ReportCase {
    const char* name;
    Values values;
    const char* text;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case name instead of
// the structure's raw contents.
std::ostream& operator<<(std::ostream& os, const ReportCase& c) {
    return os << c.name;
}

class ErrorReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReport, WritesTheRecordInTheToneFileLayout) {
    const ReportCase& c = GetParam();
    const ToneParams tone = tone_of(c.values);
    const std::string text = capture([&](std::FILE* f) { print_error_report(f, tone); });
    // The literal fixes the layout independently of `report_text`, so a mistake shared by the
    // printer and that builder still fails here.
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text, report_text(c.values)) << "the tests' own report builder agrees";
}

// Values fill the report in order: two on the first row, then eleven on each of the next two, with
// -1 wherever the list has ended. In the wide case the 14th value, 123, therefore opens the last
// row. The first row pads with a zero (5 gives 05), the others with a blank.
INSTANTIATE_TEST_SUITE_P(Cases, ErrorReport,
                         ::testing::Values(ReportCase{"ModulatorArOf16", values_prefix({32, 5, 16}),
                                                      ";TL FB\n"
                                                      " 32 05\n"
                                                      ";AR DR SL RR KL ML AM PM EG KR WF\n"
                                                      " 16 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1\n"
                                                      " -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1\n"},
                                           ReportCase{"NothingRead", values_prefix({}),
                                                      ";TL FB\n"
                                                      " -1 -1\n"
                                                      ";AR DR SL RR KL ML AM PM EG KR WF\n"
                                                      " -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1\n"
                                                      " -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1\n"},
                                           ReportCase{"WideValuesWidenTheColumn",
                                                      values_prefix({100, 5, 15, 0, 4, 7, 1, 1, 0,
                                                                     1, 1, 0, 0, 123}),
                                                      ";TL FB\n"
                                                      " 100 05\n"
                                                      ";AR DR SL RR KL ML AM PM EG KR WF\n"
                                                      " 15  0  4  7  1  1  0  1  1  0  0\n"
                                                      " 123 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1\n"},
                                           ReportCase{"SaturatedRun", values_prefix({INT32_MAX}),
                                                      ";TL FB\n"
                                                      " 2147483647 -1\n"
                                                      ";AR DR SL RR KL ML AM PM EG KR WF\n"
                                                      " -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1\n"
                                                      " -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1\n"}),
                         CaseName{});

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// A good tone written to a stream whose earlier write already failed: the
// failure is not forgotten, and "Error." is said once.
TEST(WriteOutcome, AnEarlierFailedWriteIsAFailure) {
    TempDir dir;
    const std::string path = dir.path() + "/out";
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fgetc(out); // a stream opened for writing cannot be read: its error flag is set
    ASSERT_TRUE(std::ferror(out));
    // The status is checked inside the lambda because `capture` hands back only the text written
    // to `e`.
    const std::string err =
        capture([&](std::FILE* e) { EXPECT_EQ(write_outcome(0, tone_of(WORKED), 0, out, e), 1); });
    std::fclose(out);
    EXPECT_EQ(err, "Error.\n");
}

} // namespace
} // namespace quarvox::test
