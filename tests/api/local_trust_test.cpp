// Who may use the routes that act on this machine: a table of foreign
// callers, each checked to have changed nothing, and the callers that pass.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "local_server_fixture.hpp"
#include "support/http_client.hpp"
#include "local_test_env.hpp"

namespace tevlo::server::api::test {
namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Writes the headers exactly as listed, in order and with repeats, and adds no Host of its own, so
// a test can send a missing, doubled or foreign one. The length is sent even for an empty body, as
// "content-length: 0", and "connection: close" asks the server to end the connection after its
// reply.
std::string request_text(const std::string& target, const Headers& headers, const std::string& body) {
    std::string out = "POST " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
    return out;
}

// Starts each test with a server that already knows one finished job with a pdf on disk, so the
// save and open routes have a real target and a refusal cannot be mistaken for a missing job. That
// record is also the baseline of one in the job count.
class Trust : public ::testing::Test {
protected:
    Trust() {
        deck_ = server_.tmp() / "deck.pptx";
        std::filesystem::copy_file(real_deck("minimal.pptx"), deck_);
        const auto dir = server_.work_dir() / "1a2b3c4d-5e6";
        std::filesystem::create_directories(dir);
        // The file is really written, in the work folder's subfolder named after the job id,
        // because the record added below points at it.
        fs::write_file(dir / "output.pdf", "pdf");
        jobs::JobRecord r;
        r.id = "1a2b3c4d-5e6";
        r.job_type = jobs::JobKind::process;
        r.state = jobs::JobState::done;
        r.output_name = "deck";
        r.output_dir = dir.string();
        jobs::OutputEntry e;
        e.kind = "pdf";
        e.file_name = "deck.pdf";
        e.file_path = (dir / "output.pdf").string();
        r.outputs.push_back(e);
        server_.add_record(r);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
    // Dumping the path through json adds the quotes and escapes it needs inside the body.
    std::string compress_body() const { return R"({"pptx_path":)" + json(deck_.string()).dump() + "}"; }

    // Nothing happened: no new job, no copy, no opener, no shutdown, and the
    // server still answers.
    void expect_nothing_happened(const std::string& what) {
        // The one job is the record added by the constructor. A test that starts a job of its own
        // can therefore call this only before doing so.
        EXPECT_EQ(server_.job_count(), 1u) << what;
        EXPECT_FALSE(std::filesystem::exists(home_.downloads())) << what;
        // A wait of zero takes the calls recorded so far, without pausing for late ones.
        EXPECT_TRUE(opener_.calls(1, std::chrono::milliseconds(0)).empty()) << what;
        EXPECT_FALSE(server_.shutdown_fired()) << what;
        EXPECT_EQ(server_.get("/api/v1/jobs/1a2b3c4d-5e6").status, 200) << what;
    }

    // Members are built in this order and destroyed in reverse: the home and the opener are in
    // place before the server starts its threads, and go away only after it has stopped.
    TestHome home_;
    RecordingOpener opener_;
    LocalServer server_;
    std::filesystem::path deck_;
};

// Sends each of the 11 callers to each of the 9 routes, 99 requests in all, and checks after each
// caller's round that the state is untouched. Each row departs from an accepted caller in its Host
// or Origin headers; the form row also brings its own content type.
TEST_F(Trust, ForeignCallersChangeNothing) {
    const std::string port = std::to_string(server_.port());
    const std::vector<std::pair<std::string, Headers>> callers = {
        {"foreign origin", {{"host", host()}, {"origin", "http://evil.example"}}},
        {"null origin", {{"host", host()}, {"origin", "null"}}},
        {"origin with another scheme", {{"host", host()}, {"origin", "https://" + host()}}},
        {"two origins", {{"host", host()}, {"origin", "http://" + host()}, {"origin", "http://evil.example"}}},
        {"foreign host", {{"host", "evil.example:" + port}}},
        {"rebound name", {{"host", "127.0.0.1.nip.io:" + port}}},
        {"another port", {{"host", "127.0.0.1:" + std::to_string(server_.port() + 1)}}},
        {"no port", {{"host", "127.0.0.1"}}},
        {"duplicate host", {{"host", host()}, {"host", "evil.example:" + port}}},
        {"same host twice", {{"host", host()}, {"host", host()}}},
        {"cross-site form", {{"host", host()}, {"origin", "https://evil.example"},
                             {"content-type", "application/x-www-form-urlencoded"}}},
    };
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"/api/v1/compress-path", compress_body()},
        {"/api/v1/convert-path", compress_body()},
        {"/api/v1/pdf-path", compress_body()},
        {"/api/v1/jobs/1a2b3c4d-5e6/save/pdf", ""},
        {"/api/v1/jobs/1a2b3c4d-5e6/save-all", ""},
        {"/api/v1/jobs/1a2b3c4d-5e6/save-downloads", ""},
        {"/api/v1/jobs/1a2b3c4d-5e6/open/pdf", ""},
        {"/api/v1/jobs/1a2b3c4d-5e6/open-file", ""},
        {"/__tevlo_shutdown", ""},
    };
    for (const auto& [who, headers] : callers) {
        for (const auto& [target, body] : routes) {
            Headers h = headers;
            // Requests with a body get the JSON type a genuine client would send, so the 403
            // cannot be put down to the content type. The form row keeps its own, and routes
            // without a body get none.
            if (!body.empty() && who != "cross-site form") h.emplace_back("content-type", "application/json");
            const auto r = server_.raw(request_text(target, h, body));
            if (who == "duplicate host" || who == "same host twice") {
                // The HTTP layer refuses a repeated Host before any route runs.
                EXPECT_EQ(r.status, 400) << who << " " << target;
                // Skips only the checks meant for a 403; the check after the inner loop still
                // covers these callers.
                continue;
            }
            EXPECT_EQ(r.status, 403) << who << " " << target;
            // Without this header a browser does not let a page from another origin read the
            // reply.
            EXPECT_FALSE(r.header("access-control-allow-origin")) << who << " " << target;
            // Parsing does not throw here: a body that is not JSON gives a discarded value, which
            // fails the is_object test below.
            const auto j = json::parse(r.body, nullptr, false);
            EXPECT_TRUE(j.is_object() && j.contains("error")) << r.body;
        }
        expect_nothing_happened(who);
    }
}

TEST_F(Trust, TheWorkbenchAndScriptsGetThrough) {
    const std::string port = std::to_string(server_.port());
    const std::vector<Headers> callers = {
        {{"host", host()}},                                        // a script: no Origin
        {{"host", host()}, {"origin", "http://" + host()}},         // the workbench page
        {{"host", "localhost:" + port}, {"origin", "http://localhost:" + port}},
        {{"host", "LOCALHOST:" + port}},
        {{"host", "[::1]:" + port}},
        {{"host", "127.1.2.3:" + port}},
    };
    for (const auto& h : callers) {
        Headers with_type = h;
        with_type.emplace_back("content-type", "application/json");
        const auto r = server_.raw(request_text("/api/v1/compress-path", with_type, compress_body()));
        // The Host entry comes first in each row, so h[0].second names the failing caller.
        EXPECT_EQ(r.status, 202) << h[0].second << " " << r.body;
        EXPECT_FALSE(r.header("access-control-allow-origin"));
    }
    // The job routes of remote clients keep their cross-origin headers.
    EXPECT_TRUE(server_.get("/api/v1/jobs/1a2b3c4d-5e6").header("access-control-allow-origin"));
}

// A script of this user that shuts down its sending side once the request
// is out (as `curl` and many clients may) is still served.
TEST_F(Trust, AClientThatHalfClosesAfterItsRequestGetsThrough) {
    // Each route is paired with its success status: compress-path only accepts a job, hence 202,
    // while the save answers with 200.
    const std::vector<std::pair<std::string, int>> routes = {{"/api/v1/compress-path", 202},
                                                             {"/api/v1/jobs/1a2b3c4d-5e6/save/pdf", 200}};
    for (const auto& [target, status] : routes) {
        // The suffix tells which routes take a JSON body; the save route is sent an empty one and
        // no content type.
        const bool json_body = target.ends_with("-path");
        Headers headers{{"host", host()}};
        if (json_body) headers.emplace_back("content-type", "application/json");
        tevlo::test::RawConnection c(server_.port());
        ASSERT_TRUE(c.send(request_text(target, headers, json_body ? compress_body() : "")));
        // Closes the sending direction only. The server sees end of input after a complete
        // request, and must not take that for a client that has gone away.
        ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
        const auto r = c.read_response(std::chrono::seconds(30));
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, status) << target << " " << r->body;
    }
}

// The steps depend on their order. The other-user check counts on the single seeded job, so it
// precedes the webhook job, and the accepted shutdown comes last because it stops the server.
TEST_F(Trust, OnlyThisUserAndTheHandoffWithoutOrigin) {
    // Same origin is still a web page: refused.
    auto r = server_.raw(request_text("/__tevlo_shutdown", {{"host", host()}, {"origin", "http://" + host()}}, ""));
    EXPECT_EQ(r.status, 403);
    // Another local user (run under uid 65534).
    if (::getuid() == 0 && process::find_on_path("setpriv")) {
        // Switching to another uid needs root, hence the condition above. The request has a valid
        // Host and no Origin, which leaves the user as the ground for refusal.
        for (const std::string target : {"/__tevlo_shutdown", "/api/v1/jobs/1a2b3c4d-5e6/save/pdf",
                                          "/api/v1/jobs/1a2b3c4d-5e6/open/pdf"}) {
            // /dev/tcp is a bash feature, so plain sh would not do. The doubled backslashes reach
            // printf as \r\n, which it turns into line ends, and cat then reads until the server
            // closes the connection.
            const std::string script =
                "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server_.port()) + " && printf 'POST " + target +
                " HTTP/1.1\\r\\nHost: " + host() +
                "\\r\\nContent-Length: 0\\r\\nConnection: close\\r\\n\\r\\n' >&3 && cat <&3";
            process::RunOptions options;
            options.capture_stdout = true;
            options.timeout = std::chrono::seconds(30);
            const auto result = process::run(
                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", "-c", script}, options);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test on the status line.
            EXPECT_EQ(result.out.rfind("HTTP/1.1 403", 0), 0u) << target << ": " << result.out << result.err;
        }
        expect_nothing_happened("another user");
    } else {
        GTEST_LOG_(INFO) << "not root or no setpriv: the other-user case is skipped";
    }
    // A webhook aimed at our own handoff route.
    r = server_.post_json("/api/v1/compress-path",
                          R"({"pptx_path":)" + json(deck_.string()).dump() + R"(,"webhook_url":"http://127.0.0.1:)" +
                              std::to_string(server_.port()) + R"(/__tevlo_shutdown"})");
    ASSERT_EQ(r.status, 202) << r.body;
    const std::string id = json_of(r)["job_id"];
    ASSERT_TRUE(server_.wait_final(id));
    // A final state does not prove that the webhook has been dealt with, so a late call gets half
    // a second to show up before the flag is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(server_.shutdown_fired());

    // The probe's own request: accepted, and the shutdown follows.
    r = server_.raw(request_text("/__tevlo_shutdown", {{"host", host()}}, ""));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"shutting_down"})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The reply can arrive before the signal has fired, so the flag is polled for up to 200 times
    // 10 ms, about two seconds.
    for (int i = 0; i < 200 && !server_.shutdown_fired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(server_.shutdown_fired());
}

// Host and body are ones the server accepts from a loopback client, so the 403 must come from the
// source address of the connection.
TEST(TrustPeer, AClientFromTheMachinesOutsideAddressIsRefused) {
    TestHome home;
    LocalServer server(true);  // listening on 0.0.0.0
    const auto outside = tevlo::test::own_outside_address(AF_INET);
    if (!outside) GTEST_SKIP() << "no non-loopback address";
    // The connection goes to 127.0.0.1 (loopback is the only target), from
    // the outside address as its source.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free source port; only the address is fixed by
    // the bind.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, outside->c_str(), &from.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server.port());
    // Whether a non-loopback source may reach loopback is up to the system, so a failed connect
    // skips the test instead of failing it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        GTEST_SKIP() << "this kernel does not route " << *outside << " to loopback";
    }
    const std::string deck = json((server.tmp() / "d.pptx").string()).dump();
    std::filesystem::copy_file(real_deck("minimal.pptx"), server.tmp() / "d.pptx");
    const std::string req = request_text(
        "/api/v1/compress-path",
        {{"host", "127.0.0.1:" + std::to_string(server.port())}, {"content-type", "application/json"}},
        R"({"pptx_path":)" + deck + "}");
    // MSG_NOSIGNAL turns a connection closed by the server into an error return, where a SIGPIPE
    // would end the whole test program.
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    // Reads until the server closes the connection, as the request asks, or until an error; what
    // arrived by then is judged below.
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
    // No record is seeded in this test, so the count stays at zero, not one as in the fixture
    // above.
    EXPECT_EQ(server.job_count(), 0u);
}

}  // namespace
}  // namespace tevlo::server::api::test
