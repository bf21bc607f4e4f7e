// What every companion program owes its surroundings: a closed or broken
// standard output, the names of bad options, terminals, signals in the middle
// of a write, outputs that would take the place of an input.
#include "audio.hpp"
#include "support.hpp"
#include "vgm_log.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quarvox::test {
namespace {

const std::string QUARVOX = QUARVOX_BINARY;
const std::string DECODE = QUARVOX_DECODE_BINARY;
const std::string RENDER = QUARVOX_RENDER_BINARY;
const std::string RIP = QUARVOX_RIP_BINARY;
const std::string PIANO = QUARVOX_EXAMPLES "/piano.txt";
const std::vector<int> VIOLIN = {0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17};

// A log that plays one user tone once.
std::string one_tone_log() {
    return Log().tone(VIOLIN).key_on(0).wait(735).key_off(0).wait(735).end().bytes();
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct StreamCase {
    std::string name;
    std::string program;
    std::vector<std::string> args; // "LOG" stands for a one-tone log
};

std::vector<std::string> with_log(const std::vector<std::string>& args, const TempDir& dir) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
        out.push_back(a == "LOG" ? dir.write("song.vgm", one_tone_log()) : a);
    }
    return out;
}

const StreamCase STREAM_CASES[] = {
    {"RenderWav", RENDER, {PIANO}},
    {"RenderFlac", RENDER, {PIANO, "--format", "flac"}},
    {"RenderRaw", RENDER, {PIANO, "--format", "raw"}},
    {"RenderWavNative", RENDER, {PIANO, "--rate", "native"}},
    {"Rip", RIP, {"LOG"}},
    {"RipList", RIP, {"-q", "--format", "list", "LOG"}},
    {"Decode", DECODE, {QUARVOX_SOURCE_DIR "/fuzz/corpus-decode/plain.txt"}},
    {"Converter", QUARVOX, {PIANO}},
};

class ClosedOutput : public ::testing::TestWithParam<StreamCase> {};

// A closed standard output: no file the program opens may take its place;
// the write fails with a message and status 1.
TEST_P(ClosedOutput, FailsWithStatusOne) {
    const StreamCase& c = GetParam();
    TempDir dir;
    RunOptions closed;
    closed.close_stdout = true;
    const Outcome r = run_program(c.program, with_log(c.args, dir), closed);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(r.err.empty());
    if (c.program != QUARVOX) {
        EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ClosedOutput, ::testing::ValuesIn(STREAM_CASES), CaseName());

class BrokenPipe : public ::testing::TestWithParam<StreamCase> {};

// A reader that went away: status 1 and, from the companions, not a word.
TEST_P(BrokenPipe, EndsWithStatusOneQuietly) {
    const StreamCase& c = GetParam();
    TempDir dir;
    RunOptions broken;
    broken.broken_pipe = true;
    const Outcome r = run_program(c.program, with_log(c.args, dir), broken);
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    if (c.program != QUARVOX) {
        EXPECT_EQ(r.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, BrokenPipe, ::testing::ValuesIn(STREAM_CASES), CaseName());

struct OptionCase {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string message;
};

class BadOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(BadOption, NamesTheOptionAsWritten) {
    const OptionCase& c = GetParam();
    const Outcome r = run_program(c.program, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(c.message + "\nTry '", 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, BadOption,
    ::testing::Values(
        OptionCase{"ClusterFirst", RENDER, {"-xyz"}, "quarvox-render: unknown option '-x'"},
        OptionCase{"ClusterAfterAValue",
                   RENDER,
                   {"-v", "3", "-bz"},
                   "quarvox-render: unknown option '-b'"},
        OptionCase{"ClusterAfterALong",
                   RENDER,
                   {"--sustain", "-xz"},
                   "quarvox-render: unknown option '-x'"},
        OptionCase{"LongAfterALong",
                   RENDER,
                   {"--sustain", "--frob"},
                   "quarvox-render: unknown option '--frob'"},
        OptionCase{
            "LongWithValue", RENDER, {"--frob=3"}, "quarvox-render: unknown option '--frob'"},
        OptionCase{
            "ShortMissingValue", RENDER, {"-l"}, "quarvox-render: option '-l' needs a value"},
        OptionCase{"LongMissingValue",
                   RENDER,
                   {"--fnum"},
                   "quarvox-render: option '--fnum' needs a value"},
        OptionCase{"LongOfAShortMissingValue",
                   RENDER,
                   {"--sustain", "--length"},
                   "quarvox-render: option '--length' needs a value"},
        OptionCase{"RipCluster", RIP, {"-qx", "a.vgm"}, "quarvox-rip: unknown option '-x'"},
        OptionCase{"RipLong", RIP, {"-q", "--frob"}, "quarvox-rip: unknown option '--frob'"},
        OptionCase{"RipMissing", RIP, {"--dir"}, "quarvox-rip: option '--dir' needs a value"},
        OptionCase{"Decode", DECODE, {"-x"}, "quarvox-decode: unknown option '-x'"}),
    CaseName());

// The long forms that go with the short ones.
TEST(Programs, LongFormsOfTheShortOptions) {
    TempDir dir;
    EXPECT_EQ(run_program(RENDER, {PIANO, "--output", dir.path() + "/a.wav"}).status, 0);
    EXPECT_EQ(read_file(dir.path() + "/a.wav").substr(0, 4), "RIFF");
    const std::string log = dir.write("song.vgm", one_tone_log());
    const Outcome r = run_program(RIP, {"--quiet", "--dir", dir.path() + "/t", log});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/t/song-01.txt"));
}

// Audio goes to no terminal, whatever name the terminal has.
TEST(Programs, RenderRefusesATerminalByName) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string name = ttyname(slave);
    const Outcome r = run_program(RENDER, {PIANO, "--format", "wav", "-o", name});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("will not write audio to a terminal"), std::string::npos) << r.err;
    // Nothing reached the terminal.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char byte;
    EXPECT_EQ(read(master, &byte, 1), -1);
    close(master);
    close(slave);
}

// A render with a long way to go, started on its own, to be interrupted.
pid_t start_render(const std::string& out) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        const rlimit no_core{0, 0}; // SIGQUIT would leave a core
        setrlimit(RLIMIT_CORE, &no_core);
        execl(RENDER.c_str(), RENDER.c_str(), PIANO.c_str(), "-n", "C4,D4,E4,F4", "-l", "3600s",
              "-o", out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Waits until the process `pid` writes its output: an unnamed file open in
// `dir` (its descriptor's link reads "DIR/#INODE (deleted)").
bool output_begun(pid_t pid, const std::string& dir) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
            const std::string link = std::filesystem::read_symlink(e.path(), ec).string();
            if (link.rfind(dir + "/#", 0) == 0) {
                return true;
            }
        }
        usleep(10000);
    }
    return false;
}

class Interrupted : public ::testing::TestWithParam<int> {};

// A signal in the middle of a render, SIGKILL too: no temporary file is left,
// the old output stays as it was, and the program ends by the signal.
TEST_P(Interrupted, LeavesTheOldOutputAndNoTemporaryFile) {
    const int sig = GetParam();
    TempDir dir;
    const std::string out = dir.write("out.wav", "old");
    const pid_t pid = start_render(out);
    const bool begun = output_begun(pid, dir.path());
    kill(pid, begun ? sig : SIGKILL); // never left running
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(begun);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.wav"});
    EXPECT_EQ(read_file(out), "old");
}

INSTANTIATE_TEST_SUITE_P(Programs, Interrupted,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1,
                                           SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& signal_info) {
                             return std::string(sigabbrev_np(signal_info.param));
                         });

// A file-size limit raised as the signal: the same for quarvox-render and
// for quarvox-rip.
TEST(Programs, FileSizeSignalLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string out = dir.write("out.wav", "old");
    RunOptions limited;
    limited.file_size_limit = 10000;
    limited.size_signal = true;
    Outcome r = run_program(RENDER, {PIANO, "-o", out}, limited);
    EXPECT_EQ(r.signal, SIGXFSZ);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.wav"});
    EXPECT_EQ(read_file(out), "old");

    const std::string log = dir.write("song.vgm", one_tone_log());
    limited.file_size_limit = 100; // less than one tone file
    r = run_program(RIP, {"-d", dir.path() + "/tones", log}, limited);
    EXPECT_EQ(r.signal, SIGXFSZ);
    // The folder -d made holds nothing, and goes too.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/tones"));
}

struct SameFileCase {
    std::string name;
    std::vector<std::string> args; // TONE, LINK (a hard link to it), SYM (a symbolic link), OUT
    std::string message;
};

class OutputOverInput : public ::testing::TestWithParam<SameFileCase> {};

// No output may take the place of the tone file or of the other output,
// by name, through a link, or by a name with another path.
TEST_P(OutputOverInput, IsRefusedAndNothingChanges) {
    const SameFileCase& c = GetParam();
    TempDir dir;
    const std::string tone = dir.write("tone.txt", read_file(PIANO));
    ASSERT_EQ(link(tone.c_str(), (dir.path() + "/link.txt").c_str()), 0);
    ASSERT_EQ(symlink("tone.txt", (dir.path() + "/sym.txt").c_str()), 0);
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        args.push_back(a == "TONE"   ? tone
                       : a == "LINK" ? dir.path() + "/link.txt"
                       : a == "SYM"  ? dir.path() + "/sym.txt"
                       : a == "DOTS"
                           ? dir.path() + "/./../" +
                                 std::filesystem::path(dir.path()).filename().string() + "/tone.txt"
                       : a == "OUT" ? dir.path() + "/out.svg"
                                    : a);
    }
    const Outcome r = run_program(RENDER, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(read_file(tone), read_file(PIANO));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link.txt", "sym.txt", "tone.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, OutputOverInput,
    ::testing::Values(
        SameFileCase{
            "SoundOverTone", {"--format", "wav", "-o", "TONE", "TONE"}, "tone file itself"},
        SameFileCase{
            "SoundOverHardLink", {"--format", "wav", "-o", "LINK", "TONE"}, "tone file itself"},
        SameFileCase{
            "SoundOverSymbolicLink", {"--format", "wav", "-o", "SYM", "TONE"}, "tone file itself"},
        SameFileCase{
            "SoundOverOtherPath", {"--format", "wav", "-o", "DOTS", "TONE"}, "tone file itself"},
        SameFileCase{
            "PictureOverTone", {"--plot", "TONE", "-o", "/dev/null", "TONE"}, "--plot draws SVG"},
        SameFileCase{"PictureOverSound",
                     {"--plot", "OUT", "-o", "OUT", "--format", "wav", "TONE"},
                     "the picture and the sound are both"}),
    CaseName());

// The picture is SVG, and names that say otherwise are refused; a picture
// that would replace its tone file is refused too.
TEST(Programs, PictureNames) {
    TempDir dir;
    const std::string tone = dir.write("tone.svg", read_file(PIANO)); // a tone file by content
    Outcome r = run_program(RENDER, {PIANO, "-o", "/dev/null", "--plot", dir.path() + "/x.png"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("name a file that ends in .svg"), std::string::npos) << r.err;
    r = run_program(RENDER, {tone, "--format", "wav", "-o", "/dev/null", "--plot", tone});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is the tone file itself"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(tone), read_file(PIANO));
}

// An output that is a symbolic link is written through it: the link stays.
TEST(Programs, WritesThroughASymbolicLink) {
    TempDir dir;
    dir.write("real.wav", "old");
    const std::string link = dir.path() + "/link.wav";
    ASSERT_EQ(symlink("real.wav", link.c_str()), 0);
    ASSERT_EQ(run_program(RENDER, {PIANO, "-o", link}).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(dir.path() + "/real.wav").substr(0, 4), "RIFF");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link.wav", "real.wav"}));
}

// The decision between RIFF and RF64 from the length of the render: a WAV's
// sizes are 32-bit, so 2 bytes a sample stop a little short of 2^31 samples.
TEST(Programs, WavPastFourGibibytesIsRf64) {
    const std::uint64_t hour = 178977250; // chip samples in an hour
    EXPECT_FALSE(wav_needs_rf64(49716, 48000));
    EXPECT_FALSE(wav_needs_rf64(hour, 192000));    // about 1.4 GB
    EXPECT_FALSE(wav_needs_rf64(hour, 0));         // about 358 MB
    EXPECT_TRUE(wav_needs_rf64(7 * hour, 192000)); // about 9.7 GB
    EXPECT_TRUE(wav_needs_rf64(12 * hour, 0));     // about 4.3 GB
    EXPECT_FALSE(wav_needs_rf64(2000000000, 0));   // 4.0 GB of data still fits
    EXPECT_TRUE(wav_needs_rf64(2147483648ull, 0)); // 2^32 bytes do not
}

} // namespace
} // namespace quarvox::test
