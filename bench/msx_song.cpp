// Writes a VGM log of a whole MSX song for the quarvox-play benchmark: the
// YM2413 in rhythm mode with melody on six channels, the AY-3-8910 playing a
// bass, noise drums on its envelope and an arpeggio, and the SCC's five
// channels on waveforms of their own, every part changing in 60 Hz frames as
// a music driver writes them.
//   msx_song SECONDS FILE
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

struct Song {
    std::string c;
    void op(std::initializer_list<int> bytes) {
        for (int b : bytes) {
            c.push_back(static_cast<char>(b));
        }
    }
    void ym(int reg, int value) { op({0x51, reg, value & 0xFF}); }
    void psg(int reg, int value) { op({0xA0, reg, value & 0xFF}); }
    void scc(int port, int reg, int value) { op({0xD2, port, reg, value & 0xFF}); }
};

// A scale's periods and F-numbers, a pentatonic walk.
constexpr int STEPS[8] = {0, 2, 4, 7, 9, 12, 9, 7};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: msx_song SECONDS FILE\n");
        return 2;
    }
    const long frames = std::atol(argv[1]) * 60;
    Song s;
    // The SCC's waveforms: a saw, a square, a triangle, a pulse, a ramp.
    for (int i = 0; i < 32; ++i) {
        const int saw = i * 8 - 128;
        const int square = i < 16 ? 100 : -100;
        const int triangle = i < 16 ? i * 16 - 128 : (31 - i) * 16 - 128;
        const int pulse = i < 8 ? 110 : -40;
        s.scc(0, i, saw);
        s.scc(0, 32 + i, square);
        s.scc(0, 64 + i, triangle);
        s.scc(0, 96 + i, pulse);
    }
    s.scc(3, 0, 0x1F);
    s.psg(7, 0x30); // tones on A, B, C; noise on B... and C off
    s.psg(6, 6);
    s.psg(11, 0x00); // envelope period for the drums
    s.psg(12, 0x08);
    s.ym(0x0E, 0x20); // rhythm mode
    for (long f = 0; f < frames; ++f) {
        const int beat = static_cast<int>(f / 8);
        const int step = STEPS[beat % 8];
        // The YM2413: a note every 8 frames on one of six channels.
        if (f % 8 == 0) {
            const int ch = beat % 6;
            const int fnum = 172 + 12 * step;
            s.ym(0x20 + ch, 0x04);
            s.ym(0x30 + ch, ((beat % 15) + 1) << 4);
            s.ym(0x10 + ch, fnum);
            s.ym(0x20 + ch, 0x14 | (fnum >> 8));
        }
        if (f % 16 == 0) {
            s.ym(0x0E, 0x20 | (beat % 4 == 0 ? 0x10 : 0x08) | 0x01);
        } else if (f % 16 == 2) {
            s.ym(0x0E, 0x20);
        }
        // The AY-3-8910: bass on A, falling in level; a drum on B's
        // envelope and noise; an arpeggio on C.
        if (f % 8 == 0) {
            const int period = 1200 - 40 * step;
            s.psg(0, period);
            s.psg(1, period >> 8);
        }
        s.psg(8, 15 - static_cast<int>(f % 8));
        if (f % 16 == 0) {
            s.psg(2, 300);
            s.psg(3, 1);
            s.psg(9, 0x10);
            s.psg(13, 0x00);
        }
        const int arpeggio = 200 - 20 * STEPS[f % 3 * 2];
        s.psg(4, arpeggio);
        s.psg(5, 0);
        s.psg(10, 10);
        // The SCC: five voices, new pitches every 4 frames, volumes decaying.
        for (int ch = 0; ch < 5; ++ch) {
            if ((f + ch) % 4 == 0) {
                const int p = 254 - 8 * STEPS[(beat + ch) % 8] + ch * 3;
                s.scc(1, 2 * ch, p);
                s.scc(1, 2 * ch + 1, p >> 8);
            }
            s.scc(2, ch, 15 - static_cast<int>((f + ch) % 4) * 2);
        }
        s.op({0x62});
    }
    s.op({0x66});

    std::string log(0x100, '\0');
    log.replace(0, 4, "Vgm ");
    put32(log, 0x08, 0x171);
    put32(log, 0x10, 3579545);
    put32(log, 0x18, static_cast<std::uint32_t>(frames * 735));
    put32(log, 0x34, 0x100 - 0x34);
    put32(log, 0x74, 1789772);
    put32(log, 0x9C, 1789772);
    log += s.c;
    put32(log, 0x04, static_cast<std::uint32_t>(log.size() - 4));
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr || std::fwrite(log.data(), 1, log.size(), out) != log.size() ||
        std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
