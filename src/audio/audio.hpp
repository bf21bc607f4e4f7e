// The audio writer: the chip's output values as raw values, WAV or FLAC, on
// an output file of src/io.
#pragma once

#include "io.hpp"
#include "synth.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct sf_private_tag;
struct soxr;

namespace quarvox {

enum class AudioFormat { raw, wav, flac };

// The level of every WAV and FLAC: each sample is AUDIO_SCALE times the
// chip's output of its frame, MO + RO (at most 4881 either way, so six times
// stays within 16 bits), whatever played it: a note, a chord, a drum or a
// whole song, at the chip's rate or resampled. Raw output is MO + RO itself.
inline constexpr int AUDIO_SCALE = 6;

// What happens to the samples of a WAV or FLAC on their way out.
struct AudioLevel {
    double gain_db = 0.0;  // added gain; 0 for none
    bool dc_block = false; // remove the DC offset (silence becomes 0)
};

// The file's sample rate for `rate` (0: the chip's own rate).
int audio_file_rate(int rate);

// Whether a WAV of `frames` chip samples at `rate` (0: the chip's own) needs
// the RF64 form: its data would not fit the 32-bit sizes of RIFF.
bool wav_needs_rf64(std::uint64_t frames, int rate);

struct AudioWriter {
    AudioFormat format = AudioFormat::raw;
    OutputFile* file = nullptr;
    sf_private_tag* sound = nullptr;
    soxr* resampler = nullptr;
    bool exact = true; // the samples written as AUDIO_SCALE times the values
    float gain = 1.0f;
    bool dc_block = false;
    float dc_in = 0.0f; // the filter's last input and output
    float dc_out = 0.0f;
    // The resampler works on the levels less the first one (the chip's
    // silence), added back to what comes out: it starts and ends on that
    // level rather than ringing up to it from 0.
    float resample_base = 0.0f;
    bool resample_started = false;
    std::uint64_t clipped = 0; // samples held at full scale on the way out
    struct SoundStream* stream = nullptr;
    std::vector<std::int16_t> samples;
    std::vector<float> input; // whole output values as levels
    std::vector<float> level;
    std::vector<float> resampled;
    std::vector<unsigned char> bytes;

    AudioWriter() = default;
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;
    ~AudioWriter();
};

// Starts writing `format` to an open file. `rate` is the output rate in Hz,
// or 0 for the chip's own (no resampling; the header says 49716). Raw output
// is always the chip's values at its own rate. `frames` is how many chip
// samples will come, for the choice of container. A WAV to a pipe is
// streamed with size fields that say "unknown" (0xFFFFFFFF); a FLAC to a
// pipe is spooled through TMPDIR.
int audio_open(AudioWriter& writer, OutputFile& file, AudioFormat format, int rate,
               std::uint64_t frames, const AudioLevel& level, OutputError& error);

// Writes `count` values of the chip's output, MO + RO (raw output: any
// values, written as they are).
int audio_write(AudioWriter& writer, const std::int16_t* values, std::size_t count,
                OutputError& error);

// The same for output values that are not whole numbers (the YM2413's MO + RO
// with the other chips of a song added): wav and flac only.
int audio_write_levels(AudioWriter& writer, const float* values, std::size_t count,
                       OutputError& error);

// Reads a recording (any file libsndfile reads; `path` "-" is not taken),
// mixed down to one channel and resampled to the chip's rate, each sample in
// units of the chip's MO + RO (a WAV sample over AUDIO_SCALE). Returns 0, or
// -1 with the reason. Only the first `seconds` of it are read when that is
// more than 0, and of a pipe at most its first AUDIO_PIPE_LIMIT bytes (a
// minute and more of 16-bit stereo at 48 kHz): memory does not grow with
// the file's length.
inline constexpr std::size_t AUDIO_PIPE_LIMIT = std::size_t{16} << 20;
int audio_read(const char* path, std::vector<float>& samples, std::string& error,
               double seconds = 0.0);

// Drains the resampler and completes the file's header.
int audio_finish(AudioWriter& writer, OutputError& error);

} // namespace quarvox
