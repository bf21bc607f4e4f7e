// Writing a tone record in the layout of a tone text file.
#pragma once

#include "tone.hpp"

#include <cstddef>
#include <cstdio>

namespace quarvox {

// The record as a tone file: the header comments ";TL FB" and
// ";AR DR SL RR KL ML AM PM EG KR WF", then the 24 values in reading order:
// TL and FB as " %02d", each operator's eleven as " %2d". Unset fields show
// as -1; wide values widen their column.
void print_tone_text(std::FILE* out, const ToneParams& tone);

// What stopped a failed read, in one phrase naming the field: "carrier AR is
// 16, outside 0 to 15" or "no value for modulator DR (the file ends early or
// holds something else there)". Returns the file position (0..23) of that
// field, or -1 when every value is present and in range.
int describe_read_failure(const ToneParams& tone, char* text, std::size_t size);

// Writes `text` (a name) as it may stand within one comment line: each
// control byte, a line break above all, as a blank.
void put_comment_text(std::FILE* out, const char* text, std::size_t size);

} // namespace quarvox
