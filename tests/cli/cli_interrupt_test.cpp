// SIGINT, SIGTERM and SIGHUP in the middle of a slimming: the program takes
// its temporary folder and its children with it, leaves an earlier output as
// it was, and ends with the signal's usual status. SIGKILL cleans nothing,
// but the children die with the program and the next run removes what it
// left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <optional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli_test_util.hpp"
#include "core/fs.hpp"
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

// Folders named tevlo_compress_* in `dir` (of process `pid` alone when
// given), and whether any holds a file.
std::pair<int, bool> compress_folders(const stdfs::path& dir, std::optional<pid_t> pid = std::nullopt) {
    const std::string head = pid ? "tevlo_compress_" + std::to_string(*pid) + "_" : "tevlo_compress_";
    int folders = 0;
    bool files = false;
    for (const auto& e : stdfs::directory_iterator(dir)) {
        if (!e.path().filename().string().starts_with(head)) continue;
        ++folders;
        files = files || !stdfs::is_empty(e.path());
    }
    return {folders, files};
}

// The hidden temporary files of results in `dir`.
std::vector<std::string> part_files(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& name : testing::names_in(dir))
        if (name.starts_with(".tevlo-") && name.ends_with(".part")) out.push_back(name);
    return out;
}

// Waits (generously) until `done` holds; whether it did.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(300)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}


// Starts the program with `args` in a process group of its own, its
// standard output on /dev/null, or with its standard error on `log` when
// given; `program` through `launcher` (such as nohup) when given.
pid_t start_program(const std::vector<std::string>& args, const std::string& launcher = {},
                    const char* program = TEVLO_EXE, const stdfs::path& log = {}) {
    std::vector<std::string> argv_store = {program};
    if (!launcher.empty()) argv_store.insert(argv_store.begin(), process::find_on_path(launcher).value_or(launcher));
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
    posix_spawn_file_actions_addopen(&fa, 1, log.empty() ? "/dev/null" : log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!log.empty()) posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// `dir`/movie.pptx, whose movie takes a real encode a while: 12 s of 720p
// at 30 frames a second, loosely encoded (it slims to far less).
void write_long_movie_deck(const stdfs::path& dir) {
    const stdfs::path clip = dir / "clip.mp4";
    process::RunOptions quiet;
    quiet.capture_stderr = true;
    const auto made = process::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                    "testsrc2=size=1280x720:rate=30:duration=12", "-c:v", "libx264", "-preset",
                                    "ultrafast", "-pix_fmt", "yuv420p", clip.string()},
                                   quiet);
    ASSERT_TRUE(made.ok()) << made.err;
    test::write_movie_deck(dir / "movie.pptx", test::slurp(clip));
    stdfs::remove(clip);
}

// A deck with a movie on the forced ffmpeg road, with stand-in tools that
// answer -version and otherwise run `work` (by default: take their time).
class FakeTools : public ::testing::Test {
protected:
    ScratchDir dir;
    ScopedEnv tmpdir{"TMPDIR", (dir.path() / "tmp").string()};
    ScopedEnv forced{"TEVLO_FORCE_FFMPEG", std::string("1")};
    ScopedEnv tools{"TEVLO_FFMPEG_DIR", (dir.path() / "tools").string()};

    void SetUp() override {
        stdfs::create_directories(dir / "tmp");
        test::write_movie_deck(dir / "movie.pptx", std::string(2u << 20, 'm'));
        write_tools("exec sleep 120");
    }
    void write_tools(const std::string& work) {
        stdfs::create_directories(dir / "tools");
        for (const char* name : {"ffmpeg", "ffprobe"}) {
            test::spit(dir / "tools" / name,
                       "#!/bin/sh\ncase \"$1\" in -version) echo \"$0 version 6\"; exit 0;; esac\n" + work + "\n");
            ::chmod((dir / "tools" / name).c_str(), 0755);
        }
    }
};

class InterruptTest : public FakeTools, public ::testing::WithParamInterface<int> {};
class Nohup : public FakeTools {};
class KilledRun : public FakeTools {};

TEST_P(InterruptTest, SignalDuringSlimmingLeavesNoTemporaryFolder) {
    // The movie sits in the slimming's temporary folder while the slow
    // tools run.
    const int sig = GetParam();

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
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) { return sigabbrev_np(info.param); });

// Under nohup a closed terminal must not end the run: an ignored SIGHUP
// stays ignored, and the slimming goes on to its result.
TEST_F(Nohup, AnIgnoredHangupLetsTheRunFinish) {
    if (!process::find_on_path("nohup")) GTEST_SKIP() << "needs nohup";
    // Tools that take a few seconds and then fail: the movie is kept.
    write_tools("sleep 3\nexit 1");
    const stdfs::path output = dir / "slim.pptx";
    const pid_t pid = start_program({"compress", (dir / "movie.pptx").string(), "-o", output.string()}, "nohup");
    ASSERT_GT(pid, 0);
    const bool working = wait_for([&] { return compress_folders(dir / "tmp").second; });
    ::kill(pid, SIGHUP);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(working) << "the slimming never reached its media";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(stdfs::is_regular_file(output));
}

// A real encode, on the ffmpeg road or in process: the signal, sent to the
// program alone, ends the encoder too (none keeps writing into a removed
// folder), and the output that was there before stays as it was. SIGKILL
// leaves its files (the next run takes them), but no encoder runs on.
struct EncodeRow {
    int sig;
    bool ffmpeg_road;
};

class EncodeInterruptTest : public ::testing::TestWithParam<EncodeRow> {
protected:
    ScratchDir dir;
    ScratchDir logs;  // made before TMPDIR points into `dir`
    ScopedEnv tmpdir{"TMPDIR", (dir.path() / "tmp").string()};
    ScopedEnv forced{"TEVLO_FORCE_FFMPEG", GetParam().ffmpeg_road ? std::optional<std::string>("1") : std::nullopt};
    ScopedEnv tools{"TEVLO_FFMPEG_DIR", std::nullopt};
};

TEST_P(EncodeInterruptTest, NoEncoderOutlivesTheProgram) {
    if (!process::find_on_path("ffmpeg") || !process::find_on_path("ffprobe")) GTEST_SKIP() << "needs ffmpeg";
    const EncodeRow row = GetParam();
    stdfs::create_directories(dir / "tmp");
    // Long enough that the encode is still running when it is interrupted.
    ASSERT_NO_FATAL_FAILURE(write_long_movie_deck(dir.path()));
    const std::string earlier = testing::noise_bytes(89 * 1024);
    test::spit(dir / "out.pptx", earlier);

    const stdfs::path log = logs / "run.txt";
    const pid_t pid =
        start_program({"compress", (dir / "movie.pptx").string(), "-o", (dir / "out.pptx").string()}, {}, TEVLO_EXE, log);
    ASSERT_GT(pid, 0);
    // On the ffmpeg road the encoder shows as a child; in process, the
    // encode runs once the movie is in the temporary folder.
    const bool encoding = wait_for([&] {
        return row.ffmpeg_road ? testing::has_ffmpeg_encode(testing::processes_of(pid))
                               : compress_folders(dir / "tmp").second;
    });
    if (!row.ffmpeg_road) std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto children = testing::processes_of(pid);

    ASSERT_EQ(::kill(pid, row.sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that the kill left is gone shortly after (it is told of its
    // parent's death).
    if (row.sig == SIGKILL)
        wait_for([&] {
            for (const auto& [p, cmd] : children)
                if (!testing::has_ended(p)) return false;
            return true;
        }, std::chrono::seconds(10));
    // Whatever still runs from this test's folder is not the program's to
    // end any more: note it, then end it here.
    const auto left = testing::processes_of(pid, dir.path().string());
    for (const auto& [p, cmd] : left) ::kill(p, SIGKILL);

    ASSERT_TRUE(encoding) << "the encode never started";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.sig) << status;
    EXPECT_TRUE(left.empty()) << left.front().second;
    EXPECT_EQ(test::slurp(dir / "out.pptx"), earlier);
    if (row.sig == SIGKILL) return;
    // The encode that the stop ended is no failed medium, nothing after it
    // is started, and the run says that it was interrupted.
    const std::string said = test::slurp(log);
    EXPECT_EQ(said.find("压缩失败"), std::string::npos) << said;
    EXPECT_EQ(said.find("正在重写"), std::string::npos) << said;
    EXPECT_NE(said.find(fmt::format("Interrupted by SIG{}: the run stopped before its end; nothing was written",
                                    sigabbrev_np(row.sig))),
              std::string::npos)
        << said;
    EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"movie.pptx", "out.pptx", "tmp"}));
    EXPECT_EQ(testing::names_in(dir / "tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, EncodeInterruptTest,
                         ::testing::Values(EncodeRow{SIGINT, true}, EncodeRow{SIGTERM, true}, EncodeRow{SIGHUP, true},
                                           EncodeRow{SIGHUP, false}, EncodeRow{SIGKILL, true}),
                         [](const ::testing::TestParamInfo<EncodeRow>& info) {
                             return std::string(sigabbrev_np(info.param.sig)) +
                                    (info.param.ffmpeg_road ? "_FfmpegRoad" : "_InProcess");
                         });

// A closed terminal sends SIGHUP to the whole process group. Under nohup the
// program's encoder ignores it as the program does, and the movie comes out
// slimmed.
class NohupEncode : public ::testing::Test {
protected:
    ScratchDir dir;
    ScopedEnv tmpdir{"TMPDIR", (dir.path() / "tmp").string()};
    ScopedEnv forced{"TEVLO_FORCE_FFMPEG", std::string("1")};
    ScopedEnv tools{"TEVLO_FFMPEG_DIR", std::nullopt};
};

TEST_F(NohupEncode, AHangupToTheGroupLetsTheEncodeFinish) {
    if (!process::find_on_path("ffmpeg") || !process::find_on_path("ffprobe") || !process::find_on_path("nohup"))
        GTEST_SKIP() << "needs ffmpeg and nohup";
    stdfs::create_directories(dir / "tmp");
    ASSERT_NO_FATAL_FAILURE(write_long_movie_deck(dir.path()));
    const stdfs::path output = dir / "slim.pptx";

    const pid_t pid = start_program({"compress", (dir / "movie.pptx").string(), "-o", output.string()}, "nohup");
    ASSERT_GT(pid, 0);
    const bool encoding = wait_for([&] { return testing::has_ffmpeg_encode(testing::processes_of(pid)); });
    ::kill(-pid, SIGHUP);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(encoding) << "the encode never started";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(stdfs::is_regular_file(output));
    EXPECT_LT(stdfs::file_size(output), stdfs::file_size(dir / "movie.pptx") / 2) << "the movie was not slimmed";
}

// A run whose output folder is moved away, or whose link to it is
// re-pointed, while it works fails in plain words, and its unfinished result
// is left nowhere: not in the moved folder, not where the path now leads.
class MovedOutput : public FakeTools, public ::testing::WithParamInterface<bool> {};

TEST_P(MovedOutput, FailsAndLeavesNoUnfinishedResult) {
    const bool relink = GetParam();
    stdfs::create_directories(dir / "a");
    stdfs::create_directories(dir / "b");
    stdfs::create_directory_symlink("a", dir / "link");
    // The tools wait until the folder has been moved, then fail: the movie
    // is kept and the deck is finished in the moved folder.
    const stdfs::path moved = dir / "moved.flag";
    write_tools("i=0; while [ ! -e '" + moved.string() + "' ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\nexit 1");
    const stdfs::path output = dir / (relink ? "link" : "a") / "slim.pptx";
    bool working = false;
    std::thread mover([&] {
        working = wait_for([&] { return !part_files(dir / "a").empty(); });
        std::error_code ec;
        if (relink) {
            stdfs::remove(dir / "link", ec);
            stdfs::create_directory_symlink("b", dir / "link", ec);
        } else {
            stdfs::rename(dir / "a", dir / "elsewhere", ec);
        }
        test::spit(moved, "");
    });
    const auto r = test::run_program({"compress", (dir / "movie.pptx").string(), "-o", output.string()});
    mover.join();
    ASSERT_TRUE(working) << "the run never began its result";
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Error: cannot write " + output.string() + ": its folder " + output.parent_path().string() +
                         " was moved or replaced while the result was made"),
              std::string::npos)
        << r.err;
    std::vector<std::string> left;
    for (const auto& e : stdfs::recursive_directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with(".tevlo-") || e.path().filename() == "slim.pptx")
            left.push_back(e.path().string());
    EXPECT_EQ(left, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ways, MovedOutput, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "LinkRepointed" : "FolderMoved");
                         });

// kill -9 cleans nothing up: the next run removes what the killed one left
// (its temporary folder, the hidden file beside its output), its children
// are gone with it, and a run still alive keeps everything of its own.
TEST_F(KilledRun, TheNextRunRemovesWhatItLeftAndNothingOfALiveRun) {
    stdfs::create_directories(dir / "out");

    // One run stays alive throughout, one is killed.
    const auto start_slimming = [&](const std::string& out) {
        const auto parts_before = part_files(dir / "out");
        const pid_t pid = start_program({"compress", (dir / "movie.pptx").string(), "-o", (dir / "out" / out).string()});
        const bool working = pid > 0 && wait_for([&] {
            return compress_folders(dir / "tmp", pid).second && part_files(dir / "out").size() > parts_before.size();
        });
        return std::pair{pid, working};
    };
    const auto [live, live_working] = start_slimming("live.pptx");
    ASSERT_GT(live, 0);
    const auto live_parts = part_files(dir / "out");
    const auto [killed, killed_working] = start_slimming("killed.pptx");
    ASSERT_GT(killed, 0);
    const auto killed_children = testing::processes_of(killed);
    ::kill(killed, SIGKILL);
    int status = 0;
    ::waitpid(killed, &status, 0);
    const bool children_ended = wait_for([&] {
        for (const auto& [p, cmd] : killed_children)
            if (!testing::has_ended(p)) return false;
        return true;
    }, std::chrono::seconds(10));
    for (const auto& [p, cmd] : killed_children) ::kill(p, SIGKILL);
    const int killed_folders = compress_folders(dir / "tmp", killed).first;
    const std::size_t parts_after_kill = part_files(dir / "out").size();

    // The next run in the same places.
    test::copy_deck("shp-picture.pptx", dir / "small.pptx");
    const auto next = test::run_program({"compress", (dir / "small.pptx").string(), "-o", (dir / "out" / "small.pptx").string()});
    const int killed_folders_after = compress_folders(dir / "tmp", killed).first;
    const auto live_folders_after = compress_folders(dir / "tmp", live);
    const auto parts_after_next = part_files(dir / "out");

    ::kill(live, SIGTERM);
    ::waitpid(live, &status, 0);
    ASSERT_TRUE(live_working && killed_working) << "the slimmings never reached their media";
    EXPECT_TRUE(children_ended) << "a child of the killed run runs on";
    EXPECT_TRUE(next.ok()) << next.err;
    EXPECT_EQ(killed_folders, 1);
    EXPECT_EQ(parts_after_kill, 2u);
    EXPECT_EQ(killed_folders_after, 0);
    EXPECT_EQ(live_folders_after, (std::pair<int, bool>{1, true}));
    EXPECT_EQ(parts_after_next, live_parts);
    EXPECT_EQ(testing::names_in(dir / "out"), std::vector<std::string>{"small.pptx"});
    EXPECT_EQ(testing::names_in(dir / "tmp"), std::vector<std::string>{});
}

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
        start_program({"pdf", (dir / "talk.pptx").string(), "-o", (dir / "talk.pdf").string()}, {}, CLI_WITH_SERVICE);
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
