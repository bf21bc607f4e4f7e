// quarvox-fit: the distance's properties, the onset, pitch and count of
// notes on made signals, a tone the chip made found again, the joins with
// the other programs, bad recordings, and Ctrl-C.
#include "fit.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cctype>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quarvox::test {
namespace {

// Checks tone fitting at two levels. The FitDistance and FitNote tests call the analysis functions
// directly on buffers in memory, either rendered by organ() or computed by made(). The FitProgram
// tests write WAV files into a temporary directory, run the built programs on them, and judge exit
// status, standard output, standard error and the files left behind. There the steps form a chain:
// a recording is rendered, fitted, and the fitted tone handed on to the converter and the
// renderer, so a failed early step ends the test through ASSERT.
const std::string FIT = QUARVOX_FIT_BINARY;
const std::string RENDER = QUARVOX_RENDER_BINARY;
const std::string CONVERTER = QUARVOX_BINARY;
const std::string ORGAN = QUARVOX_EXAMPLES "/organ.txt";

// Seconds times RATE gives a sample index; the signals and the expected onsets both use it, so
// they share one time scale.
constexpr double RATE = SYNTH_NATIVE_RATE;

// A recording of the organ example's A4, 0.3 s, as quarvox-render writes
// it (the format from the name's extension). Returns its path.
std::string organ_recording(const TempDir& dir, const std::string& name) {
    const std::string path = dir.path() + "/" + name;
    EXPECT_EQ(run_program(RENDER, {ORGAN, "-n", "A4", "-l", "0.3", "-o", path}).status, 0) << path;
    return path;
}

// A short C4 of the chip's piano (ROM instrument 3), 0.3 s and 0.1 s of
// release. Returns its path.
std::string piano_recording(const TempDir& dir) {
    const std::string path = dir.path() + "/piano.wav";
    EXPECT_EQ(run_program(RENDER, {"-r", "00 00 00 00 00 00 00 00", "--instrument", "3", "-n", "C4",
                                   "-l", "0.3", "--release", "0.1", "-o", path})
                  .status,
              0);
    return path;
}

// A note of the organ example, as the chip plays it.
std::vector<float> organ(double seconds, int carrier_ml = 2, int modulator_tl = 45) {
    FitSetup setup;
    setup.hz = 440.0;
    setup.note_given = true;
    // The organ's values in file order, with two of them to change.
    FitGenome g{{modulator_tl, 3, 14, 0, 0, 7,          0, 1, 0, 1, 1, 0, 0,
                 14,           0, 0,  7, 0, carrier_ml, 0, 1, 1, 0, 0},
                0,
                0,
                FIT_HELD_STEPS};
    std::vector<float> out;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot stand in a function that returns a vector.
    EXPECT_EQ(fit_render(setup, g, 0, static_cast<std::size_t>(seconds * RATE), out), 0);
    return out;
}

TEST(FitDistance, Properties) {
    FitAnalyzer analyzer;
    const std::vector<float> a = organ(0.5);
    std::vector<float> quiet = a;
    for (float& v : quiet) {
        // A quarter is a power of two, so the scaling adds no rounding at ordinary sample values
        // and the two buffers differ in level alone.
        v *= 0.25f;
    }
    const std::size_t n = a.size();
    EXPECT_EQ(fit_distance(analyzer, a.data(), a.data(), n), 0.0);
    EXPECT_LT(fit_distance(analyzer, a.data(), quiet.data(), n), 1e-3); // any level
    const std::vector<float> other_ml = organ(0.5, 4);
    // Carrier multiple 2 stays and the modulator level goes from 45 to 47; the pair above keeps 45
    // and moves the multiple from 2 to 4.
    const std::vector<float> other_tl = organ(0.5, 2, 47);
    const double far = fit_distance(analyzer, a.data(), other_ml.data(), n);
    const double near = fit_distance(analyzer, a.data(), other_tl.data(), n);
    EXPECT_EQ(far, fit_distance(analyzer, other_ml.data(), a.data(), n)); // either way round
    EXPECT_GT(near, 0.05);
    EXPECT_GT(far, 2.0 * near); // a changed multiple is further than a step of the level
    const std::vector<float> silence(n, 0.0f);
    // One silent side gives a fixed distance, while two silent sides count as equal and give 0.
    EXPECT_EQ(fit_distance(analyzer, a.data(), silence.data(), n), FIT_SILENT_DISTANCE);
    EXPECT_EQ(fit_distance(analyzer, silence.data(), silence.data(), n), 0.0);
}

// Made signals: a quiet lead-in, then a note.
std::vector<float> made(const char* shape, double hz, double start, double seconds) {
    std::vector<float> x(static_cast<std::size_t>((start + seconds) * RATE), 0.0f);
    // The fixed seed gives the same noise on each call, so the checks on noise do not vary between
    // runs.
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 300.0f);
    for (std::size_t i = static_cast<std::size_t>(start * RATE); i < x.size(); ++i) {
        // The phase counts from sample 0, not from the start of the note, so a delayed note can
        // begin in mid-cycle.
        const double phase = std::fmod(static_cast<double>(i) * hz / RATE, 1.0);
        // As a std::string the shape is compared by content; == on the bare pointers would compare
        // addresses.
        const std::string s = shape;
        // A name other than sine, saw or square falls through to noise, which is how "noise"
        // itself is chosen.
        x[i] = s == "sine"     ? static_cast<float>(1000.0 * std::sin(2.0 * M_PI * phase))
               : s == "saw"    ? static_cast<float>(1000.0 * (2.0 * phase - 1.0))
               : s == "square" ? (phase < 0.5 ? 1000.0f : -1000.0f)
                               : noise(random);
    }
    return x;
}

TEST(FitNote, OnsetAndPitch) {
    const struct {
        const char* shape;
        double hz;
        double start;
    } cases[] = {{"sine", 440.0, 0.1},
                 {"saw", 110.0, 0.25},
                 {"square", 1000.0, 0.0},
                 {"sine", 55.0, 0.5},
                 {"saw", 1760.0, 0.05}};
    for (const auto& c : cases) {
        const std::vector<float> x = made(c.shape, c.hz, c.start, 0.6);
        const std::size_t onset = find_onset(x.data(), x.size());
        EXPECT_NEAR(static_cast<double>(onset), c.start * RATE, 100.0) << c.shape << c.hz;
        // Half a percent is 2.2 Hz at 440 Hz, far less than a semitone (about 6%), so a
        // neighbouring note or a wrong octave fails.
        EXPECT_NEAR(find_pitch(x.data(), x.size(), onset), c.hz, c.hz * 0.005) << c.shape << c.hz;
        // The buffer's size as a result means that no second note was found; find_onset reports
        // silence the same way.
        EXPECT_EQ(find_second_note(x.data(), x.size(), onset), x.size()) << c.shape << c.hz;
    }
    const std::vector<float> noise = made("noise", 0.0, 0.1, 0.6);
    // A pitch of 0 means that none was found.
    EXPECT_EQ(find_pitch(noise.data(), noise.size(), find_onset(noise.data(), noise.size())), 0.0);
    const std::vector<float> silence(20000, 0.0f);
    EXPECT_EQ(find_onset(silence.data(), silence.size()), silence.size());
    // Two notes: the second found where it starts, after a dip.
    std::vector<float> two = made("sine", 440.0, 0.1, 0.4);
    const std::vector<float> gap(static_cast<std::size_t>(0.2 * RATE), 0.0f);
    const std::vector<float> again = made("sine", 660.0, 0.0, 0.4);
    two.insert(two.end(), gap.begin(), gap.end());
    two.insert(two.end(), again.begin(), again.end());
    // The first signal lasts 0.1 + 0.4 s and the gap 0.2 s, so the second note starts at 0.7 s.
    // The onset passed in, 4971, is 0.1 s at 49716 Hz, rounded down.
    EXPECT_NEAR(static_cast<double>(find_second_note(two.data(), two.size(), 4971)), 0.7 * RATE,
                0.011 * RATE);
    // A note that decays with the chip's tremolo is one note.
    const std::vector<float> held = organ(1.5);
    EXPECT_EQ(find_second_note(held.data(), held.size(), find_onset(held.data(), held.size())),
              held.size());
}

void write_wav(const std::string& path, const std::vector<float>& x, int rate = 48000) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> s(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The gain of 6 takes a peak of 1000 to 6000. Noise can go beyond 32767 / 6, about 5461,
        // so the clamp comes before the narrowing to short, which would otherwise wrap.
        s[i] = static_cast<short>(std::lround(std::clamp(x[i] * 6.0f, -32768.0f, 32767.0f)));
    }
    sf_write_short(f, s.data(), static_cast<sf_count_t>(s.size()));
    // Closing completes the file; it must happen before another program reads it.
    sf_close(f);
}

double distance_of(const std::string& err) {
    const std::size_t at = err.find("distance ");
    // The 9 skips "distance " with its space, and stod stops at the first character after the
    // number. Without the word the result is 1e9, which fails an upper bound instead of passing
    // unnoticed.
    return at == std::string::npos ? 1e9 : std::stod(err.substr(at + 9));
}

// A short note the chip made (its piano, ROM instrument 3) is found again,
// closely, by a short search; the same command gives the same tone whatever
// the thread count; and the tone is an ordinary one: quarvox converts it,
// quarvox-render plays it, and its sound is as close to the recording.
TEST(FitProgram, FindsAToneTheChipMade) {
    TempDir dir;
    const std::string target = piano_recording(dir);
    const Outcome r = run_program(FIT, {target, "--generations", "3", "--threads", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("note C4 (261."), std::string::npos) << r.err;
    EXPECT_LT(distance_of(r.err), 1.0) << r.err;
    EXPECT_EQ(run_program(FIT, {target, "--generations", "3", "--threads", "3"}).out, r.out);
    dir.write("fit.txt", r.out);
    RunOptions here;
    here.cwd = dir.path();
    const Outcome converted = run_program(CONVERTER, {"fit.txt"}, here); // a '/' starts an option
    EXPECT_EQ(converted.status, 0) << converted.err;
    const std::string again = dir.path() + "/again.wav";
    const Outcome rendered = run_program(RENDER, {dir.path() + "/fit.txt", "-n", "C4", "-l", "0.3",
                                                  "--release", "0.1", "-o", again});
    EXPECT_EQ(rendered.status, 0) << rendered.err;
    const Outcome compared = run_program(FIT, {"--compare", target, again});
    ASSERT_EQ(compared.status, 0) << compared.err;
    EXPECT_LT(std::stod(compared.out), 1.5) << compared.out; // through 48 kHz and back
    // --render and --plot, and a foreign format by -o's extension.
    const Outcome all =
        run_program(FIT, {target, "--generations", "1", "--render", dir.path() + "/fit.wav",
                          "--plot", dir.path() + "/fit.svg", "-o", dir.path() + "/t.fui"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(read_file(dir.path() + "/t.fui").substr(0, 4), "FINS");
    EXPECT_NE(read_file(dir.path() + "/fit.svg").find("<polyline"), std::string::npos);
    EXPECT_EQ(read_file(dir.path() + "/fit.wav").substr(0, 4), "RIFF");
}

// A disk that fills while the sound or the picture is written costs neither
// the search nor the tone: the tone is in place, the old sound kept, no
// picture left, and every message names what failed.
TEST(FitProgram, AFullDiskCostsNotTheTone) {
    TempDir dir;
    const std::string target = piano_recording(dir);
    const std::vector<std::string> search = {target, "--generations", "1", "--time", "0.5",
                                             "-o",   "DISK/tone.txt"};
    struct {
        std::vector<std::string> outputs;
        std::string failed; // the output named in the message
    } cases[] = {{{"--render", "DISK/fit.wav", "--plot", "DISK/fit.svg"}, "/fit.wav"},
                 {{"--plot", "DISK/fit.svg"}, "/fit.svg"}};
    for (const auto& c : cases) {
        std::vector<std::string> args = search;
        args.insert(args.end(), c.outputs.begin(), c.outputs.end());
        const DiskRun run = run_on_small_disk(2 * 4096, {{"fit.wav", "old\n"}}, FIT, args);
        if (!run.available) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        EXPECT_EQ(run.outcome.status, 1) << run.outcome.err;
        ASSERT_EQ(run.after.count("tone.txt"), 1u) << run.outcome.err;
        EXPECT_NE(run.after.at("tone.txt").find("\n;TL FB\n"), std::string::npos);
        EXPECT_EQ(run.after.at("fit.wav"), "old\n");
        EXPECT_EQ(run.after.count("fit.svg"), 0u);
        EXPECT_NE(run.outcome.err.find(c.failed + ": No space left on device\n"), std::string::npos)
            << run.outcome.err;
        EXPECT_NE(run.outcome.err.find("quarvox-fit: the tone is written: "), std::string::npos)
            << run.outcome.err;
    }
}

TEST(FitProgram, BadRecordings) {
    TempDir dir;
    const std::string text = dir.write("tone.txt", "not audio\n");
    write_wav(dir.path() + "/silence.wav", std::vector<float>(48000, 0.0f));
    // Dither-level hiss, a step each way at most: silence too.
    std::vector<float> hiss(48000);
    std::mt19937 random(5);
    for (float& v : hiss) {
        v = static_cast<float>(static_cast<int>(random() % 3) - 1) / 6.0f;
    }
    write_wav(dir.path() + "/hiss.wav", hiss);
    write_wav(dir.path() + "/noise.wav", made("noise", 0.0, 0.1, 1.0), 49716);
    std::vector<float> two = made("sine", 440.0, 0.1, 0.4);
    const std::vector<float> gap(static_cast<std::size_t>(0.2 * RATE), 0.0f);
    two.insert(two.end(), gap.begin(), gap.end());
    const std::vector<float> again = made("sine", 660.0, 0.0, 0.4);
    two.insert(two.end(), again.begin(), again.end());
    write_wav(dir.path() + "/two.wav", two, 49716);
    write_wav(dir.path() + "/short.wav", made("sine", 440.0, 0.1, 0.05), 49716);
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        {"tone.txt", ": cannot read it as audio: "},
        {"silence.wav", ": the recording is silent\n"},
        {"noise.wav", ": no pitch found (is it noise?); give the note with --note\n"},
        {"two.wav", ": a second note starts at 0.69 s; give a recording of one note\n"},
        {"short.wav", ": the note lasts 50 ms; at least 100 ms are needed\n"},
        {"missing.wav", ": cannot read it as audio: "},
    };
    for (const auto& c : cases) {
        const std::string path = dir.path() + "/" + c.file;
        const Outcome r = run_program(FIT, {path, "--generations", "2"});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_EQ(r.out, "") << c.file;
        EXPECT_NE(r.err.find("quarvox-fit: " + path + c.message), std::string::npos)
            << c.file << ": " << r.err;
    }
    // Silence is silence with the note given too.
    for (const char* file : {"silence.wav", "hiss.wav"}) {
        const std::string path = dir.path() + "/" + file;
        const Outcome r = run_program(FIT, {path, "--note", "A4", "--generations", "2"});
        EXPECT_EQ(r.status, 1) << file;
        EXPECT_NE(r.err.find(path + ": the recording is silent\n"), std::string::npos) << r.err;
    }
    // Noise with the note given is fitted all the same.
    EXPECT_EQ(
        run_program(FIT, {dir.path() + "/noise.wav", "--note", "A4", "--generations", "2"}).status,
        0);
    EXPECT_EQ(run_program(FIT, {"--compare", text}).status, 2);
    EXPECT_EQ(run_program(FIT, {}).status, 2);
    EXPECT_EQ(run_program(FIT, {text, "--to", "fur"}).status, 2);
}

// Ctrl-C ends the search; the best tone so far is written, and the program
// says so.
TEST(FitProgram, InterruptWritesTheBestSoFar) {
    TempDir dir;
    const std::string target = dir.path() + "/organ.wav";
    ASSERT_EQ(run_program(RENDER, {ORGAN, "-n", "A4", "-l", "0.5", "-o", target}).status, 0);
    const std::string out = dir.path() + "/fit.txt";
    const std::string err = dir.path() + "/err.txt";
    // run_program hands back a finished Outcome; here the process id is needed while the search
    // still runs, to send it the signal.
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        execl(FIT.c_str(), FIT.c_str(), target.c_str(), "--generations", "10000", "-o", out.c_str(),
              static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves the child without running the exit handlers or
        // flushing the buffers it copied from the test process.
        _exit(127);
    }
    // Gives the program time to start and find a first tone; 10000 generations are meant to
    // outlast the wait, since a search that had ended would not report an interruption.
    sleep(2);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // A process killed by SIGINT itself would not count as exited, so this shows that the program
    // caught the signal and ended on its own.
    ASSERT_TRUE(WIFEXITED(status)) << read_file(err);
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(err);
    EXPECT_NE(read_file(err).find("; interrupted, the best so far\n"), std::string::npos)
        << read_file(err);
    RunOptions here;
    here.cwd = dir.path();
    // The converter accepting the file shows that a whole tone was written, not a part of one.
    EXPECT_EQ(run_program(CONVERTER, {"fit.txt"}, here).status, 0);
}

// A FLAC (or any recording) through a pipe is read as the same file is.
TEST(FitProgram, ARecordingThroughAPipe) {
    TempDir dir;
    const std::string flac = organ_recording(dir, "note.flac");
    const std::string wav = organ_recording(dir, "note.wav");
    const Outcome r = run_program(
        "/bin/sh", {"-c", "cat '" + flac + "' | " + FIT + " --compare - '" + wav + "'"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0.00 dB\n") << r.err;
}

// The tone's format follows -o's name, as quarvox-convert's does: a name
// of no tone format (a sound's, above all) is refused before any search.
TEST(FitProgram, TheOutputsNameGivesTheFormat) {
    TempDir dir;
    const std::string target = organ_recording(dir, "note.wav");
    const struct {
        std::string name;
        std::string message;
    } refused[] = {
        {"tone.wav", "'" + dir.path() + "/tone.wav' names a sound, and -o writes the tone"},
        {"tone.svg", "names a picture, and -o writes the tone"},
        {"tone", "cannot tell the tone's format from the name"},
        {"tone.vgm", "cannot tell the tone's format from the name"},
    };
    for (const auto& c : refused) {
        const Outcome r = run_program(FIT, {target, "-o", dir.path() + "/" + c.name});
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + c.name));
    }
    const Outcome named = run_program(
        FIT, {target, "--generations", "1", "--time", "0.3", "-o", dir.path() + "/tone.c"});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_NE(read_file(dir.path() + "/tone.c").find("static const unsigned char"),
              std::string::npos);
}

// Every output is checked before the search: none may be the recording or
// another output, the picture is SVG, and each folder is there and
// writable. Refused, nothing is searched and the recording is as it was.
TEST(FitProgram, OutputsAreCheckedBeforeTheSearch) {
    TempDir dir;
    const std::string rec = organ_recording(dir, "rec.wav");
    const std::string before = read_file(rec);
    ASSERT_EQ(symlink(rec.c_str(), (dir.path() + "/link.wav").c_str()), 0);
    const std::string d = dir.path();
    const struct {
        std::vector<std::string> args;
        std::string message;
    } refused[] = {
        {{"--render", rec}, "the output '" + rec + "' of --render is the recording"},
        {{"--render", d + "/link.wav"}, "of --render is the recording"},
        {{"--plot", rec}, "--plot writes SVG"},
        {{"--plot", d + "/p.svg", "--render", d + "/./p.svg"}, "--render and --plot name one file"},
        {{"-o", d + "/t.txt", "--plot", d + "/t.txt"}, "--plot writes SVG"},
        {{"-o", d + "/none/t.txt"}, "-o '" + d + "/none/t.txt': its folder is not there"},
        {{"--render", d + "/none/r.wav"}, "its folder is not there"},
        {{"--plot", d}, "--plot writes SVG"},
        {{"--render", d}, "a folder"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = {rec};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run_program(FIT, args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("distance"), std::string::npos) << "no search: " << r.err;
        EXPECT_EQ(read_file(rec), before);
    }
    // A -d folder that is not there yet is made.
    const Outcome made =
        run_program(FIT, {rec, "--generations", "1", "--time", "0.2", "-d", d + "/new/deeper"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_NE(read_file(d + "/new/deeper/rec.txt").find(";TL FB"), std::string::npos);
}

// The options' refusals: no generations, --compare of one or three files,
// two recordings to fit.
TEST(FitProgram, OptionsRefused) {
    TempDir dir;
    const std::string rec = organ_recording(dir, "rec.wav");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } refused[] = {
        {{rec, "--generations", "0"}, "invalid generations '0'"},
        {{rec, "--generations", "10001"}, "invalid generations '10001'"},
        {{"--compare", rec}, "--compare takes two recordings"},
        {{"--compare", rec, rec, rec}, "--compare takes two recordings"},
        {{rec, rec}, "give one recording, not 2"},
        {{}, "give a recording of one note"},
    };
    for (const auto& c : refused) {
        const Outcome r = run_program(FIT, c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// --summary ends standard error with one line of words and numbers that
// say what the lines above say; the picture has its axes' values and a
// title of the file, the note and the distance.
TEST(FitProgram, TheSummaryLineAndThePicturesAxes) {
    TempDir dir;
    const std::string rec = organ_recording(dir, "rec.wav");
    const std::string svg = dir.path() + "/fit.svg";
    const Outcome r = run_program(FIT, {rec, "--note", "A4", "--generations", "1", "--time", "0.3",
                                        "--summary", "--plot", svg, "-o", dir.path() + "/t.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.err.rfind("quarvox-fit: summary ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    const std::string line = r.err.substr(at);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "the last line";
    char note[8] = {};
    int fnum = -1;
    int block = -1;
    int volume = -1;
    double key_up = -1;
    double distance = -1;
    double seconds = -1;
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "quarvox-fit: summary note=%7s fnum=%d block=%d volume=%d key_up=%lf "
                          "distance=%lf seconds=%lf",
                          note, &fnum, &block, &volume, &key_up, &distance, &seconds),
              7)
        << line;
    EXPECT_STREQ(note, "A4");
    EXPECT_NE(r.err.find("note A4 (440.0 Hz: F-number " + std::to_string(fnum) + ", block " +
                         std::to_string(block) + "), volume " + std::to_string(volume)),
              std::string::npos)
        << r.err;
    char shown[32];
    std::snprintf(shown, sizeof shown, "distance %.2f dB", distance);
    EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
    const std::string picture = read_file(svg);
    for (const char* label : {">0 dB<", ">-80<", ">0 kHz<", ">12 kHz<", ">0.0 s<", ">0.2 s<"}) {
        EXPECT_NE(picture.find(label), std::string::npos) << label;
    }
    EXPECT_NE(picture.find(">" + rec + ": A4, F-number "), std::string::npos)
        << picture.substr(0, 600);
}

// Which candidates are heard at the note played or an octave of it: the
// note a power of two below the pitch (or one above), and the greatest
// common divisor of the multiples (ML 0 is 1/2) 1/2, 1, 2, 4 or 8.
TEST(FitInTune, TheDivisorOfTheMultiplesIsAnOctave) {
    const auto genome = [](int modulator_ml, int carrier_ml, int ratio) {
        FitGenome g{};
        g.value[7] = modulator_ml; // file order: TL FB, then AR DR SL RR KL ML ...
        g.value[VALUE_COUNT - 11 + 5] = carrier_ml;
        g.ratio = ratio;
        return g;
    };
    const struct {
        int mod, car, ratio; // ML values, the index of FIT_RATIOS {1, 2, 3, 4, 0.5, 5, 6, 8}
        bool in_tune;
    } cases[] = {
        {1, 1, 0, true},    // 1 and 1
        {3, 1, 0, true},    // 3 and 1: gcd 1
        {0, 1, 0, true},    // 1/2 and 1: gcd 1/2, an octave down
        {2, 2, 0, true},    // 2 and 2: an octave up
        {8, 4, 1, true},    // 8 and 4: two octaves up; the note an octave down
        {3, 3, 0, false},   // 3 and 3: a fifth above the octave
        {6, 3, 0, false},   // 6 and 3
        {5, 10, 0, false},  // 5 and 10 (ML 10)
        {1, 1, 2, false},   // played at a third of the pitch
        {1, 1, 5, false},   // a fifth of it
        {1, 1, 7, true},    // an eighth: three octaves down
        {1, 1, 4, true},    // twice the pitch
        {12, 15, 0, false}, // 10 and 15 (ML 12 is 10, 15 is 15): gcd 5
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_in_tune(genome(c.mod, c.car, c.ratio)), c.in_tune)
            << c.mod << " " << c.car << " " << c.ratio;
    }
}

// A chip-made note heard at three times its played note (both multiples
// 3): fitted by default, the tone is in tune at the pitch heard; with
// --any-note the search may play it elsewhere.
TEST(FitProgram, TheToneIsInTuneAtTheRecordedNote) {
    TempDir dir;
    const std::string rec = dir.path() + "/thirds.wav";
    // Modulator ML 3, carrier ML 3, played at A2 (110 Hz): heard at 330 Hz, E4.
    ASSERT_EQ(run_program(RENDER, {"-r", "23 23 20 00 F2 F2 24 24", "-n", "A2", "-l", "0.4",
                                   "--release", "0.1", "-o", rec})
                  .status,
              0);
    const Outcome r =
        run_program(FIT, {rec, "--generations", "2", "--time", "2", "-o", dir.path() + "/fit.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // An E, of whichever octave (the search may play it one to three
    // octaves down, or one up, with the multiples to match).
    const std::size_t at = r.err.find("note E");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(r.err[at + 6])) != 0) << r.err;
    const Outcome bytes =
        run_program(QUARVOX_CONVERT_BINARY, {dir.path() + "/fit.txt", "--to", "list"});
    ASSERT_EQ(bytes.status, 0) << bytes.err;
    unsigned reg[8];
    ASSERT_EQ(std::sscanf(bytes.out.c_str(), "$%x $%x $%x $%x $%x $%x $%x $%x", &reg[0], &reg[1],
                          &reg[2], &reg[3], &reg[4], &reg[5], &reg[6], &reg[7]),
              8);
    // The multiples in halves, from the register map: ML 0 is 1/2.
    const int halves[16] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 24, 24, 30, 30};
    int a = halves[reg[0] & 15];
    int b = halves[reg[1] & 15];
    while (b != 0) {
        const int t = a % b;
        a = b;
        b = t;
    }
    EXPECT_TRUE(a == 1 || a == 2 || a == 4 || a == 8 || a == 16) << bytes.out;
}

// A recording as floats of full scale 1, and its rate.
std::vector<float> read_sound(const std::string& path, int& rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) {
        return {};
    }
    std::vector<float> x(static_cast<std::size_t>(info.frames));
    sf_read_float(f, x.data(), static_cast<sf_count_t>(x.size()));
    sf_close(f);
    rate = info.samplerate;
    return x;
}

void write_sound(const std::string& path, const std::vector<float>& x, int rate, int format) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path;
    sf_write_float(f, x.data(), static_cast<sf_count_t>(x.size()));
    sf_close(f);
}

double compared(const std::string& a, const std::string& b) {
    const Outcome r = run_program(FIT, {"--compare", a, b});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? std::stod(r.out) : 1e9;
}

// The distance hears what a listener hears: the same render through a DC
// blocker, through a 20 Hz high-pass (a coupling capacitor), 20 and 40 dB
// down in a 16-bit file, lies within 0.2 dB of itself; silence lies
// FIT_SILENT_DISTANCE from it.
TEST(FitDistance, TheSameSoundHoweverItWasRecorded) {
    TempDir dir;
    for (const char* example : {"organ", "bell", "piano", "bass"}) {
        const std::string tone = std::string(QUARVOX_EXAMPLES) + "/" + example + ".txt";
        const std::string raw = dir.path() + "/" + example + ".wav";
        ASSERT_EQ(run_program(RENDER, {tone, "-n", "C3", "-l", "1", "--release", "0.5", "-o", raw})
                      .status,
                  0);
        const std::string blocked = dir.path() + "/blocked.wav";
        ASSERT_EQ(run_program(RENDER, {tone, "-n", "C3", "-l", "1", "--release", "0.5",
                                       "--dc-block", "-o", blocked})
                      .status,
                  0);
        EXPECT_LT(compared(raw, blocked), 0.2) << example << " DC-blocked";
        int rate = 0;
        const std::vector<float> x = read_sound(raw, rate);
        // An RC high-pass at 20 Hz, as an AC-coupled input has.
        std::vector<float> passed(x.size());
        const double rc = 1.0 / (2.0 * M_PI * 20.0);
        const double alpha = rc / (rc + 1.0 / rate);
        double last_in = x[0];
        double last_out = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            last_out = alpha * (last_out + x[i] - last_in);
            last_in = x[i];
            passed[i] = static_cast<float>(last_out);
        }
        write_sound(dir.path() + "/passed.wav", passed, rate, SF_FORMAT_PCM_16);
        EXPECT_LT(compared(raw, dir.path() + "/passed.wav"), 0.2) << example << " high-passed";
        for (const double down : {20.0, 40.0}) {
            std::vector<float> quiet = x;
            for (float& v : quiet) {
                v *= static_cast<float>(std::pow(10.0, -down / 20.0));
            }
            write_sound(dir.path() + "/quiet.wav", quiet, rate, SF_FORMAT_PCM_16);
            EXPECT_LT(compared(raw, dir.path() + "/quiet.wav"), 0.2) << example << " " << down;
        }
        write_sound(dir.path() + "/silence.wav", std::vector<float>(x.size(), 0.0f), rate,
                    SF_FORMAT_PCM_16);
        EXPECT_EQ(compared(raw, dir.path() + "/silence.wav"), FIT_SILENT_DISTANCE) << example;
    }
}

// The tone file says how it is played: at the note, volume and key-up the
// distance printed was measured at, which is the distance of --render's
// sound (through 48 kHz and back).
TEST(FitProgram, TheToneFileSaysHowToPlayIt) {
    TempDir dir;
    const std::string rec = organ_recording(dir, "organ.wav");
    const std::string sound = dir.path() + "/fit.wav";
    const Outcome r = run_program(FIT, {rec, "--generations", "2", "--time", "2", "-o",
                                        dir.path() + "/fit.txt", "--render", sound});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(dir.path() + "/fit.txt");
    char note[8] = "";
    int fnum = 0;
    int block = 0;
    int volume = 0;
    double distance = 0.0;
    ASSERT_EQ(std::sscanf(text.c_str(),
                          "; organ\n; fitted to organ.wav: %7[^,], F-number %d block %d, volume "
                          "%d, key %*[^,], %lf dB\n;TL FB\n",
                          note, &fnum, &block, &volume, &distance),
              5)
        << text;
    char said[96];
    std::snprintf(said, sizeof said, "note %s (", note);
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    std::snprintf(said, sizeof said, "F-number %d, block %d), volume %d", fnum, block, volume);
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_NEAR(distance, distance_of(r.err), 0.005) << r.err;
    EXPECT_NEAR(compared(rec, sound), distance, 0.2);
    // The comment is no name: the tone keeps its own.
    const Outcome converted =
        run_program(QUARVOX_CONVERT_BINARY, {dir.path() + "/fit.txt", "--to", "bas"});
    EXPECT_EQ(converted.out.substr(0, 15), "10 REM organ\n20") << converted.out;
}

// A ten-minute recording costs what its first minute does: the file, the
// same through a pipe, and --compare of it with itself, each in under
// 100 MB; the note at its start is found as in a short one.
// (Under AddressSanitizer the programs' memory is the sanitizer's too: the
// bound is not judged there.)
#if defined(__SANITIZE_ADDRESS__)
constexpr long MOST_KB = 1L << 40;
#else
constexpr long MOST_KB = 100 * 1024;
#endif

TEST(FitProgram, ALongRecordingIsReadOnlyAsFarAsNeeded) {
    TempDir dir;
    const std::string path = dir.path() + "/long.wav";
    {
        int rate = 0;
        std::vector<float> x = read_sound(organ_recording(dir, "organ.wav"), rate);
        x.resize(static_cast<std::size_t>(600 * rate), 0.0f);
        write_sound(path, x, rate, SF_FORMAT_PCM_16);
    } // freed: the programs are forked from this one
    const std::vector<std::string> search = {"--generations", "1", "--time", "1"};
    std::vector<std::string> args = search;
    args.insert(args.begin(), path);
    const Outcome file = run_program(FIT, args);
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_NE(file.err.find("note A"), std::string::npos) << file.err;
    EXPECT_LT(file.max_rss_kb, MOST_KB);
    RunOptions piped;
    piped.stdin_path = path.c_str();
    args[0] = "-";
    const Outcome pipe = run_program(FIT, args, piped);
    ASSERT_EQ(pipe.status, 0) << pipe.err;
    EXPECT_NE(pipe.err.find("note A"), std::string::npos) << pipe.err;
    EXPECT_LT(pipe.max_rss_kb, MOST_KB);
    const Outcome both = run_program(FIT, {"--compare", path, path});
    EXPECT_EQ(both.out, "0.00 dB\n");
    EXPECT_LT(both.max_rss_kb, MOST_KB);
}

// On a terminal the progress line goes through every stage of the search,
// with the best distance and the time left, and is wiped at the end.
TEST(FitProgram, TheProgressLineGoesThroughEveryStage) {
    TempDir dir;
    const std::string rec = organ_recording(dir, "organ.wav");
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string out = dir.path() + "/fit.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, STDERR_FILENO);
        close(master);
        execl(FIT.c_str(), FIT.c_str(), rec.c_str(), "--generations", "2", "--threads", "4", "-o",
              out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(slave);
    std::string seen; // all the child writes, read as it comes so it never blocks
    char buffer[4096];
    for (;;) {
        pollfd wait{master, POLLIN, 0};
        if (poll(&wait, 1, 60000) <= 0) {
            break;
        }
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) {
            break; // EIO once the child has gone
        }
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    for (const char* stage :
         {"island 1 of 3, first look", "island 3 of 3, generation 2 of 2", ": polish, best ",
          ": multiples, best ", ": other notes, best ", ": pairs, best "}) {
        EXPECT_NE(seen.find(stage), std::string::npos) << stage << "\n" << seen.substr(0, 2000);
    }
    EXPECT_NE(seen.find(" s left"), std::string::npos);
    // The last line shown is wiped before the result is told.
    const std::size_t result = seen.find("quarvox-fit: note ");
    ASSERT_NE(result, std::string::npos);
    EXPECT_EQ(seen.substr(result - 4, 4), "\r\033[K");
}

// The result's figures: a key-up given is said in seconds of the chip's
// rate (0.300, not 0.338 as 44.1 kHz samples would give), and --render
// writes at 48 kHz.
TEST(FitProgram, TheFiguresAreInTheirUnits) {
    TempDir dir;
    const std::string rec = organ_recording(dir, "organ.wav");
    const std::string sound = dir.path() + "/fit.wav";
    const Outcome r = run_program(FIT, {rec, "--held", "0.3", "--generations", "1", "--time", "1",
                                        "--summary", "--render", sound});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" key_up=0.300 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", key up after 0.30 s\n"), std::string::npos) << r.err;
    int rate = 0;
    read_sound(sound, rate);
    EXPECT_EQ(rate, 48000);
}

// The first look plays every ROM instrument: a note of the fifteenth, the
// last of them, is found among them before any search (the search ended
// at once).
TEST(FitProgram, TheFirstLookHearsEveryRomInstrument) {
    TempDir dir;
    const std::string rec = dir.path() + "/fifteen.wav";
    ASSERT_EQ(run_program(RENDER, {"-r", "00 00 00 00 00 00 00 00", "--instrument", "15", "-n",
                                   "C4", "-l", "0.6", "--release", "0", "-o", rec})
                  .status,
              0);
    const Outcome r = run_program(FIT, {rec, "--note", "C4", "--held", "0.6", "--time", "1ms",
                                        "--threads", "4", "--to", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "$61 $41 $89 $03 $f1 $e4 $40 $13 \n") << r.err;
}

// The audio reader: a stereo recording is the mean of its channels (the
// same note in both is as loud as in one channel alone, so it gets the
// same volume; in the right channel alone it is 6 dB quieter, a volume
// step or two of 3 dB further down); a FLAC damaged part way is refused,
// not read as a short note.
TEST(FitProgram, TheRecordingAsTheReaderTakesIt) {
    TempDir dir;
    int rate = 0;
    const std::vector<float> note = read_sound(organ_recording(dir, "organ.wav"), rate);
    const auto stereo = [&](const std::string& name, bool left) {
        std::vector<float> both(2 * note.size());
        for (std::size_t i = 0; i < note.size(); ++i) {
            both[2 * i] = left ? note[i] : 0.0f;
            both[2 * i + 1] = note[i];
        }
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        const std::string path = dir.path() + "/" + name;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr);
        sf_writef_float(f, both.data(), static_cast<sf_count_t>(note.size()));
        sf_close(f);
        return path;
    };
    const auto volume = [&](const std::string& path) {
        const Outcome r = run_program(FIT, {path, "--held", "0.3", "--generations", "1", "--time",
                                            "1", "--summary", "--threads", "4"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::size_t at = r.err.find(" volume=");
        return at == std::string::npos ? -1 : std::atoi(r.err.c_str() + at + 8);
    };
    const int mono = volume(dir.path() + "/organ.wav");
    EXPECT_EQ(volume(stereo("both.wav", true)), mono);
    const int right = volume(stereo("right.wav", false)); // 6 dB down: a step or two
    EXPECT_GT(right, mono);
    EXPECT_LE(right, mono + 2);

    const std::string flac = organ_recording(dir, "organ.flac");
    std::string bytes = read_file(flac);
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 2000 && i < bytes.size(); ++i) {
        bytes[i] = 0x55;
    }
    const std::string damaged = dir.write("damaged.flac", bytes);
    const Outcome r = run_program(FIT, {damaged, "--generations", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(damaged + ": cannot read it as audio: "), std::string::npos) << r.err;
}

// The level (10 ms RMS, dB below the loudest) of a sound at `seconds`.
double level_at(const std::vector<float>& x, int rate, double seconds) {
    const auto window = static_cast<std::size_t>(rate / 100);
    double loudest = 0.0;
    double at = 0.0;
    for (std::size_t start = 0; start + window <= x.size(); start += window) {
        double sum = 0.0;
        for (std::size_t i = start; i < start + window; ++i) {
            sum += static_cast<double>(x[i]) * x[i];
        }
        loudest = std::max(loudest, sum);
        if (start / window == static_cast<std::size_t>(seconds * 100)) {
            at = sum;
        }
    }
    return 10.0 * std::log10((at + 1e-20) / (loudest + 1e-20));
}

// A struck note that is no chip's (six partials dying away, 35 dB down
// after a second) comes out as a tone that dies away as it does.
TEST(FitProgram, ADecayingNoteIsFittedAsDecaying) {
    TempDir dir;
    std::vector<float> struck(static_cast<std::size_t>(1.5 * 48000));
    for (std::size_t i = 0; i < struck.size(); ++i) {
        const double t = static_cast<double>(i) / 48000;
        double v = 0.0;
        for (int k = 1; k <= 6; ++k) {
            v += std::sin(2.0 * M_PI * 220.0 * k * t) / k * std::exp(-t * (3.0 + k));
        }
        struck[i] = static_cast<float>(0.3 * v);
    }
    const std::string rec = dir.path() + "/struck.wav";
    write_sound(rec, struck, 48000, SF_FORMAT_PCM_16);
    const std::string sound = dir.path() + "/fit.wav";
    const Outcome r =
        run_program(FIT, {rec, "--generations", "4", "--threads", "8", "--render", sound});
    ASSERT_EQ(r.status, 0) << r.err;
    int rate = 0;
    const std::vector<float> fitted = read_sound(sound, rate);
    // The render's DC (the chip's silence) off, as a listener's ear has it.
    std::vector<float> heard(fitted.size());
    double in = fitted.empty() ? 0.0 : fitted[0];
    double out = 0.0;
    for (std::size_t i = 0; i < fitted.size(); ++i) {
        out = fitted[i] - in + 0.999 * out;
        in = fitted[i];
        heard[i] = static_cast<float>(out);
    }
    for (const double t : {0.2, 0.5, 0.9}) {
        EXPECT_NEAR(level_at(heard, rate, t), level_at(struck, 48000, t), 6.0) << t << " s\n"
                                                                               << r.err;
    }
}

} // namespace
} // namespace quarvox::test
