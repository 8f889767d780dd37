#include "media/audio_bounds.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tevlo::media {

namespace {

std::uint64_t be16(const std::uint8_t* p) { return (std::uint64_t(p[0]) << 8) | p[1]; }
std::uint64_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }

bool tagged(const std::uint8_t* d, std::size_t size, std::size_t at, const char* tag) {
    return size >= at + 12 && std::memcmp(d + at + 4, tag, 4) == 0;
}

// ALAC's magic cookie: the 24-byte ALACSpecificConfig (frame length first,
// the channel count at byte 9), behind an 'alac' atom header of 12 bytes,
// itself perhaps behind a 'frma' atom of 12 bytes. The codec libraries'
// decoder reads the config 12 bytes in whatever the header holds, so both
// readings are taken and the larger frame counts.
DeclaredFrame alac_cookie(const std::uint8_t* d, std::size_t size) {
    DeclaredFrame frame;
    const auto take = [&](std::size_t at) {
        if (size < at + 24) return;
        frame.samples = std::max(frame.samples, be32(d + at));
        frame.channels = std::max<std::uint64_t>(frame.channels, d[at + 9]);
    };
    std::size_t at = 0;
    if (tagged(d, size, at, "frma")) at += 12;
    if (tagged(d, size, at, "alac")) at += 12;
    take(at);
    if (at != 12) take(12);
    return frame;
}

// FLAC's STREAMINFO (34 bytes), alone or behind the "fLaC" marker and its
// block header: the maximum block size at byte 2, channels - 1 in bits 3..1
// of byte 12.
DeclaredFrame flac_streaminfo(const std::uint8_t* d, std::size_t size) {
    std::size_t at = 0;
    if (size >= 8 && std::memcmp(d, "fLaC", 4) == 0) at = 8;
    if (size < at + 34) return {};
    return DeclaredFrame{be16(d + at + 2), std::uint64_t((d[at + 12] >> 1) & 7) + 1};
}

double rate_or(double sample_rate, double fallback) {
    return sample_rate >= kMinSampleRate && sample_rate <= kMaxSampleRate ? sample_rate : fallback;
}

}  // namespace

std::uint64_t max_output_samples(std::uint64_t file_bytes) {
    if (file_bytes > std::numeric_limits<std::uint64_t>::max() / kMaxOutputSamplesPerByte)
        return std::numeric_limits<std::uint64_t>::max();
    return file_bytes * kMaxOutputSamplesPerByte;
}

bool audio_stream_in_bounds(double sample_rate, std::uint64_t channels, double duration_s,
                            std::uint64_t file_bytes) {
    if (!(sample_rate >= kMinSampleRate && sample_rate <= kMaxSampleRate)) return false;
    if (channels == 0 || channels > kMaxChannels) return false;
    if (file_bytes > 0 && std::isfinite(duration_s) && duration_s > 0 &&
        duration_s * kBoundOutputRate > static_cast<double>(max_output_samples(file_bytes)))
        return false;
    return true;
}

bool audio_frame_in_bounds(std::uint64_t frame_samples, std::uint64_t channels, double sample_rate,
                           std::uint64_t file_bytes) {
    if (frame_samples == 0) return true;
    const std::uint64_t ch = channels == 0 || channels > kMaxChannels ? kMaxChannels : channels;
    if (frame_samples > kMaxDecodedFrameBytes / (ch * kDecodedSampleBytes)) return false;
    // Counted at the highest rate when the rate is not known: the fewest
    // output samples a frame of that length can stand for.
    const double output = double(frame_samples) * kBoundOutputRate / rate_or(sample_rate, kMaxSampleRate);
    return file_bytes == 0 || output <= double(max_output_samples(file_bytes));
}

DeclaredFrame declared_frame(std::string_view codec, const std::uint8_t* extradata, std::size_t size) {
    if (!extradata) return {};
    if (codec == "alac") return alac_cookie(extradata, size);
    if (codec == "flac") return flac_streaminfo(extradata, size);
    return {};
}

void DecodeMeter::add_bytes(std::uint64_t bytes) { bytes_ += double(bytes); }

bool DecodeMeter::add_samples(std::uint64_t samples, double sample_rate) {
    // An unknown rate counts as the lowest: each sample stands for the most
    // output.
    samples_ += double(samples) * kBoundOutputRate / rate_or(sample_rate, kMinSampleRate);
    if (samples_ > bytes_ * double(kMaxOutputSamplesPerByte) + double(kDecodeHeadroomSamples)) within_ = false;
    return within_;
}

double audio_cpu_seconds(std::uint64_t file_bytes) { return 30.0 + 40.0 * double(file_bytes) / 1048576.0; }

double thread_cpu_seconds() {
    timespec ts{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace tevlo::media
