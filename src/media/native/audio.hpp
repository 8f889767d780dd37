#pragma once
// The in-process audio transcoder and the video probe.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "media/video_rules.hpp"

namespace tevlo::media {

// Re-encodes the first audio stream of `source` to AAC in an MP4 audio file
// at `output` (mono stays mono, the rest becomes stereo; 48 kHz stays, other
// rates become 44.1 kHz; 96 kbit/s below 120000 requested, else 128 kbit/s).
// True when `output` holds the finished, non-empty file; never throws. A
// sound outside the bounds of media/audio_bounds.hpp is not decoded; a decode
// that gives more samples than its bytes may, an output that grows past the
// source's size and an encode that takes more CPU time than the source's
// size allows (audio_cpu_seconds) are given up: all answer false.
bool transcode_audio_aac(const std::filesystem::path& source, const std::filesystem::path& output,
                         std::uint32_t audio_bitrate_bps);

// What the file's first video and audio streams report; none when the file
// cannot be opened or has neither stream. Width and height are the displayed
// size (exchanged for a picture turned by 90 or 270 degrees).
std::optional<VideoProbe> probe_video(const std::filesystem::path& path);

}  // namespace tevlo::media
