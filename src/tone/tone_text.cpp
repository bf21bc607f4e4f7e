#include "tone_text.hpp"

namespace quarvox {

void print_tone_text(std::FILE* out, const ToneParams& tone) {
    int slot = 0;
    std::fputs(";TL FB\n", out);
    for (; slot < HEADER_VALUES; ++slot) {
        std::fprintf(out, " %02d", static_cast<int>(slot_value(tone, READ_ORDER[slot])));
    }
    std::fputs("\n;AR DR SL RR KL ML AM PM EG KR WF\n", out);
    for (int line = 0; line < 2; ++line) {
        for (int i = 0; i < OPERATOR_VALUES; ++i, ++slot) {
            std::fprintf(out, " %2d", static_cast<int>(slot_value(tone, READ_ORDER[slot])));
        }
        std::fputc('\n', out);
    }
}

} // namespace quarvox
