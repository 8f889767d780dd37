// The takeover probe against stand-in peers on loopback, and the stop of a
// known older server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "server/takeover.hpp"
#include "support/http_client.hpp"

namespace tevlo::server {
namespace {

TEST(TakeoverProbe, MarkersAreCaseSensitive) {
    EXPECT_TRUE(answer_names_product("HTTP/1.1 200 OK\r\n\r\n{\"service\":\"Brimsel (TevloPPT)\"}"));
    EXPECT_TRUE(answer_names_product("x-powered-by: TevloPPT"));
    EXPECT_TRUE(answer_names_product("Brimsel"));
    EXPECT_FALSE(answer_names_product("brimsel tevloppt"));
    EXPECT_TRUE(answer_names_product(std::string("\xff\xfe Brimsel")));
}

// A loopback listener that answers each connection with `answer` and keeps
// what it was sent.
class FakePeer {
public:
    explicit FakePeer(std::string answer, bool silent = false) : answer_(std::move(answer)), silent_(silent) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FakePeer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void run() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string got;
            char buf[4096];
            while (got.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(got);
            }
            if (silent_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            } else {
                ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }
    std::string answer_;
    bool silent_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

TEST(TakeoverProbe, AsksAnInstanceToStopAndLeavesOthersAlone) {
    {
        FakePeer peer("HTTP/1.1 200 OK\r\nContent-Length: 31\r\n\r\n{\"service\":\"Brimsel (TevloPPT)\"}");
        const auto start = std::chrono::steady_clock::now();
        const auto outcome = takeover_older_instance(peer.port());
        EXPECT_TRUE(outcome.detected && outcome.handed_off);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
        const auto reqs = peer.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0], "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                               "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reqs[1], "POST /__tevlo_shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    {
        FakePeer other("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        takeover_older_instance(other.port());
        EXPECT_EQ(other.requests().size(), 1u);  // no shutdown request
    }
    {
        FakePeer mute("", true);  // accepts and never answers: the read gives up after 400 ms
        const auto start = std::chrono::steady_clock::now();
        takeover_older_instance(mute.port());
        // Not an instance: none of the waits for one that was asked to stop.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3400));
        EXPECT_EQ(mute.requests().size(), 1u);
    }
    // A free port: back at once, without any of the waits.
    const auto start = std::chrono::steady_clock::now();
    takeover_older_instance(test::free_port());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
}

// An older instance that answers the probe but refuses the handoff (as a
// server at its connection cap answers 503) has not been asked to stop: it
// gets SIGTERM, not a silent wait ending in SIGKILL. The older instance is a
// child of this test, running this very program, so that it counts as one.
TEST(TakeoverProbe, AnInstanceThatRefusesTheHandoffIsAskedWithSigterm) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin_port);

    constexpr int kEndedBySigterm = 42;
    const pid_t older = ::fork();
    ASSERT_GE(older, 0);
    if (older == 0) {
        // System calls and fixed buffers only: a child of a threaded process.
        ::signal(SIGTERM, [](int) { ::_exit(kEndedBySigterm); });
        static const char health[] =
            "HTTP/1.1 200 OK\r\nContent-Length: 32\r\nConnection: close\r\n\r\n{\"service\":\"Brimsel (TevloPPT)\"}";
        static const char busy[] =
            "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 45\r\nConnection: close\r\n\r\n"
            "{\"error\":\"too many connections; retry later\"}";
        for (;;) {
            const int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) continue;
            char request[1024];
            const ssize_t n = ::recv(c, request, sizeof request, 0);
            const bool probe = n >= 11 && std::string_view(request, 11) == "GET /health";
            ::send(c, probe ? health : busy, probe ? sizeof health - 1 : sizeof busy - 1, MSG_NOSIGNAL);
            ::close(c);
        }
    }
    ::close(listener);

    const auto holder = static_cast<std::uint32_t>(older);
    int status = 0;
    // No longer the holder by the time it is held: asked through the port at
    // most, never signalled.
    EXPECT_FALSE(stop_older_server(holder, port, [] { return std::optional<std::uint32_t>(); }));
    EXPECT_EQ(::waitpid(older, &status, WNOHANG), 0);
    EXPECT_TRUE(stop_older_server(holder, port, [&] { return std::optional<std::uint32_t>(holder); }));
    ASSERT_EQ(::waitpid(older, &status, 0), older);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kEndedBySigterm)
        << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace
}  // namespace tevlo::server
