// A server told to stop while a job encodes with ffmpeg (SIGTERM, or SIGHUP
// as a closed terminal sends it): the encoder is ended at once, neither
// waited for nor left running, and the server leaves no pid file, temporary
// folder or half-written result behind.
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

class Shutdown : public ::testing::TestWithParam<int> {};

TEST_P(Shutdown, EndsTheEncodersOfRunningJobs) {
    if (!tevlo::process::find_on_path("ffmpeg") || !tevlo::process::find_on_path("ffprobe"))
        GTEST_SKIP() << "needs ffmpeg";
    tevlo::fs::TempDir tmp("tevlo_shutdown_test_");
    stdfs::create_directories(tmp.path() / "tmp");
    const auto clip = tmp.path() / "clip.mp4";
    const auto made = tevlo::process::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                           "testsrc2=size=1280x720:rate=30:duration=12", "-c:v", "libx264",
                                           "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()});
    ASSERT_TRUE(made.ok());
    tevlo::testing::DeckBuilder deck;
    deck.add_media("ppt/media/media1.mp4", tevlo::fs::read_file(clip));
    deck.add_relationship(deck.add_slide(), "rIdV", "video", "../media/media1.mp4");
    deck.write(tmp.path() / "movie.pptx");

    const auto work = tmp.path() / "work";
    const auto port = free_port();
    ServerProcess server({"serve", "--host", "127.0.0.1", "--port", std::to_string(port), "--work-dir", work.string()},
                         tmp.path() / "out.txt",
                         {"TEVLO_FORCE_FFMPEG=1", "TMPDIR=" + (tmp.path() / "tmp").string()});
    ASSERT_TRUE(server.wait_output("listening")) << server.output();
    const auto created = http_request(port, "POST", "/api/v1/compress-path",
                                      nlohmann::json{{"pptx_path", (tmp.path() / "movie.pptx").string()}}.dump(),
                                      {{"content-type", "application/json"}});
    ASSERT_TRUE(created && created->status == 202) << (created ? created->body : "no answer");

    const auto until = std::chrono::steady_clock::now() + 5min;
    while (!tevlo::testing::has_ffmpeg_encode(tevlo::testing::processes_of(server.pid())) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tevlo::testing::has_ffmpeg_encode(tevlo::testing::processes_of(server.pid())))
        << "the encode never started\n" << server.output();

    server.signal(GetParam());
    EXPECT_EQ(server.wait_exit(180s), 0) << server.output();
    EXPECT_FALSE(stdfs::exists(work / ".tevlo-server.pid"));
    EXPECT_TRUE(stdfs::is_empty(tmp.path() / "tmp"));
    const auto left = tevlo::testing::processes_of(server.pid(), tmp.path().string());
    for (const auto& [pid, cmd] : left) ::kill(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.front().second;
    // The encode was cut short, not waited for: the job, which the server
    // lets end, kept the movie as it was.
    const std::string id = nlohmann::json::parse(created->body)["job_id"];
    std::optional<stdfs::path> slimmed;
    for (const auto& e : stdfs::directory_iterator(work / id)) {
        if (e.path().extension() == ".pptx") slimmed = e.path();
        EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
    ASSERT_TRUE(slimmed) << server.output();
    auto reader = tevlo::zip::ZipReader::open(*slimmed);
    const auto movie = reader.find("ppt/media/media1.mp4");
    ASSERT_TRUE(movie);
    EXPECT_TRUE(reader.read(*movie) == tevlo::fs::read_file(clip)) << "the movie was encoded to its end";
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) { return sigabbrev_np(info.param); });

}  // namespace
