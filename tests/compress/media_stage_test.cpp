/*
 * Checks the stage that works through a deck's media: the order of the work, the progress it
 * reports, and the temporary folder it uses. The pure helpers for order, percentage and
 * environment switch are tested first with tables. The fixture then points TMPDIR at a folder of
 * its own, so that whatever run_media_stage creates or leaves behind can be listed. A Recorder
 * collects the progress events and can look at that folder while the stage is still running.
 */
#include "compress/media_stage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "support/scratch.hpp"

namespace tevlo::compress {
namespace {

using tevlo::testing::ScopedEnv;

MediaItem item(std::string label, std::size_t size, MediaKind kind) {
    MediaItem m;
    m.path = "ppt/media/" + label;
    m.label = std::move(label);
    // For a label without a dot, rfind gives npos, npos + 1 wraps to 0, and the whole label
    // becomes the extension.
    m.ext = m.label.substr(m.label.rfind('.') + 1);
    m.data.assign(size, 'x');
    m.kind = kind;
    return m;
}

TEST(MediaWorkOrder, VideoAudioPicturesThenOtherLargerFirst) {
    const std::vector<MediaItem> items = {
        item("a.png", 500'000, MediaKind::image), item("b.mp4", 3'000'000, MediaKind::video),
        item("c.mp3", 1'000'000, MediaKind::audio), item("d.emf", 2'000'000, MediaKind::other),
        item("e.png", 900'000, MediaKind::image), item("f.mp4", 3'000'000, MediaKind::video),
    };
    // The two videos are equal in size and keep their input order, 1 before 5. Next come the
    // audio, then the pictures by size, 900'000 before 500'000. The 2'000'000 byte item of kind
    // other is last although it is larger than the audio and both pictures.
    EXPECT_EQ(media_work_order(items), (std::vector<std::uint64_t>{1, 5, 2, 4, 0, 3}));
    EXPECT_TRUE(media_work_order({}).empty());
}

TEST(MediaPercent, RoundsHalfAwayAndStaysWithin15To85) {
    // The values follow 15 + 70 * done / total. 1 of 4 gives 32.5 and so 33, where rounding half
    // to even would give 32. 9 of 4 is held at 85, and a total of 0 counts as finished.
    const std::tuple<std::uint64_t, std::uint64_t, int> cases[] = {
        {1, 4, 33}, {1, 3, 38}, {3, 7, 45}, {20, 20, 85}, {0, 5, 15}, {0, 0, 85}, {9, 4, 85}};
    for (const auto& [done, total, want] : cases) EXPECT_EQ(media_percent(done, total), want) << done << "/" << total;
}

TEST(ForceFfmpeg, OnlyExactlyOne) {
    // An unset variable and an empty one are separate cases, and surrounding spaces are not
    // trimmed.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"1", true},     {std::nullopt, false}, {"", false},    {"01", false},
        {"true", false}, {"1 ", false},         {" 1", false},  {"\xff", false}};
    for (const auto& [value, forced] : cases) {
        ScopedEnv env("TEVLO_FORCE_FFMPEG", value);
        EXPECT_EQ(force_ffmpeg_from_env(), forced) << value.value_or("(unset)");
    }
}

class MediaStageTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the TMPDIR override ends before the folder it
    // points to goes away.
    fs::TempDir tmp{"media_stage_test_"};
    std::optional<ScopedEnv> tmpdir;
    void SetUp() override { tmpdir.emplace("TMPDIR", tmp.path().c_str()); }

    std::vector<std::string> folders_now() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(tmp.path())) out.push_back(e.path().filename());
        // Directory iteration has no fixed order; sorting lets lists be compared and searched with
        // binary_search.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The callback holds a pointer to this object, so the Recorder must outlive the run. look is
// called with the mutex held and must not report progress itself, as std::mutex cannot be locked
// twice by one thread.
struct Recorder {
    std::mutex mutex;
    std::vector<media::CompressProgress> events;
    std::vector<std::vector<std::string>> folders_seen;  // per event after the first
    std::function<std::vector<std::string>()> look;
    media::ProgressCallback callback() {
        return [this](media::CompressProgress p) {
            std::lock_guard lock(mutex);
            if (!events.empty() && look) folders_seen.push_back(look());
            events.push_back(std::move(p));
        };
    }
};

TEST_F(MediaStageTest, NoItems) {
    Recorder rec;
    MediaStageInput in;
    std::vector<MediaItem> items;
    const std::vector<std::uint64_t> ordinals;
    in.items = &items;
    in.kind_ordinals = &ordinals;
    in.summary_line = "分析完成：3 页 · 0 个媒体（0 图 / 0 视频 / 0 音频）";
    in.callback = rec.callback();
    EXPECT_TRUE(run_media_stage(in).empty());
    ASSERT_EQ(rec.events.size(), 1u);
    const auto& e = rec.events[0];
    EXPECT_EQ(e.stage, "media");
    EXPECT_EQ(e.message, "并行压缩媒体资源 (0/0)");
    EXPECT_EQ(e.detail, "图片 0/0 · 视频 0/0 · 音频 0/0");
    // The opening event starts at 15 even with nothing to do, whereas media_percent(0, 0) gives
    // 85.
    EXPECT_EQ(e.percent, 15);
    EXPECT_EQ(e.log_line, in.summary_line);
    EXPECT_TRUE(folders_now().empty());
}

TEST_F(MediaStageTest, ResultsInWorkOrderWithEventsAndAPrivateFolder) {
    // Stand-ins for folders of other slimmings named after this process and
    // the coming milliseconds: the stage must neither use nor remove them.
    const auto pid = fs::current_pid();
    const auto now = fs::unix_millis();
    for (std::uint64_t ms = now; ms < now + 100; ++ms)
        std::filesystem::create_directory(tmp.path() / fmt::format("tevlo_compress_{}_{}", pid, ms));
    const auto before = folders_now();

    std::vector<MediaItem> items = {item("a.emf", 500, MediaKind::other), item("b.bin", 300, MediaKind::other),
                                    item("c.emf", 900, MediaKind::other), item("d.bin", 100, MediaKind::other)};
    const std::vector<std::uint64_t> ordinals(items.size(), 0);
    Recorder rec;
    rec.look = [&] { return folders_now(); };
    MediaStageInput in;
    in.items = &items;
    in.kind_ordinals = &ordinals;
    in.summary_line = "summary";
    // Nothing is saved on the items themselves, so the 2 MB of orphans and 1 MB of duplicates make
    // up the 3.0 MB expected in the event details.
    in.orphan_bytes_saved = 2 * 1048576;
    in.duplicate_bytes_saved = 1048576;
    in.callback = rec.callback();
    const auto results = run_media_stage(in);

    const std::vector<std::string> want = {"ppt/media/c.emf", "ppt/media/a.emf", "ppt/media/b.bin", "ppt/media/d.bin"};
    ASSERT_EQ(results.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(results[k].orig_path, want[k]);
    // Unchanged media are held once: by their results.
    EXPECT_EQ(results[0].data.size(), 900u);
    for (const auto& it : items) EXPECT_TRUE(it.data.empty()) << it.path;

    // First event, then one forced event per item (fewer than nine remain).
    ASSERT_EQ(rec.events.size(), 5u);
    EXPECT_EQ(rec.events[0].message, "并行压缩媒体资源 (0/4)");
    EXPECT_EQ(rec.events[0].log_line, "summary");
    // Taking the maximum leaves open in which order the events of the tasks arrive.
    std::uint64_t most_done = 0;
    for (std::size_t k = 1; k < rec.events.size(); ++k) {
        EXPECT_EQ(rec.events[k].stage, "media");
        EXPECT_TRUE(rec.events[k].detail.ends_with("已节省 3.0 MB")) << rec.events[k].detail;
        most_done = std::max(most_done, rec.events[k].assets_done);
    }
    EXPECT_EQ(most_done, 4u);

    // While the tasks ran exactly one new folder existed, private to its owner.
    std::set<std::string> extra;
    // Had the stage used one of the folders made beforehand, extra would stay empty; a folder per
    // task would give several names.
    for (const auto& seen : rec.folders_seen)
        for (const auto& name : seen)
            if (!std::binary_search(before.begin(), before.end(), name)) extra.insert(name);
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_TRUE(extra.begin()->starts_with(fmt::format("tevlo_compress_{}_", pid))) << *extra.begin();
    // Gone afterwards; the other folders are untouched.
    EXPECT_EQ(folders_now(), before);
}

TEST_F(MediaStageTest, FolderModeIsPrivate) {
    std::vector<MediaItem> items = {item("a.bin", 10, MediaKind::other)};
    const std::vector<std::uint64_t> ordinals(1, 0);
    std::optional<mode_t> mode;
    MediaStageInput in;
    in.items = &items;
    in.kind_ordinals = &ordinals;
    bool first = true;
    // The mode is read during the run because the folder is gone afterwards. The first event is
    // skipped, as it comes before the folder is made.
    in.callback = [&](media::CompressProgress) {
        if (first) {
            first = false;
            return;
        }
        for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
            struct stat st {};
            // The mask also keeps the setuid, setgid and sticky bits, so the comparison with 0700
            // covers those too.
            if (::stat(e.path().c_str(), &st) == 0) mode = st.st_mode & 07777;
        }
    };
    run_media_stage(in);
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, 0700u);
}

TEST_F(MediaStageTest, TemporaryFolderAndMissingParents) {
    std::vector<MediaItem> items = {item("a.bin", 10, MediaKind::other)};
    const std::vector<std::uint64_t> ordinals(1, 0);
    MediaStageInput in;
    in.items = &items;
    in.kind_ordinals = &ordinals;
    {
        // Missing folders above the temporary folder are created.
        ScopedEnv env("TMPDIR", (tmp.path() / "missing" / "deeper").c_str());
        EXPECT_EQ(run_media_stage(in).size(), 1u);
        EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "missing" / "deeper"));
    }
    {
        // A file stands where the folder should be: the stage fails after
        // its first event and before any task.
        fs::write_file(tmp.path() / "file", "x");
        ScopedEnv env("TMPDIR", (tmp.path() / "file" / "sub").c_str());
        Recorder rec;
        // The callback refers to rec, which ends with this block, so in must not be run again
        // after it.
        in.callback = rec.callback();
        EXPECT_ANY_THROW(run_media_stage(in));
        EXPECT_EQ(rec.events.size(), 1u);
    }
}

}  // namespace
}  // namespace tevlo::compress
