#include "io.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quarvox {

// --- temporary files and the signals that end a run ---

namespace {

// The temporary files of outputs not yet committed. Changed only with the
// terminating signals blocked, so that a handler always sees a whole list.
std::vector<std::string>& temp_files() {
    static std::vector<std::string> files;
    return files;
}

// The directories made for outputs not yet in place, in the order made.
std::vector<std::string>& made_directories() {
    static std::vector<std::string> dirs;
    return dirs;
}

// Every signal whose default action ends the program, but for SIGPIPE, which
// is ignored (a failed write says it), and those of a fault.
constexpr int TERMINATING[] = {SIGINT,  SIGTERM, SIGHUP,    SIGXFSZ, SIGQUIT, SIGALRM, SIGUSR1,
                               SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};

struct SignalBlock {
    sigset_t old;
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : TERMINATING) {
            sigaddset(&set, sig);
        }
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~SignalBlock() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;
};

void forget(std::vector<std::string>& list, const std::string& path) {
    SignalBlock block;
    for (std::size_t i = list.size(); i-- > 0;) {
        if (list[i] == path) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void forget_temp(const std::string& path) {
    forget(temp_files(), path);
}

// Removes a temporary name and takes it off the signal handlers' list.
void drop_temp(std::string& path) {
    if (!path.empty()) {
        unlink(path.c_str());
        forget_temp(path);
        path.clear();
    }
}

// Removes the temporary files (unlink is async-signal-safe; the list is not
// changed here) and ends the program by the signal's default action, so its
// parent sees the usual status.
void on_terminating_signal(int sig) {
    for (const std::string& path : temp_files()) {
        unlink(path.c_str());
    }
    const std::vector<std::string>& dirs = made_directories();
    for (std::size_t i = dirs.size(); i-- > 0;) {
        rmdir(dirs[i].c_str()); // only when empty
    }
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

void reserve_descriptor(int fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
        const int opened = open("/dev/null", O_RDONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

} // namespace

void program_start() {
    for (int fd = 0; fd <= 2; ++fd) {
        reserve_descriptor(fd);
    }
    std::signal(SIGPIPE, SIG_IGN);
    temp_files().reserve(64);
    made_directories().reserve(16);
    for (int sig : TERMINATING) {
        struct sigaction action {};
        action.sa_handler = on_terminating_signal;
        sigemptyset(&action.sa_mask);
        for (int other : TERMINATING) {
            sigaddset(&action.sa_mask, other);
        }
        // A signal that was ignored when the program started stays ignored
        // (nohup, a shell's background job).
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(sig, &action, nullptr);
    }
}

int finish_stdout(const char* program) {
    // A failure is told once: a later call (after more output, or at the
    // end) fails too, without a second message whose reason is lost.
    static bool reported = false;
    if (reported) {
        return -1;
    }
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        reported = true;
        int err = errno;
        if (err == 0) {
            // An earlier write failed and its errno is gone: a pipe whose
            // reader went away shows as an error on the descriptor.
            pollfd out{STDOUT_FILENO, 0, 0};
            err = poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0 ? EPIPE : EIO;
        }
        if (!write_error_is_noise(err)) {
            std::fprintf(stderr, "%s: cannot write standard output: %s\n", program,
                         std::strerror(err));
        }
        return -1;
    }
    return 0;
}

// --- options ---

std::string bad_option(char* const* argv, const option* long_options) {
    const char* last = optind > 0 ? argv[optind - 1] : "";
    if (std::strncmp(last, "--", 2) == 0 && last[2] != '\0') {
        // A long option is the word the user wrote, when it is the one
        // getopt_long stopped at: unknown (optopt 0) or missing its value.
        std::string word(last);
        const std::size_t equals = word.find('=');
        if (equals != std::string::npos) {
            word.erase(equals);
        }
        if (optopt == 0) {
            return word;
        }
        for (const option* o = long_options; o != nullptr && o->name != nullptr; ++o) {
            if (o->val == optopt && word.size() > 2 &&
                std::strncmp(o->name, word.c_str() + 2, word.size() - 2) == 0) {
                return word;
            }
        }
    }
    if (optopt > 0 && optopt < 256) {
        return std::string("-") + static_cast<char>(optopt);
    }
    return last;
}

int finish_option(int c, int version_option, const char* program, const char* version,
                  void (*usage)(std::FILE*), char* const* argv, const option* long_options) {
    if (c == 'h') {
        usage(stdout);
        return finish_stdout(program) == 0 ? 0 : 1;
    }
    if (c == version_option) {
        std::printf("%s %s\n", program, version);
        return finish_stdout(program) == 0 ? 0 : 1;
    }
    std::fprintf(stderr, c == ':' ? "%s: option '%s' needs a value\n" : "%s: unknown option '%s'\n",
                 program, bad_option(argv, long_options).c_str());
    std::fprintf(stderr, "Try '%s --help'.\n", program);
    return 2;
}

int usage_error_v(const char* program, const char* format, std::va_list args) {
    std::fprintf(stderr, "%s: ", program);
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\nTry '%s --help'.\n", program);
    return 2;
}

// --- names of files ---

bool name_ends_with(const char* name, const char* suffix) {
    const std::size_t n = std::strlen(name);
    const std::size_t m = std::strlen(suffix);
    return n >= m && strcasecmp(name + n - m, suffix) == 0;
}

std::string file_stem(const std::string& path) {
    if (path == "-") {
        return "stdin";
    }
    const std::size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        base.erase(dot);
    }
    return base;
}

int read_whole(const char* path, std::vector<unsigned char>& data, std::size_t limit) {
    const bool from_stdin = path == nullptr || std::strcmp(path, "-") == 0;
    std::FILE* in = from_stdin ? stdin : std::fopen(path, "rb");
    if (in == nullptr) {
        return errno;
    }
    int err = 0;
    struct stat info;
    if (fstat(fileno(in), &info) == 0 && S_ISDIR(info.st_mode)) {
        err = EISDIR;
    } else {
        unsigned char buffer[1 << 16];
        // A short read is the end (or an error): a terminal's one Ctrl-D
        // ends the input, without a second one to end a second read.
        for (std::size_t n = sizeof buffer; err == 0 && n == sizeof buffer;) {
            n = std::fread(buffer, 1, sizeof buffer, in);
            data.insert(data.end(), buffer, buffer + n);
            err = data.size() > limit ? EFBIG : 0;
        }
        if (err == 0 && std::ferror(in)) {
            err = errno != 0 ? errno : EIO;
        }
    }
    if (!from_stdin) {
        std::fclose(in);
    }
    return err;
}

bool names_terminal(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISCHR(info.st_mode)) {
        return false;
    }
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const bool tty = isatty(fd) != 0;
    close(fd);
    return tty;
}

namespace {

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An absolute name for a file that may not exist: its directory resolved,
// its own name as given.
std::string absolute_name(const std::string& path) {
    const std::string dir = directory_of(path);
    char resolved[PATH_MAX];
    if (realpath(dir.empty() ? "." : dir.c_str(), resolved) == nullptr) {
        return path;
    }
    return std::string(resolved) + "/" + base_of(path);
}

} // namespace

std::string write_target(const std::string& path) {
    std::string target = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat info;
        if (lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return target;
        }
        char link[PATH_MAX];
        const ssize_t n = readlink(target.c_str(), link, sizeof link - 1);
        if (n < 0) {
            return target;
        }
        link[n] = '\0';
        target = link[0] == '/' ? std::string(link) : directory_of(target) + link;
    }
    return target;
}

bool same_file(const char* a, const char* b) {
    struct stat sa;
    struct stat sb;
    const bool a_exists = stat(a, &sa) == 0;
    const bool b_exists = stat(b, &sb) == 0;
    if (a_exists && b_exists) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    if (a_exists != b_exists) {
        return false;
    }
    return absolute_name(write_target(a)) == absolute_name(write_target(b));
}

int make_directories(const std::string& dir, MadeDirectories* made) {
    struct stat info;
    if (stat(dir.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            return 0;
        }
        errno = ENOTDIR;
        return -1;
    }
    std::string trimmed = dir;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const std::size_t slash = trimmed.rfind('/');
    if (slash != std::string::npos && slash > 0 &&
        make_directories(trimmed.substr(0, slash), made) != 0) {
        return -1;
    }
    SignalBlock block; // made and listed as one step
    if (mkdir(trimmed.c_str(), 0777) != 0) {
        return errno == EEXIST ? 0 : -1;
    }
    if (made != nullptr) {
        made->paths.push_back(trimmed);
        made_directories().push_back(trimmed);
    }
    return 0;
}

MadeDirectories::~MadeDirectories() {
    for (std::size_t i = paths.size(); i-- > 0;) {
        if (!keep) {
            rmdir(paths[i].c_str()); // fails, as it should, when something is in it
        }
        forget(made_directories(), paths[i]);
    }
}

// --- output files ---

namespace {

__attribute__((format(printf, 3, 4))) int fail(OutputError& error, int err, const char* format,
                                               ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(error.message, sizeof error.message, format, args);
    va_end(args);
    error.err = err;
    return -1;
}

int fail_errno(OutputError& error, const OutputFile& file, int err) {
    return fail(error, err, "%s: %s", output_name(file).c_str(), std::strerror(err));
}

// Whether everything written to `stream` is out, or the error that stopped it.
int flush_error(std::FILE* stream) {
    errno = 0;
    if (std::fflush(stream) != 0 || std::ferror(stream)) {
        return errno != 0 ? errno : EIO;
    }
    return 0;
}

// Whether an open with O_TMPFILE failed only because the kernel or the file
// system has no unnamed files (rather than for a reason any file would meet).
bool no_unnamed_files(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS;
}

// An unnamed file in `dir` open for `flags`, or -1 with errno set.
int open_unnamed(const std::string& dir, int flags) {
    return open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_CLOEXEC | flags, 0666);
}

// A hidden name beside `target` that no file has: ".NAME.XXXXXX".
std::string hidden_name(const std::string& target, unsigned attempt) {
    static unsigned counter = 0;
    const unsigned long long mix = (static_cast<unsigned long long>(getpid()) << 20) ^
                                   (static_cast<unsigned long long>(++counter) << 8) ^ attempt ^
                                   static_cast<unsigned long long>(time(nullptr));
    constexpr char DIGITS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    char suffix[7];
    unsigned long long v = mix * 0x9E3779B97F4A7C15ull;
    for (char& c : suffix) {
        c = DIGITS[v % 62];
        v /= 62;
    }
    suffix[6] = '\0';
    return directory_of(target) + "." + base_of(target) + "." + suffix;
}

// Gives the unnamed file open on `fd` a hidden name beside `target`, listed
// for the signal handlers. Returns 0, or -1 with errno set.
int name_unnamed(int fd, const std::string& target, std::string& name) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = hidden_name(target, attempt);
        SignalBlock block; // named and listed as one step
        int linked = linkat(AT_FDCWD, proc, AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno == ENOENT) {
            linked = linkat(fd, "", AT_FDCWD, candidate.c_str(), AT_EMPTY_PATH); // no /proc
        }
        if (linked == 0) {
            temp_files().push_back(candidate);
            name = std::move(candidate);
            return 0;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// Closes the file's stream and leaves its data under a hidden name beside
// the target (`temp_path`). Returns 0 or -1 with the reason; on failure the
// hidden name is gone.
int settle(OutputFile& file, OutputError& error) {
    if (const int err = flush_error(file.stream)) {
        return fail_errno(error, file, err);
    }
    int err = 0;
    if (file.anonymous && name_unnamed(fileno(file.stream), file.target, file.temp_path) != 0) {
        err = errno;
    }
    file.anonymous = false;
    std::FILE* stream = file.stream;
    file.stream = nullptr;
    if (std::fclose(stream) != 0 && err == 0) {
        err = errno; // a late write error of the file system
    }
    if (err != 0) {
        drop_temp(file.temp_path);
        return fail_errno(error, file, err);
    }
    return 0;
}

// Copies a direct destination's spool out and flushes it.
int finish_direct(OutputFile& file, OutputError& error) {
    if (const int err = flush_error(file.stream)) {
        return fail_errno(error, file, err);
    }
    if (file.spooled) {
        std::rewind(file.stream);
        unsigned char buffer[1 << 16];
        std::size_t n;
        const std::string name = file.path.empty() ? std::string("standard output") : file.path;
        while ((n = std::fread(buffer, 1, sizeof buffer, file.stream)) > 0) {
            errno = 0;
            if (std::fwrite(buffer, 1, n, file.sink) != n) {
                const int err = errno != 0 ? errno : EIO;
                return fail(error, err, "%s: %s", name.c_str(), std::strerror(err));
            }
        }
        if (std::ferror(file.stream)) {
            const int err = errno != 0 ? errno : EIO;
            return fail(error, err, "cannot read back the temporary file in %s: %s",
                        file.spool_dir.c_str(), std::strerror(err));
        }
    }
    if (const int err = flush_error(file.sink)) {
        return fail(error, err, "%s: %s", file.path.empty() ? "standard output" : file.path.c_str(),
                    std::strerror(err));
    }
    return 0;
}

} // namespace

OutputFile::~OutputFile() {
    if (stream != nullptr && stream != sink) {
        std::fclose(stream);
    }
    if (owns_sink && sink != nullptr) {
        std::fclose(sink);
    }
    if (!temp_path.empty()) {
        unlink(temp_path.c_str());
        forget_temp(temp_path);
    }
}

void output_discard(OutputFile& file) {
    if (file.stream != nullptr && file.stream != file.sink) {
        std::fclose(file.stream);
    }
    file.stream = file.sink;
    file.anonymous = false;
    drop_temp(file.temp_path);
}

std::string output_name(const OutputFile& file) {
    if (file.spooled) {
        return "the temporary file in " + file.spool_dir;
    }
    return file.path.empty() ? std::string("standard output") : file.path;
}

int output_open(OutputFile& file, const std::string& path, PlaceMode mode, OutputError& error) {
    file.mode = mode;
    if (path == "-") {
        file.path.clear();
        file.sink = stdout;
        file.stream = stdout;
        // A closed standard output was opened read-only on /dev/null.
        const int flags = fcntl(STDOUT_FILENO, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
            return fail_errno(error, file, EBADF);
        }
        return 0;
    }
    file.path = path;
    file.target = write_target(path);
    struct stat info;
    const bool exists = stat(file.target.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
        if (S_ISDIR(info.st_mode)) {
            return fail_errno(error, file, EISDIR);
        }
        file.sink = std::fopen(file.target.c_str(), "wb");
        if (file.sink == nullptr) {
            return fail_errno(error, file, errno);
        }
        file.owns_sink = true;
        file.stream = file.sink;
        return 0;
    }
    // The new file lies in the target's directory, so that naming it there
    // cannot cross file systems; open applies the umask to a new file's mode.
    int fd = open_unnamed(directory_of(file.target), O_WRONLY);
    if (fd >= 0) {
        file.anonymous = true;
    } else if (no_unnamed_files(errno)) {
        std::string temp = directory_of(file.target) + "." + base_of(file.target) + ".XXXXXX";
        {
            SignalBlock block; // made and listed as one step
            fd = mkstemp(temp.data());
            if (fd >= 0) {
                temp_files().push_back(temp);
            }
        }
        if (fd < 0) {
            return fail_errno(error, file, errno);
        }
        file.temp_path = temp;
        // mkstemp makes the file private; give it the mode a new file would get.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    } else {
        return fail_errno(error, file, errno);
    }
    if (exists) {
        fchmod(fd, info.st_mode & 07777); // a replaced file keeps its permissions
    }
    file.stream = fdopen(fd, "wb");
    if (file.stream == nullptr) {
        const int err = errno;
        close(fd);
        return fail_errno(error, file, err);
    }
    return 0;
}

int output_spool(OutputFile& file, OutputError& error) {
    const char* dir = std::getenv("TMPDIR");
    file.spool_dir = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    // Unnamed from the start where the file system allows it; otherwise
    // named only between mkstemp and unlink.
    int fd = open_unnamed(file.spool_dir, O_RDWR);
    if (fd < 0 && no_unnamed_files(errno)) {
        std::string temp = file.spool_dir + "/quarvox-spool.XXXXXX";
        fd = mkstemp(temp.data());
        if (fd >= 0) {
            unlink(temp.c_str());
        }
    }
    if (fd < 0) {
        return fail(error, errno, "cannot make a temporary file in %s: %s", file.spool_dir.c_str(),
                    std::strerror(errno));
    }
    file.stream = fdopen(fd, "w+b");
    if (file.stream == nullptr) {
        const int err = errno;
        close(fd);
        file.stream = file.sink;
        return fail(error, err, "cannot make a temporary file in %s: %s", file.spool_dir.c_str(),
                    std::strerror(err));
    }
    file.spooled = true;
    return 0;
}

int output_commit(OutputFile& file, OutputError& error) {
    OutputFile* const one[] = {&file};
    return output_commit_all(one, 1, error);
}

int output_commit_all(OutputFile* const* files, std::size_t count, OutputError& error) {
    // The direct destinations first: what they were sent is out already.
    for (std::size_t i = 0; i < count; ++i) {
        if (files[i]->sink != nullptr && finish_direct(*files[i], error) != 0) {
            return -1;
        }
    }
    // Every file whole under a hidden name beside its target.
    for (std::size_t i = 0; i < count; ++i) {
        if (files[i]->sink == nullptr && files[i]->stream != nullptr &&
            settle(*files[i], error) != 0) {
            return -1;
        }
    }
    // Then the names, with the terminating signals held off so that a
    // handler never removes an old file kept aside; on a failure the ones
    // already placed are taken back.
    SignalBlock block;
    std::vector<std::string> kept(count); // each replaced file, under a hidden name
    std::vector<char> placed(count, 0);   // whether the new file has its name
    std::vector<char> existed(count, 0);  // whether an old file had it
    int status = 0;
    for (std::size_t i = 0; i < count && status == 0; ++i) {
        OutputFile& file = *files[i];
        if (file.sink != nullptr || file.temp_path.empty()) {
            continue;
        }
        existed[i] = access(file.target.c_str(), F_OK) == 0;
        if (file.mode == PlaceMode::keep_old) {
            if (link(file.temp_path.c_str(), file.target.c_str()) != 0) {
                const int err = errno;
                status = err == EEXIST ? fail(error, err, "%s exists; give --force to replace it",
                                              output_name(file).c_str())
                                       : fail_errno(error, file, err);
            }
            placed[i] = status == 0;
            continue;
        }
        if (count > 1 && existed[i]) {
            // Kept aside until all are placed (where the file system has
            // hard links; without them the old file goes at the rename).
            for (unsigned attempt = 0; attempt < 100; ++attempt) {
                const std::string aside = hidden_name(file.target, attempt);
                if (link(file.target.c_str(), aside.c_str()) == 0) {
                    temp_files().push_back(aside);
                    kept[i] = aside;
                    break;
                }
                if (errno != EEXIST) {
                    break;
                }
            }
        }
        if (std::rename(file.temp_path.c_str(), file.target.c_str()) != 0) {
            status = fail_errno(error, file, errno);
            continue;
        }
        placed[i] = 1;
        forget(temp_files(), file.temp_path);
        file.temp_path.clear();
    }
    for (std::size_t k = 0; k < count; ++k) {
        OutputFile& file = *files[k];
        if (status != 0 && placed[k] != 0) {
            if (!kept[k].empty()) {
                std::rename(kept[k].c_str(), file.target.c_str());
            } else if (existed[k] == 0) {
                unlink(file.target.c_str()); // it was not there before
            }
            // else the old file is gone with the rename: the new one stays
        }
        drop_temp(kept[k]);        // gone already when put back
        drop_temp(file.temp_path); // unplaced, or linked into place
    }
    return status;
}

} // namespace quarvox
