/*
 * Writes a register image to a stream as one line of hex bytes or as select-and-data command
 * pairs; write errors stay on the stream for the caller to check.
 */
#include "cli.hpp"

namespace quarvox {

void print_register_list(std::FILE* out, const RegisterImage& image) {
    for (const std::int32_t value : image.reg) {
        std::fprintf(out, "$%02x ", static_cast<unsigned>(value));
    }
    std::fputc('\n', out);
}

void print_y_commands(std::FILE* out, const RegisterImage& image) {
    for (int index = 0; index < REGISTER_COUNT; ++index) {
        std::fprintf(out, "y$9010,$%02xy$9030,$%02x\n", static_cast<unsigned>(index),
                     static_cast<unsigned>(image.reg[index]));
    }
    std::fputc('\n', out);
}

} // namespace quarvox
