#include "media/audio_bounds.hpp"

#include <cmath>
#include <limits>

namespace tevlo::media {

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

}  // namespace tevlo::media
