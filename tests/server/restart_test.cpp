// A server started on the work folder of one that was killed serves nothing
// of the jobs it never held; neither instance serves the folder's own files.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "server/server_process.hpp"
#include "support/http_client.hpp"

namespace {

using namespace tevlo::test;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Starts the real executable on a work folder, runs one compress job to its end, kills that
// process and starts a second one on the same folder. Both processes share work_, so what the
// first left on disk can still be there for the second. The preview path that answered 200 before
// the kill must then give 404, as must the download path of the same job.
class Restart : public ::testing::Test {
protected:
    Restart() : tmp_("tevlo_restart_test_"), work_(tmp_.path() / "work") {}

    // A server on a free port of 127.0.0.1; its port read from the pid file.
    std::unique_ptr<ServerProcess> start(const std::string& name, std::uint16_t& port) {
        auto p = std::make_unique<ServerProcess>(
            std::vector<std::string>{"serve", "--host", "127.0.0.1", "--port", "0", "--work-dir", work_.string()},
            tmp_.path() / (name + ".txt"));
        EXPECT_TRUE(p->wait_output("listening on", 60s)) << p->output();
        const std::string text = tevlo::fs::read_file(work_ / ".tevlo-server.pid");
        // The port is what follows the first colon: a text such as "812:40123" gives 40123.
        port = static_cast<std::uint16_t>(std::stoi(text.substr(text.find(':') + 1)));
        return p;
    }

    // Declared before work_, which the constructor builds from its path; members are initialised
    // in this order.
    tevlo::fs::TempDir tmp_;
    stdfs::path work_;
};

TEST_F(Restart, OnlyJobsOfTheRunningInstanceAreServed) {
    std::uint16_t port = 0;
    auto first = start("first", port);
    EXPECT_EQ(http_request(port, "GET", "/preview/.tevlo-server.pid")->status, 404);

    const auto created = http_request(
        port, "POST", "/api/v1/compress",
        form_body({{"file", "deck.pptx", tevlo::fs::read_file(stdfs::path(TEVLO_TESTDATA_DIR) / "minimal.pptx")}},
                  "tEvLoBoUnDaRy"),
        {{"content-type", "multipart/form-data; boundary=tEvLoBoUnDaRy"}});
    ASSERT_TRUE(created && created->status == 202) << (created ? created->body : "no answer");
    const std::string id = nlohmann::json::parse(created->body)["job_id"];
    std::string state;
    // Up to 1200 rounds of 100 ms, so two minutes plus the time of the requests; "failed" also
    // ends the loop, and the assertion below then reports it at once.
    for (int i = 0; i < 1200 && state != "done" && state != "failed"; ++i) {
        std::this_thread::sleep_for(100ms);
        const auto status = http_request(port, "GET", "/api/v1/jobs/" + id);
        if (status && status->status == 200) state = nlohmann::json::parse(status->body)["state"];
    }
    ASSERT_EQ(state, "done");
    const std::string file = "/preview/" + id + "/deck.pptx";
    ASSERT_EQ(http_request(port, "GET", file)->status, 200);

    // SIGKILL cannot be caught, so the first server gets no chance to tidy up its folder.
    first->signal(SIGKILL);
    first->wait_exit(30s);
    auto second = start("second", port);
    // Both outcomes are accepted, since the 404s below must hold whether or not the files
    // survived.
    if (!stdfs::exists(work_ / id / "deck.pptx")) GTEST_LOG_(INFO) << "the earlier run's folder was removed at start";
    for (const std::string& path : {file, "/download/" + id, std::string("/preview/.tevlo-server.pid")}) {
        const auto r = http_request(port, "GET", path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
    }
}

}  // namespace
