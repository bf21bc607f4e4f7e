#include "cli.hpp"
#include "tone_text.hpp"

namespace quarvox {

// The report is the record as far as it was read, in the layout of the file.
void print_error_report(std::FILE* out, const ToneParams& tone) {
    print_tone_text(out, tone);
}

} // namespace quarvox
