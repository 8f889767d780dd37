// The media stage's progress: one shared state, throttled "media" events.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/text.hpp"
#include "media/pipeline.hpp"

namespace tevlo::media {

namespace {

constexpr auto kReportInterval = std::chrono::milliseconds(220);

// The media stage covers 15 to 85 of the bar: 3 of 10 items give 15 + 21 = 36. With nothing to do
// it counts as complete, and a done count above the total still stops at 85.
std::uint8_t stage_percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 85;
    const double p = std::round(15.0 + 70.0 * static_cast<double>(done) / static_cast<double>(total));
    const double clamped = std::clamp(p, 0.0, 255.0);
    return static_cast<std::uint8_t>(std::min(clamped, 85.0));
}

}  // namespace

// Tasks call this from several threads. An event without force or a log line is dropped when the
// last one went out less than 220 ms ago; the others go out regardless and restart that interval.
// Neither mutex is held while the callback runs, so callbacks can overlap and a slow one does not
// hold these locks against other tasks.
void report_media_progress(MediaProgressState& state, bool force, std::optional<std::string> log_line) {
    try {
        {
            std::lock_guard lock(state.last_report_mutex);
            if (force || log_line) {
                state.last_report = std::chrono::steady_clock::now();
            } else {
                const auto now = std::chrono::steady_clock::now();
                const auto elapsed = now > state.last_report ? now - state.last_report
                                                             : std::chrono::steady_clock::duration::zero();
                // Dropping an event loses nothing: the counters and active lines stay in the
                // state, and the next event carries them.
                if (elapsed < kReportInterval) return;
                state.last_report = std::chrono::steady_clock::now();
            }
        }

        CompressProgress ev;
        ev.stage = "media";
        ev.assets_done = state.assets_done.load();
        ev.images_done = state.images_done.load();
        ev.videos_done = state.videos_done.load();
        ev.audios_done = state.audios_done.load();
        const double saved_mb = text::bytes_to_mb(state.bytes_saved.load());
        ev.assets_total = state.assets_total;
        ev.images_total = state.images_total;
        ev.videos_total = state.videos_total;
        ev.audios_total = state.audios_total;
        ev.percent = stage_percent(ev.assets_done, ev.assets_total);
        {
            std::lock_guard lock(state.active_lines_mutex);
            ev.active_tasks.reserve(state.active_lines.size());
            // The map is sorted by key, and run_media_task starts its keys with the zero-padded
            // index, so item 2 (0002_) is listed before item 10 (0010_).
            for (const auto& [key, line] : state.active_lines) ev.active_tasks.push_back(line);
        }
        if (!ev.active_tasks.empty() && ev.videos_done < ev.videos_total) {
            ev.message = fmt::format("并行压缩媒体 ({}/{}) · 视频转码中 ({}/{})", ev.assets_done, ev.assets_total,
                                     ev.videos_done, ev.videos_total);
        } else {
            ev.message = fmt::format("并行压缩媒体 ({}/{})", ev.assets_done, ev.assets_total);
        }
        ev.detail = fmt::format("图片 {}/{} · 视频 {}/{} · 音频 {}/{} · 已节省 {:.1f} MB", ev.images_done,
                                ev.images_total, ev.videos_done, ev.videos_total, ev.audios_done,
                                ev.audios_total, saved_mb);
        ev.log_line = std::move(log_line);
        if (state.callback) state.callback(std::move(ev));
    } catch (...) {
        // Progress is advisory: a failure to report never stops the work.
    }
}

void set_active_line(const ItemProgressContext& ctx, std::string line) {
    if (!ctx.progress) return;
    try {
        // report_media_progress takes this same non-recursive mutex, so the lock has to end with
        // the try block, before the call below.
        std::lock_guard lock(ctx.progress->active_lines_mutex);
        ctx.progress->active_lines.insert_or_assign(ctx.key, std::move(line));
    } catch (...) {
        return;
    }
    report_media_progress(*ctx.progress, false, std::nullopt);
}

void report_video_percent(const VideoProgressLine& line, double fraction) {
    if (!line.item_progress) return;
    double p = fraction * 100.0;
    if (!(p >= 0.0)) p = 0.0;  // NaN shows as 0
    // The text is rounded to whole percent, so 99.6 would read 100; the cap holds a running line
    // at 99 until run_media_task erases it.
    p = std::min(p, 99.0);
    std::string text;
    try {
        text = fmt::format("🎬 视频 #{}/{} ({:.1f} MB · {} {:.0f}%)", line.ordinal, line.videos_total, line.size_mb,
                           line.codec_label, p);
    } catch (...) {
        return;
    }
    set_active_line(*line.item_progress, std::move(text));
}

}  // namespace tevlo::media
