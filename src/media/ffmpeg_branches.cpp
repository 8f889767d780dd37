// Pictures, audio and video through ffmpeg child processes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>

#include "core/process.hpp"
#include "core/text.hpp"
#include "media/branches.hpp"
#include "media/ffmpeg.hpp"
#include "media/native/input.hpp"
#include "media/video_rules.hpp"

namespace tevlo::media {

namespace stdfs = std::filesystem;

namespace {

// Shrinks pictures, sounds and videos by running ffmpeg as a child process on a temporary copy of
// the item. The branches leave an item alone when ffmpeg is not there, probe the copy when ffprobe
// is there, pick settings from the preset and run the resulting argument list. The picture and
// video branches hand the outcome to finish_tool_branch, while the audio branch gives its work to
// run_tool_branch as a callback. Exits between writing the copy and finish_tool_branch must remove
// the copy themselves. During a video encode, ffmpeg's stdout flows through VideoProgressReader,
// which updates the shown line and can end the run by throwing.
constexpr std::uint64_t kPictureShare = 94;
constexpr std::uint64_t kVideoShare = 95;
constexpr std::uint64_t kAudioShare = 90;
// In bytes. A smaller TIFF is not worth the extra ffmpeg run on its alpha plane, so unless its
// pixel format rules alpha out it can only become a PNG or stay as it is.
constexpr std::uint64_t kAlphaTestFloor = 61440;
// In bytes, compared with ">": a picture of exactly 256000 bytes does not pass the floor on its
// size alone.
constexpr std::uint64_t kPngSizeFloor = 256000;
constexpr auto kProgressLineInterval = std::chrono::milliseconds(350);

// Clamps to 0..2, because the result indexes the three-entry quality and bitrate tables and scales
// the size limits. An enum value of 7 would count as 2.
int preset_index(CompressPreset preset) {
    const int p = static_cast<int>(preset);
    return p < 0 ? 0 : (p > 2 ? 2 : p);
}

// Gives 1440, 1080 and 720 for preset indexes 0, 1 and 2.
std::uint32_t video_max_height(CompressPreset preset) {
    return static_cast<std::uint32_t>(1440 - 360 * preset_index(preset));
}

// The long side of a 16:9 box with this height: 2560 for 1440, 1920 for 1080, 1280 for 720.
std::uint32_t video_box_width(std::uint32_t max_height) {
    return static_cast<std::uint32_t>(std::round(static_cast<double>(max_height) * 16.0 / 9.0));
}

}  // namespace

// ---------------------------------------------------------------- pictures

MediaResult ffmpeg_picture_branch(const BranchInput& in) {
    const MediaItem& item = in.item;
    if (!in.ffmpeg) return unchanged_result(item);
    if (!write_source_copy(in)) return unchanged_result(item);
    const stdfs::path source = in.source_path();

    // Keeps its defaults when ffprobe is absent or fails. The pixel format is then empty and the
    // width 0, so the choice below rests on the extension, the alpha test and the file size.
    FfprobeInfo info;
    if (in.ffprobe) {
        if (auto probed = probe_media(*in.ffprobe, tool_path_arg(source), MediaKind::image)) info = std::move(*probed);
    }

    const int p = preset_index(in.options.preset);
    // Gives 1920, 1600 or 1280 pixels for preset indexes 0, 1 and 2.
    const std::uint32_t max_width = static_cast<std::uint32_t>(1920 - 320 * p);
    const std::uint64_t size = item.size();

    bool to_jpeg = false;
    bool to_png = false;
    // JPEG cannot hold alpha, so it is chosen only by the first three tests. They run from cheap
    // to costly: the extension, the probed pixel format, and last a whole ffmpeg run that reads
    // the alpha plane of a larger TIFF.
    if (item.ext == "bmp") {
        to_jpeg = true;
    } else if (pix_fmt_has_no_alpha(info.pix_fmt)) {
        to_jpeg = true;
    } else if ((item.ext == "tif" || item.ext == "tiff") && size >= kAlphaTestFloor &&
               alpha_plane_is_opaque(*in.ffmpeg, tool_path_arg(source))) {
        to_jpeg = true;
    } else if (info.width > max_width || size > kPngSizeFloor) {
        // Alpha may be present here, so the format has to be PNG, and the work is done only for a
        // picture that is too wide or large in bytes. At preset index 0, one 1000 pixels wide with
        // 200000 bytes meets neither condition and stays as it is.
        to_png = true;
    }
    if (!to_jpeg && !to_png) {
        remove_temp_file(source);
        return unchanged_result(item);
    }

    // On ffmpeg's JPEG scale a lower number means better quality, so the strongest preset has the
    // highest one.
    static constexpr std::string_view kJpegQuality[3] = {"3", "4", "6"};
    const std::string out_ext = to_jpeg ? "jpg" : "png";
    const stdfs::path output = in.output_path(out_ext);
    // min() with the input width keeps a small picture from being enlarged, and -2 derives an even
    // height from the aspect ratio: at a limit of 1920, 4000x3000 becomes 1920x1440. The inner
    // quotes stop ffmpeg from reading the comma in min() as the start of another filter.
    const std::string scale = fmt::format("scale='min({},iw)':-2", max_width);
    std::vector<std::string> args = {in.ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-y"};
    append_input(args, MediaKind::image, source);
    args.insert(args.end(), {"-vf", scale});
    if (to_jpeg) {
        args.insert(args.end(), {"-q:v", std::string(kJpegQuality[p]), "-frames:v", "1"});
    } else {
        // PNG is lossless, so the highest compression level costs time and not quality.
        args.insert(args.end(), {"-compression_level", "9", "-frames:v", "1"});
    }
    args.push_back(tool_path_arg(output));

    bool ok = false;
    // An exception while running the tool counts as a failed run, so control still reaches
    // finish_tool_branch with ok set to false.
    try {
        ok = process::run(args).ok();
    } catch (const std::exception&) {
        ok = false;
    }
    return finish_tool_branch(in, ok, output, out_ext, kPictureShare);
}

// ---------------------------------------------------------------- audio

MediaResult ffmpeg_audio_branch(const BranchInput& in) {
    if (!in.ffmpeg) return unchanged_result(in.item);
    static constexpr std::string_view kBitrate[3] = {"128k", "96k", "64k"};
    const std::string bitrate(kBitrate[preset_index(in.options.preset)]);
    const stdfs::path ffmpeg = *in.ffmpeg;
    const std::uint64_t size = in.item.size();
    // The callback answers false both when the sound is refused before ffmpeg starts and when
    // ffmpeg itself fails.
    return run_tool_branch(in, "mp3", kAudioShare, [&](const stdfs::path& source, const stdfs::path& output) {
        // A sound whose header declares frames out of bounds is handed to no
        // tool: ffprobe would decode one to learn the rest.
        if (!native::declared_audio_frames_in_bounds(source)) return false;
        // Neither tool may take more memory or CPU time than the bounds
        // allow, whatever the sound turns out to hold.
        const process::ResourceLimits limits = sound_tool_limits(size);
        // A sound that claims a rate, channel count or duration out of bounds
        // stays as it is; it is not handed to the resampler.
        if (in.ffprobe) {
            // Only a report with values out of bounds refuses the sound. When the probe gives no
            // report, the encode goes ahead under the same limits.
            const auto probed = probe_media(*in.ffprobe, tool_path_arg(source), MediaKind::audio, limits);
            if (probed && !probed_audio_in_bounds(*probed, size)) return false;
        }
        std::vector<std::string> args = {ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-y"};
        append_input(args, MediaKind::audio, source);
        // -vn leaves out embedded cover art, which ffmpeg would otherwise treat as a video stream
        // to be written too.
        args.insert(args.end(), {"-vn", "-c:a", "libmp3lame", "-b:a", bitrate});
        // ffmpeg stops writing once the output reaches the size from which it
        // would be refused anyway.
        args.insert(args.end(), {"-fs", fmt::format("{}", std::max<std::uint64_t>(acceptance_limit(size, kAudioShare), 1))});
        args.push_back(tool_path_arg(output));
        process::RunOptions options;
        options.limits = limits;
        return process::run(args, options).ok();
    });
}

// ---------------------------------------------------------------- video

std::vector<std::string> video_encode_arguments(const FfprobeInfo& info, CompressPreset preset, bool use_hevc,
                                                const stdfs::path& source, const stdfs::path& output) {
    const int p = preset_index(preset);
    const std::uint32_t max_height = video_max_height(preset);
    const std::uint32_t box_width = video_box_width(max_height);
    static constexpr std::string_view kCrf264[3] = {"19", "22", "25"};
    static constexpr std::string_view kCrf265[3] = {"21", "24", "27"};
    static constexpr std::string_view kAudioBitrate[3] = {"128k", "96k", "64k"};

    // Frame rate capped at 30, keyframes about every four seconds.
    double rate = 25.0;
    // Matches the fallback rate: 100 frames at 25 per second are four seconds.
    std::uint64_t gop = 100;
    const double f = info.fps;
    // The margin up to 30.5 lets rates near 30 pass unchanged. 23.976 gives a keyframe distance of
    // round(95.904) = 96, while 5 gives 20 and is raised to 30. A 60 fps video takes the next
    // case, with rate 30 and distance 120.
    if (f > 0.5 && f <= 30.5) {
        rate = f;
        gop = std::max<std::uint64_t>(30, static_cast<std::uint64_t>(std::round(4.0 * f)));
    } else if (f > 30.5) {
        rate = 30.0;
        gop = 120;
    }

    const std::uint32_t w = info.width;
    const std::uint32_t h = info.height;
    std::string filter;
    // Compares short side with short side and long with long, so portrait video is judged like
    // landscape. With the 1920x1080 box of preset index 1, a 1080x1920 video fits and is not
    // scaled down. Without a probe result both sides are 0, which also leads here.
    if (std::min(w, h) <= max_height && std::max(w, h) <= box_width) {
        // Chroma in yuv420p is halved in both directions, so each side is rounded down to an even
        // number: 853x481 becomes 852x480. setparams changes only the colour space tag of the
        // frames, not their pixels.
        filter = "setparams=colorspace=unknown,scale=trunc(iw/2)*2:trunc(ih/2)*2";
    } else {
        // The box is turned on its side for portrait video.
        const auto [bw, bh] = w >= h ? std::pair{box_width, max_height} : std::pair{max_height, box_width};
        // The first scale fits the picture inside the box without enlarging or distorting it:
        // 4000x3000 in a 1920x1080 box becomes 1440x1080. Its result can have an odd side, so the
        // second scale rounds to even numbers.
        filter = fmt::format(
            "setparams=colorspace=unknown,scale='min({},iw)':'min({},ih)':force_original_aspect_ratio=decrease:"
            "flags=lanczos,scale=trunc(iw/2)*2:trunc(ih/2)*2",
            bw, bh);
    }

    // -progress pipe:1 writes key=value lines to stdout, which is what VideoProgressReader parses.
    // -nostats turns off ffmpeg's usual status line.
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-y"};
    // ffmpeg applies options to the next file named, so the input restrictions stand before -i and
    // the encoder settings between the input and the output path.
    append_input(args, MediaKind::video, source);
    args.insert(args.end(), {"-vf", filter, "-r", fmt::format("{:.3f}", rate), "-g", fmt::format("{}", gop)});
    if (use_hevc) {
        // The hvc1 tag is the one Apple players expect for HEVC in MP4. x265 has its own log
        // setting, apart from ffmpeg's -loglevel. +faststart moves the index to the front of the
        // file, so playback can begin before all of it has arrived.
        args.insert(args.end(), {"-c:v", "libx265", "-tag:v", "hvc1", "-pix_fmt", "yuv420p", "-preset", "medium",
                                 "-crf", std::string(kCrf265[p]), "-x265-params", "log-level=error", "-movflags",
                                 "+faststart"});
    } else {
        // A lower CRF means better quality. The two encoders' scales differ, so x264 has its own
        // table, with values two below those for x265.
        args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "medium", "-crf",
                                 std::string(kCrf264[p]), "-movflags", "+faststart"});
    }
    if (info.has_audio) {
        args.insert(args.end(), {"-c:a", "aac", "-b:a", std::string(kAudioBitrate[p])});
    } else {
        args.push_back("-an");
    }
    args.push_back(tool_path_arg(output));
    return args;
}

// Holds item_progress by reference, so the context must outlive the reader. last_line_ begins one
// second before the start, more than the 350 ms interval, so the first progress block is shown
// without waiting.
VideoProgressReader::VideoProgressReader(const ItemProgressContext& item_progress, std::uint64_t ordinal,
                                         std::uint64_t videos_total, double size_mb, std::string codec_label,
                                         double duration_s, Clock::time_point start, std::uint64_t output_limit)
    : item_progress_(item_progress),
      ordinal_(ordinal),
      videos_total_(videos_total),
      size_mb_(size_mb),
      codec_label_(std::move(codec_label)),
      duration_s_(duration_s),
      output_limit_(output_limit),
      last_line_(start - std::chrono::seconds(1)) {}

// Chunks may end anywhere, so pending_ carries an unfinished line over to the next call:
// "speed=1." followed by "5x" and a line end is handled once, as "speed=1.5x".
void VideoProgressReader::feed(std::string_view chunk, Clock::time_point now) {
    // ffmpeg's progress lines are short; a "line" that grows without end is
    // not progress output and is dropped rather than kept in memory.
    constexpr std::size_t kMaxLine = 8192;
    while (!chunk.empty()) {
        const auto nl = chunk.find('\n');
        // When the unfinished line would pass kMaxLine, pending_ is filled to kMaxLine + 1 bytes
        // as a marker. Further pieces then fail the size test as well, until a line end clears it.
        if (nl == std::string_view::npos) {
            if (pending_.size() + chunk.size() <= kMaxLine) pending_.append(chunk);
            else pending_.assign(kMaxLine + 1, '\0');
            return;
        }
        // Skips a line marked as overlong, so that its tail is not parsed as a line of its own.
        if (pending_.size() <= kMaxLine) {
            pending_.append(chunk.substr(0, nl));
            handle_line(pending_, now);
        }
        pending_.clear();
        chunk.remove_prefix(nl + 1);
    }
}

// Applies the same 8192-byte limit as feed, so an overlong line is dropped here too. It may throw
// OutputTooLarge like feed, so the call belongs inside the caller's try block.
void VideoProgressReader::finish(Clock::time_point now) {
    if (!pending_.empty() && pending_.size() <= 8192) handle_line(pending_, now);
    pending_.clear();
}

// Time and speed are only stored as they arrive; drawing waits for "progress=continue", which
// ffmpeg writes at the end of each block, so the values shown belong together. The closing
// "progress=end" draws nothing.
void VideoProgressReader::handle_line(std::string_view raw, Clock::time_point now) {
    std::string trimmed;
    if (text::is_valid_utf8(raw)) {
        trimmed = text::trim_unicode_space(raw);
    } else {
        return;  // progress output is plain ASCII
    }
    const std::string_view line = trimmed;

    constexpr std::string_view kOutTime = "out_time_us=";
    constexpr std::string_view kSpeed = "speed=";
    constexpr std::string_view kTotalSize = "total_size=";
    if (output_limit_ > 0 && line.substr(0, kTotalSize.size()) == kTotalSize) {
        // The finished file is never smaller than what has been written so far.
        const auto written = text::parse_decimal_u64(line.substr(kTotalSize.size()));
        // The exception passes through feed and the stdout callback up to ffmpeg_video_branch,
        // which treats it as a failed encode.
        if (written && *written >= output_limit_) throw OutputTooLarge{};
        return;
    }
    if (line.substr(0, kOutTime.size()) == kOutTime) {
        std::string_view rest = line.substr(kOutTime.size());
        bool negative = false;
        if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
            negative = rest.front() == '-';
            rest.remove_prefix(1);
        }
        // Nineteen digits stay below 10^19, which fits 64 unsigned bits, so the loop below cannot
        // overflow.
        if (rest.empty() || rest.size() > 19) return;
        std::uint64_t v = 0;
        for (const char c : rest) {
            if (c < '0' || c > '9') return;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // Bounds the value to the signed 64-bit range, since nineteen digits can still exceed
        // 9223372036854775807.
        const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
        if (v > limit) return;
        // A time before zero leaves the last position in place; only "-0" is taken, as zero.
        if (negative && v != 0) return;
        // Microseconds to seconds: 12500000 becomes 12.5.
        processed_s_ = static_cast<double>(v) / 1000000.0;
        return;
    }
    if (line.substr(0, kSpeed.size()) == kSpeed) {
        const std::string speed = text::trim_unicode_space(line.substr(kSpeed.size()));
        // While ffmpeg reports no speed, the last known one stays on the line.
        if (!speed.empty() && speed != "N/A") speed_ = speed;
        return;
    }
    if (line != "progress=continue") return;
    // A block that comes too early is not queued. Its time and speed are already stored, so the
    // next line drawn shows the newest values.
    if (now - last_line_ < kProgressLineInterval) return;
    last_line_ = now;
    const std::string suffix = speed_.empty() ? std::string() : fmt::format(" · {}", speed_);
    std::string text;
    // A percentage needs a usable duration: 30 s of 120 s shows 25%. It stops at 99 because the
    // encode is still running. Without a duration the seconds processed are shown instead.
    if (duration_s_ > 0.2) {
        const double pct = std::clamp(processed_s_ / duration_s_ * 100.0, 0.0, 99.0);
        text = fmt::format("🎬 视频 #{}/{} ({:.1f} MB · {} {:.0f}%{})", ordinal_, videos_total_, size_mb_,
                           codec_label_, pct, suffix);
    } else {
        text = fmt::format("🎬 视频 #{}/{} ({:.1f} MB · {} 已处理 {:.0f}s{})", ordinal_, videos_total_, size_mb_,
                           codec_label_, processed_s_, suffix);
    }
    set_active_line(item_progress_, std::move(text));
}

MediaResult ffmpeg_video_branch(const BranchInput& in) {
    const MediaItem& item = in.item;
    const CompressOptions& options = in.options;
    if (!in.ffmpeg) return unchanged_result(item);
    const std::uint64_t size = item.size();
    if (keeps_small_video(item, options)) return unchanged_result(item);

    if (!write_source_copy(in)) return unchanged_result(item);
    const stdfs::path source = in.source_path();
    const stdfs::path output = in.output_path("mp4");

    // A sound track whose header declares frames out of bounds keeps the
    // video as it is before any tool decodes it.
    if (!native::declared_audio_frames_in_bounds(source)) {
        remove_temp_file(source);
        return unchanged_result(item);
    }

    FfprobeInfo info;
    if (in.ffprobe) {
        if (auto probed = probe_media(*in.ffprobe, tool_path_arg(source))) info = std::move(*probed);
    }

    // A sound track that claims a rate, channel count or duration out of
    // bounds keeps the video as it is: it is neither resampled nor dropped.
    if (!probed_audio_in_bounds(info, size)) {
        remove_temp_file(source);
        return unchanged_result(item);
    }

    const std::uint32_t max_height = video_max_height(options.preset);
    // Only an MP4 within the height limit can be kept for being efficient already; other
    // extensions go on to the encoder. The duration test also keeps the division below away from
    // zero.
    if (item.ext == "mp4" && info.duration_s > 0.5 && info.height >= 1 && info.height <= max_height) {
        VideoProbe vp;
        vp.duration_s = info.duration_s;
        vp.fps = info.fps;
        vp.width = info.width;
        vp.height = info.height;
        // 10000000 bytes over 20 seconds give 4000000 bits per second. This is the rate of the
        // whole file, sound included.
        const double bits_per_second = static_cast<double>(size) * 8.0 / info.duration_s;
        // Saturating conversion: 2^64 is the first value that does not fit.
        vp.bitrate = bits_per_second >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                : static_cast<std::uint64_t>(bits_per_second);
        vp.channels = std::max<std::uint32_t>(info.channels, 1);
        vp.has_video = true;
        vp.has_audio = info.has_audio;
        vp.audio_ok = true;
        vp.is_h264 = info.codec_name == "h264";
        vp.is_hevc = info.codec_name == "hevc" || info.codec_name == "h265";
        if (is_video_efficient(vp, max_height, options.use_hevc, options.preset)) {
            remove_temp_file(source);
            return unchanged_result(item);
        }
    }

    std::vector<std::string> args = video_encode_arguments(info, options.preset, options.use_hevc, source, output);
    // video_encode_arguments leaves the program out, so it is put in front here.
    args.insert(args.begin(), in.ffmpeg->string());

    const std::string codec_label = options.use_hevc ? "H.265" : "H.264";
    const double size_mb = text::bytes_to_mb(size);
    // Shown before the child starts, because the reader draws nothing until ffmpeg has reported
    // its first block.
    set_active_line(in.item_progress, fmt::format("🎬 视频 #{}/{} ({:.1f} MB · {} 压缩启动中...)", in.ordinal,
                                                  in.videos_total, size_mb, codec_label));

    bool ok = false;
    try {
        // An encode whose output has outgrown the acceptance limit is stopped
        // at once: its result would be refused, and a damaged source could
        // otherwise keep ffmpeg writing for a very long time.
        const std::uint64_t limit = acceptance_limit(size, kVideoShare);
        // The reader takes 0 as "no limit", so an acceptance limit of 0 is raised to 1 to remain a
        // limit.
        VideoProgressReader reader(in.item_progress, in.ordinal, in.videos_total, size_mb, codec_label,
                                   info.duration_s, VideoProgressReader::Clock::now(), std::max<std::uint64_t>(limit, 1));
        process::RunOptions run_options;
        run_options.on_stdout = [&reader](std::string_view chunk) {
            reader.feed(chunk, VideoProgressReader::Clock::now());
        };
        const auto r = process::run(args, run_options);
        // Handles a last line without a line end, but only if the child ran at all.
        if (r.started) reader.finish(VideoProgressReader::Clock::now());
        ok = r.ok();
    } catch (const OutputTooLarge&) {
        ok = false;  // the child has been stopped and reaped
    } catch (const std::exception&) {
        ok = false;
    }
    return finish_tool_branch(in, ok, output, "mp4", kVideoShare);
}

}  // namespace tevlo::media
