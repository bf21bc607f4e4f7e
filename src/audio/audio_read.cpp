// Reading a recording: any file libsndfile reads, mixed down to one channel
// and resampled with libsoxr to the chip's rate, in the chip's output units.
#include "audio.hpp"

#include "synth.hpp"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace quarvox {

namespace {

// Owns the libsndfile handle so that each early return below closes it. Copying is deleted because
// two owners would close one handle twice.
struct SoundFile {
    SNDFILE* file = nullptr;
    SoundFile() = default;
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;
    ~SoundFile() {
        if (file != nullptr) {
            sf_close(file);
        }
    }
};

// The same ownership for the soxr handle, which may stay null when creation fails.
struct Resampler {
    soxr_t soxr = nullptr;
    Resampler() = default;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    ~Resampler() {
        if (soxr != nullptr) {
            soxr_delete(soxr);
        }
    }
};

// A recording held in memory, for libsndfile's virtual I/O: what comes
// through a pipe, which a FLAC decoder (it seeks) cannot read as it flows.
struct MemorySound {
    std::vector<unsigned char> data;
    sf_count_t at = 0;
};

sf_count_t memory_length(void* user) {
    return static_cast<sf_count_t>(static_cast<MemorySound*>(user)->data.size());
}

sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
    auto& m = *static_cast<MemorySound*>(user);
    const sf_count_t size = static_cast<sf_count_t>(m.data.size());
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m.at : size;
    m.at = std::clamp<sf_count_t>(base + offset, 0, size);
    return m.at;
}

sf_count_t memory_read(void* to, sf_count_t count, void* user) {
    auto& m = *static_cast<MemorySound*>(user);
    const sf_count_t n = std::min(count, static_cast<sf_count_t>(m.data.size()) - m.at);
    std::memcpy(to, m.data.data() + m.at, static_cast<std::size_t>(n));
    m.at += n;
    return n;
}

sf_count_t memory_write(const void*, sf_count_t, void*) {
    return 0;
}

sf_count_t memory_tell(void* user) {
    return static_cast<MemorySound*>(user)->at;
}

// Recordings larger than this are no single note.
constexpr std::size_t MAX_PIPED_RECORDING = std::size_t{1} << 30;

} // namespace

int audio_read(const char* path, std::vector<float>& samples, std::string& error, double seconds) {
    samples.clear();
    SF_INFO info{};
    SoundFile in;
    // Standard input and pipes are read whole first: libsndfile's FLAC and
    // Ogg readers seek.
    struct stat status;
    const bool piped =
        std::strcmp(path, "-") == 0 || (stat(path, &status) == 0 && !S_ISREG(status.st_mode));
    MemorySound memory;
    bool cut = false; // the pipe's input was read only in part: its end is no fault
    SF_VIRTUAL_IO io_memory{memory_length, memory_seek, memory_read, memory_write, memory_tell};
    if (piped) {
        const std::size_t limit = seconds > 0.0 ? AUDIO_PIPE_LIMIT : MAX_PIPED_RECORDING;
        const int err =
            read_whole(std::strcmp(path, "-") == 0 ? nullptr : path, memory.data, limit);
        if (err == EFBIG && seconds > 0.0) {
            memory.data.resize(limit); // the first part is all that is wanted
            cut = true;
        } else if (err != 0) {
            error = std::strerror(err);
            return -1;
        }
        in.file = sf_open_virtual(&io_memory, SFM_READ, &info, &memory);
    } else {
        in.file = sf_open(path, SFM_READ, &info);
    }
    if (in.file == nullptr) {
        error = sf_strerror(nullptr);
        return -1;
    }
    if (info.channels < 1 || info.samplerate < 1) {
        error = "no channels or no sample rate";
        return -1;
    }
    // Mixed down, each sample in units of the chip's MO + RO: a WAV's
    // full scale is AUDIO_SCALE times those.
    const auto channels = static_cast<std::size_t>(info.channels);
    const float unit = 32768.0f / static_cast<float>(AUDIO_SCALE) / static_cast<float>(channels);
    const auto wanted =
        seconds > 0.0 ? static_cast<std::size_t>(std::ceil(seconds * info.samplerate)) : SIZE_MAX;
    std::vector<float> mono;
    if (info.frames > 0) {
        mono.reserve(std::min(static_cast<std::size_t>(info.frames), wanted));
    }
    std::vector<float> block(4096 * channels);
    while (mono.size() < wanted) {
        const sf_count_t got = sf_readf_float(
            in.file, block.data(),
            static_cast<sf_count_t>(std::min<std::size_t>(4096, wanted - mono.size())));
        if (got <= 0) {
            break;
        }
        for (sf_count_t i = 0; i < got; ++i) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c) {
                sum += block[static_cast<std::size_t>(i) * channels + c];
            }
            mono.push_back(sum * unit);
        }
    }
    if (!cut && sf_error(in.file) != SF_ERR_NO_ERROR) { // a cut file's end is no fault
        error = sf_strerror(in.file);
        return -1;
    }
    if (std::fabs(info.samplerate - SYNTH_NATIVE_RATE) < 1.0) {
        samples = std::move(mono); // the chip's own rate (49716 in a header)
        return 0;
    }
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    Resampler r;
    r.soxr = soxr_create(info.samplerate, SYNTH_NATIVE_RATE, 1, &err, &io, &quality, nullptr);
    if (r.soxr == nullptr || err != nullptr) {
        error = std::string("cannot set up the resampler: ") + (err != nullptr ? err : "?");
        return -1;
    }
    // The resampler starts from the recording's first level, not from
    // silence, so that a DC offset is not a step that rings.
    const float base = mono.empty() ? 0.0f : mono[0];
    for (float& v : mono) {
        v -= base;
    }
    samples.resize(static_cast<std::size_t>(std::ceil(static_cast<double>(mono.size()) *
                                                      SYNTH_NATIVE_RATE / info.samplerate)) +
                   64);
    std::size_t done = 0;
    std::size_t produced = 0;
    err = soxr_process(r.soxr, mono.data(), mono.size(), &done, samples.data(), samples.size(),
                       &produced);
    std::size_t tail = 0;
    if (err == nullptr) {
        err = soxr_process(r.soxr, nullptr, 0, nullptr, samples.data() + produced,
                           samples.size() - produced, &tail);
    }
    if (err != nullptr) {
        error = std::string("resampling failed: ") + err;
        return -1;
    }
    samples.resize(produced + tail);
    for (float& v : samples) {
        v += base;
    }
    return 0;
}

} // namespace quarvox
