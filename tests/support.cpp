/*
 * Runs programs in child processes under chosen conditions and gathers what they leave behind,
 * with sample texts and tone conversions beside. run_program sends output to files in a TempDir
 * and reads them back once the child has ended. run_on_small_disk wraps that call in a forked
 * helper with a private tmpfs, and a report file carries the result back to the parent. The
 * helpers that change process state (namespaces, the seccomp filter) act on whichever process
 * calls them and are not undone.
 */
#include "support.hpp"

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarvox::test {

// Zero-padded throughout, whereas report_text pads only the TL and FB row with zeros and the
// others with spaces.
const char* const WORKED_TEXT = ";TL FB\n"
                                " 32 05\n"
                                ";AR DR SL RR KL ML AM PM EG KR WF\n"
                                " 15 00 04 07 01 01 00 01 01 00 00\n"
                                " 12 03 02 05 00 02 00 00 01 01 01\n";

const char* const WORKED_LIST = "$61 $32 $60 $15 $f0 $c3 $47 $25 \n";

// The bytes of WORKED_LIST again, each after its index: the third, $60, follows index $02. A
// change to one text needs the same change in the other.
const char* const WORKED_Y = "y$9010,$00y$9030,$61\n"
                             "y$9010,$01y$9030,$32\n"
                             "y$9010,$02y$9030,$60\n"
                             "y$9010,$03y$9030,$15\n"
                             "y$9010,$04y$9030,$f0\n"
                             "y$9010,$05y$9030,$c3\n"
                             "y$9010,$06y$9030,$47\n"
                             "y$9010,$07y$9030,$25\n"
                             "\n";

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quarvox-test-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so it needs the string's own mutable
    // buffer.
    if (mkdtemp(templ.data()) == nullptr) {
        std::abort();
    }
    path_ = templ;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    std::string file = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // the path is returned. An existing file of that name is replaced.
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes close() of any descriptor above 2 fail with EIO for this process and the programs it
// starts, since a seccomp filter survives fork and exec. close(1) still goes through; close(3) is
// refused before the kernel acts, so the descriptor stays open. Other system calls jump straight
// to the final ALLOW; jump offsets count from the next instruction, so adding one means recounting
// them. Returns 0, or -1.
int fail_closes() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // Without this flag an unprivileged process may not install a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return -1;
    }
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0);
}

// A status of 127 can mean that the child's setup or execv failed, not only that the program
// returned it. execv does not search PATH, so the program must be given as a path.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options) {
    const char* stdout_path = options.stdout_path;
    TempDir dir;
    const std::string out_path = stdout_path != nullptr ? stdout_path : dir.path() + "/out";
    const std::string err_path = dir.path() + "/err";

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    int pipe_ends[2] = {-1, -1};
    if (options.broken_pipe) {
        if (pipe(pipe_ends) != 0) {
            return Outcome{};
        }
        // No reader from the start: were the read end closed only after the
        // fork, a quick program could write while this process still held it.
        close(pipe_ends[0]);
        pipe_ends[0] = -1;
    }
    int input_ends[2] = {-1, -1};
    if (options.stdin_data != nullptr && pipe(input_ends) != 0) {
        return Outcome{};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Opened before chdir, so relative stdout and stdin paths resolve against the caller's
        // directory, while a relative program path resolves against options.cwd. The umask set
        // later does not touch these files either.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in =
            open(options.stdin_path != nullptr ? options.stdin_path : "/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) {
            _exit(127);
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
            _exit(127);
        }
        if (options.file_size_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
            // A write past the limit fails with EFBIG, or raises the signal.
            signal(SIGXFSZ, options.size_signal ? SIG_DFL : SIG_IGN);
        }
        if (options.umask_value >= 0) {
            umask(static_cast<mode_t>(options.umask_value));
        }
        if (options.close_stdout) {
            close(STDOUT_FILENO);
        } else if (options.broken_pipe) {
            dup2(pipe_ends[1], STDOUT_FILENO);
            close(pipe_ends[1]);
        } else {
            dup2(out, STDOUT_FILENO);
        }
        if (options.stdin_data != nullptr) {
            // A write end left open here would keep the program from ever seeing end of file on
            // its own input.
            close(input_ends[1]);
            dup2(input_ends[0], STDIN_FILENO);
            close(input_ends[0]);
        } else {
            dup2(in, STDIN_FILENO);
        }
        dup2(err, STDERR_FILENO);
        close(in);
        close(out);
        close(err);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (options.broken_pipe) {
        close(pipe_ends[1]);
    }
    if (options.stdin_data != nullptr) {
        // With the parent's read end gone, writing to a child that has exited fails instead of
        // blocking on a full pipe. The child's output goes to files, so it cannot stall on output
        // while this loop feeds it.
        close(input_ends[0]);
        std::signal(SIGPIPE, SIG_IGN); // a program that does not read is no failure here
        const std::string data = options.stdin_data;
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(input_ends[1], data.data() + done, data.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        close(input_ends[1]);
    }
    int wstatus = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child; RUSAGE_CHILDREN would give the largest peak among
    // all children waited for.
    wait4(pid, &wstatus, 0, &usage);

    Outcome outcome;
    outcome.max_rss_kb = usage.ru_maxrss;
    // An exit with 3 gives status 3 and signal 0; a death by SIGKILL gives status -1 and signal 9.
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    outcome.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    if (stdout_path == nullptr) {
        outcome.out = read_file(out_path);
    }
    outcome.err = read_file(err_path);
    return outcome;
}

Values values_of(const ToneParams& tone) {
    Values v{};
    for (int i = 0; i < VALUE_COUNT; ++i) {
        v[static_cast<std::size_t>(i)] = slot_value(tone, READ_ORDER[i]);
    }
    return v;
}

// The counterpart of values_of: both walk READ_ORDER, so an index means the same slot in each.
// Slots outside that order keep what make_tone gave them.
ToneParams tone_of(const Values& values) {
    ToneParams tone = make_tone();
    for (int i = 0; i < VALUE_COUNT; ++i) {
        slot_value(tone, READ_ORDER[i]) = values[static_cast<std::size_t>(i)];
    }
    return tone;
}

// Values not given stay PARAM_UNSET. The list must not be longer than Values, as the index is not
// checked.
Values values_prefix(std::initializer_list<std::int32_t> first) {
    Values v;
    v.fill(PARAM_UNSET);
    std::size_t i = 0;
    for (const std::int32_t value : first) {
        v[i++] = value;
    }
    return v;
}

namespace {

std::string padded(std::int32_t value, char pad) {
    // Widened before negating, because the lowest 32-bit value has no positive counterpart. With
    // '0', 5 gives " 05"; -1 gives " -1", unpadded since the sign already fills the second place.
    std::string digits = std::to_string(value < 0 ? -static_cast<std::int64_t>(value) : value);
    if (value < 0) {
        digits.insert(0, "-");
    } else if (digits.size() < 2) {
        digits.insert(0, 1, pad);
    }
    return " " + digits;
}

} // namespace

// Indices 0 and 1 are TL and FB; 2 to 12 and 13 to 23 are the two rows of eleven, hence the line
// breaks after 12 and 23.
std::string report_text(const Values& v) {
    std::string text = ";TL FB\n" + padded(v[0], '0') + padded(v[1], '0') +
                       "\n;AR DR SL RR KL ML AM PM EG KR WF\n";
    for (std::size_t i = 2; i < v.size(); ++i) {
        text += padded(v[i], ' ');
        if (i == 12 || i == 23) {
            text += "\n";
        }
    }
    return text;
}

namespace {

// Enters a mount namespace of this process's own: as root directly, else
// as root of a user namespace. Returns 0, or -1.
int own_mount_namespace() {
    if (unshare(CLONE_NEWNS) == 0) {
        return 0;
    }
    // Read before unshare: inside a new user namespace without a map, both would return the
    // overflow ID.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return -1;
    }
    // The kernel accepts an unprivileged gid_map only once setgroups is denied, so this write
    // comes first.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    return 0;
}

// The length prefix lets a field hold newlines, NULs or nothing: "abc" is written as "3\nabc", and
// the next length follows directly.
void put_field(std::ostream& out, const std::string& bytes) {
    out << bytes.size() << '\n' << bytes;
}

bool get_field(std::istream& in, std::string& bytes) {
    std::size_t size = 0;
    if (!(in >> size) || in.get() != '\n') {
        return false;
    }
    bytes.assign(size, '\0');
    return static_cast<bool>(in.read(bytes.data(), static_cast<std::streamsize>(size)));
}

} // namespace

// The result has available false when the disk could not be set up or the report not written or
// read, so callers must check it before the rest. The seeded files take their share of the given
// bytes.
DiskRun run_on_small_disk(std::size_t bytes, const std::map<std::string, std::string>& files,
                          const std::string& program, const std::vector<std::string>& args) {
    TempDir dir;
    const std::string disk = dir.path() + "/disk";
    const std::string report = dir.path() + "/report";
    std::filesystem::create_directory(disk);
    const pid_t pid = fork();
    if (pid == 0) {
        // Private propagation keeps the tmpfs out of the parent's view. It vanishes with the
        // namespace, which is why its contents are copied to a report outside the disk.
        if (own_mount_namespace() != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(3);
        }
        const std::string size = "size=" + std::to_string(bytes);
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, size.c_str()) != 0) {
            _exit(3);
        }
        for (const auto& [name, content] : files) {
            const std::filesystem::path at = std::filesystem::path(disk) / name;
            std::filesystem::create_directories(at.parent_path());
            std::ofstream(at, std::ios::binary) << content;
        }
        std::vector<std::string> named;
        for (std::string a : args) {
            for (std::size_t at; (at = a.find("DISK")) != std::string::npos;) {
                a.replace(at, 4, disk);
            }
            named.push_back(a);
        }
        const Outcome r = run_program(program, named);
        std::ofstream out(report, std::ios::binary);
        out << r.status << ' ' << r.signal << '\n';
        put_field(out, r.out);
        put_field(out, r.err);
        for (const auto& e : std::filesystem::recursive_directory_iterator(disk)) {
            const std::string name = std::filesystem::relative(e.path(), disk).string();
            // The trailing slash tells an empty directory from an empty file.
            put_field(out, e.is_directory() ? name + "/" : name);
            put_field(out, e.is_directory() ? std::string() : read_file(e.path().string()));
        }
        // Closed by hand so that a failed flush shows in the exit status. _exit runs no
        // destructors, which leaves the shared temporary directory in place for the parent to
        // read.
        out.close();
        _exit(out ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    DiskRun run;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return run;
    }
    std::ifstream in(report, std::ios::binary);
    if (!(in >> run.outcome.status >> run.outcome.signal) || in.get() != '\n' ||
        !get_field(in, run.outcome.out) || !get_field(in, run.outcome.err)) {
        return run;
    }
    for (std::string name, content; get_field(in, name) && get_field(in, content);) {
        run.after[name] = content;
    }
    run.available = true;
    // The path as the program saw it, for matching against its messages; the directory is gone
    // once this function returns.
    run.disk = disk;
    return run;
}

} // namespace quarvox::test
