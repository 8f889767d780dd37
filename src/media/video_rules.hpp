#pragma once
// When a video may stay as it is, and what bit rate an encode of it aims for.
#include <cstdint>

#include "media/pipeline.hpp"

namespace tevlo::media {

// What is known of one video for the keep test.
struct VideoProbe {
    double duration_s = 0;
    double fps = 0;
    std::uint64_t bitrate = 0;  // whole file, bits per second
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    bool has_video = false;
    bool has_audio = false;
    bool is_h264 = false;
    bool is_hevc = false;
    bool audio_ok = false;  // the audio stream may stay unchanged
};

// True when the video is already small and well encoded for the preset and the
// target codec (hevc true: H.265, false: H.264).
bool is_video_efficient(const VideoProbe& probe, std::uint32_t max_height, bool hevc, CompressPreset preset);

// The bit rate, in bits per second, an encode of a width x height source is asked
// for. source_bitrate is the source's bit rate or 0 when unknown.
std::uint64_t target_video_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t max_height,
                                   std::uint64_t source_bitrate, bool hevc, CompressPreset preset);

}  // namespace tevlo::media
