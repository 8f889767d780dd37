// Takeover between real server processes on one port and work folder: an
// older instance with a running job's event stream, a stopped one, stale
// and odd pid files, several instances started at once against a busy one,
// and a second server on the same work folder but another port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // Never waits: a FIFO in its place reads as nothing.
    std::string pid_file() const {
        const int fd = ::open((work_ / ".tevlo-server.pid").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return {};
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    std::string pid_line(pid_t pid) const { return std::to_string(pid) + ":" + std::to_string(port_) + "\n"; }
    std::string listening() const { return "TevloPPT server listening on http://127.0.0.1:" + std::to_string(port_); }

    // A deck whose movie takes the slimming a few seconds (`seconds` of video).
    stdfs::path slow_deck(int seconds = 8) {
        const auto video = tmp_.path() / "v.mp4";
        const auto made = tevlo::process::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                               "testsrc=size=1280x720:rate=30:duration=" + std::to_string(seconds),
                                               "-c:v", "libx264",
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

    // Starts a compress job on `deck` (`extra` fields added); its id.
    std::string compress_path(const stdfs::path& deck, nlohmann::json extra = nlohmann::json::object()) {
        extra["pptx_path"] = deck.string();
        const auto created = http_request(port_, "POST", "/api/v1/compress-path", extra.dump(),
                                          {{"content-type", "application/json"}});
        EXPECT_TRUE(created && created->status == 202) << (created ? created->body : "no answer");
        if (!created || created->status != 202) return {};
        return nlohmann::json::parse(created->body)["job_id"];
    }
    // Waits until the job's status holds `needle`.
    bool wait_status(const std::string& id, const std::string& needle, std::chrono::seconds limit = 120s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto status = http_request(port_, "GET", "/api/v1/jobs/" + id);
            if (status && status->body.find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Results still being written anywhere in the work folder.
    std::vector<std::string> parts_left() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = stdfs::recursive_directory_iterator(work_, ec); !ec && it != stdfs::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().extension() == ".part") out.push_back(it->path().string());
        return out;
    }
    std::string detected() const {
        return "Detected existing Brimsel on port " + std::to_string(port_) + "; terminating previous instance...\n";
    }

    tevlo::fs::TempDir tmp_;
    stdfs::path work_;
    std::uint16_t port_;
};

// An older instance too busy to answer the probe in time (here: stopped with
// SIGSTOP, as a debugger or a closed laptop lid leaves it) is still an
// instance: the newer one says so, asks it to stop with SIGTERM and SIGCONT
// together and gives it the time a handoff takes. It ends its running job as
// a stop does, leaving no half-written result, and only then does the newer
// one take over.
TEST_F(Takeover, AStoppedOlderInstanceIsContinuedAndStopsCleanly) {
    auto a = start("a", {"--max-concurrency", "1"});
    ASSERT_TRUE(a->wait_output(listening())) << a->output();
    const std::string id = compress_path(slow_deck(30));
    ASSERT_TRUE(wait_status(id, "视频 #1/1")) << a->output();
    ASSERT_FALSE(parts_left().empty());

    ASSERT_EQ(::kill(a->pid(), SIGSTOP), 0);
    auto b = start("b");
    EXPECT_TRUE(b->wait_output(detected(), 30s)) << b->output();
    EXPECT_EQ(a->wait_exit(60s), 0) << a->output();
    EXPECT_NE(a->output().find("stopping: 1 running job is being ended\n"), std::string::npos) << a->output();
    ASSERT_TRUE(b->wait_output(listening(), 60s)) << b->output();
    EXPECT_EQ(b->output().find(detected()), b->output().rfind(detected())) << "said once: " << b->output();
    EXPECT_TRUE(parts_left().empty()) << parts_left().front();
    EXPECT_EQ(pid_file(), pid_line(b->pid()));
}

// A server whose own process has read its lock file (here: a job asked to
// slim it as a deck) is still known as the folder's holder: a stopped one is
// still asked to stop and continued, and it stops cleanly.
TEST_F(Takeover, AHolderThatReadItsLockFileIsStillKnown) {
    auto a = start("a");
    ASSERT_TRUE(a->wait_output(listening())) << a->output();
    const std::string id = compress_path(work_ / ".tevlo-server.lock");
    ASSERT_TRUE(wait_status(id, "\"state\":\"failed\"")) << a->output();

    ASSERT_EQ(::kill(a->pid(), SIGSTOP), 0);
    auto b = start("b");
    EXPECT_EQ(a->wait_exit(60s), 0) << a->output();
    ASSERT_TRUE(b->wait_output(listening(), 60s)) << b->output();
    EXPECT_NE(b->output().find(detected()), std::string::npos) << b->output();
    EXPECT_EQ(pid_file(), pid_line(b->pid()));
}

// The older instance holds the work folder until its process ends, its
// last job (here, one still posting its webhook) included: no other server
// works in the folder beside it.
TEST_F(Takeover, AnOlderInstanceHoldsTheWorkFolderUntilItsProcessEnds) {
    // A webhook target that takes the request and never answers.
    const int hook = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(hook, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(hook, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(hook, reinterpret_cast<sockaddr*>(&addr), &len);

    auto a = start("a");
    ASSERT_TRUE(a->wait_output(listening())) << a->output();
    const std::string id =
        compress_path(stdfs::path(TEVLO_TESTDATA_DIR) / "minimal.pptx",
                      {{"webhook_url", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/hook"}});
    ASSERT_TRUE(wait_status(id, "\"state\":\"done\"")) << a->output();
    a->signal(SIGTERM);
    // Stopped serving: its listener is gone.
    const auto serving = [&] {
        try {
            return http_request(port_, "GET", "/health").has_value();
        } catch (const std::exception&) {
            return false;  // refused
        }
    };
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (serving() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);

    const std::string other = std::to_string(free_port());
    ServerProcess c({"serve", "--host", "127.0.0.1", "--port", other, "--work-dir", work_.string()},
                    tmp_.path() / "c.txt");
    const auto c_exit = c.wait_exit(30s);
    const bool a_was_running = !a->wait_exit(0ms);
    EXPECT_TRUE(a_was_running) << a->output();
    EXPECT_EQ(c_exit, 1) << c.output();
    EXPECT_NE(c.output().find("is in use by another TevloPPT server (pid " + std::to_string(a->pid())),
              std::string::npos)
        << c.output();
    EXPECT_EQ(a->wait_exit(60s), 0) << a->output();
    ::close(hook);
}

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

    // A pid now used by another instance of this program of this user (a
    // server of another work folder): the free lock said the file was stale,
    // so it names nobody and that server goes on.
    const auto other_port = free_port();
    ServerProcess other({"serve", "--host", "127.0.0.1", "--port", std::to_string(other_port), "--work-dir",
                         (tmp_.path() / "other").string()},
                        tmp_.path() / "other.txt");
    ASSERT_TRUE(other.wait_output("listening on http://127.0.0.1:" + std::to_string(other_port))) << other.output();
    tevlo::fs::write_file(work_ / ".tevlo-server.pid", pid_line(other.pid()));
    {
        auto b = start("b3");
        ASSERT_TRUE(b->wait_output(listening())) << b->output();
        EXPECT_EQ(b->output().find("Detected"), std::string::npos) << b->output();
        EXPECT_EQ(pid_file(), pid_line(b->pid()));
    }
    EXPECT_FALSE(other.wait_exit(500ms)) << other.output();
    const auto health = http_request(other_port, "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// One server per work folder: a second one on another port (serve or the
// console server) ends at once, naming the first, before it has touched the
// folder's pid file or swept any of its job folders.
TEST_F(Takeover, ASecondServerOnTheSameWorkFolderIsRefused) {
    auto a = start("a");
    ASSERT_TRUE(a->wait_output(listening())) << a->output();
    // A job folder as an earlier run left it, old enough for a sweep.
    const stdfs::path old_job = work_ / "0a0a0a0a-111";
    stdfs::create_directories(old_job);
    tevlo::fs::write_file(old_job / "deck.pptx", "x");
    const auto long_ago = std::chrono::system_clock::now() - 3h;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(long_ago.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (old_job / "deck.pptx").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, old_job.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

    const std::string other = std::to_string(free_port());
    const std::vector<std::vector<std::string>> second = {
        {"serve", "--host", "127.0.0.1", "--port", other, "--work-dir", work_.string(), "--retention-hours", "1"},
        {"ui", "--browser", "--port", other, "--work-dir", work_.string(), "--retention-hours", "1"},
    };
    for (const auto& args : second) {
        SCOPED_TRACE(args[0]);
        ServerProcess b(args, tmp_.path() / "b.txt", {"TEVLO_NO_OPEN=1"});
        EXPECT_EQ(b.wait_exit(30s), 1) << b.output();
        EXPECT_NE(b.output().find("work directory " + work_.string() + " is in use by another TevloPPT server (pid " +
                                  std::to_string(a->pid()) + ", port " + std::to_string(port_) + ")"),
                  std::string::npos)
            << b.output();
        EXPECT_EQ(b.output().find("listening"), std::string::npos) << b.output();
    }
    EXPECT_EQ(::kill(a->pid(), 0), 0);
    EXPECT_EQ(pid_file(), pid_line(a->pid()));
    EXPECT_TRUE(stdfs::exists(old_job / "deck.pptx"));
    const auto health = http_request(port_, "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // Once it has stopped, the folder is free again.
    a->signal(SIGTERM);
    ASSERT_EQ(a->wait_exit(30s), 0);
    ServerProcess c(second[0], tmp_.path() / "c.txt");
    EXPECT_TRUE(c.wait_output("listening on http://127.0.0.1:" + other)) << c.output();
}

// Starts on one work folder take turns: of several started at once against
// a busy server, each asks the one before it to stop and waits for it, none
// is killed, and the last one serves. Two at once, then four against the
// survivor, busy in turn.
TEST_F(Takeover, StartsAtOnceAgainstABusyServerTakeTurnsAndNoneIsKilled) {
    const auto deck = slow_deck(20);
    auto serving = start("a", {"--max-concurrency", "1"});
    ASSERT_TRUE(serving->wait_output(listening())) << serving->output();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string id = compress_path(deck);
        ASSERT_TRUE(wait_status(id, "视频 #1/1")) << serving->output();

        std::vector<std::unique_ptr<ServerProcess>> all;
        for (int i = 0; i < (round == 0 ? 2 : 4); ++i) all.push_back(start("r" + std::to_string(round) + "s" + std::to_string(i)));
        all.push_back(std::move(serving));
        // Settled: all but one have ended; each that ended did so by itself.
        const auto deadline = std::chrono::steady_clock::now() + 150s;
        std::vector<std::optional<int>> codes(all.size());
        std::size_t running = all.size();
        while (running > 1 && std::chrono::steady_clock::now() < deadline) {
            running = 0;
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (!codes[i]) codes[i] = all[i]->wait_exit(10ms);
                if (::kill(all[i]->pid(), 0) == 0 && !codes[i]) ++running;
            }
            std::this_thread::sleep_for(50ms);
        }
        std::string outputs;
        for (const auto& p : all) outputs += std::to_string(p->pid()) + ": " + p->output() + "\n";
        ASSERT_EQ(running, 1u) << outputs;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (::kill(all[i]->pid(), 0) == 0 && !codes[i]) {
                serving = std::move(all[i]);
                continue;
            }
            EXPECT_EQ(codes[i], 0) << "pid " << all[i]->pid() << " was ended by a signal or refused\n" << outputs;
        }
        ASSERT_TRUE(serving->wait_output(listening(), 30s)) << outputs;
        EXPECT_EQ(pid_file(), pid_line(serving->pid())) << outputs;
        const auto health = http_request(port_, "GET", "/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
        EXPECT_TRUE(parts_left().empty()) << parts_left().front();
    }
}

// A pid file that is no regular file (a FIFO) is never waited on: it names
// nobody, the start replaces it, and a stop leaves one put there meanwhile
// alone.
TEST_F(Takeover, APidFileThatIsAFifoIsNeverWaitedOn) {
    stdfs::create_directories(work_);
    ::chmod(work_.c_str(), 0700);
    const auto pid_path = work_ / ".tevlo-server.pid";
    ASSERT_EQ(::mkfifo(pid_path.c_str(), 0600), 0);
    auto a = start("a");
    ASSERT_TRUE(a->wait_output(listening())) << a->output();
    EXPECT_EQ(pid_file(), pid_line(a->pid()));

    ASSERT_EQ(::unlink(pid_path.c_str()), 0);
    ASSERT_EQ(::mkfifo(pid_path.c_str(), 0600), 0);
    a->signal(SIGTERM);
    EXPECT_EQ(a->wait_exit(30s), 0) << a->output();
    struct stat st {};
    ASSERT_EQ(::lstat(pid_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
