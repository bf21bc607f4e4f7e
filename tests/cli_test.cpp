// End-to-end runs of the built program: standard output, standard error and
// exit status, byte for byte.
#include "support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarvox::test {
namespace {

using namespace std::string_literals;

const std::string PROGRAM = QUARVOX_BINARY;

// Expected on standard error in every usage case below, including the run without arguments, which
// still ends with status 0.
const std::string USAGE = "Usage: quarvox [options] textfile\n"
                          "(Options)\n"
                          "  /y : output y command sequence.\n";

// The worked tone on a single line: TL and FB, then eleven values for each of the two operators, 2
// + 11 + 11 = 24. It has no line end, so the text stops right after the last digit and cases can
// append bytes directly behind it.
const std::string LINE = "32 5 15 0 4 7 1 1 0 1 1 0 0 12 3 2 5 0 2 0 0 1 1 1";

// Both streams are compared whole, so a case has to state the complete text of each, final line
// end included.
struct RunCase {
    const char* name;
    std::vector<std::string> args; // run in a directory holding tone.txt
    std::string tone_text;
    std::string out;
    std::string err;
    int status;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of a dump of the struct, so it has to stay in the namespace of RunCase.
std::ostream& operator<<(std::ostream& os, const RunCase& c) {
    return os << c.name;
}

// Holds no state. Each instantiation prefixes the suite name, as in Listings/Program, which keeps
// these cases apart from the plain TEST(Program, ...) tests further down.
class Program : public ::testing::TestWithParam<RunCase> {};

TEST_P(Program, WritesExactlyWhatIsExpected) {
    const RunCase& c = GetParam();
    TempDir dir;
    // Written for every case, even one that names another file or none, so a failure there is due
    // to the arguments and not to an empty directory.
    dir.write("tone.txt", c.tone_text);
    // Running inside the directory lets the cases use bare names; an absolute path starts with '/'
    // and would be taken for an option.
    const Outcome got = run_program(PROGRAM, c.args, {.cwd = dir.path()});
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
}

// The report for an empty prefix of values, expected wherever the failure comes before the first
// value is read.
const std::string UNREAD = report_text(values_prefix({}));

// Different spellings of one tone, which must all give the same listing. In NulSeparators the s
// suffix keeps the literal from ending at its first NUL, and the second NUL is written \000
// because an octal escape takes up to three digits: a shorter \05 would be the single byte 5 and
// swallow the digit. LastFileNameWins passes although its first file does not exist.
INSTANTIATE_TEST_SUITE_P(
    Listings, Program,
    ::testing::Values(
        RunCase{"RegisterList", {"tone.txt"}, WORKED_TEXT, WORKED_LIST, "", 0},
        RunCase{"SlashY", {"/y", "tone.txt"}, WORKED_TEXT, WORKED_Y, "", 0},
        RunCase{"DashY", {"-y", "tone.txt"}, WORKED_TEXT, WORKED_Y, "", 0},
        RunCase{"CharactersAfterYIgnored", {"/yes", "tone.txt"}, WORKED_TEXT, WORKED_Y, "", 0},
        RunCase{"OptionAfterFileAndTwice", {"tone.txt", "-y", "/y"}, WORKED_TEXT, WORKED_Y, "", 0},
        RunCase{"LastFileNameWins", {"missing.txt", "tone.txt"}, WORKED_TEXT, WORKED_LIST, "", 0},
        RunCase{"CrLfLineEnds",
                {"tone.txt"},
                ";TL FB\r\n 32 05\r\n;AR DR\r\n 15 00 04 07 01 01 00 01 01 00 00\r\n"
                " 12 03 02 05 00 02 00 00 01 01 01\r\n",
                WORKED_LIST,
                "",
                0},
        RunCase{"NulSeparators",
                {"tone.txt"},
                "32\0\0005 15 0 4 7 1 1 0 1 1 0 0 12 3 2 5 0 2 0 0 1 1 1"s,
                WORKED_LIST,
                "",
                0},
        RunCase{"ByteFFInComment", {"tone.txt"}, ";\xff\n" + LINE, WORKED_LIST, "", 0},
        RunCase{"EndsInsideLastNumber", {"tone.txt"}, LINE, WORKED_LIST, "", 0},
        RunCase{"TextAfterLastValue", {"tone.txt"}, LINE + "x\xff garbage", WORKED_LIST, "", 0}),
    CaseName{});

// A failed read still prints the report, with the values read so far and -1 for the rest. In
// ModulatorArOf16 the 16 is out of range yet shown, and the 0 and 4 behind it are not read. Forty
// nines stop at INT32_MAX instead of wrapping. LINE.substr(4) drops "32 5", so valid values follow
// the 0x1A byte and must stay unread. A lone CR does not end a comment, so LoneCrLineEnds is one
// long comment.
INSTANTIATE_TEST_SUITE_P(
    Failures, Program,
    ::testing::Values(
        RunCase{"ModulatorArOf16",
                {"tone.txt"},
                "32 5 16 0 4",
                ";TL FB\n"
                " 32 05\n"
                ";AR DR SL RR KL ML AM PM EG KR WF\n"
                " 16 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1\n"
                " -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1\n",
                "Error.\n",
                1},
        RunCase{"CannotOpen", {"missing.txt"}, "", UNREAD, "Error.\n", 1},
        RunCase{"NoFileName", {"/y"}, "", UNREAD, "Error.\n", 1},
        RunCase{"EmptyArgumentIsAFileName", {""}, "", UNREAD, "Error.\n", 1},
        RunCase{"LoneCrLineEnds", {"tone.txt"}, ";TL FB\r 32 05\r", UNREAD, "Error.\n", 1},
        RunCase{"Byte1AEndsInput",
                {"tone.txt"},
                "32 5\x1a" + LINE.substr(4),
                report_text(values_prefix({32, 5})),
                "Error.\n",
                1},
        RunCase{"ByteFFWhereValueExpected",
                {"tone.txt"},
                "32 5 \xff",
                report_text(values_prefix({32, 5})),
                "Error.\n",
                1},
        RunCase{"HugeDigitRun",
                {"tone.txt"},
                "32 " + std::string(40, '9'),
                report_text(values_prefix({32, INT32_MAX})),
                "Error.\n",
                1},
        RunCase{"EndInsideComment",
                {"tone.txt"},
                "32 ;x",
                report_text(values_prefix({32})),
                "Error.\n",
                1},
        RunCase{"EndInsideNumber",
                {"tone.txt"},
                "32 5 1",
                report_text(values_prefix({32, 5, 1})),
                "Error.\n",
                1},
        RunCase{"EndAfterCr",
                {"tone.txt"},
                "32 5\r",
                report_text(values_prefix({32, 5})),
                "Error.\n",
                1},
        RunCase{"EndInsideSeparators",
                {"tone.txt"},
                "32 5 ,\t\n",
                report_text(values_prefix({32, 5})),
                "Error.\n",
                1},
        RunCase{"FailureInCarrierLine",
                {"tone.txt"},
                "32 5 15 0 4 7 1 1 0 1 1 0 0 12 3 2 5 0 2 0 0 1 16",
                report_text(values_prefix({32, 5,  15, 0, 4, 7, 1, 1, 0, 1, 1, 0,
                                           0,  12, 3,  2, 5, 0, 2, 0, 0, 1, 16})),
                "Error.\n",
                1}),
    CaseName{});

// The character after '/' or '-' decides: "/tmp/tone.txt" is refused for its 't', just as "/yes"
// is accepted above for its 'y'. A usage error leaves standard output empty even if a good file
// name came first.
INSTANTIATE_TEST_SUITE_P(
    Usage, Program,
    ::testing::Values(
        RunCase{"NoArguments", {}, WORKED_TEXT, "", USAGE, 0},
        RunCase{"UnknownOptionBeforeFile", {"-x", "tone.txt"}, WORKED_TEXT, "", USAGE, 1},
        RunCase{"UnknownOptionAfterFile", {"tone.txt", "-q"}, WORKED_TEXT, "", USAGE, 1},
        RunCase{"UpperCaseY", {"/Y", "tone.txt"}, WORKED_TEXT, "", USAGE, 1},
        RunCase{"BareDash", {"-", "tone.txt"}, WORKED_TEXT, "", USAGE, 1},
        RunCase{"BareSlash", {"tone.txt", "/"}, WORKED_TEXT, "", USAGE, 1},
        RunCase{"AbsolutePathIsAnOption", {"/tmp/tone.txt"}, WORKED_TEXT, "", USAGE, 1}),
    CaseName{});

TEST(Program, UnknownOptionStopsTheScanBeforeAnyFileIsOpened) {
    TempDir dir;
    // A FIFO with no writer would block an open for reading forever.
    ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
    // The FIFO comes first on purpose: a program that opened files as it met them would hang here
    // before it saw -x.
    const Outcome got = run_program(PROGRAM, {"fifo", "-x"}, {.cwd = dir.path()});
    EXPECT_EQ(got.err, USAGE);
    EXPECT_EQ(got.status, 1);
}

// Standard output that cannot be written: a full device, or no stream at all.
TEST(Program, FailedWriteToStandardOutputIsAnError) {
    TempDir dir;
    dir.write("tone.txt", WORKED_TEXT);
    // The modulator AR of 16 makes the read fail as well, so this file brings two failures into
    // one run.
    dir.write("bad.txt", "32 5 16");
    // On Linux /dev/full opens normally and fails each write with ENOSPC, so the error shows up
    // only when output is written or flushed.
    const RunOptions full{.cwd = dir.path(), .stdout_path = "/dev/full"};
    const RunOptions closed{.cwd = dir.path(), .close_stdout = true};
    for (const RunOptions& options : {full, closed}) {
        // The first element spells out its type because the element type of the list cannot be
        // deduced from the bare braces that follow.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"tone.txt"}, {"/y", "tone.txt"}, {"bad.txt"}}) {
            const Outcome got = run_program(PROGRAM, args, options);
            const std::string where = args.back() + (options.close_stdout ? ", closed" : ", full");
            EXPECT_EQ(got.err, "Error.\n") << where << ": one line, even when the read failed too";
            EXPECT_EQ(got.status, 1) << where;
        }
    }
}

// On Linux a directory can be opened for reading and the error comes from the read itself, so this
// takes another path than a missing file but must end the same way.
TEST(Program, DirectoryReadsAsAnEmptyFile) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path() + "/tones").c_str(), 0700), 0);
    const Outcome got = run_program(PROGRAM, {"tones"}, {.cwd = dir.path()});
    EXPECT_EQ(got.out, UNREAD);
    EXPECT_EQ(got.err, "Error.\n");
    EXPECT_EQ(got.status, 1);
}

TEST(Program, UnreadableFileCannotBeOpened) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "running as root, which may read any file whatever its mode";
    }
    TempDir dir;
    ASSERT_EQ(chmod(dir.write("tone.txt", WORKED_TEXT).c_str(), 0), 0);
    const Outcome got = run_program(PROGRAM, {"tone.txt"}, {.cwd = dir.path()});
    EXPECT_EQ(got.out, UNREAD);
    EXPECT_EQ(got.err, "Error.\n");
    EXPECT_EQ(got.status, 1);
}

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// A co-process that writes a tone and waits for the bytes: quarvox must answer
// as soon as the values are in, without waiting for the end of the input.
TEST(Program, AnswersAPipeThatStaysOpen) {
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child puts the pipe ends on its standard streams first and then drops the originals;
        // a write end kept open here would stop its own input from ever ending.
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) {
            close(fd);
        }
        // A name that does not start with '/', which would be an option.
        if (chdir("/") == 0) {
            execl(QUARVOX_BINARY, QUARVOX_BINARY, "dev/stdin", static_cast<char*>(nullptr));
        }
        // _exit skips the exit handlers and stdio buffers inherited from the test process; the
        // status 127 then fails the last check.
        _exit(127);
    }
    close(to_child[0]);
    // Without this the parent would hold a writer of its own, and read could not report the end of
    // the output if the child died.
    close(from_child[1]);
    const std::string tone = WORKED_TEXT;
    ASSERT_EQ(write(to_child[1], tone.data(), tone.size()), static_cast<ssize_t>(tone.size()));

    // The listing arrives while the pipe is still open.
    std::string out;
    pollfd ready{from_child[0], POLLIN, 0};
    // Ten seconds without output make poll return 0 and end the loop, so a program that waits for
    // the end of its input fails the comparison instead of hanging the test.
    while (out.find('\n') == std::string::npos && poll(&ready, 1, 10000) == 1) {
        char buffer[256];
        const ssize_t n = read(from_child[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(out, WORKED_LIST);
    // Must come after the comparison, since closing earlier would give the child the end of input
    // this test withholds. It comes before waitpid so that a child still reading can finish.
    close(to_child[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(from_child[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
} // namespace quarvox::test
