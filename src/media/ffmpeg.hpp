#pragma once
// The ffmpeg road: probing with ffprobe, and what the ffmpeg branches hand to
// ffmpeg. The branches themselves are declared in media/branches.hpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "media/pipeline.hpp"

namespace tevlo::media {

// What ffprobe reports of a media file: the first video stream, the first
// audio stream and the duration.
struct FfprobeInfo {
    std::string codec_name;
    std::string pix_fmt;
    double fps = 0;         // above 0.5 and at most 240 when there is video, else 0
    double duration_s = 0;  // container's when positive, else the video stream's, else 0
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    bool has_video = false;
    bool has_audio = false;
    std::uint32_t sample_rate = 0;  // of the first audio stream, 0 when not reported
};

// Whether the probed sound may be decoded from a file of `file_bytes`: true
// without audio, else its sample rate, channels and the duration within the
// bounds of media/audio_bounds.hpp.
bool probed_audio_in_bounds(const FfprobeInfo& info, std::uint64_t file_bytes);

// The input options that every ffprobe and ffmpeg run on a deck's medium puts
// before its "-i": the file protocol only, and the container demuxers the
// in-process road accepts (for pictures, the BMP and TIFF readers), so that
// no playlist, concat list or reference inside the file can make the tools
// read anything else.
std::vector<std::string> input_whitelist_arguments(MediaKind kind);

// A path as the tools are given it: absolute, so that nothing in it can be
// read as a protocol prefix or an option.
std::string tool_path_arg(const std::filesystem::path& p);

// Appends "-i <source>" (as `tool_path_arg` gives it) with the input
// restrictions in front.
void append_input(std::vector<std::string>& args, MediaKind kind, const std::filesystem::path& source);

// Writable memory an ffprobe or ffmpeg run on a sound may take: several
// times what decoding real sound in eight channels needs.
inline constexpr std::uint64_t kSoundToolDataBytes = 512ull << 20;

// The limits of an ffprobe or ffmpeg run on a sound file of `file_bytes`:
// kSoundToolDataBytes of memory and the CPU time of audio_cpu_seconds
// (media/audio_bounds.hpp), whole seconds rounded up.
process::ResourceLimits sound_tool_limits(std::uint64_t file_bytes);

// Runs ffprobe on the file, within `limits` when given; none when it cannot
// start or exits non-zero.
std::optional<FfprobeInfo> probe_media(const std::filesystem::path& ffprobe, const std::filesystem::path& file,
                                       MediaKind kind = MediaKind::video,
                                       const std::optional<process::ResourceLimits>& limits = std::nullopt);
// Reduces ffprobe's "-show_streams -show_format" report to an FfprobeInfo.
FfprobeInfo parse_ffprobe_report(std::string_view report);
// "num/den" or a plain number as frames per second; 0 when not usable.
double parse_frame_rate(std::string_view text);

// True for the pixel formats that cannot carry an alpha channel.
bool pix_fmt_has_no_alpha(std::string_view pix_fmt);
// True when ffmpeg extracts the picture's alpha plane and every sample is 255;
// false on any failure.
bool alpha_plane_is_opaque(const std::filesystem::path& ffmpeg, const std::filesystem::path& picture);

// The ffmpeg arguments (program excluded) that re-encode a video probed as
// `info` into an MP4.
std::vector<std::string> video_encode_arguments(const FfprobeInfo& info, CompressPreset preset, bool use_hevc,
                                                const std::filesystem::path& source,
                                                const std::filesystem::path& output);

// Thrown by VideoProgressReader when ffmpeg has already written more bytes
// than an acceptable output may have: the encode cannot succeed any more.
struct OutputTooLarge {};

// Turns ffmpeg's "-progress" output into the video's progress lines, at most
// one per 350 ms.
class VideoProgressReader {
public:
    using Clock = std::chrono::steady_clock;
    // output_limit: the output size (bytes) from which the result would be
    // refused anyway; 0 for none.
    VideoProgressReader(const ItemProgressContext& item_progress, std::uint64_t ordinal,
                        std::uint64_t videos_total, double size_mb, std::string codec_label, double duration_s,
                        Clock::time_point start, std::uint64_t output_limit = 0);
    // Feeds a piece of output; complete lines are handled at once.
    void feed(std::string_view chunk, Clock::time_point now);
    // Handles a last line that had no line end.
    void finish(Clock::time_point now);
    void handle_line(std::string_view line, Clock::time_point now);

private:
    const ItemProgressContext& item_progress_;
    std::uint64_t ordinal_;
    std::uint64_t videos_total_;
    double size_mb_;
    std::string codec_label_;
    double duration_s_;
    std::uint64_t output_limit_;
    double processed_s_ = 0;
    std::string speed_;
    Clock::time_point last_line_;
    std::string pending_;
};

}  // namespace tevlo::media
