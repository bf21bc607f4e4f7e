/*
 * Writes a tone record as text and puts into words why reading one failed. The printer and the
 * failure report both walk READ_ORDER through slot_value(), so a slot number means the same field
 * in both. put_comment_text() makes a name fit within one comment line.
 */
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
        // slot runs on across both lines: it enters at 2, is 13 after the modulator's line and 24
        // after the carrier's.
        for (int i = 0; i < OPERATOR_VALUES; ++i, ++slot) {
            std::fprintf(out, " %2d", static_cast<int>(slot_value(tone, READ_ORDER[slot])));
        }
        std::fputc('\n', out);
    }
}

int describe_read_failure(const ToneParams& tone, char* text, std::size_t size) {
    for (int slot = 0; slot < VALUE_COUNT; ++slot) {
        const ValueSlot where = READ_ORDER[slot];
        const FieldInfo& field = FIELD_TABLE[where.field];
        const char* op = where.op == MODULATOR ? "modulator" : "carrier";
        const std::int32_t value = slot_value(tone, where);
        // This test comes before the range test, since PARAM_UNSET is negative and would otherwise
        // be reported as out of range.
        if (value == PARAM_UNSET) {
            std::snprintf(text, size,
                          "no value for %s %s (the file ends early or holds something else "
                          "there)",
                          op, field.name);
            return slot;
        }
        if (value < 0 || value > field.max) {
            std::snprintf(text, size, "%s %s is %d, outside 0 to %d", op, field.name,
                          static_cast<int>(value), static_cast<int>(field.max));
            return slot;
        }
    }
    if (size > 0) {
        text[0] = '\0';
    }
    return -1;
}

void put_comment_text(std::FILE* out, const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not compare as less than
        // 0x20.
        const auto c = static_cast<unsigned char>(text[i]);
        std::fputc(c < 0x20 || c == 0x7F ? ' ' : c, out);
    }
}

} // namespace quarvox
