// What the companion programs share about their surroundings: the standard
// streams at start-up, the signals that end a run, the names of bad options,
// and output files written whole or not at all.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

struct option;

namespace quarvox {

// --- start-up ---

// Run first in main. A standard descriptor that is closed is opened on
// /dev/null, so that no file the program opens later takes its place: 0 for
// reading, and 1 and 2 also for reading only, so that every write to them
// fails with EBADF as it would on the closed descriptor. SIGPIPE is ignored,
// so a reader that goes away is a failed write (EPIPE); SIGINT, SIGTERM,
// SIGHUP and SIGXFSZ remove the temporary files of unfinished outputs and
// then end the program as the signal does.
void program_start();

// Whether a write error `err` is worth a message: a reader that went away
// (EPIPE) ends the program quietly with status 1, as a broken pipe should.
inline bool write_error_is_noise(int err) {
    return err == EPIPE;
}

// Flushes standard output. Returns 0, or -1 after printing
// "PROGRAM: cannot write standard output: REASON" (nothing for EPIPE).
int finish_stdout(const char* program);

// --- options ---

// The option getopt_long stopped at, as the user wrote it: "-x" for a short
// option (also inside a cluster such as -xyz), or "--word" for a long one.
// Call it right after getopt_long returned '?' or ':', with its tables.
std::string bad_option(char* const* argv, const option* long_options);

// The cases every option loop ends with: `c` from getopt_long is -h (help,
// printed by `usage`), `version_option` (PROGRAM VERSION), ':' (a missing
// value) or anything else (an unknown option). Returns the exit status.
int finish_option(int c, int version_option, const char* program, const char* version,
                  void (*usage)(std::FILE*), char* const* argv, const option* long_options);

// "PROGRAM: MESSAGE\nTry 'PROGRAM --help'.\n" on standard error; returns 2.
int usage_error_v(const char* program, const char* format, std::va_list args);

// --- files ---

// Whether `name` ends in `suffix`, in any case (".svg", ".SVG").
bool name_ends_with(const char* name, const char* suffix);

// The input's name without its directory and extension ("stdin" for -).
std::string file_stem(const std::string& path);

// The whole of the input `path` (null or "-" for standard input) into
// `data`, at most `limit` bytes. Returns 0, or the errno of what went wrong:
// the open's, EISDIR for a directory, the read's, EFBIG past the limit.
int read_whole(const char* path, std::vector<unsigned char>& data, std::size_t limit);

// Whether `path` names a terminal (a tty device, whatever its name).
bool names_terminal(const char* path);

// Whether two names are one file: the same device and inode when both exist,
// otherwise the same absolute name once the directories and links on the
// way are resolved.
bool same_file(const char* a, const char* b);

// Where a write to `path` lands: the final target of a chain of symbolic
// links (so that writing keeps the link), or `path` itself.
std::string write_target(const std::string& path);

inline constexpr std::size_t OUTPUT_MESSAGE_SIZE = 320;

struct OutputError {
    char message[OUTPUT_MESSAGE_SIZE]; // e.g. "out.wav: No space left on device"
    int err = 0;                       // the errno behind it, or 0
};

// How output_commit puts a finished regular file in place.
enum class PlaceMode {
    replace,  // rename over whatever is there
    keep_old, // link into place: fail with EEXIST when the name is taken
};

// A destination written whole or not at all. A regular file (or a new one)
// is written into an unnamed file in the target's directory (O_TMPFILE),
// which gets a name only at commit, so that a run killed in any way leaves
// nothing behind; where the file system refuses unnamed files, into a hidden
// temporary file beside it (".NAME.XXXXXX") from the start. A file that
// replaces another keeps that one's permission bits. Standard output and
// destinations that are not regular files (a device such as /dev/null, a
// pipe) are written directly (`sink`). While a temporary name exists it is
// on the list that the signal handlers of program_start remove, and the
// destructor removes it too.
struct OutputFile {
    std::string path;            // the destination as named; empty for standard output
    std::string target;          // where the data lands (links followed)
    std::string temp_path;       // the temporary name, while there is one
    std::string spool_dir;       // where the spool of a direct destination lies
    std::FILE* stream = nullptr; // what the data is written to
    std::FILE* sink = nullptr;   // a direct destination
    bool owns_sink = false;
    bool spooled = false;   // stream is an unnamed temporary file copied to sink
    bool anonymous = false; // stream is an unnamed file still to be linked in
    PlaceMode mode = PlaceMode::replace;

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
};

// Opens `path` ("-" for standard output). Returns 0 or -1 with the reason.
int output_open(OutputFile& file, const std::string& path, PlaceMode mode, OutputError& error);

// Whether the destination is written directly rather than through a file
// that is renamed into place.
inline bool output_direct(const OutputFile& file) {
    return file.sink != nullptr;
}

// For a direct destination: data goes first to an unnamed temporary file
// in TMPDIR (or /tmp), copied out at commit. For formats whose header is
// finished last. Returns 0 or -1 with the reason.
int output_spool(OutputFile& file, OutputError& error);

// Flushes and puts the file in place (or copies the spool out). Returns 0 or
// -1 with the reason; on failure nothing is left in place of the old file.
int output_commit(OutputFile& file, OutputError& error);

// Puts a set of finished outputs in place together, all or none: every file
// is flushed and named beside its target first, and only when all are whole
// do they take their names (each old one kept aside until all are placed).
// On failure every target is as it was. Direct destinations are copied out
// first, and cannot be taken back. Returns 0, or -1 with the reason.
int output_commit_all(OutputFile* const* files, std::size_t count, OutputError& error);

// Gives up an output not yet committed: its file is closed and what was
// written of it is gone, the space it took freed at once.
void output_discard(OutputFile& file);

// The name that messages use for the destination.
std::string output_name(const OutputFile& file);

// The directories that make_directories made for a run's outputs. Unless
// kept, the destructor removes those still empty, deepest first; the signal
// handlers of program_start do the same. Keep them once an output is in
// place.
struct MadeDirectories {
    std::vector<std::string> paths; // in the order made
    bool keep = false;

    MadeDirectories() = default;
    MadeDirectories(const MadeDirectories&) = delete;
    MadeDirectories& operator=(const MadeDirectories&) = delete;
    ~MadeDirectories();
};

// Makes `dir` and the directories above it that are missing, as mkdir -p,
// adding each one made to `made` when given. Returns 0, or -1 with errno set
// (ENOTDIR when a part is not a directory).
int make_directories(const std::string& dir, MadeDirectories* made = nullptr);

} // namespace quarvox
