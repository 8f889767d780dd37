// Takeover between real server processes on one port and work folder: an
// older instance with a running job's event stream, stale pid files, and
// two instances started at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/zip.hpp"
#include "server/server_process.hpp"
#include "support/http_client.hpp"

namespace {

using namespace tevlo::test;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class Takeover : public ::testing::Test {
protected:
    Takeover() : tmp_("tevlo_takeover_test_"), work_(tmp_.path() / "work"), port_(free_port()) {}

    std::unique_ptr<ServerProcess> start(const std::string& name, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"serve", "--host", "127.0.0.1", "--port", std::to_string(port_),
                                      "--work-dir", work_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ServerProcess>(args, tmp_.path() / (name + ".txt"));
    }
    std::string pid_file() const {
        try {
            return tevlo::fs::read_file(work_ / ".tevlo-server.pid");
        } catch (...) {
            return {};
        }
    }
    std::string pid_line(pid_t pid) const { return std::to_string(pid) + ":" + std::to_string(port_) + "\n"; }
    std::string listening() const { return "TevloPPT server listening on http://127.0.0.1:" + std::to_string(port_); }

    // A deck whose movie takes the slimming a few seconds.
    stdfs::path slow_deck() {
        const auto video = tmp_.path() / "v.mp4";
        const auto made = tevlo::process::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                               "testsrc=size=1280x720:rate=30:duration=8", "-c:v", "libx264",
                                               "-pix_fmt", "yuv420p", "-y", video.string()});
        EXPECT_TRUE(made.ok()) << made.err;
        const auto in = stdfs::path(TEVLO_TESTDATA_DIR) / "shp-movie-props.pptx";
        const auto out = tmp_.path() / "slow.pptx";
        auto reader = tevlo::zip::ZipReader::open(in);
        auto writer = tevlo::zip::ZipWriter::create_file(out);
        for (std::uint64_t i = 0; i < reader.size(); ++i) {
            const auto& name = reader.entry(i).name;
            const std::string bytes = name == "ppt/media/media1.mp4" ? tevlo::fs::read_file(video) : reader.read(i);
            tevlo::zip::EntryOptions options;
            options.deflate = name.ends_with(".xml") || name.ends_with(".rels");
            writer.add(name, bytes, options);
        }
        writer.finish();
        return out;
    }

    tevlo::fs::TempDir tmp_;
    stdfs::path work_;
    std::uint16_t port_;
};

TEST_F(Takeover, NewerInstanceEndsOlderOneWithARunningJob) {
    auto a = start("a", {"--max-concurrency", "1"});
    ASSERT_TRUE(a->wait_output(listening())) << a->output();
    const auto deck = slow_deck();
    const auto created = http_request(port_, "POST", "/api/v1/compress-path",
                                      nlohmann::json{{"pptx_path", deck.string()}}.dump(),
                                      {{"content-type", "application/json"}});
    ASSERT_TRUE(created && created->status == 202) << (created ? created->body : "no answer");
    const std::string id = nlohmann::json::parse(created->body)["job_id"];

    RawConnection events(port_);
    events.send("GET /api/v1/jobs/" + id + "/events HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
    ASSERT_TRUE(events.wait_for("\"state\":\"running\"", 60s)) << events.received();

    auto b = start("b");
    ASSERT_TRUE(b->wait_output(listening(), 60s)) << b->output();
    EXPECT_NE(b->output().find("Detected existing Brimsel on port " + std::to_string(port_) +
                               "; terminating previous instance...\n"),
              std::string::npos)
        << b->output();
    EXPECT_NE(a->output().find("Received handoff signal from a newer TevloPPT instance; shutting down cleanly...\n"),
              std::string::npos)
        << a->output();
    // Ended by the newer instance, or, when it had already dropped its pid
    // file, by itself once its job body has returned.
    a->wait_exit(180s);
    EXPECT_NE(::kill(a->pid(), 0), 0) << "a: " << a->output() << "\nb: " << b->output() << "\npid file: " << pid_file();
    events.read_until_close(10s);
    EXPECT_TRUE(events.closed());
    EXPECT_EQ(pid_file(), pid_line(b->pid()));
    const auto health = http_request(port_, "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST_F(Takeover, StalePidFilesNameNoOneToEnd) {
    stdfs::create_directories(work_);
    ::chmod(work_.c_str(), 0700);
    // A pid that has ended.
    const auto gone = tevlo::process::run({"/bin/true"});
    ASSERT_TRUE(gone.ok());
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    tevlo::fs::write_file(work_ / ".tevlo-server.pid", pid_line(dead));
    {
        auto b = start("b1");
        ASSERT_TRUE(b->wait_output(listening())) << b->output();
        EXPECT_EQ(b->output().find("Detected"), std::string::npos);
        EXPECT_EQ(pid_file(), pid_line(b->pid()));
        b->signal(SIGTERM);
        EXPECT_EQ(b->wait_exit(30s), 0);
    }
    // A pid now used by another program of this user: left alone.
    pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    tevlo::fs::write_file(work_ / ".tevlo-server.pid", pid_line(sleeper));
    {
        auto b = start("b2");
        ASSERT_TRUE(b->wait_output(listening())) << b->output();
        EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), 0);  // still running
        EXPECT_EQ(::kill(sleeper, 0), 0);
        EXPECT_EQ(pid_file(), pid_line(b->pid()));
    }
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
}

TEST_F(Takeover, AnInstanceOnAnotherPortIsLeftAlone) {
    auto a = start("a");
    ASSERT_TRUE(a->wait_output(listening())) << a->output();
    // Same work folder, another port: the pid file names `a`, but for its own port.
    const std::uint16_t other = free_port();
    ServerProcess b({"serve", "--host", "127.0.0.1", "--port", std::to_string(other), "--work-dir", work_.string()},
                    tmp_.path() / "b.txt");
    ASSERT_TRUE(b.wait_output("listening on http://127.0.0.1:" + std::to_string(other))) << b.output();
    EXPECT_EQ(::kill(a->pid(), 0), 0);
    EXPECT_TRUE(http_request(port_, "GET", "/health"));
}

TEST_F(Takeover, TwoInstancesStartedAtOnceLeaveOneServing) {
    auto x = start("x");
    auto y = start("y");
    // Each ends up either serving or gone; exactly one serves.
    std::this_thread::sleep_for(500ms);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool settled = false;
    while (std::chrono::steady_clock::now() < deadline && !settled) {
        // wait_exit reaps an ended process, so kill(pid, 0) then fails.
        x->wait_exit(20ms);
        y->wait_exit(20ms);
        const bool x_alive = ::kill(x->pid(), 0) == 0;
        const bool y_alive = ::kill(y->pid(), 0) == 0;
        const std::string pid = pid_file();
        settled = x_alive != y_alive && pid == pid_line(x_alive ? x->pid() : y->pid());
        if (!settled) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(settled) << "x: " << x->output() << "\ny: " << y->output() << "\npid file: " << pid_file();
    const auto health = http_request(port_, "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

}  // namespace
