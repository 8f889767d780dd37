// The real executable as a server under clients that hold on: uploads that
// trickle their bodies, more idle connections than it has descriptors, and
// event streams that are never read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "server/server_process.hpp"
#include "support/http_client.hpp"

namespace {

using namespace tevlo::test;
namespace fs = std::filesystem;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

class ServerLimits : public ::testing::Test {
protected:
    ServerLimits() : tmp_("tevlo_limits_test_") {}

    // `serve` on a free loopback port with `options`, run through `launcher`
    // when given; returns once it listens.
    std::unique_ptr<ServerProcess> serve(const std::vector<std::string>& options,
                                         const std::vector<std::string>& launcher = {}) {
        port_ = free_port();
        std::vector<std::string> args{"serve", "--host", "127.0.0.1", "--port", std::to_string(port_),
                                      "--work-dir", work().string()};
        args.insert(args.end(), options.begin(), options.end());
        auto p = std::make_unique<ServerProcess>(args, tmp_.path() / "out.txt", std::vector<std::string>{}, launcher);
        EXPECT_TRUE(p->wait_output("TevloPPT server listening on")) << p->output();
        return p;
    }
    fs::path work() const { return tmp_.path() / "work"; }
    std::size_t job_dirs() const {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(work(), ec))
            if (e.is_directory()) ++n;
        return n;
    }

    tevlo::fs::TempDir tmp_;
    std::uint16_t port_ = 0;
};

TEST_F(ServerLimits, TricklingUploadsLeaveTheJobSlotsToOthers) {
    auto server = serve({"--max-jobs", "4", "--max-concurrency", "1"});
    // Six uploads send their headers, then one byte of the body every two
    // seconds: well inside the silence limit.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 6; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port_));
        slow.back()->send("POST /api/v1/compress HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                          "content-type: multipart/form-data; boundary=b\r\ncontent-length: 100000\r\n\r\n");
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"d.pptx\"\r\n\r\nPK";
        for (std::size_t i = 0; !done; ++i) {
            for (auto& c : slow) c->send(body.substr(i % body.size(), 1));
            for (int t = 0; t < 20 && !done; ++t) std::this_thread::sleep_for(100ms);
        }
    });
    // Every slow upload has been taken in (each has its job folder).
    for (const auto end = steady_clock::now() + 10s; job_dirs() < 6 && steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);

    // A normal upload gets its job within a minute, retrying as a 503 asks;
    // as the slow bodies hold no job slot, the first try is taken.
    const std::string deck = tevlo::fs::read_file(fs::path(TEVLO_TESTDATA_DIR) / "minimal.pptx");
    std::optional<HttpResponse> r;
    int tries = 0;
    for (const auto end = steady_clock::now() + 60s; steady_clock::now() < end;) {
        ++tries;
        r = http_request(port_, "POST", "/api/v1/compress", form_body({{"file", "deck.pptx", deck}}, "nb"),
                         {{"content-type", "multipart/form-data; boundary=nb"}});
        if (r && r->status == 202) break;
        std::this_thread::sleep_for(5s);
    }
    done = true;
    trickle.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202) << r->body;
    EXPECT_EQ(tries, 1);
    // The slow uploads are still being read: none was answered or dropped.
    for (auto& c : slow) {
        EXPECT_EQ(c->read_some(10ms), "");
        EXPECT_FALSE(c->closed());
    }
}

// Raises this process's soft descriptor limit to hold `count` more; false
// when the hard limit does not allow it. The old limit comes back at the end.
class OwnDescriptors {
public:
    explicit OwnDescriptors(rlim_t count) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < count + 200) return;
        if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < count + 200) raised.rlim_cur = raised.rlim_max;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    ~OwnDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// Loopback connections to `port`, opened without waiting for each.
std::vector<int> open_many(std::uint16_t port, int count) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        fds.push_back(fd);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    return fds;
}

TEST_F(ServerLimits, UnreadEventStreamsOfOneAddressLeaveRoomForOthers) {
    constexpr int stream_count = 700;
    OwnDescriptors own(stream_count);
    if (!own.ok()) GTEST_SKIP() << "the hard descriptor limit of the tests is below " << stream_count + 200;

    // Webhooks to a listener that never answers hold the only execution
    // slot for their time limit, one job after the other: the fourth job
    // stays queued meanwhile.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &any.sin_addr);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    socklen_t len = sizeof any;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&any), &len);
    const std::string hook = "http://127.0.0.1:" + std::to_string(ntohs(any.sin_port)) + "/hook";

    // The default share of one address under a limit of 1024: a quarter of 512.
    auto server = serve({"--max-concurrency", "1"}, {"prlimit", "--nofile=1024:1024"});
    const std::string deck = tevlo::fs::read_file(fs::path(TEVLO_TESTDATA_DIR) / "minimal.pptx");
    std::string queued;
    for (int i = 0; i < 4; ++i) {
        std::vector<FormPart> parts{{"file", "deck.pptx", deck}};
        if (i < 3) parts.push_back({"webhook_url", std::nullopt, hook});
        auto created = http_request(port_, "POST", "/api/v1/compress", form_body(parts, "nb"),
                                    {{"content-type", "multipart/form-data; boundary=nb"}});
        ASSERT_TRUE(created);
        ASSERT_EQ(created->status, 202) << created->body;
        queued = nlohmann::json::parse(created->body)["job_id"];
    }

    // A client at another address is served throughout.
    const auto health = [&] {
        try {
            RawConnection c(port_, "127.0.0.1", "127.0.0.2", 10s);
            c.send("GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n");
            auto r = c.read_response(10s);
            return r && r->status == 200;
        } catch (const std::exception&) {
            return false;
        }
    };

    // The streams, asked for and never read, opened a hundred at a time
    // (more than the listen queue would only wait for SYN retries).
    const std::string ask = "GET /api/v1/jobs/" + queued + "/events HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
    std::vector<int> streams;
    while (streams.size() < stream_count) {
        std::vector<int> batch = open_many(port_, 100);
        ASSERT_EQ(batch.size(), 100u);
        std::vector<bool> asked(batch.size(), false);
        for (const auto end = steady_clock::now() + 10s;
             std::count(asked.begin(), asked.end(), false) > 0 && steady_clock::now() < end;) {
            std::vector<pollfd> waiting;
            for (std::size_t i = 0; i < batch.size(); ++i)
                if (!asked[i]) waiting.push_back({batch[i], POLLOUT, 0});
            ::poll(waiting.data(), waiting.size(), 100);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (asked[i]) continue;
                pollfd p{batch[i], POLLOUT, 0};
                // A connection closed before it could ask counts as asked.
                if (::poll(&p, 1, 0) == 1) {
                    ::send(batch[i], ask.data(), ask.size(), MSG_NOSIGNAL);
                    asked[i] = true;
                }
            }
        }
        streams.insert(streams.end(), batch.begin(), batch.end());
        EXPECT_TRUE(health()) << streams.size();
    }

    // Each connection of the address was answered or closed: its share
    // streams the queued job, the others are told why (or were closed as
    // waiting connections before they asked). Looked at without reading.
    std::size_t streaming = 0, refused = 0, closed = 0;
    for (const auto end = steady_clock::now() + 20s; steady_clock::now() < end;) {
        streaming = refused = closed = 0;
        for (int fd : streams) {
            char head[13];
            const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
            const std::string_view status(head, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (status == "HTTP/1.1 200 ") ++streaming;
            else if (status == "HTTP/1.1 503 ") ++refused;
            else if (n == 0 || (n < 0 && errno != EAGAIN)) ++closed;
        }
        if (streaming + refused + closed == streams.size()) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(streaming + refused + closed, streams.size());
    // A quarter of the cap of 512.
    EXPECT_LE(streaming, 128u);
    EXPECT_GE(streaming, 100u);
    EXPECT_GE(refused, 100u);
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(health()) << i;
    }
    // The job is still queued: the streams were open all along.
    auto status = http_request(port_, "GET", "/api/v1/jobs/" + queued, "", {}, "127.0.0.2");
    ASSERT_TRUE(status);
    EXPECT_EQ(nlohmann::json::parse(status->body)["state"], "queued");
    for (int fd : streams) ::close(fd);
    ::close(silent);
}

// The value in the "Max open files" line of /proc/<pid>/limits: soft, hard.
std::pair<std::string, std::string> open_files_limits(pid_t pid) {
    std::istringstream in(tevlo::fs::read_file("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(14));
        std::pair<std::string, std::string> out;
        fields >> out.first >> out.second;
        return out;
    }
    return {};
}

TEST_F(ServerLimits, IdleConnectionsBeyondTheDescriptorLimitLeaveRoomForNewClients) {
    constexpr int idle_count = 1100;
    // This process holds every idle connection itself.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < idle_count + 200)
        GTEST_SKIP() << "the hard descriptor limit of the tests is below " << idle_count + 200;
    const rlimit saved = own;
    if (own.rlim_cur != RLIM_INFINITY && own.rlim_cur < idle_count + 200) {
        own.rlim_cur = own.rlim_max;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    }

    auto server = serve({}, {"prlimit", "--nofile=256:1024"});
    // The soft limit was raised to the hard one at start.
    EXPECT_EQ(open_files_limits(server->pid()), (std::pair<std::string, std::string>("1024", "1024")));

    // Connections that send nothing, more than the server has descriptors.
    std::vector<int> idle;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    for (int i = 0; i < idle_count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }

    // A new client is served within a few seconds.
    const auto start = steady_clock::now();
    std::optional<HttpResponse> health;
    try {
        RawConnection c(port_, "127.0.0.1", nullptr, 10s);
        c.send("GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n");
        health = c.read_response(10s);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    const auto took = steady_clock::now() - start;
    for (int fd : idle) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(took, 10s);
}

}  // namespace
