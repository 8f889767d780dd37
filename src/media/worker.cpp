// The media worker: picks the branch for one medium and holds the pieces that
// every branch shares (temporary names, acceptance, results).
#include <fmt/format.h>

#include <array>
#include <exception>
#include <system_error>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "media/branches.hpp"

namespace tevlo::media {

namespace stdfs = std::filesystem;

namespace {

// Pictures of at least this size go to ffmpeg; sound and MP4 video must be strictly below the next
// two limits to count as small.
constexpr std::uint64_t kFfmpegPictureFloor = 30720;
constexpr std::uint64_t kSmallAudioFloor = 256000;
constexpr std::uint64_t kSmallMp4Floor = 512000;

// The tools were demanded: the variable is set, valid UTF-8 and exactly "1".
bool ffmpeg_forced() {
    const auto value = fs::env_utf8("TEVLO_FORCE_FFMPEG");
    return value && *value == "1";
}

}  // namespace

// The match is exact, byte for byte: "PNG" or ".png" ends as other, a kind that dispatch leaves
// unchanged.
MediaKind classify_media_kind(std::string_view ext) {
    static constexpr std::array<std::string_view, 9> kImage = {"png", "jpg", "jpeg", "gif", "bmp",
                                                               "tif", "tiff", "wdp", "jxr"};
    static constexpr std::array<std::string_view, 9> kVideo = {"mp4", "m4v", "mov", "wmv", "avi",
                                                               "mkv", "mpg", "mpeg", "webm"};
    static constexpr std::array<std::string_view, 8> kAudio = {"wav", "aif", "aiff", "mp3",
                                                               "m4a", "wma", "ogg", "flac"};
    for (auto e : kImage)
        if (ext == e) return MediaKind::image;
    for (auto e : kVideo)
        if (ext == e) return MediaKind::video;
    for (auto e : kAudio)
        if (ext == e) return MediaKind::audio;
    return MediaKind::other;
}

CompressPreset parse_preset(std::string_view name) {
    // Invalid UTF-8 cannot name a preset; trimming needs valid text.
    if (!text::is_valid_utf8(name)) return CompressPreset::balanced;
    const std::string key = text::ascii_lower(text::trim_unicode_space(name));
    if (key == "hq" || key == "high" || key == "quality") return CompressPreset::hq;
    if (key == "max" || key == "small" || key == "wechat" || key == "extreme") return CompressPreset::extreme;
    return CompressPreset::balanced;
}

// For a streamed medium the copied data is empty, so size() of this result is 0. Callers must look
// at changed before they compare sizes, as run_media_task does.
MediaResult unchanged_result(const MediaItem& item) {
    MediaResult r;
    r.orig_path = item.path;
    r.new_path = item.path;
    r.ext = item.ext;
    r.data = item.data;
    r.changed = false;
    r.kind = item.kind;
    return r;
}

MediaResult failed_result(const MediaItem& item, std::string_view cause) {
    MediaResult r = unchanged_result(item);
    // One line of valid UTF-8 of a readable length: it goes into progress
    // lines, logs and job records as it is.
    constexpr std::size_t kMaxCause = 480;
    std::string line = text::trim_unicode_space(text::shown_text(cause, kMaxCause));
    // failed() tests for a non-empty text, so a cause that is blank after trimming needs this
    // general one; otherwise the failure would pass for a medium that could not be improved.
    r.failure = line.empty() ? std::string("its recompression failed") : std::move(line);
    return r;
}

// Cuts at the last dot: ppt/media/movie1.mov with mp4 gives ppt/media/movie1.mp4. A path without a
// dot gets the extension appended.
std::string replace_extension(std::string_view path, std::string_view ext) {
    const auto dot = path.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? path : path.substr(0, dot);
    return fmt::format("{}.{}", stem, ext);
}

// Holds only when H.264 is the target; with HEVC wanted, even a tiny MP4 is worked on. dispatch
// asks this on the ffmpeg route only.
bool keeps_small_video(const MediaItem& item, const CompressOptions& options) {
    return item.ext == "mp4" && item.size() < kSmallMp4Floor && !options.use_hevc;
}

bool keeps_small_audio(const MediaItem& item) {
    return (item.ext == "mp3" || item.ext == "m4a") && item.size() < kSmallAudioFloor;
}

// The share of the old size that a new file must stay below: 1001 bytes at 95 percent give 95095 /
// 100 = 950.
std::uint64_t acceptance_limit(std::uint64_t size, std::uint64_t share_percent) {
    // Product first, then the quotient rounded down; 128 bits keep the product exact.
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(size) * share_percent / 100);
}

// The limit itself is refused: from 1000 bytes at 95 percent, 949 is accepted and 950 is not. An
// empty output never counts as a gain, and an old size of 0 accepts nothing.
bool accept_size(std::uint64_t new_size, std::uint64_t old_size, std::uint64_t share_percent) {
    return new_size > 0 && new_size < acceptance_limit(old_size, share_percent);
}

MediaResult changed_result(const MediaItem& item, std::string data, std::string_view new_ext) {
    MediaResult r;
    r.orig_path = item.path;
    // The part is renamed only when the format changed, so a medium that keeps its extension also
    // keeps its path in the package.
    r.new_path = item.ext == new_ext ? item.path : replace_extension(item.path, new_ext);
    r.ext = std::string(new_ext);
    r.data = std::move(data);
    r.changed = true;
    r.kind = item.kind;
    return r;
}

// Makes a label usable in a file name: ASCII letters and digits stay, and each other character
// becomes one "_", however many UTF-8 bytes it has. Ordinal 3 with "图1.png" gives "3__1_png". The
// ordinal keeps apart labels of one kind that turn into the same text, such as "a b" and "a-b".
std::string temp_base_name(std::uint64_t ordinal, std::string_view label) {
    std::string safe;
    safe.reserve(label.size());
    bool in_multibyte = false;
    for (const char c : label) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            in_multibyte = false;
            safe.push_back(text::is_ascii_alnum(c) ? c : '_');
        } else if ((b & 0xC0) == 0x80 && in_multibyte) {
            // Continuation byte of the character that already gave its "_".
        } else {
            // Also reached by a stray continuation byte with no lead byte before it, so broken
            // UTF-8 still gives a plain ASCII name.
            in_multibyte = true;
            safe.push_back('_');
        }
    }
    return fmt::format("{}_{}", ordinal, safe);
}

// The ".src." here and the ".out." in output_path keep input and output apart when both have the
// same extension.
stdfs::path BranchInput::source_path() const {
    return temp_dir / fmt::format("{}.src.{}", base_name, item.ext);
}

stdfs::path BranchInput::output_path(std::string_view ext) const {
    return temp_dir / fmt::format("{}.out.{}", base_name, ext);
}

// Uses the overload with an error code, so a file that is already gone or cannot be removed does
// not disturb the clean-up paths that call this.
void remove_temp_file(const stdfs::path& path) noexcept {
    std::error_code ec;
    stdfs::remove(path, ec);
}

// The result is the cause of a failure; an empty optional means the copy was written. A streamed
// medium is written piece by piece through its source and is not gathered in memory here.
std::optional<std::string> write_source_copy(const BranchInput& in) {
    try {
        if (in.item.streamed())
            fs::write_file_from(in.source_path(), in.item.source);
        else
            fs::write_file(in.source_path(), in.item.data);
        return std::nullopt;
    } catch (const std::exception& e) {
        // A partly written copy is of no use to anyone.
        remove_temp_file(in.source_path());
        return one_line(e);
    }
}

// Turns the outcome of a tool run into a result and clears the temporary files. A failed run with
// an empty failure text means the medium is better kept, giving the plain unchanged result; a text
// marks it as failed. The output file survives in one case only: an accepted streamed medium.
MediaResult finish_tool_branch(const BranchInput& in, bool run_ok, const stdfs::path& output,
                               std::string_view out_ext, std::uint64_t share_percent, std::string_view failure) {
    remove_temp_file(in.source_path());
    if (!run_ok) {
        remove_temp_file(output);
        return failure.empty() ? unchanged_result(in.item) : failed_result(in.item, failure);
    }
    // An output that cannot be accepted by its size is not read into memory.
    std::error_code ec;
    const auto size = stdfs::file_size(output, ec);
    if (ec) {
        remove_temp_file(output);
        return failed_result(in.item, fmt::format("Cannot read {}: {}", output.string(), ec.message()));
    }
    if (!accept_size(size, in.item.size(), share_percent)) {
        remove_temp_file(output);
        return unchanged_result(in.item);
    }
    if (in.item.streamed()) {
        // Stays in its file; the package is written from there.
        MediaResult r = changed_result(in.item, {}, out_ext);
        // From here the result owns the output file, and whoever consumes the result has to keep
        // it until its bytes are used.
        r.file = output;
        r.file_size = size;
        return r;
    }
    std::string data;
    try {
        data = fs::read_file(output);
    } catch (const std::exception& e) {
        remove_temp_file(output);
        return failed_result(in.item, one_line(e));
    }
    remove_temp_file(output);
    // Checked again on the bytes actually read, since these, and not the size asked for earlier,
    // are what goes into the package.
    if (!accept_size(data.size(), in.item.size(), share_percent)) return unchanged_result(in.item);
    return changed_result(in.item, std::move(data), out_ext);
}

// Runs one tool from start to end: writes the source copy, calls run with both paths, and leaves
// judging and clean-up to finish_tool_branch. run returns true on success; on false it may fill
// failure with the cause. A standard exception from it counts as a failed run, so the temporary
// files are still removed.
MediaResult run_tool_branch(const BranchInput& in, std::string_view out_ext, std::uint64_t share_percent,
                            const ToolRun& run) {
    // No clean-up is needed on this exit: write_source_copy has already removed its partial file,
    // and no output exists yet.
    if (auto why = write_source_copy(in)) return failed_result(in.item, *why);
    const stdfs::path output = in.output_path(out_ext);
    bool ok = false;
    std::string failure;
    try {
        ok = run(in.source_path(), output, failure);
    } catch (const std::exception& e) {
        ok = false;
        failure = one_line(e);
    }
    return finish_tool_branch(in, ok, output, out_ext, share_percent, failure);
}

namespace {

// Chooses the route for one medium. PNG, JPEG and GIF go to recompress_image whether or not ffmpeg
// is there. The rest goes to the ffmpeg branches when the tool was found or demanded, and
// otherwise to the native video and audio branches. Exceptions are left to recompress_media.
MediaResult dispatch(const MediaItem& item, const MediaLayout* layout, std::uint64_t ordinal,
                     std::uint64_t videos_total, const stdfs::path& temp_dir, const CompressOptions& options,
                     const std::optional<stdfs::path>& ffmpeg, const std::optional<stdfs::path>& ffprobe,
                     const ItemProgressContext& item_progress) {
    if (item.kind == MediaKind::image &&
        (item.ext == "png" || item.ext == "jpg" || item.ext == "gif" || item.ext == "jpeg")) {
        auto result = recompress_image(item, layout, options);
        // An empty optional means no better picture came out, so the original is kept without
        // being marked as failed.
        return result ? std::move(*result) : unchanged_result(item);
    }

    const BranchInput in{item,    ordinal, videos_total,  temp_dir,
                         options, ffmpeg,  ffprobe,       item_progress,
                         temp_base_name(ordinal, item.label)};

    if (ffmpeg || ffmpeg_forced()) {
        // The small-file rules apply on this route alone; the native branches below receive small
        // media as well. Kind other matches none of the three and is kept.
        const bool for_ffmpeg = (item.kind == MediaKind::image && item.size() >= kFfmpegPictureFloor) ||
                                (item.kind == MediaKind::video && !keeps_small_video(item, options)) ||
                                (item.kind == MediaKind::audio && !keeps_small_audio(item));
        if (!for_ffmpeg) return unchanged_result(item);
        // ffmpeg was demanded but not found: nothing takes its place, and
        // what it would have worked on is kept as a failure that says so.
        if (!ffmpeg) return failed_result(item, "ffmpeg was not found (TEVLO_FORCE_FFMPEG=1 asks for it)");
        switch (item.kind) {
            case MediaKind::image: return ffmpeg_picture_branch(in);
            case MediaKind::video: return ffmpeg_video_branch(in);
            default: return ffmpeg_audio_branch(in);  // sound, the kind left
        }
    }
    switch (item.kind) {
        case MediaKind::video:
            return native_video_branch(in);
        case MediaKind::audio:
            return native_audio_branch(in);
        // Pictures in the remaining formats, such as bmp or tiff, end here when there is no
        // ffmpeg, as does kind other.
        default:
            return unchanged_result(item);
    }
}

}  // namespace

MediaResult recompress_media(const MediaItem& item, const MediaLayout* layout, std::uint64_t ordinal,
                             std::uint64_t videos_total, const stdfs::path& temp_dir,
                             const CompressOptions& options, const std::optional<stdfs::path>& ffmpeg,
                             const std::optional<stdfs::path>& ffprobe,
                             const ItemProgressContext& item_progress) {
    // Comes before everything else, so a medium the package needs as it is never reaches a branch
    // or a temporary file.
    if (layout && layout->keep) return unchanged_result(item);
    // The barrier that keeps one bad medium from ending the stage. It also catches an exception
    // thrown inside a branch because of a stop, which is why run_media_task checks for a stop
    // again before it counts or reports the result.
    try {
        return dispatch(item, layout, ordinal, videos_total, temp_dir, options, ffmpeg, ffprobe, item_progress);
    } catch (const std::exception& e) {
        // A medium that cannot be worked on stays as it is, and says why.
        return failed_result(item, one_line(e));
    } catch (...) {
        return failed_result(item, {});
    }
}

}  // namespace tevlo::media
