#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fs.hpp"
#include "media/pipeline.hpp"
#include "media_test_util.hpp"

namespace tevlo::media {
namespace {

using tevlo::testing::media::ScopedEnv;
using tevlo::testing::media::spit;
namespace stdfs = std::filesystem;

void make_program(const stdfs::path& p, int exit_code) {
    stdfs::create_directories(p.parent_path());
    spit(p, "#!/bin/sh\nexit " + std::to_string(exit_code) + "\n");
    ::chmod(p.c_str(), 0755);
}

TEST(LocateTool, ExplicitPathThenToolFolder) {
    fs::TempDir dir("tevlo_mworker_locate_");
    const auto tools = dir.path() / "tools";
    make_program(tools / "ffmpeg", 0);
    make_program(tools / "ffprobe", 0);
    make_program(dir.path() / "own" / "my-ffmpeg", 0);
    ScopedEnv env("TEVLO_FFMPEG_DIR", tools.c_str());

    EXPECT_EQ(locate_tool(dir.path() / "own" / "my-ffmpeg", "ffmpeg"), dir.path() / "own" / "my-ffmpeg");
    // A folder or a missing file as explicit path is passed over silently.
    EXPECT_EQ(locate_tool(dir.path() / "own", "ffmpeg"), tools / "ffmpeg");
    EXPECT_EQ(locate_tool(dir.path() / "nothing", "ffprobe"), tools / "ffprobe");
    EXPECT_EQ(locate_tool(std::nullopt, "ffprobe"), tools / "ffprobe");
    // A link to the program counts; a link to a folder does not.
    stdfs::create_symlink(tools / "ffmpeg", dir.path() / "link");
    EXPECT_EQ(locate_tool(dir.path() / "link", "ffprobe"), dir.path() / "link");
}

TEST(LocateTool, EmptyToolFolderMeansTheCurrentFolder) {
    fs::TempDir dir("tevlo_mworker_locate_");
    make_program(dir.path() / "ffprobe", 0);
    const auto old_cwd = stdfs::current_path();
    stdfs::current_path(dir.path());
    ScopedEnv env("TEVLO_FFMPEG_DIR", "");
    const auto found = locate_tool(std::nullopt, "ffprobe");
    stdfs::current_path(old_cwd);
    ASSERT_TRUE(found);
    EXPECT_EQ(stdfs::weakly_canonical(dir.path() / *found), stdfs::weakly_canonical(dir.path() / "ffprobe"));
    EXPECT_EQ(found->filename(), "ffprobe");
    EXPECT_TRUE(found->has_parent_path());  // started as a file of that folder, not looked up on PATH
}

TEST(LocateTool, VersionProbeOnPath) {
    fs::TempDir dir("tevlo_mworker_locate_");
    make_program(dir.path() / "bin" / "tevlo-good-tool", 0);
    make_program(dir.path() / "bin" / "tevlo-bad-tool", 1);
    const std::string path = (dir.path() / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ScopedEnv env_path("PATH", path.c_str());
    ScopedEnv env_dir("TEVLO_FFMPEG_DIR", std::nullopt);
    // Found by the program search: returned as the bare name.
    EXPECT_EQ(locate_tool(std::nullopt, "tevlo-good-tool"), stdfs::path("tevlo-good-tool"));
    // Present but failing "-version": not found.
    EXPECT_EQ(locate_tool(std::nullopt, "tevlo-bad-tool"), std::nullopt);
    EXPECT_EQ(locate_tool(std::nullopt, "tevlo-missing-tool"), std::nullopt);
}

TEST(LocateTool, FoldersBesideTheExecutable) {
    // The test program's own folder is the executable's folder; only names
    // that nothing else uses are placed there.
    const auto exe_dir = fs::executable_dir();
    const std::string name = "tevlo-beside-" + std::to_string(fs::current_pid());
    ScopedEnv env_dir("TEVLO_FFMPEG_DIR", std::nullopt);
    const stdfs::path cases[] = {exe_dir / "bin" / name, exe_dir / "ffmpeg" / name, exe_dir / name};
    for (const auto& p : cases) {
        make_program(p, 1);  // would fail "-version": found only by its place
        EXPECT_EQ(locate_tool(std::nullopt, name), p);
        stdfs::remove(p);
    }
    // The Helpers folder is returned with its ".." left in.
    const auto helpers = exe_dir.parent_path() / "Helpers";
    const bool helpers_existed = stdfs::exists(helpers);
    make_program(helpers / name, 1);
    EXPECT_EQ(locate_tool(std::nullopt, name), exe_dir / ".." / "Helpers" / name);
    stdfs::remove(helpers / name);
    if (!helpers_existed) stdfs::remove(helpers);
    std::error_code ec;
    stdfs::remove(exe_dir / "bin", ec);     // only when empty
    stdfs::remove(exe_dir / "ffmpeg", ec);  // only when empty
}

}  // namespace
}  // namespace tevlo::media
