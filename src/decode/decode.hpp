// Reading the eight user-tone register bytes back from text, for the way from
// register bytes to an editable tone file.
//
// Accepted forms, hex digits in either case:
//   register list   $61 $32 $60 $15 $f0 $c3 $47 $25
//   y commands      y$9010,$00y$9030,$61 ... (select $9010, then data $9030;
//                   every register $00..$07 exactly once, in any order)
//   plain bytes     71 61 1E 17 EF 7F 00 17, or 0x71, 0x61, ... separated
//                   by spaces, commas, tabs or line ends
// A line whose first character other than spaces, tabs, commas and CRs is ';'
// or '#' is a comment, and so is the text after "//"; a lone CR separates like
// a space. A UTF-8 byte-order mark at the start is skipped.
#pragma once

#include "registers.hpp"

#include <cstddef>
#include <cstdio>

namespace quarvox {

inline constexpr std::size_t DECODE_MESSAGE_SIZE = 160;

struct DecodeError {
    // What is wrong and where, e.g. "line 2: expected 8 bytes, found 7".
    char message[DECODE_MESSAGE_SIZE];
};

// The y-command addresses: register select and data.
inline constexpr int SELECT_ADDRESS = 0x9010;
inline constexpr int DATA_ADDRESS = 0x9030;

// Reads the register bytes from `in` into `image`. Returns 0, or -1 with the
// reason in `error`. A read error on `in` is reported as such.
int decode_register_text(std::FILE* in, RegisterImage& image, DecodeError& error);

// Whether the byte for $03 has bit 5 set, which no field holds.
inline bool has_unused_bit(const RegisterImage& image) {
    return (image.reg[3] & 0x20) != 0;
}

} // namespace quarvox
