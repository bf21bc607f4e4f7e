// Coverage-guided fuzzing of a whole run: arbitrary bytes as the tone file,
// through the reader, the packer, both listings and the error report, with
// the properties every run must have checked on each input.
#include "cli.hpp"
#include "fuzz_support.hpp"
#include "reader.hpp"
#include "registers.hpp"
#include "tone_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace quarvox;
using quarvox::fuzz::open_bytes;
using quarvox::fuzz::require;

namespace {

struct Captured {
    std::string out;
    std::string err;
    int status;
};

// A stream that collects what is written to it in memory.
struct Sink {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&data, &size);

    // Closes the stream and hands over what it collected.
    std::string take() {
        std::fclose(file);
        std::string text(data, size);
        std::free(data);
        return text;
    }
};

// Reads `text` as a tone file and writes what the program would.
Captured convert(const std::uint8_t* data, std::size_t size, ToneParams& tone, int y_mode) {
    tone = make_tone();
    const int read_status = read_tone_stream(open_bytes(data, size), tone);
    Sink out;
    Sink err;
    Captured c;
    c.status = write_outcome(read_status, tone, y_mode, out.file, err.file);
    c.out = out.take();
    c.err = err.take();
    return c;
}

Captured convert(const std::string& text, ToneParams& tone, int y_mode) {
    return convert(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), tone, y_mode);
}

bool is_hex_byte(const std::string& s, std::size_t at) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return at + 2 <= s.size() && hex(s[at]) && hex(s[at + 1]);
}

void check_register_list(const std::string& s) {
    require(s.size() == 8 * 4 + 1 && s.back() == '\n', "register list length");
    for (std::size_t i = 0; i < 8; ++i) {
        require(s[i * 4] == '$' && is_hex_byte(s, i * 4 + 1) && s[i * 4 + 3] == ' ',
                "register list item");
    }
}

// One y-command line: "y$9010,$ii" "y$9030,$vv" and a newline.
constexpr std::size_t Y_LINE = 21;
constexpr std::size_t Y_VALUE_AT = 18;

void check_y_commands(const std::string& s) {
    const std::size_t line = Y_LINE;
    require(s.size() == 8 * line + 1 && s.back() == '\n', "y-command sequence length");
    for (std::size_t i = 0; i < 8; ++i) {
        const std::string head = "y$9010,$0" + std::to_string(i) + "y$9030,$";
        require(s.compare(i * line, head.size(), head) == 0, "y-command line");
        require(is_hex_byte(s, i * line + head.size()) && s[(i + 1) * line - 1] == '\n',
                "y-command value");
    }
}

// A failed read stops at one field: everything before it in range, it out of
// range or unset, everything after it unset.
void check_partial_record(const ToneParams& tone) {
    int i = 0;
    for (; i < VALUE_COUNT; ++i) {
        const std::int32_t v = slot_value(tone, READ_ORDER[i]);
        if (v < 0 || v > FIELD_TABLE[READ_ORDER[i].field].max) {
            break;
        }
    }
    require(i < VALUE_COUNT, "a failed read leaves a failing field");
    require(slot_value(tone, READ_ORDER[i]) >= -1, "the failing field is -1 or a number read");
    for (++i; i < VALUE_COUNT; ++i) {
        require(slot_value(tone, READ_ORDER[i]) == PARAM_UNSET, "fields after the failure unset");
    }
}

// The tone text format read the plainest way, one byte at a time straight
// from memory, for comparison with the buffered reader.
int reference_read(const std::uint8_t* data, std::size_t size, ToneParams& tone) {
    std::size_t at = 0;
    auto next = [&]() -> int {
        if (at == size || data[at] == 0x1A) {
            at = size;
            return -1;
        }
        const int c = data[at++];
        if (c == '\r' && at < size && data[at] == '\n') {
            ++at;
            return '\n';
        }
        return c;
    };
    int look = next();
    for (const ValueSlot& slot : READ_ORDER) {
        for (;;) {
            if (look == ';') {
                while (look != '\n' && look != -1) {
                    look = next();
                }
            } else if (look == ' ' || look == '\t' || look == '\n' || look == ',' || look == 0) {
                look = next();
            } else {
                break;
            }
        }
        std::int64_t value = -1;
        if (look >= '0' && look <= '9') {
            value = 0;
            while (look >= '0' && look <= '9') {
                value = std::min<std::int64_t>(value * 10 + (look - '0'), INT32_MAX);
                look = next();
            }
        }
        slot_value(tone, slot) = static_cast<std::int32_t>(value);
        if (value < 0 || value > FIELD_TABLE[slot.field].max) {
            return -1;
        }
    }
    return 0;
}

void check_carrier_extras(const ToneParams& tone) {
    require(tone.op[CARRIER].TL == PARAM_UNSET && tone.op[CARRIER].FB == PARAM_UNSET,
            "carrier TL and FB never read");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ToneParams tone;
    const Captured list = convert(data, size, tone, 0);
    check_carrier_extras(tone);

    ToneParams expected = make_tone();
    const int expected_status = reference_read(data, size, expected);
    require(std::memcmp(&expected, &tone, sizeof tone) == 0 &&
                (expected_status == 0) == (list.status == 0),
            "the reader agrees with a byte-at-a-time reading of the format");

    if (list.status != 0) {
        require(list.status == 1 && list.err == "Error.\n", "failure status and message");
        check_partial_record(tone);
        // The report is a tone file that fails the same way again.
        ToneParams again;
        const Captured reread = convert(list.out, again, 0);
        require(reread.status == 1 && reread.out == list.out, "report is a fixed point");
        return 0;
    }

    require(list.err.empty(), "nothing on standard error after a good read");
    check_register_list(list.out);

    ToneParams y_tone;
    const Captured y = convert(data, size, y_tone, 1);
    require(y.status == 0 && y.err.empty(), "y form succeeds too");
    check_y_commands(y.out);
    for (std::size_t i = 0; i < 8; ++i) {
        require(y.out.compare(i * Y_LINE + Y_VALUE_AT, 2, list.out, i * 4 + 1, 2) == 0,
                "both forms carry the same bytes");
    }

    // The values written in the tone layout read back to the same registers.
    Sink layout;
    print_tone_text(layout.file, tone);
    ToneParams back;
    const Captured reread = convert(layout.take(), back, 0);
    require(reread.status == 0 && reread.out == list.out, "tone layout round trip");
    return 0;
}
