// Times whole commands: runs two commands alternately, each a given number of
// times, and prints wall time and peak memory for each and their ratio.
// Interleaving keeps a noisy, shared machine from favouring either side.
//
//   bench_harness RUNS LABEL_A CMD_A... ::: LABEL_B CMD_B...
//
// Standard output of the commands goes to /dev/null; a command that fails
// stops the harness.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Splits the arguments into two Command records, then starts each command in turn and keeps its
// results in its own record. run_once adds one elapsed time and raises the peak; main turns the
// times into a median and a mean. Each argv needs its closing null before the first start, and the
// statistics need at least one time, which the RUNS check ensures.
extern char** environ;

namespace {

struct Command {
    std::string label;
    // Points into main's own arguments, so nothing here is freed. main appends the null that
    // posix_spawnp needs at the end.
    std::vector<char*> argv;
    std::vector<double> seconds;
    long peak_kib = 0;
};

// The monotonic clock is not moved by changes to the system time, so differences between two calls
// hold.
double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool run_once(Command& cmd, const posix_spawn_file_actions_t& actions) {
    const double start = now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, cmd.argv[0], &actions, nullptr, cmd.argv.data(), environ) != 0) {
        std::fprintf(stderr, "bench_harness: cannot start %s\n", cmd.argv[0]);
        return false;
    }
    int status = 0;
    rusage usage{};
    // A signal can interrupt the wait, so EINTR tries again. wait4 gives this child's own usage,
    // which keeps the two commands' peaks apart.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    cmd.seconds.push_back(now() - start);
    cmd.peak_kib = std::max(cmd.peak_kib, usage.ru_maxrss);
    // Death by a signal fails the first test, so it counts as a failure just as a nonzero exit
    // status does.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_harness: %s failed\n", cmd.label.c_str());
        return false;
    }
    return true;
}

// Takes a copy, so sorting leaves the caller's times in run order. The list must not be empty. For
// 3, 1, 2, 10 the middle pair is 2 and 3, giving 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (const double x : v) {
        sum += x;
    }
    return sum / static_cast<double>(v.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: bench_harness RUNS LABEL_A CMD_A... ::: LABEL_B CMD_B...\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    Command cmds[2];
    int which = 0;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], ":::") == 0) {
            which = 1;
        } else if (cmds[which].label.empty()) {
            // The first word on each side of the separator becomes the label and the rest the
            // command: "5 a ls -l ::: b true" gives label a with ls -l, and label b with true.
            cmds[which].label = argv[i];
        } else {
            cmds[which].argv.push_back(argv[i]);
        }
    }
    if (runs < 1 || cmds[0].argv.empty() || cmds[1].argv.empty()) {
        std::fprintf(stderr, "bench_harness: need RUNS >= 1 and two commands\n");
        return 2;
    }
    for (Command& cmd : cmds) {
        cmd.argv.push_back(nullptr);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirection happens in the child, so the harness can still print its own results.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    // One untimed round first, so both start from a warm page cache.
    for (Command& cmd : cmds) {
        if (!run_once(cmd, actions)) {
            return 1;
        }
        // Only the time is dropped; the untimed round's peak memory still counts.
        cmd.seconds.clear();
    }
    for (int r = 0; r < runs; ++r) {
        for (Command& cmd : cmds) {
            if (!run_once(cmd, actions)) {
                return 1;
            }
        }
    }
    posix_spawn_file_actions_destroy(&actions);

    for (const Command& cmd : cmds) {
        std::printf("%-12s runs %d  median %9.3f ms  mean %9.3f ms  peak %6ld KiB\n",
                    cmd.label.c_str(), runs, median(cmd.seconds) * 1e3, mean(cmd.seconds) * 1e3,
                    cmd.peak_kib);
    }
    // Below 1 the first command is faster: 20 ms against 40 ms gives 0.500.
    std::printf("ratio %s/%s: median %.3f  mean %.3f\n", cmds[0].label.c_str(),
                cmds[1].label.c_str(), median(cmds[0].seconds) / median(cmds[1].seconds),
                mean(cmds[0].seconds) / mean(cmds[1].seconds));
    return 0;
}
