// A run's outputs on a disk that fills part way: every program that writes
// several files puts them in place all or none, so the old files are still
// there with their bytes; a folder the run made goes again when nothing was
// written in it; a replaced file keeps its permission bits.
#include "support.hpp"
#include "vgm_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quarvox::test {
namespace {

const std::string RIP = QUARVOX_RIP_BINARY;
const std::string CONVERT = QUARVOX_CONVERT_BINARY;
const std::string RENDER = QUARVOX_RENDER_BINARY;
const std::string PLAY = QUARVOX_PLAY_BINARY;
const std::string PIANO = QUARVOX_EXAMPLES "/piano.txt";

// A log that plays three user tones, one after the other.
std::string three_tone_log() {
    Log log;
    for (const std::vector<int>& tone :
         {std::vector<int>{0x71, 0x61, 0x1E, 0x17, 0xD0, 0x78, 0x00, 0x17},
          std::vector<int>{0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25},
          std::vector<int>{0x11, 0x22, 0x33, 0x04, 0xF5, 0xF6, 0x77, 0x88}}) {
        log.tone(tone).key_on(0).wait(735).key_off(0).wait(735);
    }
    return log.end().bytes();
}

// Three tones in one tone text.
const char* const THREE_TONES = "; lead\n"
                                ";TL FB\n 32 05\n"
                                ";AR DR SL RR KL ML AM PM EG KR WF\n"
                                " 15 00 04 07 01 01 00 01 01 00 00\n"
                                " 12 03 02 05 00 02 00 00 01 01 01\n"
                                "\n; pad\n"
                                ";TL FB\n 20 03\n"
                                ";AR DR SL RR KL ML AM PM EG KR WF\n"
                                " 05 02 04 07 01 01 00 01 01 00 00\n"
                                " 06 03 02 05 00 02 00 00 01 01 01\n"
                                "\n; bass\n"
                                ";TL FB\n 10 07\n"
                                ";AR DR SL RR KL ML AM PM EG KR WF\n"
                                " 15 04 04 07 01 00 00 01 01 00 00\n"
                                " 15 03 02 05 00 01 00 00 01 01 01\n";

struct SetCase {
    std::string name;
    std::string program;
    std::vector<std::string> args;                // DISK is the small disk, IN the inputs' folder
    std::map<std::string, std::string> before;    // the old files on the disk
    std::size_t disk;                             // its size in bytes
    std::string said = "No space left on device"; // in the message, DISK for the disk
};

void PrintTo(const SetCase& c, std::ostream* os) {
    *os << c.name;
}

class FullDisk : public ::testing::TestWithParam<SetCase> {};

// The disk fills after the first new files: the run fails saying so, and
// the disk holds the old files with their bytes, nothing more.
TEST_P(FullDisk, KeepsEveryOldFile) {
    const SetCase& c = GetParam();
    TempDir in;
    in.write("three.vgm", three_tone_log());
    in.write("three.txt", THREE_TONES);
    Log longer;
    for (int i = 0; i < 3000; ++i) {
        longer.wait(16);
    }
    in.write("long.vgm", longer.end().bytes());
    std::vector<std::string> args;
    for (std::string a : c.args) {
        if (a.rfind("IN/", 0) == 0) {
            a = in.path() + a.substr(2);
        }
        args.push_back(a);
    }
    const DiskRun run = run_on_small_disk(c.disk, c.before, c.program, args);
    if (!run.available) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    EXPECT_EQ(run.outcome.status, 1) << run.outcome.err;
    std::string said = c.said;
    if (const std::size_t at = said.find("DISK"); at != std::string::npos) {
        said.replace(at, 4, run.disk);
    }
    EXPECT_NE(run.outcome.err.find(said), std::string::npos) << run.outcome.err;
    std::map<std::string, std::string> expected = c.before;
    for (const auto& [name, bytes] : c.before) {
        for (std::size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            expected[name.substr(0, slash + 1)] = "";
        }
    }
    EXPECT_EQ(run.after, expected);
}

std::map<std::string, std::string> old_files(const std::string& folder,
                                             const std::vector<std::string>& names) {
    std::map<std::string, std::string> files;
    for (const std::string& name : names) {
        files[folder + "/" + name] = "old " + name + "\n";
    }
    return files;
}

const std::vector<std::string> STEM_NAMES = {"three-0.wav", "three-1.wav", "three-2.wav",
                                             "three-3.wav", "three-4.wav", "three-5.wav",
                                             "three-6.wav", "three-7.wav", "three-8.wav"};

INSTANTIATE_TEST_SUITE_P(
    Outputs, FullDisk,
    ::testing::Values(
        SetCase{"RipForce",
                RIP,
                {"-q", "-d", "DISK/t", "--force", "IN/three.vgm"},
                old_files("t", {"three-01.txt", "three-02.txt", "three-03.txt"}),
                4 * 4096},
        SetCase{"ConvertForce",
                CONVERT,
                {"IN/three.txt", "--to", "fui", "-d", "DISK/t", "--force"},
                old_files("t", {"lead.fui", "pad.fui", "bass.fui"}),
                4 * 4096},
        SetCase{"StemsForce",
                PLAY,
                {"IN/three.vgm", "--length", "0.1", "--stems", "DISK/s", "--force"},
                old_files("s", STEM_NAMES),
                (9 + 6) * 4096},
        // The sound fits, the picture does not: neither replaces its old file.
        SetCase{"RenderAndPlot",
                RENDER,
                {PIANO, "-o", "DISK/out.wav", "--plot", "DISK/p.svg"},
                {{"out.wav", "old\n"}, {"p.svg", "old\n"}},
                (2 + 36 + 3) * 4096},
        // A log written again names its file when the disk fills.
        SetCase{"PlayVgm",
                PLAY,
                {"IN/long.vgm", "--format", "vgm", "-o", "DISK/out.vgm"},
                {{"out.vgm", "old\n"}},
                2 * 4096,
                "quarvox-play: DISK/out.vgm: No space left on device\n"},
        // A folder -d made, with nothing written in it, goes again.
        SetCase{"RipNewFolder", RIP, {"-q", "-d", "DISK/new/t", "IN/three.vgm"}, {}, 4096},
        SetCase{"StemsNewFolder",
                PLAY,
                {"IN/three.vgm", "--length", "0.1", "--stems", "DISK/s"},
                {},
                4 * 4096}),
    CaseName());

// A file replaced keeps its permission bits, whatever the umask.
TEST(Outputs, AReplacedFileKeepsItsMode) {
    TempDir dir;
    const std::string out = dir.write("tone.fui", "old");
    const std::string fresh = dir.path() + "/new.fui";
    chmod(out.c_str(), 0600);
    RunOptions masked;
    masked.umask_value = 022;
    for (const std::string& target : {out, fresh}) {
        const Outcome r = run_program(CONVERT, {PIANO, "-o", target}, masked);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    struct stat info {};
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_NE(read_file(out), "old");
}

// -d never writes over an input, named by another name or through a link.
TEST(Outputs, ConvertDirNeverOverwritesItsInput) {
    TempDir dir;
    const std::string input = dir.write("lead.txt", read_file(PIANO) + "; kept\n");
    std::filesystem::create_directory(dir.path() + "/other");
    std::filesystem::create_hard_link(input, dir.path() + "/other/lead.txt");
    for (const std::string& folder : {dir.path(), dir.path() + "/./", dir.path() + "/other"}) {
        const Outcome r = run_program(CONVERT, {input, "--to", "text", "-d", folder, "--force"});
        EXPECT_EQ(r.status, 1) << folder;
        EXPECT_NE(r.err.find("is the input itself"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(input), read_file(PIANO) + "; kept\n");
    }
}

} // namespace
} // namespace quarvox::test
