/*
 * Checks the progress reports of the media stage: when a report reaches the callback, how counts
 * become a percentage, and which texts it carries. A test sets the counters, the active lines or
 * the last-report instant directly in a Recorder's state, calls a reporting function and reads the
 * stored events. Because a Recorder starts with the last report ten seconds back, its first
 * unforced report passes the throttle.
 */
#include <gtest/gtest.h>

#include "media/pipeline.hpp"

namespace tevlo::media {
namespace {

using namespace std::chrono_literals;

// The callback captures this, so a Recorder has to stay where it was built; the mutex member
// already rules out copying and moving. The default totals add up: 2 pictures, 2 videos and 1
// audio make 5 assets.
struct Recorder {
    MediaProgressState state;
    std::mutex mutex;
    std::vector<CompressProgress> events;

    explicit Recorder(std::uint64_t assets = 5, std::uint64_t images = 2, std::uint64_t videos = 2,
                      std::uint64_t audios = 1) {
        state.assets_total = assets;
        state.images_total = images;
        state.videos_total = videos;
        state.audios_total = audios;
        state.last_report = std::chrono::steady_clock::now() - 10s;
        state.callback = [this](CompressProgress p) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(p));
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

TEST(ReportMediaProgress, ThrottleForceAndLogLine) {
    // A report within 220 ms of the last is held back. Whether two calls
    // fall within 220 ms is up to the machine: that is checked only when the
    // clock says they did.
    const auto held_back_if_quick = [](Recorder& rec) {
        // The instant is read before the call and the clock again after it. If less than 220 ms
        // passed in that wider span, the report itself was inside the window too, so a slow
        // machine cannot make the check fail.
        const auto last = rec.state.last_report;
        const std::size_t before = rec.count();
        report_media_progress(rec.state, false, std::nullopt);
        if (std::chrono::steady_clock::now() - last < 220ms) {
            EXPECT_EQ(rec.count(), before);
        }
    };
    Recorder rec;
    const auto initial = rec.state.last_report;
    report_media_progress(rec.state, false, std::nullopt);  // first unforced report always goes out
    EXPECT_EQ(rec.count(), 1u);
    EXPECT_GT(rec.state.last_report, initial) << "the instant moved";
    held_back_if_quick(rec);  // right after: held back
    // Counted afresh, since on a slow machine the report before may have gone out.
    std::size_t n = rec.count();
    report_media_progress(rec.state, true, std::nullopt);  // forced: goes out and moves the instant
    EXPECT_EQ(rec.count(), n + 1);
    held_back_if_quick(rec);
    n = rec.count();
    report_media_progress(rec.state, false, std::string("line"));  // a log line is never held back
    ASSERT_EQ(rec.count(), n + 1);
    EXPECT_EQ(rec.events.back().log_line, "line");
    // 250 ms is past the 220 ms window, so this plain report goes out as the second after n,
    // following the log line.
    rec.state.last_report = std::chrono::steady_clock::now() - 250ms;
    report_media_progress(rec.state, false, std::nullopt);
    EXPECT_EQ(rec.count(), n + 2);
    EXPECT_FALSE(rec.events.back().log_line);
    // A last report in the future counts as no time elapsed.
    rec.state.last_report = std::chrono::steady_clock::now() + 10s;
    report_media_progress(rec.state, false, std::nullopt);
    EXPECT_EQ(rec.count(), n + 2);
}

TEST(ReportMediaProgress, PercentTable) {
    struct Case { std::uint64_t done, total; std::uint8_t percent; };
    // The expected values follow 15 + 70 * done / total, rounded: 1 of 4 gives 32.5 and so 33, 3
    // of 7 gives 45. An empty deck counts as finished, and 30 of 20 is capped at 85.
    const Case cases[] = {{1, 4, 33}, {1, 3, 38}, {3, 7, 45}, {20, 20, 85}, {0, 0, 85}, {0, 9, 15}, {30, 20, 85}};
    for (const auto& c : cases) {
        Recorder rec(c.total);
        rec.state.assets_done = c.done;
        report_media_progress(rec.state, true, std::nullopt);
        ASSERT_EQ(rec.count(), 1u);
        EXPECT_EQ(rec.events[0].percent, c.percent) << c.done << "/" << c.total;
    }
}

TEST(ReportMediaProgress, MessageDetailAndLines) {
    Recorder rec(5, 2, 2, 1);
    rec.state.assets_done = 2;
    rec.state.images_done = 1;
    rec.state.audios_done = 1;
    rec.state.bytes_saved = 3 * 1048576;
    {
        std::lock_guard lock(rec.state.active_lines_mutex);
        // Inserted out of order on purpose of the check below: active_tasks must come out sorted
        // by key, with the 0001 line before the 0003 line.
        rec.state.active_lines["0003_b.mp4"] = "video line";
        rec.state.active_lines["0001_a.png"] = "picture line";
    }
    report_media_progress(rec.state, true, std::nullopt);
    ASSERT_EQ(rec.count(), 1u);
    const auto& ev = rec.events[0];
    EXPECT_EQ(ev.stage, "media");
    EXPECT_EQ(ev.message, "并行压缩媒体 (2/5) · 视频转码中 (0/2)");
    EXPECT_EQ(ev.detail, "图片 1/2 · 视频 0/2 · 音频 1/1 · 已节省 3.0 MB");
    EXPECT_EQ(ev.active_tasks, (std::vector<std::string>{"picture line", "video line"}));
    EXPECT_EQ(ev.assets_done, 2u);
    EXPECT_EQ(ev.assets_total, 5u);
    EXPECT_EQ(ev.videos_total, 2u);

    // Only a picture's line and no videos in the deck: no suffix.
    Recorder pics(5, 5, 0, 0);
    pics.state.assets_done = 2;
    {
        std::lock_guard lock(pics.state.active_lines_mutex);
        pics.state.active_lines["0001_a.png"] = "picture line";
    }
    report_media_progress(pics.state, true, std::nullopt);
    EXPECT_EQ(pics.events.at(0).message, "并行压缩媒体 (2/5)");
}

TEST(SetActiveLine, ReplacesTheItemLineAndReportsUnforced) {
    Recorder rec;
    const ItemProgressContext ctx{&rec.state, "0002_clip.mp4"};
    set_active_line(ctx, "first");
    set_active_line(ctx, "second");  // stored, but the report is held back
    EXPECT_EQ(rec.count(), 1u);
    EXPECT_EQ(rec.events[0].active_tasks, std::vector<std::string>{"first"});
    // Forcing a report shows that the held-back text was stored all the same, and that it took the
    // place of "first" under the same key.
    report_media_progress(rec.state, true, std::nullopt);
    EXPECT_EQ(rec.events.back().active_tasks, std::vector<std::string>{"second"});
}

TEST(ReportVideoPercent, LineAndClamping) {
    struct Case { double fraction; const char* line; };
    // The fraction is rounded to a whole percent, 0.456 giving 46, and kept within 0 to 99, so
    // even a fraction of 1.0 shows 99.
    const Case cases[] = {
        {0.456, "🎬 视频 #2/3 (12.5 MB · H.265 硬件 46%)"},
        {1.3, "🎬 视频 #2/3 (12.5 MB · H.265 硬件 99%)"},
        {1.0, "🎬 视频 #2/3 (12.5 MB · H.265 硬件 99%)"},
        {-0.2, "🎬 视频 #2/3 (12.5 MB · H.265 硬件 0%)"},
    };
    for (const auto& c : cases) {
        Recorder rec;
        const ItemProgressContext ctx{&rec.state, "0001_v.mp4"};
        const VideoProgressLine line{&ctx, 2, 3, 12.5, "H.265 硬件"};
        report_video_percent(line, c.fraction);
        // Reads the stored line and not an event, so the throttle has no say in the result.
        std::lock_guard lock(rec.state.active_lines_mutex);
        EXPECT_EQ(rec.state.active_lines.at("0001_v.mp4"), c.line) << c.fraction;
    }
}

}  // namespace
}  // namespace tevlo::media
