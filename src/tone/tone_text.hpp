// Writing a tone record in the layout of a tone text file.
#pragma once

#include "tone.hpp"

#include <cstdio>

namespace quarvox {

// The record as a tone file: the header comments ";TL FB" and
// ";AR DR SL RR KL ML AM PM EG KR WF", then the 24 values in reading order:
// TL and FB as " %02d", each operator's eleven as " %2d". Unset fields show
// as -1; wide values widen their column.
void print_tone_text(std::FILE* out, const ToneParams& tone);

} // namespace quarvox
