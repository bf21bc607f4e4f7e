// Makes the targets of the quarvox-fit benchmark.
//   fit_targets tones N SEED DIR   N random tone files DIR/tone-NN.txt, and on
//                                  standard output a line a tone: its file,
//                                  a note (MIDI 45-81) and a length (0.4-1.5 s)
//   fit_targets midi PROGRAM NOTE FILE
//                                  a MIDI file of one note of a General MIDI
//                                  program (0-127), held 1 s, then 0.5 s more
//   fit_targets levels FILE        the level of a recording (10 ms RMS, in dB
//                                  below its loudest 10 ms) at 0.2, 0.5, 0.9
//                                  and 1.2 s from its start
// The random tones are neither silent nor degenerate: the carrier attacks
// (AR 6 or more) and holds or decays slowly enough to be heard, and the
// modulator is not so loud that the sound is noise (feedback 6 only with TL
// 20 or more, 7 with 30 or more, at most 3 below TL 12).
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

int tones(int count, unsigned seed, const std::string& dir) {
    std::mt19937 random(seed);
    const auto pick = [&random](int lo, int hi) {
        return lo + static_cast<int>(random() % static_cast<unsigned>(hi - lo + 1));
    };
    for (int n = 1; n <= count; ++n) {
        const int tl = pick(8, 63);
        // Strong feedback on a loud modulator is noise, with no pitch.
        const int fb = tl < 12   ? pick(0, 3)
                       : tl < 20 ? pick(0, 5)
                       : tl < 30 ? pick(0, 6)
                                 : pick(0, 7);
        const int m_ar = pick(4, 15);
        const int c_ar = pick(6, 15);
        const int c_dr = pick(0, 7);
        const int c_eg = pick(0, 1);
        const int c_rr = pick(3, 10);
        char path[512];
        std::snprintf(path, sizeof path, "%s/tone-%02d.txt", dir.c_str(), n);
        std::FILE* out = std::fopen(path, "w");
        if (out == nullptr) {
            std::perror(path);
            return 1;
        }
        std::fprintf(out,
                     ";TL FB\n %d %d\n;AR DR SL RR KL ML AM PM EG KR WF\n"
                     " %d %d %d %d %d %d %d %d %d %d %d\n %d %d %d %d %d %d %d %d %d %d %d\n",
                     tl, fb, m_ar, pick(0, 15), pick(0, 15), pick(0, 15), pick(0, 3), pick(0, 8),
                     pick(0, 1), pick(0, 1), pick(0, 1), pick(0, 1), pick(0, 1), c_ar, c_dr,
                     pick(0, c_eg == 1 ? 8 : 4), c_rr, pick(0, 3), pick(1, 4), pick(0, 1),
                     pick(0, 1), c_eg, pick(0, 1), pick(0, 1));
        std::fclose(out);
        std::printf("%s %d %.2f\n", path, pick(45, 81), 0.4 + 0.01 * pick(0, 110));
    }
    return 0;
}

void put_be(std::string& s, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

// A standard MIDI file, format 0, 480 ticks a beat at 120 beats a minute:
// the program, the note on at 0, off after 960 ticks (1 s), the end 480
// ticks (0.5 s) later.
int midi(int program, int note, const char* path) {
    std::string track;
    track += std::string("\x00\xC0", 2) + static_cast<char>(program);
    track += std::string("\x00\x90", 2) + static_cast<char>(note) + static_cast<char>(100);
    track += std::string("\x87\x40\x80", 3) + static_cast<char>(note) + static_cast<char>(0);
    track += std::string("\x83\x60\xFF\x2F\x00", 5);
    std::string file = "MThd";
    put_be(file, 6, 4);
    put_be(file, 0, 2);
    put_be(file, 1, 2);
    put_be(file, 480, 2);
    file += "MTrk";
    put_be(file, static_cast<std::uint32_t>(track.size()), 4);
    file += track;
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size() ||
        std::fclose(out) != 0) {
        std::perror(path);
        return 1;
    }
    return 0;
}

int levels(const char* path) {
    SF_INFO info{};
    SNDFILE* in = sf_open(path, SFM_READ, &info);
    if (in == nullptr) {
        std::fprintf(stderr, "%s: %s\n", path, sf_strerror(nullptr));
        return 1;
    }
    std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(in, all.data(), info.frames);
    sf_close(in);
    const auto window = static_cast<std::size_t>(info.samplerate / 100);
    // Mixed down, through a DC blocker (the chip's sound has its offset).
    std::vector<double> mono(static_cast<std::size_t>(info.frames));
    double last_in = 0.0;
    double last_out = 0.0;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        double v = 0.0;
        for (int c = 0; c < info.channels; ++c) {
            v += all[i * static_cast<std::size_t>(info.channels) + static_cast<std::size_t>(c)];
        }
        last_out = v - (i == 0 ? v : last_in) + 0.999 * last_out;
        last_in = v;
        mono[i] = last_out;
    }
    std::vector<double> level; // of each 10 ms
    for (std::size_t start = 0; start + window <= static_cast<std::size_t>(info.frames);
         start += window) {
        double sum = 0.0;
        for (std::size_t i = start; i < start + window; ++i) {
            sum += mono[i] * mono[i];
        }
        level.push_back(10.0 * std::log10(sum / static_cast<double>(window) + 1e-20));
    }
    if (level.empty()) {
        std::fprintf(stderr, "%s: shorter than 10 ms\n", path);
        return 1;
    }
    const double peak = *std::max_element(level.begin(), level.end());
    for (const double t : {0.2, 0.5, 0.9, 1.2}) {
        const auto w = std::min(level.size() - 1, static_cast<std::size_t>(t * 100));
        std::printf("%s%.1f", t == 0.2 ? "" : " ", std::max(-120.0, level[w] - peak));
    }
    std::printf("\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "tones" && argc == 5) {
        return tones(std::atoi(argv[2]), static_cast<unsigned>(std::atol(argv[3])), argv[4]);
    }
    if (what == "midi" && argc == 5) {
        return midi(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    }
    if (what == "levels" && argc == 3) {
        return levels(argv[2]);
    }
    std::fprintf(stderr,
                 "usage: fit_targets tones N SEED DIR | midi PROGRAM NOTE FILE | levels FILE\n");
    return 2;
}
