// Coverage-guided fuzzing of the readers of trackers' and drivers' formats:
// arbitrary bytes, read as the detected format and as every format, with the
// properties every result must have.
#include "formats.hpp"
#include "fuzz_support.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace quarvox;
using quarvox::fuzz::require;

namespace {

const Format READABLE[] = {Format::text, Format::regs,     Format::fui,
                           Format::fur,  Format::dmp,      Format::mgsdrv,
                           Format::c,    Format::assembly, Format::basic};

// What a tone read from anywhere must be: a name that ends, and bytes that
// every writer puts down and its reader gives back.
void check(const FormatTone& tone) {
    require(std::memchr(tone.name, 0, sizeof tone.name) != nullptr, "the name ends");
    for (const Format format : {Format::fui, Format::dmp, Format::assembly}) {
        FormatTone plain = tone;
        plain.reg[3] &= static_cast<std::uint8_t>(~0x20); // no field holds bit 5 of $03
        std::FILE* f = std::tmpfile();
        FormatError error;
        require(write_tones(format, &plain, 1, WriteOptions{}, f, error) == 0, "a tone writes");
        std::fflush(f);
        std::vector<unsigned char> bytes(static_cast<std::size_t>(std::ftell(f)));
        std::rewind(f);
        require(std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size(), "it reads back");
        std::fclose(f);
        std::vector<FormatTone> back;
        require(read_tones(format, bytes.data(), bytes.size(), back, error) == 0 &&
                    back.size() == 1,
                "what was written reads");
        require(std::memcmp(back[0].reg, plain.reg, sizeof plain.reg) == 0,
                "and gives the same bytes");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Format detected = Format::text;
    if (detect_format(data, size, "fuzz", detected) == 0) {
        std::vector<FormatTone> tones;
        FormatError error;
        if (read_tones(detected, data, size, tones, error) == 0) {
            for (const FormatTone& tone : tones) {
                check(tone);
            }
        } else {
            require(std::strlen(error.message) > 0, "a failure says why");
        }
    }
    for (const Format format : READABLE) {
        std::vector<FormatTone> tones;
        FormatError error;
        if (read_tones(format, data, size, tones, error) != 0) {
            require(std::strlen(error.message) > 0, "a failure says why");
        }
    }
    return 0;
}
