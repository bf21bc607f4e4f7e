// quarvox: converts a user-tone text file for a two-operator FM chip into its
// eight register bytes.
#include "cli.hpp"

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    // A reader that went away is a failed write (status 1), not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    return quarvox::run(argc, argv, stdout, stderr);
}
