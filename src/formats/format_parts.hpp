// Inside the formats room: the readers and writers of each format, and the
// helpers they share.
#pragma once

#include "formats.hpp"
#include "tone.hpp"

#include <cstdarg>
#include <cstdio>

namespace quarvox {

__attribute__((format(printf, 2, 3))) inline int format_fail(FormatError& error, const char* format,
                                                             ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(error.message, sizeof error.message, format, args);
    va_end(args);
    return -1;
}

// The 24 values in file order into the tone's bytes; values wider than
// their field keep their low bits and are marked in `wide`.
void tone_from_values(const std::int32_t (&values)[VALUE_COUNT], FormatTone& tone);

// The tone's bytes as the 24 values in file order.
void values_of_tone(const FormatTone& tone, std::int32_t (&values)[VALUE_COUNT]);

// One field of one operator of the tone.
std::int32_t tone_field(const FormatTone& tone, int op, field::Index f);

// Sets the name from `length` bytes, without the blanks around them.
void set_name(FormatTone& tone, const char* begin, std::size_t length);

// The text formats' shapes: @v, DATA, a db directive, a C brace list.
int detect_text_format(const unsigned char* data, std::size_t size, Format& format);

int read_tone_text(const unsigned char* data, std::size_t size, std::vector<FormatTone>& tones,
                   FormatError& error);
int read_register_text(const unsigned char* data, std::size_t size, std::vector<FormatTone>& tones,
                       FormatError& error);
int read_fui(const unsigned char* data, std::size_t size, std::vector<FormatTone>& tones,
             FormatError& error);
int read_fur(const unsigned char* data, std::size_t size, std::vector<FormatTone>& tones,
             FormatError& error);
int read_dmp(const unsigned char* data, std::size_t size, std::vector<FormatTone>& tones,
             FormatError& error);
int read_mgsdrv(const unsigned char* data, std::size_t size, std::vector<FormatTone>& tones,
                FormatError& error);
int read_c(const unsigned char* data, std::size_t size, std::vector<FormatTone>& tones,
           FormatError& error);
int read_assembly(const unsigned char* data, std::size_t size, std::vector<FormatTone>& tones,
                  FormatError& error);
int read_basic(const unsigned char* data, std::size_t size, std::vector<FormatTone>& tones,
               FormatError& error);

int write_tone_text(const FormatTone* tones, std::size_t count, const char* comment,
                    std::FILE* out);
int write_register_text(const FormatTone& tone, bool y, std::FILE* out);
int write_fui(const FormatTone& tone, std::FILE* out);
int write_dmp(const FormatTone& tone, std::FILE* out);
int write_mgsdrv(const FormatTone* tones, std::size_t count, const char* comment, std::FILE* out,
                 FormatError& error);
int write_c(const FormatTone* tones, std::size_t count, const char* comment, std::FILE* out);
int write_assembly(const FormatTone* tones, std::size_t count, const WriteOptions& options,
                   std::FILE* out);
int write_basic(const FormatTone* tones, std::size_t count, const char* comment, std::FILE* out);

} // namespace quarvox
