// Video and audio through the in-process encoder back end.
#include <fmt/format.h>

#include <cmath>
#include <exception>

#include "core/error.hpp"
#include "media/branches.hpp"
#include "media/native/audio.hpp"
#include "media/native/input.hpp"
#include "media/native/runtime.hpp"
#include "media/native/video.hpp"
#include "media/video_rules.hpp"

namespace tevlo::media {

namespace {

constexpr std::uint64_t kVideoShare = 95;
constexpr std::uint64_t kAudioShare = 90;

int preset_index(CompressPreset preset) {
    const int p = static_cast<int>(preset);
    return p < 0 ? 0 : (p > 2 ? 2 : p);
}

std::uint32_t audio_bitrate_for(CompressPreset preset) { return preset == CompressPreset::hq ? 128000 : 96000; }

float hevc_quality_for(CompressPreset preset) {
    switch (preset_index(preset)) {
        case 0: return 0.70f;
        case 1: return 0.62f;
        default: return 0.52f;
    }
}

// B x 1.45, rounded half away from zero, saturating at the unsigned range.
std::uint64_t retry_bitrate(std::uint64_t b) {
    const double v = std::round(double(b) * 1.45);
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

}  // namespace

MediaResult native_audio_branch(const BranchInput& in) {
    const MediaItem& item = in.item;
    if (keeps_small_audio(item)) return unchanged_result(item);
    const std::uint32_t bitrate = audio_bitrate_for(in.options.preset);
    return run_tool_branch(in, "m4a", kAudioShare,
                           [&](const std::filesystem::path& source, const std::filesystem::path& output,
                               std::string& failure) { return transcode_audio_aac(source, output, bitrate, &failure); });
}

MediaResult native_video_branch(const BranchInput& in) {
    const MediaItem& item = in.item;
    const CompressOptions& options = in.options;
    if (keeps_small_video(item, options)) return unchanged_result(item);
    if (auto why = write_source_copy(in)) return failed_result(item, *why);
    const std::filesystem::path source = in.source_path();
    const std::filesystem::path output = in.output_path("mp4");

    bool ok = false;
    std::string failure;
    try {
        const auto probe = probe_video(source);
        if (!probe) {
            // A sound track that declares frames out of bounds is no fault:
            // the movie is kept as it is. Judged while the copy is there.
            const bool sound_in_bounds = native::declared_audio_frames_in_bounds(source);
            remove_temp_file(source);
            if (!sound_in_bounds) return unchanged_result(item);
            return failed_result(item, "the video cannot be read");
        }
        if (!probe->has_video) {
            remove_temp_file(source);
            return unchanged_result(item);
        }
        const std::uint32_t max_height = static_cast<std::uint32_t>(1440 - 360 * preset_index(options.preset));
        if (item.ext == "mp4" && is_video_efficient(*probe, max_height, options.use_hevc, options.preset)) {
            remove_temp_file(source);
            return unchanged_result(item);
        }
        const std::uint64_t bitrate = target_video_bitrate(probe->width, probe->height, max_height, probe->bitrate,
                                                           options.use_hevc, options.preset);
        const std::uint32_t audio_bitrate = audio_bitrate_for(options.preset);
        const double size_mb = double(item.size()) / 1048576.0;
        // The encoders of this back end are software, and the line names the
        // codec being written: H.264 once the HEVC encode has given way.
        const auto start_line = [&](const std::string& codec_label) {
            set_active_line(in.item_progress, fmt::format("🎬 视频 #{}/{} ({:.1f} MB · {} 加速压缩中...)", in.ordinal,
                                                          in.videos_total, size_mb, codec_label));
            return VideoProgressLine{&in.item_progress, in.ordinal, in.videos_total, size_mb, codec_label};
        };
        const VideoProgressLine line = start_line(native_codec_label(options.use_hevc));

        EncoderSlot slot = acquire_encoder_slot();
        // Fewer videos left to slim than the gate allows: each encode gets a
        // larger share of the machine.
        std::uint64_t left = in.videos_total;
        if (const MediaProgressState* state = in.item_progress.progress) {
            const std::uint64_t done = state->videos_done.load();
            left = in.videos_total > done ? in.videos_total - done : 1;
        }
        const int threads = encoder_thread_budget(planned_encodes(left));
        const bool owes_com = init_com_and_mf();
        struct ComRelease {
            bool owes;
            ~ComRelease() {
                if (owes) com_uninitialize();
            }
        } com_release{owes_com};  // released before the slot, on every path

        if (options.use_hevc) {
            bool write_failed = false;
            ok = transcode_video_mf(source, output,
                                    VideoTarget{max_height, true, bitrate, hevc_quality_for(options.preset),
                                                audio_bitrate, threads},
                                    line, &failure, &write_failed);
            // A write that failed (a full disk) ends the work on this video:
            // an H.264 encode into the same place would only fill it again.
            if (!ok && !write_failed) {
                failure.clear();
                ok = transcode_video_mf(source, output,
                                        VideoTarget{max_height, false, retry_bitrate(bitrate), 0.0f, audio_bitrate,
                                                    threads},
                                        start_line(native_codec_label(false)), &failure);
            }
        } else {
            ok = transcode_video_mf(source, output,
                                    VideoTarget{max_height, false, bitrate, 0.0f, audio_bitrate, threads}, line,
                                    &failure);
        }
    } catch (const std::exception& e) {
        ok = false;
        failure = one_line(e);
    }
    return finish_tool_branch(in, ok, output, "mp4", kVideoShare, failure);
}

}  // namespace tevlo::media
