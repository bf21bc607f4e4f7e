// The output room's promise on the one failure a write cannot see: a close
// that fails.
#include "io.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace quarvox::test {
namespace {

// What a child that commits an output while every close fails found; 0 when
// the commit failed as it must.
int commit_under_failing_close(const std::string& target, PlaceMode mode) {
    OutputFile file;
    OutputError error;
    if (output_open(file, target, mode, error) != 0) {
        return 10;
    }
    std::fputs("new\n", file.stream);
    if (fail_closes() != 0) {
        return 11;
    }
    if (output_commit(file, error) == 0) {
        return 12;
    }
    if (error.err != EIO || std::string(error.message) != target + ": Input/output error") {
        return 13;
    }
    return 0;
}

// The temporary file's close reports a late write error: the commit fails
// with it, the target is neither made nor replaced, and the temporary file
// goes with the OutputFile.
TEST(OutputFile, AFailingCloseIsAFailedOutput) {
    for (const PlaceMode mode : {PlaceMode::replace, PlaceMode::keep_old}) {
        for (const bool existed : {false, true}) {
            TempDir dir;
            const std::string target = dir.path() + "/out.txt";
            if (existed) {
                dir.write("out.txt", "old\n");
            }
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                _exit(commit_under_failing_close(target, mode));
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << "mode " << static_cast<int>(mode);
            std::vector<std::string> left;
            for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
                left.push_back(e.path().filename().string());
            }
            EXPECT_EQ(left,
                      existed ? std::vector<std::string>{"out.txt"} : std::vector<std::string>{});
            if (existed) {
                EXPECT_EQ(read_file(target), "old\n");
            }
        }
    }
}

} // namespace
} // namespace quarvox::test
