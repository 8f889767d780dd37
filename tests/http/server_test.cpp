// The connection layer and the router over real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/http_client.hpp"
#include "server/http/multipart.hpp"
#include "http/test_server.hpp"

namespace {

using namespace tevlo::server::http;
using tevlo::test::http_request;
using tevlo::test::parse_responses;
using tevlo::test::RawConnection;
using tevlo::test::TestServer;
namespace asio = boost::asio;

struct Counters {
    std::atomic<int> count{0};
    std::atomic<std::uint64_t> read_bytes{0};
};

Router make_router(Counters& c) {
    Router r;
    r.add(Method::get, "/hello", [](Request&) -> asio::awaitable<Reply> { co_return text_reply(200, "hi"); });
    r.add(Method::post, "/count", [&c](Request&) -> asio::awaitable<Reply> {
        ++c.count;
        co_return text_reply(200, "counted");
    });
    // Answers without reading its body, like an unimplemented route.
    r.add(Method::post, "/stub", [](Request&) -> asio::awaitable<Reply> { co_return error_json_reply(501, "no"); });
    r.add(Method::post, "/echo-size", [&c](Request& req) -> asio::awaitable<Reply> {
        char buf[8192];
        std::uint64_t total = 0;
        try {
            while (std::size_t n = co_await req.body->read_some(std::span<char>(buf, sizeof buf))) total += n;
        } catch (const BodyError&) {
            co_return text_reply(400, "cut");
        }
        c.read_bytes += total;
        co_return text_reply(200, std::to_string(total));
    });
    // Reads two parts and stops, like a form loop that ends early.
    r.add(Method::post, "/form-early", [](Request& req) -> asio::awaitable<Reply> {
        auto boundary = form_data_boundary(req.header("content-type").value_or(""));
        if (!boundary) co_return text_reply(400, std::string(invalid_boundary_text));
        MultipartReader reader(*req.body, *boundary);
        co_await reader.next_part();
        co_return text_reply(400, "stopped");
    });
    r.add(Method::get, "/items/{id}", [](Request& req) -> asio::awaitable<Reply> {
        co_return text_reply(200, std::string(req.param("id")));
    });
    return r;
}

const std::string smuggled = "POST /count HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n";

TEST(HttpServer, RouterStatusesAndCrossOriginHeaders) {
    Counters c;
    TestServer server(make_router(c));
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* allow;
        const char* body;
    } cases[] = {
        {"GET", "/hello", 200, nullptr, "hi"},
        {"HEAD", "/hello", 200, nullptr, ""},
        {"GET", "/hello/", 404, nullptr, ""},
        {"GET", "/HELLO", 404, nullptr, ""},
        {"POST", "/hello", 405, "GET,HEAD", ""},
        {"GET", "/count", 405, "POST", ""},
        {"GET", "/items/a%2Fb", 200, nullptr, "a/b"},
        {"GET", "/items/a+b", 200, nullptr, "a+b"},
        {"GET", "/items/%FF", 400, nullptr, "Invalid URL: Invalid UTF-8 in `id`"},
        {"GET", "/items/", 404, nullptr, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.target);
        auto r = http_request(server.port(), k.method, k.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        EXPECT_EQ(r->body, k.body);
        EXPECT_EQ(r->header("access-control-allow-origin"), "*");
        if (k.allow) EXPECT_EQ(r->header("allow"), k.allow);
    }
    auto head = http_request(server.port(), "HEAD", "/hello");
    EXPECT_EQ(head->header("content-length"), "2");

    auto options = http_request(server.port(), "OPTIONS", "/count", "",
                                {{"origin", "http://evil.example"}, {"access-control-request-method", "PUT"}});
    EXPECT_EQ(options->status, 200);
    EXPECT_EQ(options->header("access-control-allow-methods"), "*");
    EXPECT_EQ(options->header("access-control-allow-headers"), "*");
    EXPECT_EQ(c.count.load(), 0);
}

// A reply sent before the body was read closes the connection, so a second
// request hidden in the body never runs; refused framing closes it too.
TEST(HttpServer, BodiesLeftUnreadNeverBecomeRequests) {
    Counters c;
    TestServer server(make_router(c));
    const std::string form_boundary = "xyz";
    // Large enough that the reader stops before the body has arrived whole.
    const std::string form = "--xyz\r\ncontent-disposition: form-data; name=\"a\"\r\n\r\n" +
                             std::string(1 << 20, 'a') + "\r\n--xyz\r\n"
                             "content-disposition: form-data; name=\"b\"\r\n\r\n" + smuggled + "\r\n--xyz--\r\n";
    struct Case {
        std::string name;
        std::string head;
        std::string body;
        int status;
    } cases[] = {
        {"unread body of a stub", "POST /stub HTTP/1.1\r\nhost: x\r\n", smuggled, 501},
        {"OPTIONS with a body", "OPTIONS /count HTTP/1.1\r\nhost: x\r\n", smuggled, 200},
        {"unknown path", "POST /nowhere HTTP/1.1\r\nhost: x\r\n", smuggled, 404},
        {"wrong method", "POST /hello HTTP/1.1\r\nhost: x\r\n", smuggled, 405},
        {"form loop that stops early",
         "POST /form-early HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; boundary=xyz\r\n", form, 400},
        {"multipart without boundary",
         "POST /form-early HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n", smuggled, 400},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        RawConnection conn(server.port());
        conn.send(k.head + "content-length: " + std::to_string(k.body.size()) + "\r\n\r\n" + k.body);
        const std::string got = conn.read_until_close(std::chrono::seconds(10));
        EXPECT_TRUE(conn.closed());
        auto responses = parse_responses(got);
        ASSERT_EQ(responses.size(), 1u) << got;
        EXPECT_EQ(responses[0].status, k.status);
        EXPECT_EQ(responses[0].header("connection"), "close");
    }
    // Framing that the parser would misread is refused with a close.
    const std::string framing[] = {
        "POST /count HTTP/1.1\r\nhost: x\r\ntransfer-encoding: gzip\r\n\r\n" + smuggled,
        "POST /count HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked, gzip\r\n\r\n" + smuggled,
        "POST /count HTTP/1.1\r\nhost: x\r\nhost: y\r\ncontent-length: 0\r\n\r\n" + smuggled,
        "POST /count HTTP/1.1\r\nhost: x\r\n y\r\ncontent-length: 0\r\n\r\n" + smuggled,
        "POST /count HTTP/1.1\r\nhost: x\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\n" + smuggled,
    };
    for (const auto& raw : framing) {
        SCOPED_TRACE(raw.substr(0, 80));
        RawConnection conn(server.port());
        conn.send(raw);
        auto responses = parse_responses(conn.read_until_close(std::chrono::seconds(10)));
        EXPECT_TRUE(conn.closed());
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, 400);
    }
    EXPECT_EQ(c.count.load(), 0);
}

TEST(HttpServer, PipelinedRequestsAnswerInOrderAndChunkedBodiesAreRead) {
    Counters c;
    TestServer server(make_router(c));
    RawConnection conn(server.port());
    conn.send("GET /items/one HTTP/1.1\r\nhost: x\r\n\r\n"
              "POST /echo-size HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
              "POST /count HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n"
              "GET /items/three HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    auto responses = parse_responses(conn.read_until_close());
    ASSERT_EQ(responses.size(), 4u);
    EXPECT_EQ(responses[0].body, "one");
    EXPECT_EQ(responses[1].body, "5");
    EXPECT_EQ(responses[2].body, "counted");
    EXPECT_EQ(responses[3].body, "three");
    EXPECT_EQ(c.count.load(), 1);
}

TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
    Counters c;
    TestServer server(make_router(c));
    RawConnection conn(server.port());
    conn.send("POST /echo-size HTTP/1.1\r\nhost: x\r\ncontent-length: 4\r\nexpect: 100-continue\r\n\r\n");
    const std::string first = conn.read_some(std::chrono::seconds(10));
    EXPECT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n");
    conn.send("abcd");
    auto r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "4");
}

// The one reply of a request cut for taking too long: 408, JSON, closing.
void expect_timeout_reply(const std::string& got, const std::string& why) {
    const auto responses = parse_responses(got);
    ASSERT_EQ(responses.size(), 1u) << got;
    EXPECT_EQ(responses[0].status, 408);
    EXPECT_EQ(responses[0].header("content-type"), "application/json");
    EXPECT_EQ(responses[0].header("connection"), "close");
    EXPECT_EQ(responses[0].header("access-control-allow-origin"), "*");
    EXPECT_EQ(responses[0].body, R"({"error":")" + why + R"("})");
}

TEST(HttpServer, StalledRequestsAreToldWhyAndClosed) {
    Counters c;
    ServerLimits limits;
    limits.header_timeout = std::chrono::milliseconds(400);
    limits.body_idle_timeout = std::chrono::milliseconds(400);
    TestServer server(make_router(c), limits);
    {
        // Headers never finished.
        RawConnection conn(server.port());
        conn.send("GET /hello HTTP/1.1\r\nhost:");
        expect_timeout_reply(conn.read_until_close(std::chrono::seconds(10)),
                             "request headers too slow: not complete within 400 ms, stopped");
        EXPECT_TRUE(conn.closed());
    }
    {
        // Nothing sent at all: closed without a word.
        RawConnection conn(server.port());
        EXPECT_EQ(conn.read_until_close(std::chrono::seconds(10)), "");
        EXPECT_TRUE(conn.closed());
    }
    // A body that stalls half way: a form upload, or any other body.
    for (const auto& [type, why] : {std::pair<std::string, std::string>{"multipart/form-data; boundary=b", "upload"},
                                    {"application/json", "request body"}}) {
        RawConnection conn(server.port());
        conn.send("POST /echo-size HTTP/1.1\r\nhost: x\r\ncontent-type: " + type +
                  "\r\ncontent-length: 100\r\n\r\nabc");
        expect_timeout_reply(conn.read_until_close(std::chrono::seconds(10)),
                             why + " stalled: nothing received for 400 ms, stopped");
        EXPECT_TRUE(conn.closed());
    }
    {
        // A body cut by the client.
        RawConnection conn(server.port());
        conn.send("POST /echo-size HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\nabc");
        ::shutdown(conn.fd(), SHUT_WR);
        auto responses = parse_responses(conn.read_until_close(std::chrono::seconds(10)));
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].body, "cut");
    }
    EXPECT_EQ(c.read_bytes.load(), 0u);
}

class CountingEvents : public EventSource {
public:
    CountingEvents(int n, std::chrono::milliseconds gap) : n_(n), gap_(gap) {}
    asio::awaitable<std::optional<std::string>> next() override {
        if (i_ == n_) co_return std::nullopt;
        if (i_ > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, gap_);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return "event: progress\ndata: " + std::to_string(i_++) + "\n\n";
    }

private:
    int n_;
    std::chrono::milliseconds gap_;
    int i_ = 0;
};

// Once the grace is spent, a body must keep the minimum average rate over
// the time the server waited for it; the server's own pauses count for the
// client.
TEST(HttpServer, BodiesBelowTheMinimumRateAreCut) {
    Counters c;
    ServerLimits limits;
    limits.body_min_rate = 1000;
    limits.body_rate_grace = std::chrono::milliseconds(1000);
    Router router = make_router(c);
    router.add(Method::post, "/late-reader", [](Request& req) -> asio::awaitable<Reply> {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(2500));
        co_await pause.async_wait(asio::use_awaitable);
        char buf[64];
        std::size_t total = 0;
        try {
            while (std::size_t n = co_await req.body->read_some(std::span<char>(buf, sizeof buf))) total += n;
        } catch (const BodyError&) {
            co_return text_reply(400, "cut");
        }
        co_return text_reply(200, std::to_string(total));
    });
    TestServer server(std::move(router), limits);
    constexpr const char* form = "multipart/form-data; boundary=b";
    constexpr const char* json = "application/json";
    struct Case {
        const char* name;
        const char* path;
        const char* type;
        bool chunked;
        std::size_t pieces, piece_size;
        int gap_ms;
        const char* cut;  // the start of the text telling why; none: not cut
    } cases[] = {
        {"one byte every 200 ms", "/echo-size", form, false, 40, 1, 200, "upload"},
        {"chunks of one byte", "/echo-size", form, true, 40, 1, 200, "upload"},
        {"a JSON body, one byte every 200 ms", "/echo-size", json, false, 40, 1, 200, "request body"},
        {"1000 bytes every 200 ms", "/echo-size", form, false, 12, 1000, 200, nullptr},
        {"sent at once, read late", "/late-reader", json, false, 1, 100, 0, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        RawConnection conn(server.port());
        const std::size_t total = k.pieces * k.piece_size;
        conn.send(std::string("POST ") + k.path + " HTTP/1.1\r\nhost: x\r\ncontent-type: " + k.type + "\r\n" +
                  (k.chunked ? "transfer-encoding: chunked\r\n" : "content-length: " + std::to_string(total) + "\r\n") +
                  "\r\n");
        std::string got;
        for (std::size_t i = 0; i < k.pieces && got.empty() && !conn.closed(); ++i) {
            const std::string piece(k.piece_size, 'x');
            if (k.chunked) conn.send(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
            else conn.send(piece);
            if (k.gap_ms) got += conn.read_some(std::chrono::milliseconds(k.gap_ms));
        }
        if (k.chunked && got.empty() && !conn.closed()) conn.send("0\r\n\r\n");
        ::shutdown(conn.fd(), SHUT_WR);
        got += conn.read_until_close(std::chrono::seconds(10));
        const auto responses = parse_responses(got);
        if (k.cut) {
            expect_timeout_reply(got, std::string(k.cut) + " too slow: under 1000 bytes/s, stopped");
        } else {
            ASSERT_EQ(responses.size(), 1u) << got;
            EXPECT_EQ(responses[0].body, std::to_string(total));
        }
    }
}

// A client still sending when its upload is cut can read the 408: the
// server ends its side and keeps taking (and dropping) the client's bytes
// for a while, instead of resetting the connection under the reply.
TEST(HttpServer, SlowUploadReadsItsAnswerWhileStillSending) {
    using namespace std::chrono_literals;
    Counters c;
    ServerLimits limits;
    limits.body_min_rate = 1000;
    limits.body_rate_grace = 500ms;
    limits.linger_timeout = 5s;
    TestServer server(make_router(c), limits);
    RawConnection conn(server.port());
    conn.send("POST /echo-size HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; boundary=b\r\n"
              "content-length: 100000\r\n\r\n");
    // A byte every 50 ms, reading meanwhile, as a slow upload does.
    std::string got;
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         parse_responses(got).empty() && std::chrono::steady_clock::now() < until;) {
        ASSERT_TRUE(conn.send("x"));
        got += conn.read_some(50ms);
    }
    expect_timeout_reply(got, "upload too slow: under 1000 bytes/s, stopped");
    // The client goes on sending for a moment before it notices: no reset.
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(conn.send(std::string(1000, 'x'))) << i << ": " << std::strerror(errno);
        std::this_thread::sleep_for(20ms);
    }
    // The server's side has ended in order.
    pollfd p{conn.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    char byte;
    EXPECT_EQ(::recv(conn.fd(), &byte, 1, 0), 0) << std::strerror(errno);
}

// Any "close" token in any Connection header closes the connection; an
// HTTP/1.0 client keeps it only when it asks to.
TEST(HttpServer, CloseInAnyConnectionHeaderCloses) {
    Counters c;
    TestServer server(make_router(c));
    struct Case {
        const char* head;
        bool kept;
    } cases[] = {
        {"GET /hello HTTP/1.1\r\nhost: x\r\n", true},
        {"GET /hello HTTP/1.1\r\nhost: x\r\nconnection: keep-alive\r\n", true},
        {"GET /hello HTTP/1.1\r\nhost: x\r\nconnection: keep-alive\r\nconnection: close\r\n", false},
        {"GET /hello HTTP/1.1\r\nhost: x\r\nConnection: keep-alive, Close\r\n", false},
        {"GET /hello HTTP/1.1\r\nhost: x\r\nConnection: x-a\r\nCONNECTION: x-b ,CLOSE , x-c\r\n", false},
        {"GET /hello HTTP/1.0\r\nhost: x\r\n", false},
        {"GET /hello HTTP/1.0\r\nhost: x\r\nconnection: Keep-Alive\r\n", true},
        {"GET /hello HTTP/1.0\r\nhost: x\r\nconnection: keep-alive\r\nconnection: close\r\n", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.head);
        RawConnection conn(server.port());
        conn.send(std::string(k.head) +
                  "\r\nPOST /count HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
        const auto responses = parse_responses(conn.read_until_close(std::chrono::seconds(10)));
        EXPECT_TRUE(conn.closed());
        ASSERT_EQ(responses.size(), k.kept ? 2u : 1u);
        EXPECT_EQ(responses[0].body, "hi");
        EXPECT_EQ(responses[0].header("connection") == "close", !k.kept);
    }
}

// "/hello", and "/events": one event now, the next a minute later.
Router hello_and_long_stream() {
    Router r;
    r.add(Method::get, "/hello", [](Request&) -> asio::awaitable<Reply> { co_return text_reply(200, "hi"); });
    r.add(Method::get, "/events", [](Request&) -> asio::awaitable<Reply> {
        Reply reply;
        reply.events = std::make_shared<CountingEvents>(2, std::chrono::seconds(60));
        co_return reply;
    });
    return r;
}

// The one reply of a connection that is not served: 503, told why.
void expect_refusal(RawConnection& refused, const std::string& why) {
    const auto answer = parse_responses(refused.read_until_close(std::chrono::seconds(10)));
    EXPECT_TRUE(refused.closed());
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].status, 503);
    EXPECT_EQ(answer[0].header("content-type"), "application/json");
    EXPECT_EQ(answer[0].header("retry-after"), "5");
    EXPECT_EQ(answer[0].body, R"({"error":")" + why + R"("})");
}

// At the cap a new connection closes the one that has waited longest for a
// request of which nothing has arrived, then one still sending its headers;
// busy connections are never closed, and when every one is busy the new one
// is refused.
TEST(HttpServer, ConnectionCapClosesWaitingConnectionsFirst) {
    ServerLimits limits;
    limits.max_connections = 3;
    limits.max_connections_per_address = 0;
    TestServer server(hello_and_long_stream(), limits);
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
    const auto still_open = [](RawConnection& c) {
        c.read_some(std::chrono::milliseconds(200));
        return !c.closed();
    };
    const auto closed = [](RawConnection& c) {
        c.read_until_close(std::chrono::seconds(10));
        return c.closed();
    };
    const auto hello = [](RawConnection& c) {
        c.send("GET /hello HTTP/1.1\r\nhost: x\r\n\r\n");
        auto got = c.read_response();
        return got && got->body == "hi";
    };
    RawConnection stream(server.port());
    stream.send("GET /events HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(stream.wait_for("data: 0"));
    RawConnection partial(server.port());
    partial.send("GET /hello HTTP/1.1\r\nhos");
    settle();
    RawConnection silent(server.port());
    settle();

    // The silent one goes first, though the partial one is older.
    RawConnection second(server.port());
    EXPECT_TRUE(hello(second));
    EXPECT_TRUE(closed(silent));
    EXPECT_TRUE(still_open(partial));

    // A connection between requests counts as waiting.
    RawConnection third(server.port());
    EXPECT_TRUE(closed(second));
    EXPECT_TRUE(still_open(partial));
    third.send("GET /events HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(third.wait_for("data: 0"));

    // Only the partial request is left to close.
    RawConnection fourth(server.port());
    EXPECT_TRUE(hello(fourth));
    EXPECT_TRUE(closed(partial));
    fourth.send("GET /events HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(fourth.wait_for("data: 0"));

    // Every connection is busy: a new one is refused, told why, and the
    // streams go on.
    RawConnection refused(server.port());
    expect_refusal(refused, "too many connections; retry later");
    for (RawConnection* c : {&stream, &third, &fourth}) EXPECT_TRUE(still_open(*c));
}

// A connection of an address that holds its share closes one of that
// address's own waiting connections; when all of them are busy it is refused
// with a reason. Other addresses are served meanwhile.
TEST(HttpServer, OneClientAddressHoldsItsShareOnly) {
    ServerLimits limits;
    limits.max_connections = 20;
    limits.max_connections_per_address = 2;
    TestServer server(hello_and_long_stream(), limits);
    RawConnection other_idle(server.port(), "127.0.0.1", "127.0.0.2");
    RawConnection stream(server.port());
    stream.send("GET /events HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(stream.wait_for("data: 0"));
    RawConnection idle(server.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // The address's own waiting connection makes room; the other address's stays.
    RawConnection second(server.port());
    second.send("GET /events HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(second.wait_for("data: 0"));
    idle.read_until_close(std::chrono::seconds(10));
    EXPECT_TRUE(idle.closed());
    other_idle.read_some(std::chrono::milliseconds(200));
    EXPECT_FALSE(other_idle.closed());

    // Both of its connections are busy: refused, and told why.
    RawConnection refused(server.port());
    refused.send("GET /hello HTTP/1.1\r\nhost: x\r\n\r\n");
    expect_refusal(refused, "too many connections from this address; retry later");

    // Another address is served, and the streams go on.
    auto other = http_request(server.port(), "GET", "/hello", "", {}, "127.0.0.2");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body, "hi");
    for (RawConnection* c : {&stream, &second}) {
        c->read_some(std::chrono::milliseconds(200));
        EXPECT_FALSE(c->closed());
    }
}

// At the connection cap an address is not refused while another holds more
// than it does: the address that holds the most gives up its oldest stream
// (which ends saying why) or its slowest body (cut with 503). An address
// that already holds the most, or as many as any other, is refused.
TEST(HttpServer, AtTheCapTheAddressHoldingTheMostMakesRoom) {
    using namespace std::chrono_literals;
    Router router = hello_and_long_stream();
    ServerLimits limits;
    limits.max_connections = 4;
    limits.max_connections_per_address = 0;
    TestServer server(std::move(router), limits);
    const auto stream = [&](const char* from) {
        auto c = std::make_unique<RawConnection>(server.port(), "127.0.0.1", from);
        c->send("GET /events HTTP/1.1\r\nhost: x\r\n\r\n");
        EXPECT_TRUE(c->wait_for("data: 0"));
        return c;
    };
    const auto open = [](RawConnection& c) {
        c.read_some(200ms);
        return !c.closed();
    };
    const auto ended_saying_why = [](RawConnection& c) {
        const std::string rest = c.read_until_close(10s);
        return c.closed() && rest.find(": closed: too many connections; retry later\n\n") != std::string::npos &&
               rest.ends_with("\r\n0\r\n\r\n");
    };
    auto a1 = stream("127.0.0.2");
    auto b1 = stream("127.0.0.3");
    auto a2 = stream("127.0.0.2");
    auto b2 = stream("127.0.0.3");
    // A tie: no address holds more than this one.
    RawConnection tie(server.port(), "127.0.0.1", "127.0.0.2");
    expect_refusal(tie, "too many connections; retry later");

    // An address that holds none: the oldest stream of the two that hold
    // the most ends. The newcomer stays open, idle between requests.
    RawConnection idle(server.port(), "127.0.0.1", "127.0.0.4");
    idle.send("GET /hello HTTP/1.1\r\nhost: x\r\n\r\n");
    auto hello = idle.read_response();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->body, "hi");
    EXPECT_TRUE(ended_saying_why(*a1));

    // The first address now holds fewer than the second: the second's
    // oldest stream makes room, not the idle connection of the third.
    auto a3 = stream("127.0.0.2");
    EXPECT_TRUE(ended_saying_why(*b1));
    for (RawConnection* c : {a2.get(), b2.get(), &idle}) EXPECT_TRUE(open(*c));

    // Holding the most, it is refused.
    RawConnection most(server.port(), "127.0.0.1", "127.0.0.2");
    expect_refusal(most, "too many connections; retry later");
    for (RawConnection* c : {a2.get(), a3.get(), b2.get(), &idle}) EXPECT_TRUE(open(*c));

}

// At the connection cap a body still coming is cut for an address that holds
// less, and told why.
TEST(HttpServer, AtTheCapABodyOfTheAddressHoldingTheMostIsCut) {
    using namespace std::chrono_literals;
    Counters counters;
    ServerLimits limits;
    limits.max_connections = 3;
    limits.max_connections_per_address = 0;
    TestServer server(make_router(counters), limits);
    std::vector<std::unique_ptr<RawConnection>> uploads;
    for (int i = 0; i < 3; ++i) {
        uploads.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0.1", "127.0.0.5"));
        uploads.back()->send("POST /echo-size HTTP/1.1\r\nhost: x\r\ncontent-length: 1000\r\n\r\n0123456789");
    }
    std::this_thread::sleep_for(300ms);
    auto other = http_request(server.port(), "GET", "/hello", "", {}, "127.0.0.6");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body, "hi");
    std::size_t cut = 0;
    for (auto& c : uploads) {
        const auto answer = c->read_response(1s);
        if (!answer) {
            EXPECT_FALSE(c->closed());
            continue;
        }
        ++cut;
        EXPECT_EQ(answer->status, 503);
        EXPECT_EQ(answer->body, R"({"error":"too many connections; retry later"})");
    }
    EXPECT_EQ(cut, 1u);
}

// Sends one event larger than a small receive window, then nothing until
// cancelled.
class OneLargeEvent : public EventSource {
public:
    explicit OneLargeEvent(std::atomic<bool>& cancelled) : cancelled_(cancelled) {}
    asio::awaitable<std::optional<std::string>> next() override {
        if (!sent_) {
            sent_ = true;
            co_return "event: progress\ndata: " + std::string(8 * 1024, 'x') + "\n\n";
        }
        quiet_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::hours(1));
        boost::system::error_code ec;
        co_await quiet_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return std::nullopt;
    }
    void cancel() override {
        cancelled_ = true;
        if (quiet_) quiet_->cancel();
    }

private:
    std::atomic<bool>& cancelled_;
    bool sent_ = false;
    std::unique_ptr<asio::steady_timer> quiet_;
};

// "/large": one OneLargeEvent stream, keep-alives every 200 ms.
void add_large_stream(Router& r, std::atomic<bool>& cancelled) {
    r.add(Method::get, "/large", [&cancelled](Request&) -> asio::awaitable<Reply> {
        Reply reply;
        reply.events = std::make_shared<OneLargeEvent>(cancelled);
        reply.keep_alive = std::chrono::milliseconds(200);
        co_return reply;
    });
}

// A connection with a small receive buffer that asks for `target` and never reads.
int unread_stream(std::uint16_t port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 1;  // the kernel's least
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET " + target + " HTTP/1.1\r\nhost: x\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    return fd;
}

bool becomes_true(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    for (const auto end = std::chrono::steady_clock::now() + limit; !flag && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return flag;
}

// A stream whose client has taken none of its bytes for the stall time is
// closed, though the keep-alives still fit in the server's buffer; at the cap
// a stream stalled that long goes before a waiting connection.
TEST(HttpServer, StreamsWhoseClientStoppedReading) {
    using namespace std::chrono_literals;
    {
        std::atomic<bool> cancelled{false};
        Router r;
        add_large_stream(r, cancelled);
        ServerLimits limits;
        limits.stream_stall_timeout = 1500ms;
        TestServer server(std::move(r), limits);
        const int fd = unread_stream(server.port(), "/large");
        EXPECT_FALSE(becomes_true(cancelled, 1000ms));
        EXPECT_TRUE(becomes_true(cancelled, 20s));
        ::close(fd);
    }
    {
        std::atomic<bool> stalled_cancelled{false};
        Router r;
        r.add(Method::get, "/hello", [](Request&) -> asio::awaitable<Reply> { co_return text_reply(200, "hi"); });
        add_large_stream(r, stalled_cancelled);
        r.add(Method::get, "/events", [](Request&) -> asio::awaitable<Reply> {
            Reply reply;
            reply.events = std::make_shared<CountingEvents>(2, std::chrono::seconds(60));
            reply.keep_alive = 200ms;
            co_return reply;
        });
        ServerLimits limits;
        limits.max_connections = 3;
        limits.stream_stall_evict = 500ms;
        TestServer server(std::move(r), limits);
        RawConnection healthy(server.port());
        healthy.send("GET /events HTTP/1.1\r\nhost: x\r\n\r\n");
        ASSERT_TRUE(healthy.wait_for("data: 0"));
        const int stalled = unread_stream(server.port(), "/large");
        RawConnection idle(server.port());
        // Long enough for the stream to count as stalled; the healthy one
        // reads its keep-alives meanwhile.
        for (int i = 0; i < 10; ++i) healthy.read_some(150ms);

        RawConnection newest(server.port());
        newest.send("GET /hello HTTP/1.1\r\nhost: x\r\n\r\n");
        auto hello = newest.read_response();
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->body, "hi");
        EXPECT_TRUE(becomes_true(stalled_cancelled, 10s));
        idle.read_some(200ms);
        EXPECT_FALSE(idle.closed());
        healthy.read_some(200ms);
        EXPECT_FALSE(healthy.closed());
        ::close(stalled);
    }
}

TEST(HttpServer, EventStreamsWriteEventsKeepAlivesAndEnd) {
    Router r;
    r.add(Method::get, "/events", [](Request&) -> asio::awaitable<Reply> {
        Reply reply;
        reply.headers.emplace_back("content-type", "text/event-stream");
        reply.events = std::make_shared<CountingEvents>(3, std::chrono::milliseconds(700));
        reply.keep_alive = std::chrono::milliseconds(300);
        co_return reply;
    });
    TestServer server(std::move(r));
    auto got = http_request(server.port(), "GET", "/events");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->header("content-type"), "text/event-stream");
    const std::string& b = got->body;
    EXPECT_EQ(b.find("event: progress\ndata: 0\n\n"), 0u) << b;
    EXPECT_NE(b.find(": keep-alive\n\n"), std::string::npos);
    EXPECT_NE(b.find("data: 2\n\n"), std::string::npos);
    EXPECT_EQ(b.rfind("data: 2\n\n") + 9, b.size());
    // HEAD ends at once, with no event.
    auto head = http_request(server.port(), "HEAD", "/events");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
}

// Produces large events as fast as they are taken.
class FloodEvents : public EventSource {
public:
    explicit FloodEvents(std::atomic<int>& produced, std::atomic<bool>& cancelled)
        : produced_(produced), cancelled_(cancelled) {}
    asio::awaitable<std::optional<std::string>> next() override {
        ++produced_;
        co_return "event: progress\ndata: " + std::string(256 * 1024, 'x') + "\n\n";
    }
    void cancel() override { cancelled_ = true; }

private:
    std::atomic<int>& produced_;
    std::atomic<bool>& cancelled_;
};

// A client that stops reading holds at most one pending event in the server
// and is dropped after the write timeout.
TEST(HttpServer, EventStreamClientThatStopsReading) {
    std::atomic<int> produced{0};
    std::atomic<bool> cancelled{false};
    Router r;
    r.add(Method::get, "/flood", [&](Request&) -> asio::awaitable<Reply> {
        Reply reply;
        reply.events = std::make_shared<FloodEvents>(produced, cancelled);
        co_return reply;
    });
    ServerLimits limits;
    limits.write_timeout = std::chrono::milliseconds(500);
    TestServer server(std::move(r), limits);
    RawConnection c(server.port());
    int small = 4096;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c.send("GET /flood HTTP/1.1\r\nhost: x\r\n\r\n");
    for (int i = 0; i < 300 && !cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(cancelled.load());
    // Socket buffers hold a few events; the source was never run ahead.
    EXPECT_LT(produced.load(), 64);
}

TEST(HttpServer, StopClosesIdleConnectionsAndWaitsForStreams) {
    Router r;
    r.add(Method::get, "/hello", [](Request&) -> asio::awaitable<Reply> { co_return text_reply(200, "hi"); });
    r.add(Method::get, "/events", [](Request&) -> asio::awaitable<Reply> {
        Reply reply;
        reply.events = std::make_shared<CountingEvents>(2, std::chrono::milliseconds(1500));
        co_return reply;
    });
    TestServer server(std::move(r));
    RawConnection idle(server.port());
    idle.send("GET /hello HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(idle.read_response());
    RawConnection stream(server.port());
    stream.send("GET /events HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_TRUE(stream.wait_for("data: 0"));
    server.stop();
    idle.read_until_close(std::chrono::seconds(5));
    EXPECT_TRUE(idle.closed());
    EXPECT_FALSE(server.wait_stopped(std::chrono::milliseconds(300)));
    EXPECT_NE(stream.read_until_close(std::chrono::seconds(10)).find("data: 1"), std::string::npos);
    EXPECT_TRUE(server.wait_stopped(std::chrono::seconds(10)));
    EXPECT_THROW(RawConnection again(server.port()), std::runtime_error);
}

TEST(HttpServer, StopRequestedBeforeServingIsNotLost) {
    boost::asio::io_context ioc;
    auto listener = bind_listener(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    auto stop = std::make_shared<StopLatch>();
    stop->request_stop();
    auto done = asio::co_spawn(ioc, serve_until_stopped(std::move(listener), std::make_shared<Router>(), stop),
                               asio::use_future);
    std::thread t([&] { ioc.run(); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ioc.stop();
    t.join();
}

TEST(HttpServer, ListenerIsCloseOnExecAndRebindsAtOnce) {
    boost::asio::io_context ioc;
    std::uint16_t port;
    {
        auto l = bind_listener(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
        port = l.local_endpoint().port();
        EXPECT_TRUE(::fcntl(l.native_handle(), F_GETFD) & FD_CLOEXEC);
        int reuse_port = 1;
        socklen_t len = sizeof reuse_port;
        ::getsockopt(l.native_handle(), SOL_SOCKET, SO_REUSEPORT, &reuse_port, &len);
        EXPECT_EQ(reuse_port, 0);
        // A connection closed by the server side leaves TIME_WAIT behind.
        RawConnection c(port);
        asio::ip::tcp::socket s(ioc);
        l.accept(s);
        s.close();
        c.read_until_close(std::chrono::seconds(2));
    }
    EXPECT_NO_THROW(bind_listener(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), port}));
}

}  // namespace
