// Helpers shared by the tests: temporary files, captured streams and runs of
// the built program.
#pragma once

#include "tone.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace quarvox::test {

// Names each case of a parameterised test after its `name` member.
struct CaseName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& param_info) const {
        return param_info.param.name;
    }
};

// A directory under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes `bytes` to a file of that name inside the directory; returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;

  private:
    std::string path_;
};

std::string read_file(const std::string& path);

// Everything written to a temporary stream by `print`, read back.
template <typename Print> std::string capture(Print print) {
    std::FILE* f = std::tmpfile();
    print(f);
    std::fflush(f);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(f);
    return text;
}

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;     // exit status, or -1 when the process did not exit normally
    int signal = 0;      // the signal that ended it, or 0
    long max_rss_kb = 0; // the most memory it held, in KiB
};

struct RunOptions {
    std::string cwd;                   // working directory; empty for the test's own
    const char* stdout_path = nullptr; // where standard output goes; not captured then
    bool close_stdout = false;         // start the program with standard output closed
    const char* stdin_path = nullptr;  // what standard input reads; /dev/null when none
    bool broken_pipe = false;          // standard output a pipe that nobody reads
    long file_size_limit = -1;         // largest file the program may write, in bytes
    bool size_signal = false;          // with the limit, SIGXFSZ as the default (not ignored)
    int umask_value = -1;              // the program's umask, when 0 or more
    const char* stdin_data = nullptr;  // standard input a pipe carrying these bytes
};

// From here on every close(2) of a descriptor past the standard three fails
// with EIO in this process, as a close on a file system that reports a late
// write error does (a seccomp filter; it outlives exec, so a dynamically
// linked program cannot even start under it). Returns 0, or -1.
int fail_closes();

// Runs `program` with `args` and captures what it writes and its status.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options = {});

// A run on a full disk: `files` (name to bytes, names with folders allowed)
// are laid in a folder on a tmpfs of `bytes` bytes, mounted in a mount
// namespace of the run's own, and the program runs with "DISK" in its
// arguments standing for that folder. What the folder holds afterwards comes
// back by name (a folder's name with a '/' at its end).
struct DiskRun {
    bool available = false; // false where this machine lets no tmpfs be mounted
    std::string disk;       // the folder DISK stood for
    Outcome outcome;
    std::map<std::string, std::string> after;
};

DiskRun run_on_small_disk(std::size_t bytes, const std::map<std::string, std::string>& files,
                          const std::string& program, const std::vector<std::string>& args);

// The 24 values of a record in file order.
using Values = std::array<std::int32_t, VALUE_COUNT>;

Values values_of(const ToneParams& tone);

// A record holding these values in file order; the carrier's TL and FB unset.
ToneParams tone_of(const Values& values);

// Values given for the first fields in file order, PARAM_UNSET for the rest.
Values values_prefix(std::initializer_list<std::int32_t> first);

// The worked example tone, in file order.
inline constexpr Values WORKED = {32, 5,  15, 0, 4, 7, 1, 1, 0, 1, 1, 0,
                                  0,  12, 3,  2, 5, 0, 2, 0, 0, 1, 1, 1};

// The worked example as a tone file, and its two listings.
extern const char* const WORKED_TEXT;
extern const char* const WORKED_LIST;
extern const char* const WORKED_Y;

// The error report for these values, built independently of the program's
// printer: ";TL FB", " %02d" twice, the operator header, " %2d" eleven times
// on each operator line.
std::string report_text(const Values& v);

} // namespace quarvox::test
