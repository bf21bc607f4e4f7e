// The front end: argument scan, run sequence, register listings and the error
// report. Every function takes the streams it writes to, so a whole run can be
// driven in-process.
#pragma once

#include "registers.hpp"
#include "tone.hpp"

#include <cstdio>

namespace quarvox {

// The three lines of usage text.
void print_usage_text(std::FILE* err);

// The eight registers on one line: "$hh " each, then a newline.
void print_register_list(std::FILE* out, const RegisterImage& image);

// One line per register writing it through the register-select address $9010
// and the data address $9030, then an empty line.
void print_y_commands(std::FILE* out, const RegisterImage& image);

// What a failed read left in the record, in the tone text layout.
void print_error_report(std::FILE* out, const ToneParams& tone);

// Exit statuses.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;

// What follows a read that returned `read_status`: the listing chosen by
// `y_mode`, or "Error." and the report. Returns the exit status.
int write_outcome(int read_status, const ToneParams& tone, int y_mode, std::FILE* out,
                  std::FILE* err);

// The whole program: scans the arguments, reads the named tone file and
// writes its registers (or "Error." and the report). Returns the exit status.
int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

} // namespace quarvox
