// SIGINT and SIGTERM in the middle of a slimming: the program takes its
// temporary folder and its children with it, leaves an earlier output as it
// was, and ends with the signal's usual status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_util.hpp"
#include "core/process.hpp"
#include "support/cloud_double.hpp"
#include "support/deck_builder.hpp"
#include "support/processes.hpp"
#include "support/scratch.hpp"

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

// Starts the program with `args` in a process group of its own, its
// standard output on /dev/null.
pid_t start_program(const std::vector<std::string>& args, const char* program = TEVLO_EXE) {
    std::vector<std::string> argv_store = {program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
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
    const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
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
    test::write_movie_deck(dir / "movie.pptx", std::string(2u << 20, 'm'));

    const stdfs::path output = dir / "slim.pptx";
    const pid_t pid = start_program({"compress", (dir / "movie.pptx").string(), "-o", output.string()});
    ASSERT_GT(pid, 0);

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

// A real ffmpeg encode on the forced road: the signal, sent to the program
// alone, ends the encoder too (none keeps writing into a removed folder),
// and the output that was there before stays as it was.
class EncodeInterruptTest : public ::testing::TestWithParam<int> {
protected:
    ScratchDir dir;
    ScopedEnv tmpdir{"TMPDIR", (dir.path() / "tmp").string()};
    ScopedEnv forced{"TEVLO_FORCE_FFMPEG", std::string("1")};
    ScopedEnv tools{"TEVLO_FFMPEG_DIR", std::nullopt};
};

TEST_P(EncodeInterruptTest, NoEncoderOutlivesTheProgram) {
    if (!process::find_on_path("ffmpeg") || !process::find_on_path("ffprobe")) GTEST_SKIP() << "needs ffmpeg";
    const int sig = GetParam();
    stdfs::create_directories(dir / "tmp");
    const stdfs::path clip = dir / "clip.mp4";
    process::RunOptions quiet;
    quiet.capture_stderr = true;
    // Long enough that the encode is still running when it is interrupted.
    const auto made = process::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                    "testsrc2=size=1280x720:rate=30:duration=12", "-c:v", "libx264", "-preset",
                                    "ultrafast", "-pix_fmt", "yuv420p", clip.string()},
                                   quiet);
    ASSERT_TRUE(made.ok()) << made.err;
    test::write_movie_deck(dir / "movie.pptx", test::slurp(clip));
    stdfs::remove(clip);
    const std::string earlier = testing::noise_bytes(89 * 1024);
    test::spit(dir / "out.pptx", earlier);

    const pid_t pid = start_program({"compress", (dir / "movie.pptx").string(), "-o", (dir / "out.pptx").string()});
    ASSERT_GT(pid, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!testing::has_ffmpeg_encode(testing::processes_of(pid)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool encoding = testing::has_ffmpeg_encode(testing::processes_of(pid));

    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Whatever still runs from this test's folder is not the program's to
    // end any more: note it, then end it here.
    const auto left = testing::processes_of(pid, dir.path().string());
    for (const auto& [p, cmd] : left) ::kill(p, SIGKILL);

    ASSERT_TRUE(encoding) << "the encode never started";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(left.empty()) << left.front().second;
    EXPECT_EQ(test::slurp(dir / "out.pptx"), earlier);
    EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"movie.pptx", "out.pptx", "tmp"}));
    EXPECT_EQ(testing::names_in(dir / "tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, EncodeInterruptTest, ::testing::Values(SIGINT, SIGTERM));

// The moment the program first changes anything where its output goes, it
// is stopped: the deck that was there before is still whole, also when the
// stop is SIGKILL and nothing can be cleaned up.
struct StopRow {
    int sig;
    bool default_name;
};

class OutputStopTest : public ::testing::TestWithParam<StopRow> {
protected:
    ScratchDir dir;
    ScopedEnv tmpdir{"TMPDIR", (dir.path() / "tmp").string()};
};

TEST_P(OutputStopTest, AnEarlierOutputSurvives) {
    const StopRow row = GetParam();
    stdfs::create_directories(dir / "tmp");
    stdfs::create_directories(dir / "decks");
    // A medium that is copied as it is and takes a while to write.
    test::write_medium_deck(dir / "decks" / "talk.pptx", "ppt/media/blob.bin", testing::noise_bytes(48u << 20), "image");
    const stdfs::path out = dir / "decks" / (row.default_name ? "talk_压缩版.pptx" : "out.pptx");
    const std::string earlier = testing::noise_bytes(89 * 1024);
    test::spit(out, earlier);
    const auto before = testing::names_in(dir / "decks");

    std::vector<std::string> args = {"compress", (dir / "decks" / "talk.pptx").string()};
    if (!row.default_name) args.insert(args.end(), {"-o", out.string()});
    const pid_t pid = start_program(args);
    ASSERT_GT(pid, 0);
    // Stop it at the first change of the output or of its folder.
    bool changed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!changed && std::chrono::steady_clock::now() < until) {
        changed = testing::names_in(dir / "decks") != before || stdfs::file_size(out) != earlier.size() ||
                  test::slurp(out) != earlier;
        if (!changed) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, row.sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(changed) << "the program never touched its output's folder";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.sig) << status;
    EXPECT_EQ(test::slurp(out), earlier);
    // SIGINT and SIGTERM take the unfinished result with them.
    if (row.sig != SIGKILL) EXPECT_EQ(testing::names_in(dir / "decks"), before);
}

INSTANTIATE_TEST_SUITE_P(Signals, OutputStopTest,
                         ::testing::Values(StopRow{SIGINT, false}, StopRow{SIGTERM, false}, StopRow{SIGKILL, false},
                                           StopRow{SIGKILL, true}),
                         [](const ::testing::TestParamInfo<StopRow>& info) {
                             return std::string(sigabbrev_np(info.param.sig)) +
                                    (info.param.default_name ? "_DefaultName" : "_GivenName");
                         });

// A pdf interrupted while its browser prints a page that never ends: the
// program ends with the signal and leaves no print folder, no browser
// profile in the home folder and no browser running.
class PdfInterruptTest : public ::testing::TestWithParam<int> {
protected:
    ScratchDir dir;
    ScopedEnv tmpdir{"TMPDIR", (dir.path() / "tmp").string()};
    ScopedEnv home{"HOME", (dir.path() / "home").string()};
    ScopedEnv browser{"TEVLO_CHROME_PATH", std::string("/usr/bin/chromium")};
};

TEST_P(PdfInterruptTest, LeavesNothing) {
    if (!stdfs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
    const int sig = GetParam();
    stdfs::create_directories(dir / "tmp");
    stdfs::create_directories(dir / "home");
    tevlo::testing::CloudDouble cloud([](const tevlo::testing::CloudRequest& request) {
        tevlo::testing::CloudReply r = tevlo::testing::CloudDouble::echo(request);
        auto j = nlohmann::json::parse(r.body);
        j["packed_script_tag"] = "<script>for (;;) {}</script>";
        r.body = j.dump();
        return r;
    });
    test::copy_deck("shp-picture.pptx", dir / "talk.pptx");
    ScopedEnv service("TEVLO_TEST_COMPILE_URL", cloud.base_url());
    const pid_t pid =
        start_program({"pdf", (dir / "talk.pptx").string(), "-o", (dir / "talk.pdf").string()}, CLI_WITH_SERVICE);
    ASSERT_GT(pid, 0);

    // Wait (generously) until the browser, the program's one child, runs,
    // and give it a moment to take the page.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (testing::processes_of(pid).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool started = !testing::processes_of(pid).empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    ASSERT_EQ(sig == SIGINT ? ::kill(-pid, sig) : ::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const auto left = testing::processes_of(pid, (dir / "tmp").string());
    for (const auto& [p, cmd] : left) ::kill(p, SIGKILL);

    ASSERT_TRUE(started) << "the print never started";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(left.empty()) << left.front().second;
    EXPECT_EQ(testing::names_in(dir / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(testing::names_in(dir / "home"), std::vector<std::string>{});
    EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"home", "talk.pptx", "tmp"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, PdfInterruptTest, ::testing::Values(SIGINT, SIGTERM));

TEST(FinishedRun, LeavesExactlyTheOutputBesideTheDeck) {
    ScratchDir dir;
    test::copy_deck("shp-picture.pptx", dir / "deck.pptx");
    test::spit(dir / "deck_压缩版.pptx", "earlier");
    const auto r = test::run_program({"compress", (dir / "deck.pptx").string()});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(testing::names_in(dir.path()),
              (std::vector<std::string>{"deck.pptx", "deck_压缩版.pptx"}));
    EXPECT_EQ(test::slurp(dir / "deck_压缩版.pptx").substr(0, 2), "PK");
}

}  // namespace
}  // namespace tevlo::cli
