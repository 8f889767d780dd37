// One item of the media stage: its start line, the recompression, the
// counters and the report that follows.
#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "core/text.hpp"
#include "media/pipeline.hpp"

namespace tevlo::media {

namespace {

constexpr std::uint64_t kBigItemBytes = 2097152;

// "• 视频 #1/2 压缩失败，保留原件 (29.1 MB): {cause}", the pictures and sound
// numbered the same way among their own kind.
std::string failed_media_line(MediaKind kind, std::uint64_t ordinal, const MediaProgressState& state, double size_mb,
                              const std::string& cause) {
    std::string_view name = "媒体";
    std::uint64_t total = state.assets_total;
    switch (kind) {
        case MediaKind::video: name = "视频"; total = state.videos_total; break;
        case MediaKind::audio: name = "音频"; total = state.audios_total; break;
        case MediaKind::image: name = "图片"; total = state.images_total; break;
        default: break;
    }
    return fmt::format("• {} #{}/{} 压缩失败，保留原件 ({:.1f} MB): {}", name, ordinal, total, size_mb, cause);
}

}  // namespace

MediaResult run_media_task(const MediaTaskContext& ctx, std::uint64_t index) {
    // No medium starts once a stop has begun.
    interrupt::throw_if_stopped();
    const MediaItem& item = (*ctx.items)[index];
    const std::uint64_t ordinal = (*ctx.ordinals)[index];
    MediaProgressState& state = *ctx.progress;
    const std::uint64_t old_size = item.size();
    const double old_mb = text::bytes_to_mb(old_size);

    const std::string key = fmt::format("{:04}_{}", index, item.label);

    const bool has_start_line =
        item.kind == MediaKind::video || item.kind == MediaKind::audio || old_size > kBigItemBytes;
    if (has_start_line) {
        std::string line;
        if (item.kind == MediaKind::video) {
            line = fmt::format("🎬 视频 #{}/{} ({:.1f} MB · 分析编码中)", ordinal, state.videos_total, old_mb);
        } else if (item.kind == MediaKind::audio) {
            line = fmt::format("🔊 音频 #{}/{} ({:.1f} MB · 压缩中)", ordinal, state.audios_total, old_mb);
        } else {
            line = fmt::format("🖼 大图 {} ({:.1f} MB · 压缩中)", text::shown_name(item.label), old_mb);
        }
        {
            std::lock_guard lock(state.active_lines_mutex);
            state.active_lines.insert_or_assign(key, std::move(line));
        }
        report_media_progress(state, false, std::nullopt);
    }

    const MediaLayout* layout = nullptr;
    if (ctx.layouts && !ctx.layouts->empty()) {
        const auto it = ctx.layouts->find(text::ascii_lower(item.path));
        if (it != ctx.layouts->end()) layout = &it->second;
    }

    const ItemProgressContext item_progress{&state, key};
    MediaResult result = recompress_media(item, layout, ordinal, state.videos_total, ctx.temp_dir, ctx.options,
                                          ctx.ffmpeg, ctx.ffprobe, item_progress);

    if (has_start_line) {
        std::lock_guard lock(state.active_lines_mutex);
        state.active_lines.erase(key);
    }
    // A medium whose work a stop ended (its encoder given up, its child
    // ended) has not failed: the whole stage ends, and nothing is reported
    // or counted for it.
    interrupt::throw_if_stopped();

    // Only new bytes save anything: a kept medium saves nothing (one kept in
    // the input while the deck is streamed comes back without bytes).
    const std::uint64_t new_size = result.changed ? result.size() : old_size;
    if (old_size > new_size) state.bytes_saved.fetch_add(old_size - new_size);
    const std::uint64_t done = state.assets_done.fetch_add(1) + 1;
    switch (item.kind) {
        case MediaKind::image: state.images_done.fetch_add(1); break;
        case MediaKind::video: state.videos_done.fetch_add(1); break;
        case MediaKind::audio: state.audios_done.fetch_add(1); break;
        default: break;
    }

    std::optional<std::string> log_line;
    if (result.failed()) {
        // Kept because its work failed: a line of its own, whatever its kind.
        log_line = failed_media_line(item.kind, ordinal, state, old_mb, result.failure);
    } else if (item.kind == MediaKind::video) {
        if (result.changed) {
            log_line = fmt::format("✓ 视频 #{}/{} 压缩完成 ({:.1f} MB → {:.1f} MB)", ordinal, state.videos_total,
                                   old_mb, text::bytes_to_mb(new_size));
        } else {
            log_line = fmt::format("• 视频 #{}/{} 已是最优 ({:.1f} MB，保留原件)", ordinal, state.videos_total, old_mb);
        }
    }
    const std::uint64_t remaining = state.assets_total > done ? state.assets_total - done : 0;
    const bool forced = log_line.has_value() || remaining < 9;
    report_media_progress(state, forced, std::move(log_line));
    return result;
}

}  // namespace tevlo::media
