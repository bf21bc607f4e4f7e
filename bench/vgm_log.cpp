// Writes a large VGM log for the rip benchmark: a YM2413 song of 60 Hz frames
// shaped like the real logs (about 30 bytes, 8 register writes and 2 waits a
// note): every other frame a note on one of the nine channels, between them
// pitch and volume changes, one of eight user tones rewritten now and then,
// and another chip's writes. Or, given a SOURCE log, its commands repeated
// (each a pass through its data, without the end command) up to the size.
//   vgm_log MIB FILE [SOURCE]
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

std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

// The commands of the log `path`, from its data offset up to its end command
// (found by stepping through the commands the log holds: writes, waits and
// the end), or an empty string.
std::string commands_of(const char* path) {
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) {
        return {};
    }
    std::string log;
    char chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
        log.append(chunk, got);
    }
    std::fclose(in);
    if (log.size() < 0x40 || log.compare(0, 4, "Vgm ") != 0) {
        return {};
    }
    const std::uint32_t relative = get32(log, 0x34);
    std::size_t p = get32(log, 0x08) >= 0x150 && relative != 0 ? 0x34 + relative : 0x40;
    const std::size_t start = p;
    while (p < log.size()) {
        const unsigned c = static_cast<unsigned char>(log[p]);
        if (c == 0x66) {
            return log.substr(start, p - start);
        }
        if (c == 0x51 || c == 0x61) {
            p += 3;
        } else if (c == 0x62 || c == 0x63 || (c >= 0x70 && c <= 0x8F)) {
            p += 1;
        } else {
            return {}; // a command this copier does not step over
        }
    }
    return {};
}

void write(std::string& s, int reg, int value) {
    s.push_back(0x51);
    s.push_back(static_cast<char>(reg));
    s.push_back(static_cast<char>(value));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: vgm_log MIB FILE [SOURCE]\n");
        return 2;
    }
    const std::string source = argc == 4 ? commands_of(argv[3]) : std::string();
    if (argc == 4 && source.empty()) {
        std::fprintf(stderr, "vgm_log: %s: not a log of writes and waits\n", argv[3]);
        return 1;
    }
    const std::size_t target = std::strtoul(argv[1], nullptr, 10) << 20;
    std::string log(0x100, '\0');
    log.replace(0, 4, "Vgm ");
    put32(log, 0x08, 0x171);
    put32(log, 0x10, 3579545);
    put32(log, 0x34, 0x100 - 0x34);
    std::uint32_t note = 0;
    while (!source.empty() && log.size() < target) {
        log += source;
    }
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
