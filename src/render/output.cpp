/*
 * Writes 16-bit audio to a file, a device or standard output, as raw bytes or through libsndfile,
 * with soxr changing the rate on request. The calls go in order: output_open, audio_open,
 * audio_write for each block, audio_finish, then output_commit. Samples go to the file's stream,
 * which is a temporary file beside a regular destination, the sink itself, or a spool in front of
 * the sink. Only output_commit renames or copies the result into place, so a run abandoned earlier
 * leaves a regular destination as it was. AudioWriter keeps a pointer to its OutputFile, which
 * must outlive it.
 */
#include "output.hpp"

#include "synth.hpp"

#include <sndfile.h>
#include <soxr.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvox {

namespace {

// Returns -1 so that callers can write "return fail(...)"; a message longer than the buffer is cut
// short.
__attribute__((format(printf, 2, 3))) int fail(OutputError& error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(error.message, sizeof error.message, format, args);
    va_end(args);
    return -1;
}

int fail_errno(OutputError& error, const OutputFile& file, int err) {
    return fail(error, "%s: %s", output_name(file).c_str(), std::strerror(err));
}

// The rate written in a file's header for the chip's own rate.
constexpr int NATIVE_HEADER_RATE = 49716;

} // namespace

// Cleans up after success and failure alike. A stream that is also the sink is closed once,
// through owns_sink, and standard output stays open because it is not owned. A temp_path still set
// means the rename did not happen, so the partial file is removed.
OutputFile::~OutputFile() {
    if (stream != nullptr && stream != sink) {
        std::fclose(stream);
    }
    if (owns_sink && sink != nullptr) {
        std::fclose(sink);
    }
    if (!temp_path.empty()) {
        unlink(temp_path.c_str());
    }
}

std::string output_name(const OutputFile& file) {
    return file.path.empty() ? std::string("standard output") : file.path;
}

int output_open(OutputFile& file, const std::string& path, bool spool, OutputError& error) {
    struct stat info;
    // A path that does not exist fails stat and so takes the temporary-file route; an existing
    // device or pipe is written directly, since a rename would replace it with a plain file.
    const bool direct = path == "-" || (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode));
    if (direct) {
        file.path = path == "-" ? std::string() : path;
        if (path == "-") {
            file.sink = stdout;
        } else {
            file.sink = std::fopen(path.c_str(), "wb");
            if (file.sink == nullptr) {
                return fail_errno(error, file, errno);
            }
            file.owns_sink = true;
        }
        file.stream = file.sink;
        // The spool gives the writer a seekable stream even when the sink is a pipe; output_commit
        // copies it out.
        if (spool) {
            file.stream = std::tmpfile();
            if (file.stream == nullptr) {
                return fail(error, "cannot make a temporary file: %s", std::strerror(errno));
            }
        }
        return 0;
    }
    file.path = path;
    // The temporary file sits in the destination's directory, so that the
    // rename cannot cross file systems.
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // "out/a.wav" gives "out/.a.wav.XXXXXX", and mkstemp then replaces the X's in place.
    std::string temp = dir + "." + base + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        return fail_errno(error, file, errno);
    }
    // Set before the steps that can still fail, so the destructor removes the file if they do.
    file.temp_path = temp;
    // mkstemp makes the file private; give it the mode a new file would get.
    const mode_t mask = umask(0);
    // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives mode
    // 0644.
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    file.stream = fdopen(fd, "wb");
    if (file.stream == nullptr) {
        // close may change errno, so the reason is saved first.
        const int err = errno;
        close(fd);
        return fail_errno(error, file, err);
    }
    return 0;
}

namespace {

// Whether everything written to `stream` is out, or the error that stopped it.
int flush_error(std::FILE* stream) {
    // Clearing errno keeps a stale value from being reported; EIO stands in when the failure set
    // none.
    errno = 0;
    if (std::fflush(stream) != 0 || std::ferror(stream)) {
        return errno != 0 ? errno : EIO;
    }
    return 0;
}

} // namespace

// Flushes first, so that a full disk is noticed before anything is renamed or copied. A sink is
// left open for the destructor.
int output_commit(OutputFile& file, OutputError& error) {
    if (const int err = flush_error(file.stream)) {
        return fail_errno(error, file, err);
    }
    if (file.sink != nullptr) {
        if (file.stream != file.sink) {
            // Copy the spooled data out.
            std::rewind(file.stream);
            unsigned char buffer[1 << 16];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, file.stream)) > 0) {
                errno = 0;
                if (std::fwrite(buffer, 1, n, file.sink) != n) {
                    return fail_errno(error, file, errno != 0 ? errno : EIO);
                }
            }
            if (std::ferror(file.stream)) {
                return fail(error, "cannot read back the temporary file: %s", std::strerror(errno));
            }
        }
        if (const int err = flush_error(file.sink)) {
            return fail_errno(error, file, err);
        }
        return 0;
    }
    std::FILE* stream = file.stream;
    // fclose releases the stream even when it fails, so the destructor must not see it again.
    // temp_path stays set until the rename succeeds.
    file.stream = nullptr;
    if (std::fclose(stream) != 0) {
        return fail_errno(error, file, errno);
    }
    if (std::rename(file.temp_path.c_str(), file.path.c_str()) != 0) {
        return fail_errno(error, file, errno);
    }
    file.temp_path.clear();
    return 0;
}

// Only the top needs a clamp: a code of 256 would scale to 32768, one too many, while -256 gives
// exactly -32768.
std::int16_t dac_sample(std::int32_t o) {
    const std::int32_t scaled = synth_dac_code(o) * 128;
    return static_cast<std::int16_t>(scaled > 32767 ? 32767 : scaled);
}

// Closing may still write the header through the file's descriptor, so the writer must go before
// its OutputFile.
AudioWriter::~AudioWriter() {
    if (sound != nullptr) {
        sf_close(sound);
    }
    if (resampler != nullptr) {
        soxr_delete(resampler);
    }
}

// A rate of 0 keeps the chip's own rate and makes no resampler. Raw output has no header and
// ignores the rate.
int audio_open(AudioWriter& writer, OutputFile& file, AudioFormat format, int rate,
               OutputError& error) {
    writer.format = format;
    writer.file = &file;
    if (format == AudioFormat::raw) {
        return 0;
    }
    SF_INFO info{};
    info.samplerate = rate == 0 ? NATIVE_HEADER_RATE : rate;
    info.channels = 1;
    info.format = (format == AudioFormat::wav ? SF_FORMAT_WAV : SF_FORMAT_FLAC) | SF_FORMAT_PCM_16;
    std::fflush(file.stream);
    // libsndfile writes to the descriptor directly, past the stream's buffer, hence the flush
    // above. SF_FALSE leaves the descriptor for OutputFile to close.
    writer.sound = sf_open_fd(fileno(file.stream), SFM_WRITE, &info, SF_FALSE);
    if (writer.sound == nullptr) {
        return fail(error, "%s: %s", output_name(file).c_str(), sf_strerror(nullptr));
    }
    if (rate != 0) {
        soxr_error_t err = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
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
        return fail(error, "%s: %s", output_name(*writer.file).c_str(), sf_strerror(writer.sound));
    }
    return 0;
}

// Runs the resampler over `count` samples, or drains it when `count` is 0,
// and writes what comes out.
int resample(AudioWriter& writer, const std::int16_t* samples, std::size_t count,
             OutputError& error) {
    writer.resampled.resize(8192);
    // A count of 0 means the end of the input, and soxr is told so by a null input pointer.
    const bool draining = count == 0;
    std::size_t offset = 0;
    for (;;) {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        const soxr_error_t err =
            soxr_process(writer.resampler, draining ? nullptr : samples + offset, count - offset,
                         &consumed, writer.resampled.data(), writer.resampled.size(), &produced);
        if (err != nullptr) {
            return fail(error, "resampling failed: %s", err);
        }
        offset += consumed;
        if (write_sound(writer, writer.resampled.data(), produced, error) != 0) {
            return -1;
        }
        // A full buffer may mean more output is waiting, so feeding goes on until all input is
        // taken and a pass comes up short: 8192, 8192, then 100 ends it. Draining ends at the
        // first pass that yields nothing.
        if (draining ? produced == 0 : offset == count && produced < writer.resampled.size()) {
            return 0;
        }
    }
}

} // namespace

// Raw output stores the values unscaled; the other formats pass them through dac_sample first.
int audio_write(AudioWriter& writer, const std::int16_t* values, std::size_t count,
                OutputError& error) {
    if (writer.format == AudioFormat::raw) {
        // Signed 16-bit little-endian, whatever the machine's own order.
        writer.bytes.resize(2 * count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto v = static_cast<std::uint16_t>(values[i]);
            // Low byte first: -2 is 0xFFFE and is stored as FE FF.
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
    writer.scaled.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        writer.scaled[i] = dac_sample(values[i]);
    }
    if (writer.resampler != nullptr) {
        return resample(writer, writer.scaled.data(), count, error);
    }
    return write_sound(writer, writer.scaled.data(), count, error);
}

int audio_finish(AudioWriter& writer, OutputError& error) {
    if (writer.format == AudioFormat::raw) {
        return 0;
    }
    // The resampler holds back samples while filtering, so they must be drained before the file is
    // closed or the end of the sound is lost.
    if (writer.resampler != nullptr && resample(writer, nullptr, 0, error) != 0) {
        return -1;
    }
    SNDFILE* sound = writer.sound;
    // sf_close frees the handle whatever it returns, so the destructor must not close it again,
    // and the error text comes from the status alone.
    writer.sound = nullptr;
    const int status = sf_close(sound);
    if (status != 0) {
        return fail(error, "%s: %s", output_name(*writer.file).c_str(), sf_error_number(status));
    }
    // libsndfile wrote through the descriptor; the stream's position must
    // follow for whatever reads or copies it next.
    std::fseek(writer.file->stream, 0, SEEK_END);
    return 0;
}

} // namespace quarvox
