// A slimming whose temporary disk fills says what happened: the medium it
// had to keep is a failure with its cause, in its progress line and in the
// summary, and no saving is counted that was not made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "cli_test_util.hpp"
#include "support/deck_builder.hpp"
#include "support/small_disk.hpp"

namespace tevlo::cli {
namespace {

using ::testing::HasSubstr;
using test::ScopedEnv;
using test::ScratchDir;

TEST(MediaFailure, AFullTemporaryDiskIsReportedWithItsCauseAndSavesNothing) {
    ScratchDir dir;
    tevlo::testing::SmallDisk disk(4u << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    ScopedEnv tmpdir{"TMPDIR", disk.path().string()};
    ScopedEnv native{"TEVLO_FORCE_FFMPEG", std::nullopt};
    // Larger than the whole disk: its copy there cannot be written.
    test::write_movie_deck(dir / "movie.pptx", tevlo::testing::noise_bytes(6u << 20));

    const auto r = test::run_program({"compress", (dir / "movie.pptx").string(), "-o", (dir / "out.pptx").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out.pptx"));
    const std::string cause_start = "Cannot write " + disk.path().string() + "/tevlo_compress_";
    bool failure_line = false;
    for (const auto& line : test::lines_of(r.out)) {
        SCOPED_TRACE(line);
        EXPECT_THAT(line, ::testing::Not(HasSubstr("已是最优")));
        // Progress never counts what was not saved.
        for (auto at = line.find("已节省 "); at != std::string::npos; at = line.find("已节省 ", at + 1))
            EXPECT_EQ(line.substr(at, std::string("已节省 0.0 MB").size()), "已节省 0.0 MB");
        if (line.find("• 视频 #1/1 压缩失败，保留原件 (6.0 MB): " + cause_start) != std::string::npos) {
            failure_line = true;
            EXPECT_THAT(line, ::testing::EndsWith(": No space left on device"));
        }
    }
    EXPECT_TRUE(failure_line) << r.out;
    // The summary names the medium and why it was kept.
    EXPECT_THAT(r.out, HasSubstr("\nWARNING: 1 medium was kept as it was because its slimming failed:\n"
                                 "  ppt/media/media1.mp4 (video): " + cause_start));
}

// A medium named with terminal control sequences (ESC, BEL)
// reaches the console without them.
TEST(MediaFailure, NamesFromTheDeckAreShownWithoutControlCharacters) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "tools");
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        test::spit(dir / "tools" / name, "#!/bin/sh\ncase \"$1\" in -version) echo \"$0 version 6\"; exit 0;; esac\nexit 1\n");
        ::chmod((dir / "tools" / name).c_str(), 0755);
    }
    ScopedEnv tmpdir{"TMPDIR", dir.path().string()};
    ScopedEnv forced{"TEVLO_FORCE_FFMPEG", std::string("1")};
    ScopedEnv tools{"TEVLO_FFMPEG_DIR", (dir / "tools").string()};
    const std::string raw = "\x1b]0;pwned\x07\x1b[2J" "31mclip.mp4";
    const std::string encoded = "%1B%5D0%3Bpwned%07%1B%5B2J31mclip.mp4";
    tevlo::testing::DeckBuilder builder;
    builder.add_media("ppt/media/" + raw, std::string(2u << 20, 'm'));
    const std::string slide = builder.add_slide({}, "");
    builder.add_relationship(slide, "rIdM", "video", "../media/" + encoded);
    builder.write(dir / "movie.pptx");

    const auto r = test::run_program({"compress", (dir / "movie.pptx").string(), "-o", (dir / "out.pptx").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\nWARNING: 1 medium was kept as it was because its slimming failed:\n"
                                 "  ppt/media/]0;pwned[2J31mclip.mp4 (video): "));
    for (const char c : {'\x1b', '\x07'}) EXPECT_EQ(r.out.find(c), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
}

}  // namespace
}  // namespace tevlo::cli
