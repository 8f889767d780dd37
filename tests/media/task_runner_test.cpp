/*
 * Runs media items through run_media_task one at a time and checks what a task leaves behind:
 * counters, saved bytes, active lines, log lines and its returned result. Stage builds the item
 * list, the shared progress state and the context that points at both, and records what the
 * callback sees. FakeTool takes the place of ffmpeg, with output size, exit status and error text
 * chosen by the test. Since tasks run in turn, the tests read the recorded events without locking.
 */
#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "media/pipeline.hpp"
#include "media_test_util.hpp"

namespace tevlo::media {
namespace {

using tevlo::testing::media::ScopedEnv;
using tevlo::testing::media::FakeTool;
using tevlo::testing::media::make_item;
using namespace std::chrono_literals;

// One media stage over the given items, with every event and every line the
// callback saw.
struct Stage {
    std::vector<MediaItem> items;
    std::vector<std::uint64_t> ordinals;
    MediaLayouts layouts;
    MediaProgressState state;
    // Holds pointers to the members above, and the callback captures this, so a Stage must not
    // change its address. Its mutex members rule out copying and moving.
    MediaTaskContext ctx;
    std::mutex mutex;
    std::vector<CompressProgress> events;
    std::vector<std::vector<std::string>> keys;  // active line keys at each event

    explicit Stage(std::vector<MediaItem> list, std::optional<std::filesystem::path> ffmpeg = std::nullopt)
        : items(std::move(list)) {
        // Indexed by the enum value; the totals below rely on image, video and audio being 0, 1
        // and 2. Ordinals count from 1 within a kind, and other gets 0: two pictures, a sound, a
        // video and an EMF give 1, 2, 1, 1, 0.
        std::uint64_t per_kind[4] = {0, 0, 0, 0};
        for (const auto& item : items) {
            const auto k = static_cast<int>(item.kind);
            ordinals.push_back(item.kind == MediaKind::other ? 0 : ++per_kind[k]);
        }
        state.assets_total = items.size();
        state.images_total = per_kind[0];
        state.videos_total = per_kind[1];
        state.audios_total = per_kind[2];
        state.last_report = std::chrono::steady_clock::now() - 10s;
        state.callback = [this](CompressProgress p) {
            // The two mutexes are taken one after the other, not nested. The callback locks
            // active_lines_mutex itself, so it must run while the reporting thread does not hold
            // that mutex, or it would deadlock.
            std::vector<std::string> now_keys;
            {
                std::lock_guard lines(state.active_lines_mutex);
                for (const auto& [k, v] : state.active_lines) now_keys.push_back(k);
            }
            std::lock_guard lock(mutex);
            // Both lists grow together, so keys[i] belongs to events[i].
            events.push_back(std::move(p));
            keys.push_back(std::move(now_keys));
        };
        ctx.items = &items;
        ctx.ordinals = &ordinals;
        ctx.layouts = &layouts;
        ctx.temp_dir = fs::temp_root();
        ctx.ffmpeg = std::move(ffmpeg);
        ctx.progress = &state;
    }
    // Puts the throttle out of the way for the next unforced report.
    void open_throttle() {
        // Opens the way for one report: when that one goes out, the instant moves and the throttle
        // applies again.
        std::lock_guard lock(state.last_report_mutex);
        state.last_report = std::chrono::steady_clock::now() - 10s;
    }
};

TEST(RunMediaTask, StartLinesByKindAndSize) {
    ScopedEnv force("TEVLO_FORCE_FFMPEG", "1");  // no tools: nothing is re-encoded
    // The first two sizes sit on either side of the limit: a picture of exactly 2 MiB gets no
    // start line, one byte more does. The sound and the video are far smaller and still get one;
    // 300000 / 1048576 shows as 0.3 MB.
    Stage stage({make_item("ppt/media/image1.bmp", std::string(2097152, 'p')),
                 make_item("ppt/media/image2.bmp", std::string(2097153, 'p')),
                 make_item("ppt/media/media1.mp3", std::string(300000, 'a')),
                 make_item("ppt/media/media2.mp4", std::string(1000, 'v')),
                 make_item("ppt/media/big.emf", std::string(3 * 1048576, 'o'))});
    std::vector<std::string> first_lines;
    for (std::uint64_t i = 0; i < stage.items.size(); ++i) {
        stage.open_throttle();
        // With five items, each end report falls in the forced stretch near the end of the deck
        // and goes out. One new event is therefore the end report alone, and a start line shows as
        // at least two.
        const std::size_t before = stage.events.size();
        run_media_task(stage.ctx, i);
        // The first event of a task is its start report when it has a start line.
        first_lines.push_back(stage.events.size() > before + 1 && !stage.events[before].active_tasks.empty()
                                  ? stage.events[before].active_tasks.at(0)
                                  : std::string());
    }
    EXPECT_EQ(first_lines[0], "");
    EXPECT_EQ(first_lines[1], "🖼 大图 image2.bmp (2.0 MB · 压缩中)");
    EXPECT_EQ(first_lines[2], "🔊 音频 #1/1 (0.3 MB · 压缩中)");
    EXPECT_EQ(first_lines[3], "🎬 视频 #1/1 (0.0 MB · 分析编码中)");
    EXPECT_EQ(first_lines[4], "🖼 大图 big.emf (3.0 MB · 压缩中)");

    EXPECT_EQ(stage.state.assets_done, 5u);
    EXPECT_EQ(stage.state.images_done, 2u);
    EXPECT_EQ(stage.state.audios_done, 1u);
    EXPECT_EQ(stage.state.videos_done, 1u);
    EXPECT_EQ(stage.state.bytes_saved, 0u);
    EXPECT_TRUE(stage.state.active_lines.empty());
    // The kept video's outcome line: the tool it needed is missing.
    bool saw_video_line = false;
    for (const auto& ev : stage.events)
        if (ev.log_line == "• 视频 #1/1 压缩失败，保留原件 (0.0 MB): ffmpeg was not found (TEVLO_FORCE_FFMPEG=1 asks for it)")
            saw_video_line = true;
    EXPECT_TRUE(saw_video_line);
}

TEST(RunMediaTask, ForcedReportsNearTheEnd) {
    ScopedEnv force("TEVLO_FORCE_FFMPEG", "1");
    std::vector<MediaItem> items;
    for (int i = 0; i < 30; ++i) items.push_back(make_item("ppt/media/x" + std::to_string(i) + ".emf", "o"));
    Stage stage(std::move(items));
    {
        std::lock_guard lock(stage.state.last_report_mutex);
        stage.state.last_report = std::chrono::steady_clock::now() + 1h;  // hold back every unforced report
    }
    for (std::uint64_t i = 0; i < 30; ++i) run_media_task(stage.ctx, i);
    // Reports are forced from the 22nd of 30 finished items on, so 22 to 30 makes nine events. The
    // items are tiny and of kind other, so no start line adds to them.
    ASSERT_EQ(stage.events.size(), 9u);
    EXPECT_EQ(stage.events.front().assets_done, 22u);
    EXPECT_EQ(stage.events.back().assets_done, 30u);
    EXPECT_EQ(stage.events.back().percent, 85);
}

TEST(RunMediaTask, SavedBytesAndLineKeys) {
    auto tools = fs::TempDir("tevlo_mworker_runner_");
    FakeTool ffmpeg(tools.path(), "ffmpeg");
    ffmpeg.set_outsize(100);
    std::vector<MediaItem> items;
    // Blank items fill the list so that index 12345 exists; just two of them are replaced and run.
    // The line key pads the index to four digits, so 7 becomes 0007 while 12345 keeps its five.
    for (int i = 0; i < 12346; ++i) items.push_back(MediaItem{});
    items[7] = make_item("ppt/media/media3.wav", std::string(1000, 'a'));
    items[12345] = make_item("ppt/media/media4.wav", std::string(1000, 'a'));
    Stage stage(std::move(items), ffmpeg.path());
    stage.ctx.temp_dir = tools.path();
    // A nonzero start shows that savings are added to the total: 5 + (1000 - 100) = 905, and the
    // second item brings it to 1805.
    stage.state.bytes_saved = 5;

    stage.open_throttle();
    const auto r = run_media_task(stage.ctx, 7);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.new_path, "ppt/media/media3.mp3");
    EXPECT_EQ(stage.state.bytes_saved, 905u);
    ASSERT_FALSE(stage.keys.empty());
    EXPECT_EQ(stage.keys.front(), std::vector<std::string>{"0007_media3.wav"});
    stage.open_throttle();
    const std::size_t seen = stage.keys.size();
    run_media_task(stage.ctx, 12345);
    EXPECT_EQ(stage.state.bytes_saved, 1805u);
    // The start line's report passes the opened throttle; whether the end
    // report also passes depends on how long the tool took.
    ASSERT_GT(stage.keys.size(), seen);
    EXPECT_EQ(stage.keys[seen], std::vector<std::string>{"12345_media4.wav"});
    EXPECT_TRUE(stage.state.active_lines.empty());

    // A result that is not smaller saves nothing.
    ffmpeg.set_outsize(5000);
    run_media_task(stage.ctx, 7);
    // The 5000-byte output exceeds the 1000-byte original, so the total must neither grow nor drop
    // by 4000.
    EXPECT_EQ(stage.state.bytes_saved, 1805u);
}

// Every video says how it ended; a medium of any kind whose work failed
// says so with the cause (the tool's own last error line), apart from one
// that could not be improved.
TEST(RunMediaTask, OutcomeLines) {
    auto tools = fs::TempDir("tevlo_mworker_runner_");
    FakeTool ffmpeg(tools.path(), "ffmpeg");
    Stage stage({make_item("ppt/media/media1.mov", std::string(2 * 1048576, 'v')),
                 make_item("ppt/media/media2.mov", std::string(1048576, 'v')),
                 make_item("ppt/media/media3.mov", std::string(1048576, 'v')),
                 make_item("ppt/media/media4.mov", std::string(1048576, 'v')),
                 make_item("ppt/media/sound1.wav", std::string(524288, 'a'))},
                ffmpeg.path());
    stage.ctx.temp_dir = tools.path();
    // The cause expected below is the third of these lines: the generic "Conversion failed!" at
    // the end is passed over for the last line that names the error.
    const std::string closing = "av_interleaved_write_frame(): No space left on device\n"
                                "    Last message repeated 56 times\n"
                                "Error closing file /full/out.mp4: No space left on device\n"
                                "Conversion failed!\n";
    const struct {
        std::uint64_t outsize;
        int exit;
        std::string err;
        std::optional<std::string> line;
    } cases[] = {
        {524288, 0, "", "✓ 视频 #1/4 压缩完成 (2.0 MB → 0.5 MB)"},
        {1048576, 0, "", "• 视频 #2/4 已是最优 (1.0 MB，保留原件)"},
        {0, 1, closing, "• 视频 #3/4 压缩失败，保留原件 (1.0 MB): ffmpeg: Error closing file /full/out.mp4: No space left on device"},
        {0, 1, "", "• 视频 #4/4 压缩失败，保留原件 (1.0 MB): ffmpeg exited with status 1"},
        {0, 1, closing, "• 音频 #1/1 压缩失败，保留原件 (0.5 MB): ffmpeg: Error closing file /full/out.mp4: No space left on device"},
    };
    // The index picks both the case and the item, so the two lists must keep the same order and
    // length.
    for (std::uint64_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        ffmpeg.set_outsize(c.outsize);
        ffmpeg.set_exit(c.exit);
        ffmpeg.set_stderr(c.err);
        const std::size_t before = stage.events.size();
        const auto r = run_media_task(stage.ctx, i);
        // The second case yields exactly the original 1 MiB: that is neither a change nor a
        // failure.
        EXPECT_EQ(r.changed, i == 0);
        EXPECT_EQ(r.failed(), c.exit != 0);
        ASSERT_GT(stage.events.size(), before);
        // A report with a log line is not held back by the throttle, so the outcome is the last
        // event without opening it first.
        EXPECT_EQ(stage.events.back().log_line, c.line);
    }
    // Videos that were kept or failed count as done too.
    EXPECT_EQ(stage.state.videos_done, 4u);
    // Only the one medium that shrank saved anything.
    EXPECT_EQ(stage.state.bytes_saved, 2u * 1048576 - 524288);
    EXPECT_TRUE(stage.state.active_lines.empty());
}

// A medium of a large deck is handed over as a stream and comes back
// without bytes when it is kept: keeping it saves nothing.
TEST(RunMediaTask, AKeptStreamedMediumSavesNothing) {
    auto tools = fs::TempDir("tevlo_mworker_runner_");
    FakeTool ffmpeg(tools.path(), "ffmpeg");
    ffmpeg.set_exit(1);
    MediaItem streamed = make_item("ppt/media/media1.mov", "");
    // The data stays empty while the size is declared here, and source delivers that many bytes
    // when called.
    streamed.stream_size = 3 * 1048576;
    streamed.source = [](const std::function<void(std::string_view)>& sink) {
        sink(std::string(3 * 1048576, 'v'));
    };
    Stage stage({streamed}, ffmpeg.path());
    stage.ctx.temp_dir = tools.path();
    const auto r = run_media_task(stage.ctx, 0);
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(r.data.empty());
    // Taking the empty data for a zero-byte result would book the full 3145728 bytes as saved.
    EXPECT_EQ(stage.state.bytes_saved, 0u);
    EXPECT_NE(stage.events.back().detail.find("已节省 0.0 MB"), std::string::npos) << stage.events.back().detail;
}

}  // namespace
}  // namespace tevlo::media
