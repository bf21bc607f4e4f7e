#include "decode.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace quarvox {

namespace {

// The input one character at a time, with the line and column of the
// character in `c` (both from 1).
struct TextCursor {
    std::FILE* in;
    int c;
    long long line;
    long long column;
};

void step(TextCursor& t) {
    if (t.c == '\n') {
        ++t.line;
        t.column = 1;
    } else if (t.c != EOF) {
        ++t.column;
    }
    t.c = getc_unlocked(t.in); // the reader is the stream's only user
}

void skip_line(TextCursor& t) {
    while (t.c != '\n' && t.c != EOF) {
        step(t);
    }
}

int hex_value(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_blank(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == ',';
}

__attribute__((format(printf, 2, 3))) int fail(DecodeError& error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(error.message, sizeof error.message, format, args);
    va_end(args);
    return -1;
}

// The same, prefixed with the place it is about.
__attribute__((format(printf, 4, 5))) int fail_at(DecodeError& error, long long line,
                                                  long long column, const char* format, ...) {
    const int prefix = std::snprintf(error.message, sizeof error.message,
                                     "line %lld, column %lld: ", line, column);
    va_list args;
    va_start(args, format);
    std::vsnprintf(error.message + prefix, sizeof error.message - static_cast<std::size_t>(prefix),
                   format, args);
    va_end(args);
    return -1;
}

// The character `c` as a message shows it: 'g', or a byte value.
struct Shown {
    char text[24];
};

Shown show(int c) {
    Shown s;
    if (c == EOF) {
        std::snprintf(s.text, sizeof s.text, "the end of the input");
    } else if (c == '\n') {
        std::snprintf(s.text, sizeof s.text, "the line end");
    } else if (c == ' ') {
        std::snprintf(s.text, sizeof s.text, "a space");
    } else if (c == '\t') {
        std::snprintf(s.text, sizeof s.text, "a tab");
    } else if (c > ' ' && c < 0x7F) {
        std::snprintf(s.text, sizeof s.text, "'%c'", c);
    } else {
        std::snprintf(s.text, sizeof s.text, "byte 0x%02X", static_cast<unsigned>(c));
    }
    return s;
}

// Reads a run of hex digits; returns how many there were. The value keeps the
// last eight of them, which is more than any field here can use.
int read_hex(TextCursor& t, int& value) {
    int digits = 0;
    value = 0;
    for (int d; (d = hex_value(t.c)) >= 0; step(t)) {
        value = static_cast<int>((static_cast<unsigned>(value) << 4 | static_cast<unsigned>(d)) &
                                 0x0FFFFFFFu);
        ++digits;
    }
    return digits;
}

enum class Form { unknown, bytes, y_commands };

struct Decoder {
    TextCursor t;
    RegisterImage& image;
    DecodeError& error;
    Form form = Form::unknown;
    int count = 0; // bytes given so far (register list and plain bytes)
    bool given[REGISTER_COUNT] = {};
    int selected = -1; // the register a select write named, until its data write
    long long selected_line = 0;
    long long selected_column = 0;
    long long last_line = 1; // line of the last token, for messages at the end
};

// The character at the cursor where a hex digit belongs.
int not_hex(Decoder& d) {
    return fail_at(d.error, d.t.line, d.t.column, "%s is not a hexadecimal digit",
                   show(d.t.c).text);
}

// The character at the cursor where `expected` belongs.
int unexpected(Decoder& d, const char* expected) {
    return fail_at(d.error, d.t.line, d.t.column, "expected %s, found %s", expected,
                   show(d.t.c).text);
}

// After a token: a separator, a comment, the end, or (between y commands)
// the next command.
int end_of_token(Decoder& d) {
    const int c = d.t.c;
    if (c == EOF || c == '\n' || is_blank(c) || c == '/' ||
        (d.form == Form::y_commands && (c == 'y' || c == 'Y'))) {
        return 0;
    }
    return not_hex(d);
}

// Checks the `digits` just read for a one-byte `unit` ("byte" or "value")
// whose token starts at line:column, and what follows them.
int check_byte_digits(Decoder& d, int digits, long long line, long long column, const char* unit) {
    if (digits == 0) {
        return not_hex(d);
    }
    if (digits > 2) {
        return fail_at(d.error, line, column, "more than two hexadecimal digits in one %s", unit);
    }
    return end_of_token(d);
}

// $hh, 0xhh or hh.
int read_byte(Decoder& d) {
    const long long line = d.t.line;
    const long long column = d.t.column;
    int digits = 0;
    if (d.t.c == '$') {
        step(d.t);
    } else if (d.t.c == '0') {
        step(d.t);
        if (d.t.c == 'x' || d.t.c == 'X') {
            step(d.t);
        } else {
            digits = 1;
        }
    }
    int value = 0;
    digits += read_hex(d.t, value);
    if (check_byte_digits(d, digits, line, column, "byte") != 0) {
        return -1;
    }
    if (d.count == REGISTER_COUNT) {
        return fail_at(d.error, line, column, "expected %d bytes, found more", REGISTER_COUNT);
    }
    d.image.reg[d.count++] = value;
    return 0;
}

// A select write whose register never got its data write.
int unwritten_selection(Decoder& d) {
    return fail_at(d.error, d.selected_line, d.selected_column,
                   "register $%02X selected but never written", static_cast<unsigned>(d.selected));
}

// y$aaaa,$vv: a write of value vv to address aaaa.
int read_y_command(Decoder& d) {
    const long long line = d.t.line;
    const long long column = d.t.column;
    step(d.t); // the y
    if (d.t.c != '$') {
        return unexpected(d, "'$' after 'y'");
    }
    step(d.t);
    int address = 0;
    if (read_hex(d.t, address) != 4) {
        return fail_at(d.error, line, column, "an address has four hexadecimal digits");
    }
    if (d.t.c != ',') {
        return unexpected(d, "',' after the address");
    }
    step(d.t);
    if (d.t.c != '$') {
        return unexpected(d, "'$' before the value");
    }
    step(d.t);
    int value = 0;
    if (check_byte_digits(d, read_hex(d.t, value), line, column, "value") != 0) {
        return -1;
    }

    if (address == SELECT_ADDRESS) {
        if (d.selected >= 0) {
            return unwritten_selection(d);
        }
        if (value >= REGISTER_COUNT) {
            return fail_at(d.error, line, column,
                           "register $%02X is not a user-tone register ($00 to $07)",
                           static_cast<unsigned>(value));
        }
        d.selected = value;
        d.selected_line = line;
        d.selected_column = column;
        return 0;
    }
    if (address != DATA_ADDRESS) {
        return fail_at(d.error, line, column,
                       "address $%04X is neither the register select $%04X nor the data $%04X",
                       static_cast<unsigned>(address), static_cast<unsigned>(SELECT_ADDRESS),
                       static_cast<unsigned>(DATA_ADDRESS));
    }
    if (d.selected < 0) {
        return fail_at(d.error, line, column, "a data write with no register selected");
    }
    if (d.given[d.selected]) {
        return fail_at(d.error, line, column, "register $%02X given twice",
                       static_cast<unsigned>(d.selected));
    }
    d.given[d.selected] = true;
    d.image.reg[d.selected] = value;
    d.selected = -1;
    return 0;
}

// Whether all eight registers were given, once the input has ended.
int check_complete(Decoder& d) {
    if (d.form != Form::y_commands) {
        if (d.count != REGISTER_COUNT) {
            return fail(d.error, "line %lld: expected %d bytes, found %d", d.last_line,
                        REGISTER_COUNT, d.count);
        }
        return 0;
    }
    if (d.selected >= 0) {
        return unwritten_selection(d);
    }
    for (int reg = 0; reg < REGISTER_COUNT; ++reg) {
        if (!d.given[reg]) {
            return fail(d.error, "line %lld: register $%02X not given", d.last_line,
                        static_cast<unsigned>(reg));
        }
    }
    return 0;
}

// Skips a UTF-8 byte-order mark, EF BB BF, at the start of the input. A 0xEF
// that does not begin one stays, and fails as the byte it is.
void skip_byte_order_mark(TextCursor& t) {
    if (t.c != 0xEF) {
        return;
    }
    t.c = getc_unlocked(t.in);
    if (t.c == 0xBB) {
        t.c = getc_unlocked(t.in);
        if (t.c == 0xBF) {
            t.c = getc_unlocked(t.in);
            return;
        }
    }
    if (t.c != EOF) {
        ungetc(t.c, t.in);
    }
    t.c = 0xEF; // reported at column 1, where it stands
}

} // namespace

int decode_register_text(std::FILE* in, RegisterImage& image, DecodeError& error) {
    Decoder d{{in, getc_unlocked(in), 1, 1}, image, error};
    skip_byte_order_mark(d.t);
    bool line_start = true;
    while (d.t.c != EOF) {
        if (d.t.c == '\n') {
            step(d.t);
            line_start = true;
            continue;
        }
        if (is_blank(d.t.c)) {
            step(d.t);
            continue;
        }
        if (line_start && (d.t.c == ';' || d.t.c == '#')) {
            skip_line(d.t);
            continue;
        }
        if (d.t.c == '/') {
            const long long line = d.t.line;
            const long long column = d.t.column;
            step(d.t);
            if (d.t.c != '/') {
                return fail_at(d.error, line, column, "a single '/'; a comment starts with \"//\"");
            }
            skip_line(d.t);
            continue;
        }
        line_start = false;
        d.last_line = d.t.line;

        const Form form = d.t.c == 'y' || d.t.c == 'Y' ? Form::y_commands : Form::bytes;
        if (d.form == Form::y_commands && form == Form::bytes &&
            !(hex_value(d.t.c) >= 0 || d.t.c == '$')) {
            return unexpected(d, "a y command");
        }
        if (d.form != Form::unknown && d.form != form) {
            return fail_at(d.error, d.t.line, d.t.column, "%s",
                           form == Form::y_commands ? "a y command among plain bytes"
                                                    : "a plain byte among y commands");
        }
        d.form = form;
        if ((form == Form::y_commands ? read_y_command(d) : read_byte(d)) != 0) {
            return -1;
        }
    }
    if (std::ferror(in)) {
        return fail(error, "cannot read the input: %s", std::strerror(errno));
    }
    return check_complete(d);
}

} // namespace quarvox
