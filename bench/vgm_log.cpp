// Writes a large VGM log for the rip benchmark: a YM2413 song of 60 Hz frames
// shaped like the real logs (about 30 bytes, 8 register writes and 2 waits a
// note): every other frame a note on one of the nine channels, between them
// pitch and volume changes, one of eight user tones rewritten now and then,
// and another chip's writes.
//   vgm_log MIB FILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

void write(std::string& s, int reg, int value) {
    s.push_back(0x51);
    s.push_back(static_cast<char>(reg));
    s.push_back(static_cast<char>(value));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vgm_log MIB FILE\n");
        return 2;
    }
    const std::size_t target = std::strtoul(argv[1], nullptr, 10) << 20;
    std::string log(0x100, '\0');
    log.replace(0, 4, "Vgm ");
    put32(log, 0x08, 0x171);
    put32(log, 0x10, 3579545);
    put32(log, 0x34, 0x100 - 0x34);
    std::uint32_t note = 0;
    while (log.size() < target) {
        const int ch = static_cast<int>(note % 9);
        const int other = static_cast<int>((note + 4) % 9);
        if (note % 32 == 0) {
            const int tone = static_cast<int>(note / 32 % 8);
            for (int reg = 0; reg < 8; ++reg) {
                write(log, reg, (tone * 37 + reg * 11) & 0xFF);
            }
        }
        // A frame with a note: key off, instrument and volume, pitch, key on.
        write(log, 0x20 + ch, 0x05);
        write(log, 0x30 + ch, note % 3 == 0 ? 0x00 : 0x30);
        write(log, 0x10 + ch, static_cast<int>(note * 7 % 256));
        write(log, 0x20 + ch, 0x15);
        log.push_back(0x62);
        // A frame of pitch and volume changes, and a write to another chip.
        write(log, 0x10 + other, static_cast<int>(note * 3 % 256));
        write(log, 0x10 + ch, static_cast<int>(note * 7 % 256 + 1));
        write(log, 0x30 + other, 0x32);
        write(log, 0x20 + other, 0x15);
        log.append("\x50\x9f", 2);
        log.push_back(0x63);
        ++note;
    }
    log.push_back(0x66);
    put32(log, 0x04, static_cast<std::uint32_t>(log.size() - 4));
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr || std::fwrite(log.data(), 1, log.size(), out) != log.size() ||
        std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
