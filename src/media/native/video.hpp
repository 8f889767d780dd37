#pragma once
// The in-process video transcoder: any listed container in, MP4 with H.264 or
// HEVC video and AAC audio out, scaled into the preset's box, with the frame
// rate capped at 30, timestamps starting at zero and the index moved to the
// front.
#include <cstdint>
#include <filesystem>
#include <string>

#include "media/pipeline.hpp"

struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;

namespace tevlo::media {

// What the caller asks of one encode.
struct VideoTarget {
    std::uint32_t max_height = 1080;  // box height; the box is max_height x 16/9, turned for portrait
    bool hevc = true;
    std::uint64_t bitrate_bps = 0;    // average video bit rate, clamped to 180000..12000000
    float quality = 0;                // HEVC constant quality 0..1 (used when 0.05 < q <= 1); 0: bit rate
    std::uint32_t audio_bitrate_bps = 96000;  // below 120000: 96 kbit/s, else 128 kbit/s
    // Threads of the decoder and the encoder; 0: encoder_thread_budget(). All
    // the logical processors leave the count to the codec libraries, as
    // their own command line does.
    int threads = 0;
};

// Output frame rate derived from the source's.
struct FrameRatePlan {
    std::uint32_t rate_num = 30;
    std::uint32_t rate_den = 1;
    std::uint32_t gop = 120;
    std::int64_t min_sample_spacing_hns = 0;  // smallest gap between written frames; 0 writes all
};

// From the source's frame rate as a fraction (0 where unknown).
FrameRatePlan plan_frame_rate(std::uint32_t num, std::uint32_t den);

struct OutputSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// Output size for a picture of the given displayed size fitted into the box of
// `max_height`: scaled down only, each side at least 16 and even.
OutputSize plan_output_size(std::uint32_t displayed_width, std::uint32_t displayed_height,
                            std::uint32_t max_height);

// Bit rate the video encoder is given: bitrate_bps clamped to 180000..12000000.
std::uint64_t clamp_video_bitrate(std::uint64_t bitrate_bps);
// Constant-quality level 35..92 for a quality 0..1, or 0 when the encode runs
// by bit rate (H.264, or a quality outside 0.05 < q <= 1).
std::uint32_t encoder_quality_level(float quality, bool hevc);

// Sets the encoder's key-frame distance (at least 30) and, for HEVC with a
// usable quality, constant-quality rate control in place of the bit rate.
// `options` receives the encoder's private options. Never fails.
void tune_video_encoder(AVCodecContext* encoder, AVDictionary** options, std::uint32_t gop, float quality,
                        bool hevc);

// The media's duration in seconds from an opened input; 0 when it reports no
// usable one.
double probe_duration(const AVFormatContext* input);

// The codec label of this back end's video lines: the codec written and the
// kind of encoder, "H.265 软件" or "H.264 软件" (the encoders run in software).
std::string native_codec_label(bool hevc);

// Re-encodes `source` into the MP4 file `output`. The caller holds an encoder
// slot (acquire_encoder_slot). True when `output` holds the finished, non-empty
// MP4; failures answer false and never throw. Progress goes to
// report_video_percent at most every 250 ms, and 1.0 at the end. A sound
// track outside the bounds of media/audio_bounds.hpp answers false at once.
// On false, `failure` (when given) says why the encode failed, or is left
// empty when it gave up because the video is better kept as it is (its
// sound out of bounds). `write_failed` (when given) tells whether writing
// the output failed (a full disk): the encode ended at that write, and
// another encode into the same place would fail as well.
bool transcode_video_mf(const std::filesystem::path& source, const std::filesystem::path& output,
                        const VideoTarget& target, const VideoProgressLine& progress,
                        std::string* failure = nullptr, bool* write_failed = nullptr);

}  // namespace tevlo::media
