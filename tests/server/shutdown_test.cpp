// A server told to stop while a job encodes, with ffmpeg (SIGTERM, or SIGHUP
// as a closed terminal sends it) or in process: the encode is ended at once,
// neither waited for nor left running, and the server leaves no pid file,
// temporary folder or half-written result behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/zip.hpp"
#include "server/server_process.hpp"
#include "support/deck_builder.hpp"
#include "support/http_client.hpp"
#include "support/processes.hpp"

namespace {

using namespace tevlo::test;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A deck with one movie of `seconds` seconds, and a server on it whose job
// slims that deck.
class StopWithAJob : public ::testing::Test {
protected:
    StopWithAJob() : tmp_("tevlo_shutdown_test_"), work_(tmp_.path() / "work"), port_(free_port()) {
        stdfs::create_directories(tmp_.path() / "tmp");
    }

    bool make_movie_deck(int seconds) {
        const auto clip = tmp_.path() / "clip.mp4";
        const auto made = tevlo::process::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                               "testsrc2=size=1280x720:rate=30:duration=" + std::to_string(seconds),
                                               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                               clip.string()});
        if (!made.ok()) return false;
        clip_ = tevlo::fs::read_file(clip);
        tevlo::testing::DeckBuilder deck;
        deck.add_media("ppt/media/media1.mp4", clip_);
        deck.add_relationship(deck.add_slide(), "rIdV", "video", "../media/media1.mp4");
        deck.write(tmp_.path() / "movie.pptx");
        return true;
    }
    // Starts the server (`env` added) and its job on the deck; the job's id.
    std::string start_job(const std::vector<std::string>& env) {
        std::vector<std::string> all = env;
        all.push_back("TMPDIR=" + (tmp_.path() / "tmp").string());
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"serve", "--host", "127.0.0.1", "--port", std::to_string(port_), "--work-dir",
                                     work_.string()},
            tmp_.path() / "out.txt", all);
        EXPECT_TRUE(server_->wait_output("listening")) << server_->output();
        const auto created =
            http_request(port_, "POST", "/api/v1/compress-path",
                         nlohmann::json{{"pptx_path", (tmp_.path() / "movie.pptx").string()}}.dump(),
                         {{"content-type", "application/json"}});
        EXPECT_TRUE(created && created->status == 202) << (created ? created->body : "no answer");
        if (!created || created->status != 202) return {};
        return nlohmann::json::parse(created->body)["job_id"];
    }

    tevlo::fs::TempDir tmp_;
    stdfs::path work_;
    std::uint16_t port_;
    std::string clip_;
    std::unique_ptr<ServerProcess> server_;
};

class Shutdown : public StopWithAJob, public ::testing::WithParamInterface<int> {};

TEST_P(Shutdown, EndsTheEncodersOfRunningJobs) {
    if (!tevlo::process::find_on_path("ffmpeg") || !tevlo::process::find_on_path("ffprobe"))
        GTEST_SKIP() << "needs ffmpeg";
    ASSERT_TRUE(make_movie_deck(12));
    const std::string id = start_job({"TEVLO_FORCE_FFMPEG=1"});
    ASSERT_FALSE(id.empty());
    ServerProcess& server = *server_;

    const auto until = std::chrono::steady_clock::now() + 5min;
    while (!tevlo::testing::has_ffmpeg_encode(tevlo::testing::processes_of(server.pid())) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tevlo::testing::has_ffmpeg_encode(tevlo::testing::processes_of(server.pid())))
        << "the encode never started\n" << server.output();

    server.signal(GetParam());
    EXPECT_EQ(server.wait_exit(180s), 0) << server.output();
    EXPECT_FALSE(stdfs::exists(work_ / ".tevlo-server.pid"));
    EXPECT_TRUE(stdfs::is_empty(tmp_.path() / "tmp"));
    const auto left = tevlo::testing::processes_of(server.pid(), tmp_.path().string());
    for (const auto& [pid, cmd] : left) ::kill(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.front().second;
    // The encode was cut short, not waited for: the job, which the server
    // lets end, kept the movie as it was.
    std::optional<stdfs::path> slimmed;
    for (const auto& e : stdfs::directory_iterator(work_ / id)) {
        if (e.path().extension() == ".pptx") slimmed = e.path();
        EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
    ASSERT_TRUE(slimmed) << server.output();
    auto reader = tevlo::zip::ZipReader::open(*slimmed);
    const auto movie = reader.find("ppt/media/media1.mp4");
    ASSERT_TRUE(movie);
    EXPECT_TRUE(reader.read(*movie) == clip_) << "the movie was encoded to its end";
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) { return sigabbrev_np(info.param); });

// The in-process encoder gives up as soon as the stop begins, as an ended
// ffmpeg does; the stop says how many jobs it ends. Meanwhile the deck being
// written is never served under its temporary name.
TEST_F(StopWithAJob, EndsInProcessEncodesPromptly) {
    if (!tevlo::process::find_on_path("ffmpeg")) GTEST_SKIP() << "needs ffmpeg to make the movie";
    // A minute of video: its encode takes far longer than the stop may.
    ASSERT_TRUE(make_movie_deck(60));
    const std::string id = start_job({});
    ASSERT_FALSE(id.empty());
    ServerProcess& server = *server_;
    bool encoding = false;
    for (const auto until = std::chrono::steady_clock::now() + 5min; !encoding && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
        const auto status = http_request(port_, "GET", "/api/v1/jobs/" + id);
        encoding = status && status->body.find("视频 #1/1") != std::string::npos;
    }
    ASSERT_TRUE(encoding) << server.output();

    std::optional<std::string> part;
    for (const auto& e : stdfs::directory_iterator(work_ / id))
        if (e.path().extension() == ".part") part = e.path().filename().string();
    ASSERT_TRUE(part) << "the deck is written under a temporary name";
    for (const std::string url : {"/preview/" + id + "/" + *part, "/preview/" + id + "/%2E" + part->substr(1)}) {
        const auto r = http_request(port_, "GET", url);
        ASSERT_TRUE(r) << url;
        EXPECT_EQ(r->status, 404) << url;
    }

    const auto stop = std::chrono::steady_clock::now();
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(180s), 0) << server.output();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 20s) << "the encode was waited for";
    EXPECT_NE(server.output().find("stopping: 1 running job is being ended\n"), std::string::npos)
        << server.output();
    for (const auto& e : stdfs::recursive_directory_iterator(work_))
        EXPECT_NE(e.path().extension(), ".part") << e.path();
}

}  // namespace
