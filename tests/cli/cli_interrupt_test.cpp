// SIGINT and SIGTERM in the middle of a slimming: the program takes its
// temporary folder with it and ends with the signal's usual status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_util.hpp"
#include "support/deck_builder.hpp"

extern char** environ;

namespace tevlo::cli {
namespace {

namespace stdfs = std::filesystem;
using test::ScopedEnv;
using test::ScratchDir;

// Folders named tevlo_compress_* in `dir`, and whether any holds a file.
std::pair<int, bool> compress_folders(const stdfs::path& dir) {
    int folders = 0;
    bool files = false;
    for (const auto& e : stdfs::directory_iterator(dir)) {
        if (!e.path().filename().string().starts_with("tevlo_compress_")) continue;
        ++folders;
        files = files || !stdfs::is_empty(e.path());
    }
    return {folders, files};
}

class InterruptTest : public ::testing::TestWithParam<int> {
protected:
    ScratchDir dir;
    ScopedEnv tmpdir{"TMPDIR", (dir.path() / "tmp").string()};
    ScopedEnv forced{"TEVLO_FORCE_FFMPEG", std::string("1")};
    ScopedEnv tools{"TEVLO_FFMPEG_DIR", (dir.path() / "tools").string()};
};

TEST_P(InterruptTest, SignalDuringSlimmingLeavesNoTemporaryFolder) {
    const int sig = GetParam();
    stdfs::create_directories(dir / "tmp");
    stdfs::create_directories(dir / "tools");
    // Tools that answer -version and otherwise take their time: the movie
    // sits in the slimming's temporary folder while they run.
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        test::spit(dir / "tools" / name,
                   "#!/bin/sh\ncase \"$1\" in -version) echo \"$0 version 6\"; exit 0;; esac\nexec sleep 120\n");
        ::chmod((dir / "tools" / name).c_str(), 0755);
    }
    testing::DeckBuilder deck;
    deck.add_media("ppt/media/media1.mp4", std::string(2u << 20, 'm'));
    const std::string slide = deck.add_slide({}, "");
    deck.add_relationship(slide, "rIdV", "video", "../media/media1.mp4");
    deck.write(dir / "movie.pptx");

    const stdfs::path output = dir / "slim.pptx";
    std::vector<std::string> argv_store = {TEVLO_EXE, "compress", (dir / "movie.pptx").string(), "-o",
                                           output.string()};
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);

    // Wait (generously) until the movie has been copied out for the tools.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!compress_folders(dir / "tmp").second && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(compress_folders(dir / "tmp").second) << "the slimming never reached its media";

    // SIGINT as a terminal sends it (to the whole group), SIGTERM to the program alone.
    ASSERT_EQ(sig == SIGINT ? ::kill(-pid, sig) : ::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::kill(-pid, SIGKILL);  // a fake tool that is still asleep
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), sig);
    }
    EXPECT_EQ(compress_folders(dir / "tmp").first, 0);
    EXPECT_FALSE(stdfs::exists(output));
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest, ::testing::Values(SIGINT, SIGTERM));

}  // namespace
}  // namespace tevlo::cli
