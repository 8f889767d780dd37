/*
 * Compresses the collected media in parallel and returns one result per item. run_media_stage
 * sends a starting event, fills a context and a progress state that all tasks share, and then lets
 * each task load, process and release a single item. Items are handled through a sorted list of
 * indices, so results follow the work order rather than the item order. The items are modified on
 * the way: pictures are read into memory, and bytes no longer needed are freed.
 */
#include "compress/media_stage.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "core/fs.hpp"
#include "core/interrupt.hpp"

namespace tevlo::compress {

// Sorts indices, leaving the items in place. Lower priority numbers come first, then larger items,
// and the stable sort keeps equal ones in item order, so the same input gives the same order.
std::vector<std::uint64_t> media_work_order(const std::vector<MediaItem>& items) {
    std::vector<std::uint64_t> order(items.size());
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
        // The kind's numeric value is the table index, so a new kind needs an entry in the table.
        const auto pa = MEDIA_WORK_PRIORITY[static_cast<std::size_t>(items[a].kind)];
        const auto pb = MEDIA_WORK_PRIORITY[static_cast<std::size_t>(items[b].kind)];
        if (pa != pb) return pa < pb;
        return items[a].size() > items[b].size();
    });
    return order;
}

// Maps the stage onto 15 to 85 percent: 1 of 4 gives 32.5, rounded to 33.
std::uint8_t media_percent(std::uint64_t assets_done, std::uint64_t assets_total) {
    // With nothing to do the stage counts as finished, and the division by zero is avoided.
    if (assets_total == 0) return 85;
    const double v = std::round(15.0 + 70.0 * static_cast<double>(assets_done) / static_cast<double>(assets_total));
    const double clamped = std::clamp(v, 0.0, 255.0);
    return static_cast<std::uint8_t>(std::min(clamped, 85.0));
}

fs::TempDir make_slimming_temp_dir() {
    // A folder of this call's own: slimmings that run side by side (even in
    // the same millisecond) never share it. The system temporary folder may
    // be missing; a failure shows when the folder itself cannot be made.
    std::error_code ec;
    std::filesystem::create_directories(fs::temp_root(), ec);
    return fs::TempDir(fmt::format("tevlo_compress_{}_{}_", fs::current_pid(), fs::unix_millis()));
}

// Only the exact value "1" switches this on; unset, "0" or "true" leave it off.
bool force_ffmpeg_from_env() {
    const auto value = fs::env_utf8("TEVLO_FORCE_FFMPEG");
    return value && *value == "1";
}

std::vector<MediaResult> run_media_stage(const MediaStageInput& input) {
    // Used where the input leaves a pointer null. The context keeps pointers to the first two, so
    // they must outlive the tasks.
    static const std::vector<std::uint64_t> kNoOrdinals;
    static const MediaLayouts kNoLayouts;
    static const CompressOptions kDefaultOptions;
    // Not static like the others, because items are bound as modifiable.
    std::vector<MediaItem> no_items;
    auto& items = input.items ? *input.items : no_items;
    const auto& ordinals = input.kind_ordinals ? *input.kind_ordinals : kNoOrdinals;
    const auto& options = input.options ? *input.options : kDefaultOptions;

    const std::uint64_t assets_total = items.size();
    if (input.callback) {
        media::CompressProgress first;
        first.stage = "media";
        first.message = fmt::format("并行压缩媒体资源 (0/{})", assets_total);
        first.detail = fmt::format("图片 0/{} · 视频 0/{} · 音频 0/{}", input.images_total, input.videos_total,
                                   input.audios_total);
        first.log_line = input.summary_line;
        first.assets_total = assets_total;
        first.images_total = input.images_total;
        first.videos_total = input.videos_total;
        first.audios_total = input.audios_total;
        // The same value media_percent gives for 0 finished items of a non-empty list.
        first.percent = 15;
        input.callback(std::move(first));
    }

    media::MediaTaskContext ctx;
    if (force_ffmpeg_from_env()) {
        ctx.ffmpeg = media::locate_tool(options.ffmpeg_path, "ffmpeg");
        ctx.ffprobe = media::locate_tool(options.ffprobe_path, "ffprobe");
    }

    // Both stay empty when the caller supplies a folder. They are destroyed in reverse order, so
    // the interrupt registration ends before the folder object does.
    std::optional<fs::TempDir> own_temp;
    std::optional<interrupt::RemoveOnInterrupt> remove_temp_on_interrupt;
    if (!input.temp_dir) {
        own_temp.emplace(make_slimming_temp_dir());
        remove_temp_on_interrupt.emplace(own_temp->path());
    }

    const std::vector<std::uint64_t> order = media_work_order(items);

    media::MediaProgressState state;
    // Backdated so that ten seconds already seem to have passed at the first report.
    state.last_report = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    // The running total starts with what removing orphans and merging duplicates saved.
    state.bytes_saved = input.orphan_bytes_saved + input.duplicate_bytes_saved;
    state.assets_total = assets_total;
    state.images_total = input.images_total;
    state.videos_total = input.videos_total;
    state.audios_total = input.audios_total;
    // An empty function stands in for a missing callback, so the state always holds one that can
    // be called.
    state.callback = input.callback ? input.callback : media::ProgressCallback([](media::CompressProgress) {});

    ctx.items = &items;
    ctx.ordinals = &ordinals;
    ctx.layouts = input.layouts ? input.layouts : &kNoLayouts;
    ctx.temp_dir = input.temp_dir ? *input.temp_dir : own_temp->path();
    ctx.options = options;
    ctx.progress = &state;

    // Sized in advance so that each task writes to its own slot without a lock. Slot k belongs to
    // item order[k].
    std::vector<MediaResult> results(order.size());
    // One task per item: items differ in cost by orders of magnitude.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, order.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t k = range.begin(); k != range.end(); ++k) {
                MediaResult& result = results[k];
                MediaItem& item = items[order[k]];
                // Remembered now, because the picture branch clears the source while the checks
                // after the task still need to know where the bytes came from.
                const bool streamed = item.streamed();
                if (streamed && item.kind == MediaKind::image) {
                    // Pictures are worked on in memory, one at a time per task.
                    std::string bytes;
                    bytes.reserve(item.stream_size);
                    item.source([&](std::string_view c) { bytes.append(c); });
                    item.data = std::move(bytes);
                    item.source = nullptr;
                }
                // Takes the item's index, not k, since the ordinals are stored in item order.
                result = media::run_media_task(ctx, order[k]);
                // A result with a new path counts as changed even if its bytes are the same, so
                // its data is kept. The swaps below release the memory itself, which clear() need
                // not do.
                const bool unchanged = !result.changed && result.new_path == result.orig_path;
                // The input still holds an unchanged streamed medium.
                if (streamed && unchanged) std::string().swap(result.data);
                // Only this task ever touched the item; its bytes now live in
                // the result as well (or in the input).
                if (unchanged && (streamed || result.data.size() == item.data.size())) std::string().swap(item.data);
            }
        },
        tbb::simple_partitioner());

    return results;
}

}  // namespace tevlo::compress
