// The tone text reader: a scanner with one character of lookahead over a
// fixed-size buffer, and the reader that fills a ToneParams from a file.
//
// The tone text format:
//   separators  space, tab, LF, comma, semicolon, NUL; any run before a value
//   comments    a semicolon where a separator may stand, to the end of the line
//   values      unsigned decimal digit runs, 24 of them in READ_ORDER
//   line ends   CR LF reads as LF; a lone CR is an ordinary character
//   errors      a read error ends the input and fails the read
//   0x1A        ends the input; it and everything after it are never seen
// Reading stops with the character that ends the 24th number.
#pragma once

#include "tone.hpp"

#include <cstddef>
#include <cstdio>

namespace quarvox {

inline constexpr int SCANNER_EOF = -1;
// The fuzzing build sets a tiny buffer, so that every input crosses refills.
#ifndef QUARVOX_SCANNER_BUFFER_SIZE
#define QUARVOX_SCANNER_BUFFER_SIZE (64 * 1024)
#endif
inline constexpr std::size_t SCANNER_BUFFER_SIZE = QUARVOX_SCANNER_BUFFER_SIZE;

// Where the scanner's bytes come from when not from its file's descriptor:
// fills up to `size` bytes and returns how many (0 at the end), or -1 for a
// read error. Tests use it to make reads fail at a chosen point.
using ScannerSource = long (*)(void* context, unsigned char* buffer, std::size_t size);

struct ToneScanner {
    std::FILE* file = nullptr;
    ScannerSource source = nullptr; // nullptr: read(2) on the file's descriptor
    void* source_context = nullptr;
    // The next unconsumed character (0..255, after CR LF folding) or SCANNER_EOF.
    int lookahead = SCANNER_EOF;
    // Raw bytes not yet consumed are buffer[pos..end).
    std::size_t pos = 0;
    std::size_t end = 0;
    // Set once the file has nothing more to give: its end, a 0x1A byte or a
    // read error.
    bool drained = false;
    bool failed = false; // a read error ended the input
    unsigned char buffer[SCANNER_BUFFER_SIZE];

    ToneScanner() = default;
    ToneScanner(const ToneScanner&) = delete;
    ToneScanner& operator=(const ToneScanner&) = delete;
    ~ToneScanner();
};

// Opens `name` (nullptr for none) and reads the first character into the
// lookahead. Returns 0, or -1 when there is no name or it cannot be opened.
int scanner_open(const char* name, ToneScanner& scanner);

// Takes ownership of an open stream and primes the lookahead. Returns 0, or -1
// for a null stream. The scanner reads the stream's descriptor directly, one
// read(2) of what is there at a time, so it never waits for more input than
// the values need.
int scanner_attach(std::FILE* file, ToneScanner& scanner);

// Reads from `source` instead of a file, and primes the lookahead.
void scanner_attach_source(ScannerSource source, void* context, ToneScanner& scanner);

// Closes the file, if one is open. Safe to call more than once.
void scanner_close(ToneScanner& scanner);

// Consumes the rest of a line, leaving the lookahead on its LF or at the end.
void scanner_skip_comment(ToneScanner& scanner);

// Consumes separators and comments.
void scanner_skip_separators(ToneScanner& scanner);

// Skips separators, then reads a digit run. Returns its value (0 or more), or
// -1 when no digit stands there. A run worth more than 2147483647 reads as
// 2147483647.
std::int32_t scanner_read_number(ToneScanner& scanner);

// Reads the 24 values of a tone file into `tone`, checking each against its
// range as soon as it is stored. Returns 0 when all are read and in range,
// else -1, leaving every value read so far (the failing one included) in the
// record. A read error fails the read too: the value being read when it
// happened is left PARAM_UNSET, since its digits may be cut off. The file is
// closed on every path.
int read_tone_file(const char* name, ToneParams& tone);

// The same from a scanner that is open already.
int read_tone_scanner(ToneScanner& scanner, ToneParams& tone);

// The same over a stream the reader takes ownership of and closes.
int read_tone_stream(std::FILE* file, ToneParams& tone);

} // namespace quarvox
