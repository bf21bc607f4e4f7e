#include "reader.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace quarvox {

namespace {

constexpr unsigned char END_OF_TEXT = 0x1A;

// One read of whatever the input has ready, up to a buffer's worth: on a pipe
// or a terminal this returns as soon as anything arrives.
long read_some(ToneScanner& s) {
    if (s.source != nullptr) {
        return s.source(s.source_context, s.buffer, SCANNER_BUFFER_SIZE);
    }
    if (s.file == nullptr) {
        return 0;
    }
    const int fd = fileno(s.file);
    if (fd < 0) {
        // A stream without a descriptor, such as one over memory, never
        // waits: read it through stdio.
        const std::size_t got = std::fread(s.buffer, 1, SCANNER_BUFFER_SIZE, s.file);
        return got == 0 && std::ferror(s.file) ? -1 : static_cast<long>(got);
    }
    for (;;) {
        const ssize_t got = read(fd, s.buffer, SCANNER_BUFFER_SIZE);
        if (got >= 0 || errno != EINTR) {
            return static_cast<long>(got);
        }
    }
}

// Fills the buffer with the input's next bytes. The input ends for good at
// its end, at a read error (which is remembered) or at a 0x1A byte, which is
// cut off with all that follows it. Returns false when no byte is left.
bool refill(ToneScanner& s) {
    s.pos = 0;
    s.end = 0;
    if (s.drained) {
        return false;
    }
    const long result = read_some(s);
    if (result <= 0) {
        s.drained = true;
        s.failed = result < 0;
        return false;
    }
    auto got = static_cast<std::size_t>(result);
    if (void* stop = std::memchr(s.buffer, END_OF_TEXT, got)) {
        got = static_cast<std::size_t>(static_cast<unsigned char*>(stop) - s.buffer);
        s.drained = true;
    }
    s.end = got;
    return got > 0;
}

inline int next_raw(ToneScanner& s) {
    if (s.pos == s.end && !refill(s)) {
        return SCANNER_EOF;
    }
    return s.buffer[s.pos++];
}

// Moves the lookahead on by one character.
inline void advance(ToneScanner& s) {
    s.lookahead = next_raw(s);
}

// Folds a CR in the lookahead that the next byte is an LF of into that LF.
// Done only where the lookahead is looked at as a separator, never just
// after a number: the character that ends the last value is the last one
// read, so the reader does not wait for a byte after it.
inline void fold_line_end(ToneScanner& s) {
    if (s.lookahead != '\r') {
        return;
    }
    if (s.pos == s.end) {
        refill(s);
    }
    if (s.pos < s.end && s.buffer[s.pos] == '\n') {
        ++s.pos;
        s.lookahead = '\n';
    }
}

// Consumes a comment whose ';' (the lookahead) has been consumed already:
// raw bytes through the LF at the index `find(buffer, from, end)` gives, or
// to the end of the input when it never gives one below `end`. That LF
// becomes the lookahead, or SCANNER_EOF does. Only an LF ends a comment: a
// CR LF pair folds into that same LF and a lone CR is comment text, so the
// raw bytes can be searched.
template <typename Find> void consume_comment(ToneScanner& s, Find find) {
    for (;;) {
        const std::size_t lf = find(s.buffer, s.pos, s.end);
        if (lf < s.end) {
            s.pos = lf + 1;
            s.lookahead = '\n';
            return;
        }
        if (!refill(s)) {
            s.lookahead = SCANNER_EOF;
            return;
        }
    }
}

// The first LF in buffer[from..end), or `end`.
std::size_t find_line_feed(const unsigned char* buffer, std::size_t from, std::size_t end) {
    const void* lf = std::memchr(buffer + from, '\n', end - from);
    return lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - buffer)
                         : end;
}

// The end of a block of comment lines in buffer[from..end): the index of the
// first LF that is not directly followed by ';', or of an LF in the last byte,
// whose follower is not known yet; `end` when there is none. The scan runs in
// fixed chunks that the compiler turns into vector compares.
std::size_t find_block_end(const unsigned char* buffer, std::size_t from, std::size_t end) {
    constexpr std::size_t CHUNK = 32;
    std::size_t i = from;
    while (i + CHUNK < end) {
        // Byte-wide lanes throughout, so each compare covers a whole vector.
        unsigned char hit = 0;
        for (std::size_t k = 0; k < CHUNK; ++k) {
            const unsigned char lf = buffer[i + k] == '\n' ? 0xFF : 0;
            const unsigned char other = buffer[i + k + 1] != ';' ? 0xFF : 0;
            hit = static_cast<unsigned char>(hit | (lf & other));
        }
        if (hit != 0) {
            break;
        }
        i += CHUNK;
    }
    for (; i < end; ++i) {
        if (buffer[i] == '\n' && (i + 1 == end || buffer[i + 1] != ';')) {
            return i;
        }
    }
    return end;
}

// The separators that need no look at the bytes after them: all but ';',
// which may open a comment block. A table, so the run loop does one load.
struct PlainSeparators {
    bool is[256] = {};
    constexpr PlainSeparators() {
        for (const char c : {' ', '\t', '\n', ',', '\0'}) {
            is[static_cast<unsigned char>(c)] = true;
        }
    }
};
constexpr PlainSeparators PLAIN_SEPARATORS;

inline bool is_plain_separator(unsigned char c) {
    return PLAIN_SEPARATORS.is[c];
}

inline bool is_separator(int c) {
    return c == ';' || (c != SCANNER_EOF && is_plain_separator(static_cast<unsigned char>(c)));
}

inline bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

} // namespace

ToneScanner::~ToneScanner() {
    scanner_close(*this);
}

namespace {

// Starts reading a new input: an empty buffer, the first character read.
void start_input(ToneScanner& scanner, std::FILE* file, ScannerSource source, void* context) {
    scanner.file = file;
    scanner.source = source;
    scanner.source_context = context;
    scanner.pos = 0;
    scanner.end = 0;
    scanner.drained = false;
    scanner.failed = false;
    advance(scanner);
}

} // namespace

int scanner_attach(std::FILE* file, ToneScanner& scanner) {
    scanner_close(scanner);
    if (file == nullptr) {
        return -1;
    }
    start_input(scanner, file, nullptr, nullptr);
    return 0;
}

void scanner_attach_source(ScannerSource source, void* context, ToneScanner& scanner) {
    scanner_close(scanner);
    start_input(scanner, nullptr, source, context);
}

int scanner_open(const char* name, ToneScanner& scanner) {
    if (name == nullptr) {
        return -1;
    }
    // Binary mode: the scanner folds CR LF and stops at 0x1A itself, so a file
    // reads the same on every platform.
    return scanner_attach(std::fopen(name, "rb"), scanner);
}

void scanner_close(ToneScanner& scanner) {
    if (scanner.file != nullptr) {
        std::fclose(scanner.file);
        scanner.file = nullptr;
    }
}

void scanner_skip_comment(ToneScanner& s) {
    if (s.lookahead == '\n' || s.lookahead == SCANNER_EOF) {
        return;
    }
    consume_comment(s, find_line_feed);
}

void scanner_skip_separators(ToneScanner& s) {
    for (;;) {
        fold_line_end(s);
        if (!is_separator(s.lookahead)) {
            return;
        }
        if (s.lookahead == ';') {
            // The comment and every comment line directly after it, at once:
            // the same as skipping them one by one.
            consume_comment(s, find_block_end);
            continue;
        }
        // A run of separators other than ';' is consumed straight from the
        // buffer; a CR, a ';' or anything else goes back through the lookahead.
        while (s.pos < s.end && is_plain_separator(s.buffer[s.pos])) {
            ++s.pos;
        }
        advance(s);
    }
}

std::int32_t scanner_read_number(ToneScanner& s) {
    scanner_skip_separators(s);
    if (!is_digit(s.lookahead)) {
        return -1;
    }
    constexpr std::int32_t LIMIT = INT32_MAX;
    std::int32_t value = 0;
    while (is_digit(s.lookahead)) {
        const std::int32_t digit = s.lookahead - '0';
        value = value > (LIMIT - digit) / 10 ? LIMIT : value * 10 + digit;
        advance(s);
    }
    return value;
}

int read_tone_scanner(ToneScanner& scanner, ToneParams& tone) {
    for (const ValueSlot& slot : READ_ORDER) {
        std::int32_t value = scanner_read_number(scanner);
        if (scanner.failed) {
            value = PARAM_UNSET; // whatever was read of it may be cut off
        }
        slot_value(tone, slot) = value;
        if (value < 0 || value > FIELD_TABLE[slot.field].max) {
            return -1;
        }
    }
    scanner_close(scanner);
    return 0;
}

int read_tone_file(const char* name, ToneParams& tone) {
    ToneScanner scanner;
    if (scanner_open(name, scanner) != 0) {
        return -1;
    }
    return read_tone_scanner(scanner, tone);
}

int read_tone_stream(std::FILE* file, ToneParams& tone) {
    ToneScanner scanner;
    if (scanner_attach(file, scanner) != 0) {
        return -1;
    }
    return read_tone_scanner(scanner, tone);
}

} // namespace quarvox
