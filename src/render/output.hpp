// Output destinations written whole or not at all, and the audio writer that
// turns the chip's output values into raw values, WAV or FLAC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct sf_private_tag;
struct soxr;

namespace quarvox {

inline constexpr std::size_t OUTPUT_MESSAGE_SIZE = 320;

struct OutputError {
    char message[OUTPUT_MESSAGE_SIZE]; // e.g. "out.wav: No space left on device"
};

// A destination written whole or not at all. A regular file (or a new one) is
// written through a temporary file beside it and renamed into place when
// complete. Standard output and other destinations that are not regular
// files (a device such as /dev/null, a pipe) are written directly; for the
// formats whose header is finished last (`spool`), the data goes first to an
// unnamed temporary file and is copied out at commit. Whatever is not
// committed is removed by the destructor.
struct OutputFile {
    std::string path;            // the destination; empty for standard output
    std::string temp_path;       // the temporary file beside a regular file
    std::FILE* stream = nullptr; // what the data is written to
    std::FILE* sink = nullptr;   // for a direct destination, where it ends up
    bool owns_sink = false;

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
};

// Opens `path` ("-" for standard output). Returns 0 or -1 with the reason.
int output_open(OutputFile& file, const std::string& path, bool spool, OutputError& error);

// Flushes and puts the file in place (or copies the spool to standard
// output). Returns 0 or -1 with the reason.
int output_commit(OutputFile& file, OutputError& error);

// The name that messages use for the destination.
std::string output_name(const OutputFile& file);

enum class AudioFormat { raw, wav, flac };

// The 16-bit sample for an output value O: the chip's 9-bit DAC code D
// (-256..-1, +1..+256) times 128, with +256 held at 32767. A silent channel
// puts out code +1, so silence is 128.
std::int16_t dac_sample(std::int32_t o);

struct AudioWriter {
    AudioFormat format = AudioFormat::raw;
    OutputFile* file = nullptr;
    sf_private_tag* sound = nullptr;
    soxr* resampler = nullptr;
    std::vector<std::int16_t> scaled;
    std::vector<std::int16_t> resampled;
    std::vector<unsigned char> bytes;

    AudioWriter() = default;
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;
    ~AudioWriter();
};

// Starts writing `format` to an open file. `rate` is the output rate in Hz,
// or 0 for the chip's own (no resampling; the header says 49716). Raw output
// is always the chip's values at its own rate.
int audio_open(AudioWriter& writer, OutputFile& file, AudioFormat format, int rate,
               OutputError& error);

// Writes `count` output values O.
int audio_write(AudioWriter& writer, const std::int16_t* values, std::size_t count,
                OutputError& error);

// Drains the resampler and completes the file's header.
int audio_finish(AudioWriter& writer, OutputError& error);

} // namespace quarvox
