#pragma once
// What the slimming pipeline and the media worker share: the options of one
// slimming, one medium and its layout on the slides, the per-item result, the
// shared progress state of the media stage and its three reporting calls.
// The media worker sits below the pipeline: the pipeline includes this header,
// never the other way round.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tevlo::media {

enum class CompressPreset : std::uint8_t { hq = 0, balanced = 1, extreme = 2 };
enum class MediaKind : std::uint8_t { image = 0, video = 1, audio = 2, other = 3 };

// Image, video, audio or other from a lower-case extension without the dot.
MediaKind classify_media_kind(std::string_view ext);
// "hq"/"high"/"quality" -> hq, "max"/"small"/"wechat"/"extreme" -> extreme,
// anything else -> balanced (after trimming white space and ASCII lowercasing).
CompressPreset parse_preset(std::string_view name);

struct CompressOptions {
    std::optional<std::filesystem::path> ffmpeg_path;
    std::optional<std::filesystem::path> ffprobe_path;
    bool prune_orphans = true;
    bool deduplicate = true;
    CompressPreset preset = CompressPreset::balanced;
    bool use_hevc = true;
};

struct MediaItem {
    std::string path;   // part path as stored, e.g. ppt/media/image3.png
    std::string label;  // text after the last '/'
    std::string ext;    // lower-case text after the last '.' of label, or empty
    std::string data;   // the part's bytes
    MediaKind kind = MediaKind::other;
    // A medium not held in memory (large decks): `data` stays empty,
    // `stream_size` is its length and `source` hands its bytes to the sink it
    // is given, in pieces, when a branch needs them (in a file, or in memory).
    // A changed result of such a medium comes back in a temporary file too.
    std::uint64_t stream_size = 0;
    std::function<void(const std::function<void(std::string_view)>& sink)> source;

    bool streamed() const { return static_cast<bool>(source); }
    std::uint64_t size() const { return streamed() ? stream_size : data.size(); }
};

struct PictureCrop {
    std::string slide_part;  // ASCII-lowercased slide part path
    std::string rel_id;      // r:embed as written
    std::uint32_t l = 0, t = 0, r = 0, b = 0;  // in 1/100000 of width/height
};

struct MediaLayout {
    std::optional<std::uint32_t> displayed;  // largest displayed side in pixels
    std::optional<PictureCrop> crop;
    bool keep = false;  // the package needs this medium as it is (bytes and name)
    // A slide matches one of the picture's colours exactly (a colour made
    // transparent): its pixels must come through unchanged.
    bool exact_colours = false;
};

using MediaLayouts = std::unordered_map<std::string, MediaLayout>;

struct MediaResult {
    std::string orig_path;
    std::string new_path;
    std::string ext;
    std::string data;
    std::optional<std::pair<std::string, std::string>> cropped_picture;  // (slide part, rel id)
    bool changed = false;
    MediaKind kind = MediaKind::other;
    // The new bytes of a streamed medium: a temporary file (data stays empty).
    std::filesystem::path file;
    std::uint64_t file_size = 0;
    // Not empty: the medium stays as it was because its work failed (the
    // disk filled, a tool or an encoder broke off), and this says why, on
    // one line. Empty for a medium that could not be improved.
    std::string failure;

    std::uint64_t size() const { return file.empty() ? data.size() : file_size; }
    bool failed() const { return !failure.empty(); }
};

// One progress event of a slimming.
struct CompressProgress {
    std::string stage;    // "analyze", "media", "repack", "done"
    std::string message;
    std::string detail;
    std::vector<std::string> active_tasks;
    std::optional<std::string> log_line;
    std::uint64_t assets_done = 0, assets_total = 0;
    std::uint64_t images_done = 0, images_total = 0;
    std::uint64_t videos_done = 0, videos_total = 0;
    std::uint64_t audios_done = 0, audios_total = 0;
    std::uint8_t percent = 0;
};

// May be called from several threads at once.
using ProgressCallback = std::function<void(CompressProgress)>;

// Shared by all tasks of one media stage.
struct MediaProgressState {
    std::mutex last_report_mutex;
    std::chrono::steady_clock::time_point last_report;
    std::atomic<std::uint64_t> assets_done{0}, images_done{0}, videos_done{0}, audios_done{0};
    std::atomic<std::uint64_t> bytes_saved{0};
    std::uint64_t assets_total = 0, images_total = 0, videos_total = 0, audios_total = 0;
    std::mutex active_lines_mutex;
    std::map<std::string, std::string> active_lines;
    ProgressCallback callback;
};

// Names one item's line in the shared state.
struct ItemProgressContext {
    MediaProgressState* progress = nullptr;
    std::string key;
};

// What a video encode needs to show its percentage.
struct VideoProgressLine {
    const ItemProgressContext* item_progress = nullptr;
    std::uint64_t ordinal = 0;
    std::uint64_t videos_total = 0;
    double size_mb = 0;
    std::string codec_label;  // the codec written and the encoder's kind, e.g. "H.265 软件"
};

void report_media_progress(MediaProgressState& state, bool force, std::optional<std::string> log_line);
void set_active_line(const ItemProgressContext& ctx, std::string line);
void report_video_percent(const VideoProgressLine& line, double fraction);

// What every task of one media stage shares.
struct MediaTaskContext {
    const std::vector<MediaItem>* items = nullptr;
    const std::vector<std::uint64_t>* ordinals = nullptr;
    const MediaLayouts* layouts = nullptr;
    std::filesystem::path temp_dir;
    CompressOptions options;
    std::optional<std::filesystem::path> ffmpeg, ffprobe;
    MediaProgressState* progress = nullptr;
};

// One item of the media stage; never fails.
MediaResult run_media_task(const MediaTaskContext& ctx, std::uint64_t index);

// One medium; never fails: anything that goes wrong gives the unchanged result.
MediaResult recompress_media(const MediaItem& item, const MediaLayout* layout, std::uint64_t ordinal,
                             std::uint64_t videos_total, const std::filesystem::path& temp_dir,
                             const CompressOptions& options,
                             const std::optional<std::filesystem::path>& ffmpeg,
                             const std::optional<std::filesystem::path>& ffprobe,
                             const ItemProgressContext& item_progress);

MediaResult unchanged_result(const MediaItem& item);
// The unchanged result of a medium whose work failed, with the cause (made
// one line of valid UTF-8 and cut to a readable length; an empty cause is
// given a general one). For every branch that gives up on an error rather
// than on the medium's merits.
MediaResult failed_result(const MediaItem& item, std::string_view cause);
std::string replace_extension(std::string_view path, std::string_view ext);

// Explicit path, then TEVLO_FFMPEG_DIR, the executable's folder and its
// sub-folders, then the bare name when "<name> -version" runs.
std::optional<std::filesystem::path> locate_tool(const std::optional<std::filesystem::path>& explicit_path,
                                                 const std::string& name);

}  // namespace tevlo::media
