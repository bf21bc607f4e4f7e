// Helpers shared by the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace quarvox::fuzz {

// Stops the run, so libFuzzer keeps the input, when a property does not hold.
inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

// An input stream over `size` bytes of memory (fmemopen refuses an empty one).
inline std::FILE* open_bytes(const void* data, std::size_t size) {
    if (size == 0) {
        return std::fopen("/dev/null", "rb");
    }
    return fmemopen(const_cast<void*>(data), size, "rb");
}

} // namespace quarvox::fuzz
