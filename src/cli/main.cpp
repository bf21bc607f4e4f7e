// quarvox: converts a user-tone text file for a two-operator FM chip into its
// eight register bytes.
#include "cli.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    return quarvox::run(argc, argv, stdout, stderr);
}
