#include "audio.hpp"

#include "synth.hpp"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quarvox {

namespace {

__attribute__((format(printf, 2, 3))) int fail(OutputError& error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(error.message, sizeof error.message, format, args);
    va_end(args);
    return -1;
}

int fail_errno(OutputError& error, const OutputFile& file, int err) {
    error.err = err;
    return fail(error, "%s: %s", output_name(file).c_str(), std::strerror(err));
}

// The rate written in a file's header for the chip's own rate.
constexpr int NATIVE_HEADER_RATE = 49716;

// The pole of the DC blocker, y[n] = x[n] - x[n-1] + R y[n-1]: a corner of
// about 8 Hz at the chip's rate, well below any note it plays.
constexpr float DC_POLE = 0.999f;

} // namespace

// Where libsndfile writes, through its virtual I/O: the output's stream.
// On a seekable stream positions count from where the stream stood at the
// start, and libsndfile finishes the header by seeking back. On a pipe it
// cannot: the first header goes out at once with its RIFF and data sizes set
// to 0xFFFFFFFF, "unknown", as streaming writers do, and what is written
// again over bytes already sent is dropped.
struct SoundStream {
    std::FILE* out;
    bool seekable;
    off_t base = 0;          // the stream's position at the start
    sf_count_t position = 0; // where libsndfile believes it is
    sf_count_t length = 0;   // bytes written, the furthest position
    int err = 0;
};

namespace {

void put_le32(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

std::uint32_t get_le32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The header as it goes out: "RIFF" size "WAVE", then chunks of id, size
// and data up to "data", whose size is the last field before the samples.
//   0  "RIFF"  4  size (0xFFFFFFFF)  8  "WAVE"
//  12  id  size  ...                 ..  "data"  size (0xFFFFFFFF)
void mark_sizes_unknown(unsigned char* header, std::size_t length) {
    if (length < 12 || std::memcmp(header, "RIFF", 4) != 0) {
        return;
    }
    put_le32(header + 4, 0xFFFFFFFFu);
    std::size_t at = 12;
    while (at + 8 <= length) {
        const std::uint32_t size = get_le32(header + at + 4);
        if (std::memcmp(header + at, "data", 4) == 0) {
            put_le32(header + at + 4, 0xFFFFFFFFu);
            return;
        }
        at += 8 + size + (size & 1);
    }
}

sf_count_t stream_length(void* user) {
    return static_cast<SoundStream*>(user)->length;
}

sf_count_t stream_seek(sf_count_t offset, int whence, void* user) {
    auto* s = static_cast<SoundStream*>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->position : s->length;
    if (base + offset < 0) {
        return -1;
    }
    if (s->seekable && fseeko(s->out, s->base + base + offset, SEEK_SET) != 0) {
        s->err = errno;
        return -1;
    }
    s->position = base + offset;
    return s->position;
}

sf_count_t stream_read(void*, sf_count_t, void*) {
    return 0;
}

sf_count_t stream_write(const void* data, sf_count_t count, void* user) {
    auto* s = static_cast<SoundStream*>(user);
    const auto* bytes = static_cast<const unsigned char*>(data);
    sf_count_t skip = 0;
    std::vector<unsigned char> header;
    if (!s->seekable) {
        skip = s->length - s->position; // already out
        if (skip < 0) {
            s->err = ESPIPE; // a gap would need a seek forward
            return 0;
        }
        if (skip >= count) {
            s->position += count;
            return count;
        }
        if (s->length == 0) {
            header.assign(bytes, bytes + count);
            mark_sizes_unknown(header.data(), header.size());
            bytes = header.data();
        }
    }
    const auto n = static_cast<std::size_t>(count - skip);
    errno = 0;
    if (std::fwrite(bytes + skip, 1, n, s->out) != n) {
        s->err = errno != 0 ? errno : EIO;
        return 0;
    }
    s->position += count;
    s->length = std::max(s->length, s->position);
    return count;
}

sf_count_t stream_tell(void* user) {
    return static_cast<SoundStream*>(user)->position;
}

SF_VIRTUAL_IO STREAM_IO = {stream_length, stream_seek, stream_read, stream_write, stream_tell};

// Whether libsndfile may seek in `stream` to finish a header: a regular
// file or a device that seeks, not one that appends.
bool seekable_stream(std::FILE* stream) {
    const int fd = fileno(stream);
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) == 0 && lseek(fd, 0, SEEK_CUR) >= 0;
}

} // namespace

int audio_file_rate(int rate) {
    return rate == 0 ? NATIVE_HEADER_RATE : rate;
}

bool wav_needs_rf64(std::uint64_t frames, int rate) {
    // The samples that come out of the resampler, with room for its rounding,
    // and the header: RIFF's sizes count at most 0xFFFFFFFF bytes after the
    // first eight.
    const std::uint64_t samples =
        rate == 0 ? frames : frames * static_cast<std::uint64_t>(rate) / NATIVE_HEADER_RATE + 1024;
    constexpr std::uint64_t HEADER_ROOM = 1 << 12;
    return 2 * samples > 0xFFFFFFFFull - HEADER_ROOM;
}

AudioWriter::~AudioWriter() {
    if (sound != nullptr) {
        sf_close(sound);
    }
    if (resampler != nullptr) {
        soxr_delete(resampler);
    }
    delete stream;
}

int audio_open(AudioWriter& writer, OutputFile& file, AudioFormat format, int rate,
               std::uint64_t frames, const AudioLevel& level, OutputError& error) {
    writer.format = format;
    writer.file = &file;
    if (format == AudioFormat::raw) {
        return 0;
    }
    writer.gain = static_cast<float>(std::pow(10.0, level.gain_db / 20.0));
    writer.dc_block = level.dc_block;
    // Silence maps to 0 from the start: the chip's output from reset.
    writer.dc_in = static_cast<float>(AUDIO_SCALE * CHIP_SILENT_OUTPUT);
    writer.exact = rate == 0 && level.gain_db == 0.0 && !level.dc_block;

    SF_INFO info{};
    info.samplerate = audio_file_rate(rate);
    info.channels = 1;
    const bool rf64 = format == AudioFormat::wav && wav_needs_rf64(frames, rate);
    info.format = (format == AudioFormat::flac ? SF_FORMAT_FLAC
                   : rf64                      ? SF_FORMAT_RF64
                                               : SF_FORMAT_WAV) |
                  SF_FORMAT_PCM_16;
    if (format == AudioFormat::flac && !seekable_stream(file.stream) &&
        output_spool(file, error) != 0) {
        return -1; // FLAC's header must be finished in place
    }
    std::fflush(file.stream);
    writer.stream = new SoundStream{file.stream, seekable_stream(file.stream)};
    if (writer.stream->seekable) {
        writer.stream->base = ftello(file.stream);
    } else {
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16; // sizes unknown: no RF64 needed
    }
    writer.sound = sf_open_virtual(&STREAM_IO, SFM_WRITE, &info, writer.stream);
    if (writer.sound == nullptr) {
        if (writer.stream->err != 0) {
            return fail_errno(error, file, writer.stream->err);
        }
        return fail(error, "%s: %s", output_name(file).c_str(), sf_strerror(nullptr));
    }
    if (rf64) {
        // Should the data come out smaller than feared, a plain RIFF WAV.
        sf_command(writer.sound, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    }
    if (rate != 0) {
        // Without dither, so that the same render gives the same bytes: the
        // resampler's rounding is deterministic, its dither is not.
        soxr_error_t err = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        io.flags |= SOXR_NO_DITHER;
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        writer.resampler = soxr_create(SYNTH_NATIVE_RATE, rate, 1, &err, &io, &quality, nullptr);
        if (writer.resampler == nullptr || err != nullptr) {
            return fail(error, "cannot set up the resampler: %s", err != nullptr ? err : "?");
        }
    }
    return 0;
}

namespace {

int write_sound(AudioWriter& writer, const std::int16_t* samples, std::size_t count,
                OutputError& error) {
    if (count == 0) {
        return 0;
    }
    if (sf_write_short(writer.sound, samples, static_cast<sf_count_t>(count)) !=
        static_cast<sf_count_t>(count)) {
        if (writer.stream->err != 0) {
            return fail_errno(error, *writer.file, writer.stream->err);
        }
        return fail(error, "%s: %s", output_name(*writer.file).c_str(), sf_strerror(writer.sound));
    }
    return 0;
}

// Levels in 16-bit units to samples: rounded to the nearest, held at full
// scale, and counted when held.
int write_levels(AudioWriter& writer, const float* levels, std::size_t count, OutputError& error) {
    writer.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float v = std::nearbyint(levels[i]);
        if (v > 32767.0f) {
            writer.samples[i] = 32767;
            ++writer.clipped;
        } else if (v < -32768.0f) {
            writer.samples[i] = -32768;
            ++writer.clipped;
        } else {
            writer.samples[i] = static_cast<std::int16_t>(v);
        }
    }
    return write_sound(writer, writer.samples.data(), count, error);
}

// Runs the resampler over `count` levels, or drains it when `count` is 0,
// and writes what comes out.
int resample(AudioWriter& writer, const float* levels, std::size_t count, OutputError& error) {
    writer.resampled.resize(8192);
    const bool draining = count == 0;
    std::size_t offset = 0;
    for (;;) {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        const soxr_error_t err =
            soxr_process(writer.resampler, draining ? nullptr : levels + offset, count - offset,
                         &consumed, writer.resampled.data(), writer.resampled.size(), &produced);
        if (err != nullptr) {
            return fail(error, "resampling failed: %s", err);
        }
        offset += consumed;
        for (std::size_t i = 0; i < produced; ++i) {
            writer.resampled[i] += writer.resample_base;
        }
        if (write_levels(writer, writer.resampled.data(), produced, error) != 0) {
            return -1;
        }
        if (draining ? produced == 0 : offset == count && produced < writer.resampled.size()) {
            return 0;
        }
    }
}

} // namespace

int audio_write(AudioWriter& writer, const std::int16_t* values, std::size_t count,
                OutputError& error) {
    if (count == 0) {
        return 0; // to the resampler no input at all means its end
    }
    if (writer.format == AudioFormat::raw) {
        // Signed 16-bit little-endian, whatever the machine's own order.
        writer.bytes.resize(2 * count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto v = static_cast<std::uint16_t>(values[i]);
            writer.bytes[2 * i] = static_cast<unsigned char>(v & 0xFF);
            writer.bytes[2 * i + 1] = static_cast<unsigned char>(v >> 8);
        }
        errno = 0;
        if (std::fwrite(writer.bytes.data(), 1, writer.bytes.size(), writer.file->stream) !=
            writer.bytes.size()) {
            return fail_errno(error, *writer.file, errno != 0 ? errno : EIO);
        }
        return 0;
    }
    if (writer.exact) {
        writer.samples.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const int v = AUDIO_SCALE * values[i];
            writer.clipped += v > 32767 || v < -32768 ? 1 : 0;
            writer.samples[i] = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
        }
        return write_sound(writer, writer.samples.data(), count, error);
    }
    writer.input.assign(values, values + count);
    return audio_write_levels(writer, writer.input.data(), count, error);
}

int audio_write_levels(AudioWriter& writer, const float* values, std::size_t count,
                       OutputError& error) {
    if (count == 0) {
        return 0;
    }
    writer.level.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        float v = static_cast<float>(AUDIO_SCALE) * values[i];
        if (writer.dc_block) {
            const float out = v - writer.dc_in + DC_POLE * writer.dc_out;
            writer.dc_in = v;
            writer.dc_out = out;
            v = out;
        }
        writer.level[i] = v * writer.gain;
    }
    if (writer.resampler != nullptr) {
        if (!writer.resample_started) {
            writer.resample_base = writer.level[0];
            writer.resample_started = true;
        }
        for (float& v : writer.level) {
            v -= writer.resample_base;
        }
        return resample(writer, writer.level.data(), count, error);
    }
    return write_levels(writer, writer.level.data(), count, error);
}

int audio_finish(AudioWriter& writer, OutputError& error) {
    if (writer.format == AudioFormat::raw) {
        return 0;
    }
    if (writer.resampler != nullptr && resample(writer, nullptr, 0, error) != 0) {
        return -1;
    }
    SNDFILE* sound = writer.sound;
    writer.sound = nullptr;
    const int status = sf_close(sound);
    if (writer.stream->err != 0) {
        return fail_errno(error, *writer.file, writer.stream->err);
    }
    if (status != 0) {
        return fail(error, "%s: %s", output_name(*writer.file).c_str(), sf_error_number(status));
    }
    // The stream stands after the data for whatever copies or closes it.
    if (writer.stream->seekable &&
        fseeko(writer.file->stream, writer.stream->base + writer.stream->length, SEEK_SET) != 0) {
        return fail_errno(error, *writer.file, errno);
    }
    return 0;
}

} // namespace quarvox
