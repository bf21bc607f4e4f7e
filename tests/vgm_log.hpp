// A small writer of VGM logs for the tests: a header, then commands.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace quarvox::test {

// A VGM log: a header, then commands.
struct Log {
    std::uint32_t version = 0x171;
    std::uint32_t clock = 3579545;     // YM2413; 0 for none, bit 30 for two
    std::uint32_t data_offset = 0x100; // absolute; 0x40 is the default place
    bool write_data_offset = true;
    std::string commands;
    std::vector<std::pair<std::size_t, std::uint32_t>> fields; // more of the header

    // A 32-bit header field (a clock, say) at `offset`, within the header.
    Log& field(std::size_t offset, std::uint32_t value) {
        fields.emplace_back(offset, value);
        return *this;
    }

    Log& op(std::initializer_list<int> bytes) {
        for (int b : bytes) {
            commands.push_back(static_cast<char>(b));
        }
        return *this;
    }
    Log& write(int reg, int value) { return op({0x51, reg, value}); }
    Log& write2(int reg, int value) { return op({0xA1, reg, value}); }
    Log& wait(int samples) { return op({0x61, samples & 0xFF, samples >> 8}); }
    // The tone bytes $00..$07.
    Log& tone(const std::vector<int>& bytes, bool second = false) {
        for (int i = 0; i < 8; ++i) {
            second ? write2(i, bytes[static_cast<std::size_t>(i)])
                   : write(i, bytes[static_cast<std::size_t>(i)]);
        }
        return *this;
    }
    // Instrument and volume, F-number, and the key of channel `ch`.
    Log& key_on(int ch, int instrument = 0) {
        return write(0x30 + ch, instrument << 4).write(0x10 + ch, 0x20).write(0x20 + ch, 0x19);
    }
    Log& key_off(int ch) { return write(0x20 + ch, 0x09); }
    // The other chips' writes: the AY-3-8910, the SCC, the SN76489.
    Log& psg(int reg, int value) { return op({0xA0, reg, value}); }
    Log& scc(int port, int reg, int value) { return op({0xD2, port, reg, value}); }
    Log& sn(int value) { return op({0x50, value}); }
    Log& end() { return op({0x66}); }

    std::string bytes() const {
        const std::uint32_t start = data_offset;
        std::string out(start, '\0');
        const auto put = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) {
                out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
            }
        };
        out.replace(0, 4, "Vgm ");
        put(0x04, static_cast<std::uint32_t>(start + commands.size() - 4));
        put(0x08, version);
        put(0x10, clock);
        if (write_data_offset) {
            put(0x34, start - 0x34);
        }
        for (const auto& [at, v] : fields) {
            put(at, v);
        }
        return out + commands;
    }
};

} // namespace quarvox::test
