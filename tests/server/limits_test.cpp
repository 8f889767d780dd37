// The real executable as a server under clients that hold on: uploads that
// trickle their bodies, more idle connections than it has descriptors,
// event streams that are never read, and an address that fills the job cap.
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
#include "core/text.hpp"
#include "server/server_process.hpp"
#include "support/cloud_double.hpp"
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
    // With `compile_service`, the program's compile requests go there.
    std::unique_ptr<ServerProcess> serve(const std::vector<std::string>& options,
                                         const std::vector<std::string>& launcher = {},
                                         const std::string& compile_service = {}) {
        port_ = free_port();
        std::vector<std::string> args{"serve", "--host", "127.0.0.1", "--port", std::to_string(port_),
                                      "--work-dir", work().string()};
        args.insert(args.end(), options.begin(), options.end());
        auto p = compile_service.empty()
                     ? std::make_unique<ServerProcess>(args, tmp_.path() / "out.txt", std::vector<std::string>{},
                                                       launcher)
                     : std::make_unique<ServerProcess>(args, tmp_.path() / "out.txt",
                                                       std::vector<std::string>{"TEVLO_TEST_COMPILE_URL=" + compile_service},
                                                       launcher, CLI_WITH_SERVICE);
        EXPECT_TRUE(p->wait_output("TevloPPT server listening on")) << p->output();
        return p;
    }
    // A job that stays queued for about 10 s per hook in `hooks` (the server
    // runs with --max-concurrency 1): jobs whose webhooks go to a listener
    // that never answers hold the only execution slot for their time limit,
    // one after the other.
    std::string queued_job(int hooks) {
        if (silent_ < 0) {
            silent_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            ::inet_pton(AF_INET, "127.0.0.1", &any.sin_addr);
            EXPECT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
            EXPECT_EQ(::listen(silent_, 16), 0);
            socklen_t len = sizeof any;
            ::getsockname(silent_, reinterpret_cast<sockaddr*>(&any), &len);
            hook_ = "http://127.0.0.1:" + std::to_string(ntohs(any.sin_port)) + "/hook";
        }
        const std::string deck = tevlo::fs::read_file(fs::path(TEVLO_TESTDATA_DIR) / "minimal.pptx");
        std::string queued;
        for (int i = 0; i <= hooks; ++i) {
            std::vector<FormPart> parts{{"file", "deck.pptx", deck}};
            if (i < hooks) parts.push_back({"webhook_url", std::nullopt, hook_});
            auto created = http_request(port_, "POST", "/api/v1/compress", form_body(parts, "nb"),
                                        {{"content-type", "multipart/form-data; boundary=nb"}});
            EXPECT_TRUE(created && created->status == 202) << (created ? created->body : "no answer");
            if (created && created->status == 202) queued = nlohmann::json::parse(created->body)["job_id"];
        }
        return queued;
    }
    ~ServerLimits() override {
        if (silent_ >= 0) ::close(silent_);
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
    int silent_ = -1;
    std::string hook_;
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

// Loopback connections to `port` from the address `source`, opened without
// waiting for each.
std::vector<int> open_many(std::uint16_t port, int count, const char* source = "127.0.0.1") {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        fds.push_back(fd);
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    return fds;
}

// Sends `request` on each of `fds` as soon as it is connected, for at most
// 10 s; a connection closed before it could ask counts as asked.
void ask_when_connected(const std::vector<int>& fds, const std::string& request) {
    std::vector<bool> asked(fds.size(), false);
    for (const auto end = steady_clock::now() + 10s;
         std::count(asked.begin(), asked.end(), false) > 0 && steady_clock::now() < end;) {
        std::vector<pollfd> waiting;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (!asked[i]) waiting.push_back({fds[i], POLLOUT, 0});
        ::poll(waiting.data(), waiting.size(), 100);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (asked[i]) continue;
            pollfd p{fds[i], POLLOUT, 0};
            if (::poll(&p, 1, 0) == 1) {
                ::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL);
                asked[i] = true;
            }
        }
    }
}

// The first bytes of the answer on `fd`, looked at without reading.
std::string peek_status(int fd) {
    char head[13];
    const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    return std::string(head, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Reads what `fd` holds now; true when the server has closed it.
bool drain_now(int fd, std::string& into) {
    char buf[16384];
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

void close_all(const std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
}

TEST_F(ServerLimits, UnreadEventStreamsOfOneAddressLeaveRoomForOthers) {
    constexpr int stream_count = 700;
    OwnDescriptors own(stream_count);
    if (!own.ok()) GTEST_SKIP() << "the hard descriptor limit of the tests is below " << stream_count + 200;

    // The default share of one address under a limit of 1024: a quarter of 512.
    auto server = serve({"--max-concurrency", "1"}, {"prlimit", "--nofile=1024:1024"});
    const std::string queued = queued_job(3);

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
        ask_when_connected(batch, ask);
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
            const std::string status = peek_status(fd);
            if (status == "HTTP/1.1 200 ") ++streaming;
            else if (status == "HTTP/1.1 503 ") ++refused;
            else if (std::string ignored; status.empty() && drain_now(fd, ignored)) ++closed;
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
    close_all(streams);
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

// Each connection in `fds` once its answer is known (within 20 s): what it
// received, whether the server closed it. A connection whose answer begins
// "HTTP/1.1 200 " (a stream) is not read on.
struct Outcome {
    std::string bytes;
    bool closed = false;
};
std::vector<Outcome> outcomes(const std::vector<int>& fds) {
    std::vector<Outcome> out(fds.size());
    const auto known = [](const Outcome& o) { return o.closed || o.bytes.starts_with("HTTP/1.1 200 "); };
    for (const auto end = steady_clock::now() + 20s; steady_clock::now() < end;) {
        bool all = true;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (known(out[i])) continue;
            out[i].closed = drain_now(fds[i], out[i].bytes);
            all = all && known(out[i]);
        }
        if (all) break;
        std::this_thread::sleep_for(50ms);
    }
    return out;
}

// Four addresses fill the connection cap with event streams whose clients
// never read them (their kernels take the keep-alives, so none looks
// stalled); a fifth address is served all the same: the address that holds
// the most gives up its oldest stream, which ends saying why.
TEST_F(ServerLimits, FourAddressesFillingTheCapWithStreamsLeaveRoomForAFifth) {
    OwnDescriptors own(700);
    if (!own.ok()) GTEST_SKIP() << "the hard descriptor limit of the tests is below 900";
    // A cap of 512 connections, a quarter of it for each address.
    auto server = serve({"--max-concurrency", "1"}, {"prlimit", "--nofile=1024:1024"});
    const std::string queued = queued_job(4);
    const std::string ask = "GET /api/v1/jobs/" + queued + "/events HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
    const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<std::vector<int>> streams;
    for (const char* address : addresses) {
        streams.emplace_back();
        for (int half = 0; half < 2; ++half) {
            std::vector<int> batch = open_many(port_, 64, address);
            ASSERT_EQ(batch.size(), 64u);
            ask_when_connected(batch, ask);
            streams.back().insert(streams.back().end(), batch.begin(), batch.end());
        }
    }
    std::size_t streaming = 0;
    for (const auto end = steady_clock::now() + 20s; streaming < 512 && steady_clock::now() < end;) {
        streaming = 0;
        for (const auto& of : streams)
            for (int fd : of) streaming += peek_status(fd) == "HTTP/1.1 200 ";
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(streaming, 512u);

    auto health = http_request(port_, "GET", "/health", "", {}, "127.0.0.6");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200) << health->body;
    const std::string deck = tevlo::fs::read_file(fs::path(TEVLO_TESTDATA_DIR) / "minimal.pptx");
    auto upload = http_request(port_, "POST", "/api/v1/compress", form_body({{"file", "deck.pptx", deck}}, "nb"),
                               {{"content-type", "multipart/form-data; boundary=nb"}}, "127.0.0.6");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 202) << upload->body;

    // One stream made room for each of the two, and said why as it ended;
    // every address keeps the rest of its streams.
    std::size_t ended = 0;
    for (const auto& of : streams) {
        std::size_t kept = 0;
        for (int fd : of) {
            std::string got;
            if (!drain_now(fd, got)) {
                ++kept;
                continue;
            }
            ++ended;
            EXPECT_NE(got.find(": closed: too many connections; retry later\n\n"), std::string::npos) << got;
            EXPECT_TRUE(got.ends_with("0\r\n\r\n")) << got;
        }
        EXPECT_GE(kept, 126u);
    }
    EXPECT_GE(ended, 1u);
    EXPECT_LE(ended, 2u);
    for (const auto& of : streams) close_all(of);
}

// One address fills every upload slot with uploads that keep above the
// minimum rate; another address's upload still gets a slot: the first
// address's slowest upload is stopped and told why. That address itself,
// holding the most, is refused another.
TEST_F(ServerLimits, OneAddressFillingTheUploadSlotsLeavesOneToAnother) {
    // Four jobs: sixteen upload slots.
    auto server = serve({"--max-jobs", "4", "--max-concurrency", "1"}, {"prlimit", "--nofile=1024:1024"});
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port_, "127.0.0.1", "127.0.0.2"));
        slow.back()->send("POST /api/v1/compress HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                          "content-type: multipart/form-data; boundary=b\r\ncontent-length: 100000000\r\n\r\n"
                          "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"d.pptx\"\r\n\r\nPK");
    }
    // 2 KiB every 100 ms each: 20 KiB/s, above the minimum of 16 KiB/s.
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string piece(2048, 'x');
        while (!done) {
            for (auto& c : slow) c->send(piece);
            std::this_thread::sleep_for(100ms);
        }
    });
    for (const auto end = steady_clock::now() + 10s; job_dirs() < 16 && steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(job_dirs(), 16u);

    const std::string deck = tevlo::fs::read_file(fs::path(TEVLO_TESTDATA_DIR) / "minimal.pptx");
    const auto upload = [&](const char* source) {
        return http_request(port_, "POST", "/api/v1/compress", form_body({{"file", "deck.pptx", deck}}, "nb"),
                            {{"content-type", "multipart/form-data; boundary=nb"}}, source);
    };
    auto same = upload("127.0.0.2");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 503);
    EXPECT_EQ(same->body, R"({"error":"too many uploads in progress; retry later"})");
    auto other = upload("127.0.0.3");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 202) << other->body;

    std::size_t stopped = 0;
    for (auto& c : slow) {
        const auto answer = c->read_response(300ms);
        if (!answer) {
            EXPECT_FALSE(c->closed());
            continue;
        }
        ++stopped;
        EXPECT_EQ(answer->status, 503);
        EXPECT_EQ(answer->header("retry-after"), "5");
        EXPECT_EQ(answer->body, R"({"error":"upload stopped to make room for another client: )"
                                R"(too many uploads in progress; retry later"})");
    }
    done = true;
    trickle.join();
    EXPECT_EQ(stopped, 1u);
}

// Bursts of connections beyond an address's share: every one is streamed or
// refused with its 503 text, none closed without a byte (a connection chosen
// to make room before its request was read is told why too).
TEST_F(ServerLimits, EveryConnectionOfABurstIsServedOrToldWhy) {
    OwnDescriptors own(900);
    if (!own.ok()) GTEST_SKIP() << "the hard descriptor limit of the tests is below 1100";
    auto server = serve({"--max-concurrency", "1"}, {"prlimit", "--nofile=1024:1024"});
    const std::string queued = queued_job(4);
    const std::string ask = "GET /api/v1/jobs/" + queued + "/events HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
    struct Case {
        std::vector<const char*> addresses;
        int each;
    } cases[] = {
        {{"127.0.0.7"}, 400},
        {{"127.0.0.8", "127.0.0.9", "127.0.0.10", "127.0.0.11"}, 200},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.addresses.size());
        std::vector<int> fds;
        // A hundred connections at a time, shared among the addresses.
        const int per_round = 100 / static_cast<int>(k.addresses.size());
        for (int opened = 0; opened < k.each; opened += per_round) {
            std::vector<int> batch;
            for (const char* address : k.addresses) {
                std::vector<int> some = open_many(port_, per_round, address);
                batch.insert(batch.end(), some.begin(), some.end());
            }
            ask_when_connected(batch, ask);
            fds.insert(fds.end(), batch.begin(), batch.end());
        }
        std::size_t streamed = 0, refused = 0;
        for (const Outcome& o : outcomes(fds)) {
            if (o.bytes.starts_with("HTTP/1.1 200 ")) {
                ++streamed;
                continue;
            }
            const auto answers = parse_responses(o.bytes);
            ASSERT_EQ(answers.size(), 1u) << "closed: " << o.closed << ", got: " << o.bytes;
            EXPECT_EQ(answers[0].status, 503);
            EXPECT_TRUE(answers[0].body == R"({"error":"too many connections from this address; retry later"})" ||
                        answers[0].body == R"({"error":"too many connections; retry later"})")
                << answers[0].body;
            ++refused;
        }
        EXPECT_GE(streamed, 100u);
        EXPECT_GE(refused, 100u);
        close_all(fds);
        // The server lets go of the closed streams before the next case.
        std::this_thread::sleep_for(2s);
    }
}

// The time for a request's headers runs from their first byte: a client
// silent for 27 s that then takes 4 s over its headers is served, while a
// connection that sends nothing is closed without a word after 30 s.
TEST_F(ServerLimits, HeaderTimeRunsFromTheFirstByte) {
    auto server = serve({});
    RawConnection silent(port_, "127.0.0.1", "127.0.0.12");
    RawConnection late(port_, "127.0.0.1", "127.0.0.12");
    std::this_thread::sleep_for(27s);
    const std::string head = "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
    for (std::size_t i = 0; i < head.size(); i += 8) {
        ASSERT_TRUE(late.send(head.substr(i, 8)));
        std::this_thread::sleep_for(4000ms / ((head.size() + 7) / 8));
    }
    auto r = late.read_response(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(silent.read_until_close(10s), "");
    EXPECT_TRUE(silent.closed());
}

// A listening socket on 127.0.0.1 that the test accepts on itself.
class HookListener {
public:
    HookListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/hook";
    }
    ~HookListener() { ::close(fd_); }
    const std::string& url() const { return url_; }
    // The body of the first request to arrive within 30 s (answered 200);
    // empty when none came.
    std::string take_body() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return {};
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return {};
        std::string got;
        std::size_t head_end = std::string::npos, length = 0;
        char buf[4096];
        pollfd in{c, POLLIN, 0};
        while ((head_end == std::string::npos || got.size() < head_end + 4 + length) && ::poll(&in, 1, 10000) > 0) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
                const std::string head = tevlo::text::ascii_lower(got.substr(0, head_end));
                const auto at = head.find("content-length:");
                if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
            }
        }
        const std::string_view reply = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
        return head_end == std::string::npos ? std::string() : got.substr(head_end + 4);
    }

private:
    int fd_ = -1;
    std::string url_;
};

// At the job cap an address that holds fewer jobs than another is not
// refused: the address that holds the most (more than the newcomer's) gives
// up its newest job still waiting for a slot, which fails saying why, ends
// its event stream, sends its webhook and never runs. Jobs at work are never
// ended; an address that holds as many as every other one that could give
// a job up is refused.
TEST_F(ServerLimits, AtTheJobCapTheRichestAddressGivesUpItsNewestQueuedJob) {
    // The compile service takes every request and answers none while the
    // test runs: a convert job stays at work until the service goes.
    auto service = std::make_unique<tevlo::testing::CloudDouble>([](const tevlo::testing::CloudRequest&) {
        tevlo::testing::CloudReply r;
        r.delay_before_headers = std::chrono::minutes(10);
        return r;
    });
    auto server = serve({"--max-jobs", "4", "--max-concurrency", "2"}, {}, service->base_url());
    const char* a = "127.0.0.2";
    const char* b = "127.0.0.3";
    const char* c = "127.0.0.4";
    const std::string deck = tevlo::fs::read_file(fs::path(TEVLO_TESTDATA_DIR) / "minimal.pptx");
    const auto upload = [&](const char* route, const char* from, const std::string& webhook = {}) {
        std::vector<FormPart> parts{{"file", "deck.pptx", deck}};
        if (!webhook.empty()) parts.push_back({"webhook_url", std::nullopt, webhook});
        return http_request(port_, "POST", route, form_body(parts, "nb"),
                            {{"content-type", "multipart/form-data; boundary=nb"}}, from);
    };
    const auto created = [&](const char* route, const char* from, const std::string& webhook = {}) -> std::string {
        const auto r = upload(route, from, webhook);
        EXPECT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        return r && r->status == 202 ? nlohmann::json::parse(r->body)["job_id"].get<std::string>() : "";
    };
    const auto status = [&](const std::string& id) {
        const auto r = http_request(port_, "GET", "/api/v1/jobs/" + id);
        return r && r->status == 200 ? nlohmann::json::parse(r->body) : nlohmann::json::object();
    };
    const auto state = [&](const std::string& id) { return status(id).value("state", ""); };
    const auto refused = [&](const char* from) {
        const auto r = upload("/api/v1/compress", from);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(r->body, R"({"error":"too many jobs queued or running; retry later"})");
    };
    const std::string made_room = "cancelled to make room for another client: too many jobs queued or running; "
                                  "retry later";
    const auto ended_for_room = [&](const std::string& id) {
        const auto r = status(id);
        EXPECT_EQ(r.value("state", ""), "failed") << r.dump();
        EXPECT_EQ(r.value("error", ""), made_room) << r.dump();
    };

    // Address A: two jobs at work (both slots), two waiting; the newest has
    // a webhook and is followed.
    const std::string at_work[] = {created("/api/v1/convert", a), created("/api/v1/convert", a)};
    for (const auto end = steady_clock::now() + 30s;
         (state(at_work[0]) != "running" || state(at_work[1]) != "running") && steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(state(at_work[0]), "running");
    ASSERT_EQ(state(at_work[1]), "running");
    HookListener hook;
    const std::string a3 = created("/api/v1/compress", a);
    const std::string a4 = created("/api/v1/compress", a, hook.url());
    RawConnection events(port_, "127.0.0.1", a);
    events.send("GET /api/v1/jobs/" + a4 + "/events HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(events.wait_for(R"("state":"queued")"));

    // B holds none: A's newest waiting job makes room.
    const std::string b1 = created("/api/v1/compress", b);
    ended_for_room(a4);
    EXPECT_EQ(state(a3), "queued");
    EXPECT_TRUE(events.wait_for(R"("state":"failed")")) << events.received();
    EXPECT_TRUE(events.wait_for("\r\n0\r\n\r\n")) << "the stream ends with the failed event";
    const std::string hooked = hook.take_body();
    EXPECT_NE(hooked.find(R"("state":"failed")"), std::string::npos) << hooked;
    EXPECT_NE(hooked.find(made_room), std::string::npos) << hooked;

    // A, holding the most, is refused; B (1 of A's 3) is not.
    refused(a);
    const std::string b2 = created("/api/v1/compress", b);
    ended_for_room(a3);
    // A and B hold two each: neither gives one up to the other.
    refused(b);
    // C holds none: of the two richest, the newest waiting job goes (B's;
    // A's are at work).
    const std::string c1 = created("/api/v1/compress", c);
    ended_for_room(b2);
    EXPECT_EQ(state(b1), "queued");
    // C holds as many as B; A holds more but has only jobs at work.
    refused(c);
    for (const auto& id : at_work) EXPECT_EQ(state(id), "running");

    // The service goes: the jobs at work end, the waiting ones run; those
    // that made room never run.
    const auto before = status(a4)["logs"];
    service.reset();
    for (const auto end = steady_clock::now() + 60s;
         (state(b1) != "done" || state(c1) != "done") && steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(state(b1), "done");
    EXPECT_EQ(state(c1), "done");
    for (const auto& id : {a3, a4, b2}) ended_for_room(id);
    EXPECT_EQ(status(a4)["logs"], before);
}

}  // namespace
