#include "io.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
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

void forget_temp(const std::string& path) {
    SignalBlock block;
    std::vector<std::string>& files = temp_files();
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i] == path) {
            files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

// Removes the temporary files (unlink is async-signal-safe; the list is not
// changed here) and ends the program by the signal's default action, so its
// parent sees the usual status.
void on_terminating_signal(int sig) {
    for (const std::string& path : temp_files()) {
        unlink(path.c_str());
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
    temp_files().reserve(16);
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

int make_directories(const std::string& dir) {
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
        make_directories(trimmed.substr(0, slash)) != 0) {
        return -1;
    }
    if (mkdir(trimmed.c_str(), 0777) != 0 && errno != EEXIST) {
        return -1;
    }
    return 0;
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

std::string output_name(const OutputFile& file) {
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
    if (stat(file.target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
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
    // The temporary file sits beside the target, so that the rename cannot
    // cross file systems.
    std::string temp = directory_of(file.target) + "." + base_of(file.target) + ".XXXXXX";
    int fd;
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
    std::string temp =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quarvox-spool.XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        return fail(error, errno, "cannot make a temporary file in %s: %s",
                    directory_of(temp).c_str(), std::strerror(errno));
    }
    unlink(temp.c_str()); // unnamed from the start: nothing to leave behind
    file.stream = fdopen(fd, "w+b");
    if (file.stream == nullptr) {
        const int err = errno;
        close(fd);
        file.stream = file.sink;
        return fail(error, err, "cannot make a temporary file: %s", std::strerror(err));
    }
    file.spooled = true;
    return 0;
}

int output_commit(OutputFile& file, OutputError& error) {
    if (const int err = flush_error(file.stream)) {
        return fail_errno(error, file, err);
    }
    if (file.sink != nullptr) {
        if (file.spooled) {
            std::rewind(file.stream);
            unsigned char buffer[1 << 16];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, file.stream)) > 0) {
                errno = 0;
                if (std::fwrite(buffer, 1, n, file.sink) != n) {
                    return fail_errno(error, file, errno != 0 ? errno : EIO);
                }
            }
            if (std::ferror(file.stream)) {
                return fail(error, errno, "cannot read back the temporary file: %s",
                            std::strerror(errno));
            }
        }
        if (const int err = flush_error(file.sink)) {
            return fail_errno(error, file, err);
        }
        return 0;
    }
    std::FILE* stream = file.stream;
    file.stream = nullptr;
    if (std::fclose(stream) != 0) {
        return fail_errno(error, file, errno);
    }
    if (file.mode == PlaceMode::replace) {
        if (std::rename(file.temp_path.c_str(), file.target.c_str()) != 0) {
            return fail_errno(error, file, errno);
        }
    } else {
        if (link(file.temp_path.c_str(), file.target.c_str()) != 0) {
            const int err = errno;
            if (err == EEXIST) {
                return fail(error, err, "%s exists; give --force to replace it",
                            output_name(file).c_str());
            }
            return fail_errno(error, file, err);
        }
        unlink(file.temp_path.c_str());
    }
    forget_temp(file.temp_path);
    file.temp_path.clear();
    return 0;
}

int output_unlink_committed(const OutputFile& file) {
    if (file.sink != nullptr || !file.temp_path.empty()) {
        return 0;
    }
    return unlink(file.target.c_str());
}

} // namespace quarvox
