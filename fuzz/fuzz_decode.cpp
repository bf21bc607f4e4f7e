// Coverage-guided fuzzing of the register-byte reader of quarvox-decode:
// arbitrary bytes as its input, with the properties every result must have.
#include "decode.hpp"
#include "fuzz_support.hpp"
#include "registers.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace quarvox;
using quarvox::fuzz::open_bytes;
using quarvox::fuzz::require;

namespace {

int decode(const void* data, std::size_t size, RegisterImage& image, DecodeError& error) {
    std::FILE* in =
        size == 0 ? std::fopen("/dev/null", "r") : fmemopen(const_cast<void*>(data), size, "r");
    const int status = decode_register_text(in, image, error);
    std::fclose(in);
    return status;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RegisterImage image{};
    DecodeError error{};
    if (decode(data, size, image, error) != 0) {
        const std::size_t length = strnlen(error.message, sizeof error.message);
        require(length > 0 && length < sizeof error.message, "a failure says what is wrong");
        require(std::strncmp(error.message, "line ", 5) == 0 ||
                    std::strncmp(error.message, "cannot read", 11) == 0,
                "a failure says where");
        return 0;
    }
    for (const std::int32_t b : image.reg) {
        require(b >= 0 && b <= 0xFF, "every register is a byte");
    }

    // Unpacking and packing again gives the bytes back, bit 5 of $03 cleared.
    ToneParams tone;
    unpack_registers(image, tone);
    RegisterImage again;
    pack_registers(tone, again);
    RegisterImage expected = image;
    expected.reg[3] &= ~0x20;
    require(std::memcmp(&again, &expected, sizeof again) == 0, "unpack is the inverse of pack");

    // The same bytes as a register list decode to the same image.
    char list[8 * 4 + 2];
    for (int i = 0; i < REGISTER_COUNT; ++i) {
        std::snprintf(list + 4 * i, 5, "$%02x ", static_cast<unsigned>(image.reg[i]));
    }
    std::strcat(list, "\n");
    RegisterImage listed{};
    require(decode(list, std::strlen(list), listed, error) == 0 &&
                std::memcmp(&listed, &image, sizeof image) == 0,
            "a register list of the bytes reads back the same");
    return 0;
}
