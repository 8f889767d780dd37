// A server told to stop while a job encodes, with ffmpeg (SIGTERM, or SIGHUP
// as a closed terminal sends it) or in process: the encode is ended at once,
// neither waited for nor left running, and the server leaves no pid file,
// temporary folder or half-written result behind. The stop is no failure of
// the medium: the job commits nothing (an earlier file at its output stays
// as it was) and ends failed with the stop as its cause, which its event
// stream and its webhook get before the server ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "jobs/webhook_receiver.hpp"
#include "server/jobs/update.hpp"
#include "server/server_process.hpp"
#include "support/deck_builder.hpp"
#include "support/http_client.hpp"
#include "support/processes.hpp"

namespace {

using namespace tevlo::test;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The data of the last event in the raw bytes of an event stream.
std::string last_event(const std::string& raw) {
    const auto at = raw.rfind("data: ");
    if (at == std::string::npos) return {};
    return raw.substr(at + 6, raw.find('\n', at) - at - 6);
}

// A deck with one movie of `seconds` seconds, a server, a job that slims the
// deck (a path job toward an output that holds an earlier result, or an
// upload job), its event stream and its webhook.
class StopWithAJob : public ::testing::Test {
protected:
    StopWithAJob() : tmp_("tevlo_shutdown_test_"), work_(tmp_.path() / "work"), port_(free_port()) {
        stdfs::create_directories(tmp_.path() / "tmp");
        stdfs::create_directories(tmp_.path() / "out");
    }

    bool make_movie_deck(int seconds) {
        const auto clip = tmp_.path() / "clip.mp4";
        const auto made = tevlo::process::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                               "testsrc2=size=1280x720:rate=30:duration=" + std::to_string(seconds),
                                               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                               clip.string()});
        if (!made.ok()) return false;
        clip_ = tevlo::fs::read_file(clip);
        stdfs::remove(clip);
        tevlo::testing::DeckBuilder deck;
        deck.add_media("ppt/media/media1.mp4", clip_);
        deck.add_relationship(deck.add_slide(), "rIdV", "video", "../media/media1.mp4");
        deck.write(tmp_.path() / "movie.pptx");
        return true;
    }
    // Starts the server (`env` added) and its job on the deck: a path job
    // toward `output`, or (`upload`) a process job on the uploaded deck that
    // only slims it. Opens the job's event stream. The job's id.
    std::string start_job(const std::vector<std::string>& env, bool upload = false) {
        std::vector<std::string> all = env;
        all.push_back("TMPDIR=" + (tmp_.path() / "tmp").string());
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"serve", "--host", "127.0.0.1", "--port", std::to_string(port_), "--work-dir",
                                     work_.string()},
            tmp_.path() / "out.txt", all);
        EXPECT_TRUE(server_->wait_output("listening")) << server_->output();
        std::optional<HttpResponse> created;
        if (upload) {
            const std::string boundary = "stopboundary";
            created = http_request(port_, "POST", "/api/v1/process",
                                   form_body({{"file", "movie.pptx", tevlo::fs::read_file(tmp_.path() / "movie.pptx")},
                                              {"out_pptx", std::nullopt, "true"},
                                              {"out_html", std::nullopt, "false"},
                                              {"out_pdf", std::nullopt, "false"},
                                              {"webhook_url", std::nullopt, hook_url()}},
                                             boundary),
                                   {{"content-type", "multipart/form-data; boundary=" + boundary}});
        } else {
            created = http_request(port_, "POST", "/api/v1/compress-path",
                                   nlohmann::json{{"pptx_path", (tmp_.path() / "movie.pptx").string()},
                                                  {"output_path", output().string()},
                                                  {"webhook_url", hook_url()}}
                                       .dump(),
                                   {{"content-type", "application/json"}});
        }
        EXPECT_TRUE(created && created->status == 202) << (created ? created->body : "no answer");
        if (!created || created->status != 202) return {};
        const std::string id = nlohmann::json::parse(created->body)["job_id"];
        events_ = std::make_unique<RawConnection>(port_);
        events_->send("GET /api/v1/jobs/" + id + "/events HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\n\r\n");
        EXPECT_TRUE(events_->wait_for("\"state\":\"running\"", 60s)) << events_->received();
        return id;
    }
    stdfs::path output() const { return tmp_.path() / "out" / "slim.pptx"; }

    // What a stopped job leaves: no file of the slimming at its output (the
    // earlier one as it was) or in its folder, no temporary file; its last
    // event and its webhook say that the server stopped it.
    void expect_stopped_job() {
        const std::string stream = events_->read_until_close(60s);
        EXPECT_TRUE(events_->closed());
        const std::string last = last_event(stream);
        EXPECT_NE(last.find("\"state\":\"failed\""), std::string::npos) << stream;
        EXPECT_NE(last.find(tevlo::server::jobs::kServerStoppedError), std::string::npos) << last;
        const std::string hooks = requests_of_hook();
        EXPECT_NE(hooks.find("\"state\":\"failed\""), std::string::npos) << hooks;
        EXPECT_NE(hooks.find(tevlo::server::jobs::kServerStoppedError), std::string::npos) << hooks;

        EXPECT_TRUE(tevlo::fs::read_file(output()) == earlier_) << "the earlier result was replaced";
        EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp_.path() / "out"), stdfs::directory_iterator()), 1);
        for (const auto& e : stdfs::recursive_directory_iterator(work_)) {
            EXPECT_NE(e.path().extension(), ".part") << e.path();
            EXPECT_FALSE(e.path().filename().string().ends_with("_slim.pptx")) << e.path();
        }
    }
    std::string hook_url() const { return hook_.base_url() + "/hook"; }
    std::string requests_of_hook() const {
        hook_.wait_for(1);
        std::string all;
        for (const auto& r : hook_.requests()) all += r;
        return all;
    }

    tevlo::fs::TempDir tmp_;
    stdfs::path work_;
    std::uint16_t port_;
    std::string clip_;
    const std::string earlier_ = std::string(40000, 'e');
    tevlo::server::jobs::testing::WebhookReceiver hook_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<RawConnection> events_;

    void SetUp() override { tevlo::fs::write_file(output(), earlier_); }
};

struct StopRow {
    int sig;
    bool upload;
};

class Shutdown : public StopWithAJob, public ::testing::WithParamInterface<StopRow> {};

TEST_P(Shutdown, EndsTheEncodersOfRunningJobsAndCommitsNothing) {
    if (!tevlo::process::find_on_path("ffmpeg") || !tevlo::process::find_on_path("ffprobe"))
        GTEST_SKIP() << "needs ffmpeg";
    ASSERT_TRUE(make_movie_deck(12));
    const std::string id = start_job({"TEVLO_FORCE_FFMPEG=1"}, GetParam().upload);
    ASSERT_FALSE(id.empty());
    ServerProcess& server = *server_;

    const auto until = std::chrono::steady_clock::now() + 5min;
    while (!tevlo::testing::has_ffmpeg_encode(tevlo::testing::processes_of(server.pid())) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tevlo::testing::has_ffmpeg_encode(tevlo::testing::processes_of(server.pid())))
        << "the encode never started\n" << server.output();

    server.signal(GetParam().sig);
    EXPECT_EQ(server.wait_exit(180s), 0) << server.output();
    EXPECT_FALSE(stdfs::exists(work_ / ".tevlo-server.pid"));
    EXPECT_TRUE(stdfs::is_empty(tmp_.path() / "tmp"));
    const auto left = tevlo::testing::processes_of(server.pid(), tmp_.path().string());
    for (const auto& [pid, cmd] : left) ::kill(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.front().second;
    // The encode was cut short, not waited for, and the job that it belonged
    // to wrote nothing.
    expect_stopped_job();
    EXPECT_EQ(server.output().find("压缩失败"), std::string::npos) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown,
                         ::testing::Values(StopRow{SIGTERM, false}, StopRow{SIGHUP, false}, StopRow{SIGTERM, true}),
                         [](const ::testing::TestParamInfo<StopRow>& info) {
                             return std::string(sigabbrev_np(info.param.sig)) + (info.param.upload ? "_Upload" : "_Path");
                         });

// The in-process encoder gives up as soon as the stop begins, as an ended
// ffmpeg does, and its job commits nothing either; the stop says how many
// jobs it ends. Meanwhile the deck being written is never served under its
// temporary name.
class InProcessStop : public StopWithAJob, public ::testing::WithParamInterface<StopRow> {};

TEST_P(InProcessStop, EndsInProcessEncodesPromptly) {
    if (!tevlo::process::find_on_path("ffmpeg")) GTEST_SKIP() << "needs ffmpeg to make the movie";
    // A minute of video: its encode takes far longer than the stop may.
    ASSERT_TRUE(make_movie_deck(60));
    const std::string id = start_job({}, GetParam().upload);
    ASSERT_FALSE(id.empty());
    ServerProcess& server = *server_;
    bool encoding = false;
    for (const auto until = std::chrono::steady_clock::now() + 5min; !encoding && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
        const auto status = http_request(port_, "GET", "/api/v1/jobs/" + id);
        encoding = status && status->body.find("视频 #1/1") != std::string::npos;
    }
    ASSERT_TRUE(encoding) << server.output();

    if (GetParam().upload) {
        std::optional<std::string> part;
        for (const auto& e : stdfs::directory_iterator(work_ / id))
            if (e.path().extension() == ".part") part = e.path().filename().string();
        ASSERT_TRUE(part) << "the deck is written under a temporary name";
        for (const std::string url : {"/preview/" + id + "/" + *part, "/preview/" + id + "/%2E" + part->substr(1)}) {
            const auto r = http_request(port_, "GET", url);
            ASSERT_TRUE(r) << url;
            EXPECT_EQ(r->status, 404) << url;
        }
    }

    const auto stop = std::chrono::steady_clock::now();
    server.signal(GetParam().sig);
    EXPECT_EQ(server.wait_exit(180s), 0) << server.output();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 20s) << "the encode was waited for";
    EXPECT_NE(server.output().find("stopping: 1 running job is being ended\n"), std::string::npos)
        << server.output();
    expect_stopped_job();
}

INSTANTIATE_TEST_SUITE_P(Signals, InProcessStop, ::testing::Values(StopRow{SIGINT, true}, StopRow{SIGTERM, false}),
                         [](const ::testing::TestParamInfo<StopRow>& info) {
                             return std::string(sigabbrev_np(info.param.sig)) + (info.param.upload ? "_Upload" : "_Path");
                         });

}  // namespace
