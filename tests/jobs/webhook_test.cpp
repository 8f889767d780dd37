// The webhook: its request, its transports and the addresses it refuses.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "server/jobs/webhook.hpp"
#include "support/http_client.hpp"
#include "webhook_receiver.hpp"

namespace tevlo::server::jobs::testing {
namespace {

using namespace std::chrono_literals;

sockaddr_in v4(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

sockaddr_in6 v6(const char* ip, std::uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a.sin6_addr);
    return a;
}

bool allowed(const std::string& ip, std::uint16_t port, const WebhookRules& rules) {
    if (ip.find(':') != std::string::npos) {
        auto a = v6(ip.c_str(), port);
        return webhook_address_allowed(reinterpret_cast<sockaddr*>(&a), sizeof a, rules);
    }
    auto a = v4(ip.c_str(), port);
    return webhook_address_allowed(reinterpret_cast<sockaddr*>(&a), sizeof a, rules);
}

TEST(WebhookAddress, RefusedAndAllowedTargets) {
    struct Row {
        const char* ip;
        std::uint16_t port;
        bool loopback_client;
        bool allowed;
    };
    const std::uint16_t own = 18880;
    const Row rows[] = {
        {"169.254.169.254", 80, true, false},  // cloud metadata
        {"0.0.0.0", 80, true, false},          {"224.0.0.1", 80, true, false},
        {"255.255.255.255", 80, true, false},  {"127.0.0.1", 80, false, false},
        {"127.0.0.1", 80, true, true},         {"127.1.2.3", own, true, false},
        {"10.1.2.3", 80, false, true},         {"192.168.1.5", 443, false, true},
        {"172.16.0.9", own, false, true},      // another machine's port 18880
        {"93.184.216.34", 443, false, true},   {"::1", 80, false, false},
        {"::1", 80, true, true},               {"::1", own, true, false},
        {"::", 80, true, false},               {"fe80::1", 80, true, false},
        {"ff02::1", 80, true, false},          {"::ffff:169.254.169.254", 80, true, false},
        {"::ffff:127.0.0.1", 80, false, false}, {"2001:db8::1", 443, false, true},
    };
    for (const Row& row : rows) {
        WebhookRules rules;
        rules.allow_loopback = row.loopback_client;
        rules.server_port = own;
        EXPECT_EQ(allowed(row.ip, row.port, rules), row.allowed)
            << row.ip << " port " << row.port << " loopback client " << row.loopback_client;
    }
}

// This machine's own addresses, as its interfaces hold them: a job from
// another machine reaches none of them on any port, written plainly or as
// an IPv4-mapped IPv6 address; a loopback client's job reaches them on every
// port but the server's.
TEST(WebhookAddress, ThisMachinesOwnAddresses) {
    const auto own4 = tevlo::test::own_outside_address(AF_INET);
    const auto own6 = tevlo::test::own_outside_address(AF_INET6);
    // With one family present the test still runs on that one; it is skipped when both are
    // missing.
    if (!own4 && !own6) GTEST_SKIP() << "this machine has no address but loopback and link-local ones";
    const std::uint16_t server = 18880;
    std::vector<std::string> forms;
    if (own4) forms = {*own4, "::ffff:" + *own4};
    if (own6) forms.push_back(*own6);
    for (const std::string& ip : forms) {
        for (const bool loopback_client : {false, true}) {
            WebhookRules rules;
            rules.allow_loopback = loopback_client;
            rules.server_port = server;
            EXPECT_FALSE(allowed(ip, server, rules)) << ip << " loopback client " << loopback_client;
            // The expected result is the flag itself: on a port other than the server's, a
            // loopback client gets through and another machine's job does not.
            EXPECT_EQ(allowed(ip, 8080, rules), loopback_client) << ip << " loopback client " << loopback_client;
        }
    }
}

TEST(WebhookAddress, OwnPortRefusedOnEveryLocalAddress) {
    // The address the machine uses to reach outside is one of its own.
    WebhookRules rules;
    rules.server_port = 18880;
    auto lo = v4("127.0.0.1", 18880);
    // With loopback allowed, the port is the one thing left that can refuse this address.
    rules.allow_loopback = true;
    EXPECT_FALSE(webhook_address_allowed(reinterpret_cast<sockaddr*>(&lo), sizeof lo, rules));
}

TEST(WebhookUrl, OnlyLowerCaseHttpAndHttpsWithinLimits) {
    EXPECT_TRUE(webhook_url_acceptable("http://10.0.0.1:8080/hook?x=1"));
    EXPECT_TRUE(webhook_url_acceptable("https://hooks.example/a"));
    EXPECT_FALSE(webhook_url_acceptable("HTTP://10.0.0.1/"));
    EXPECT_FALSE(webhook_url_acceptable("ftp://10.0.0.1/"));
    EXPECT_FALSE(webhook_url_acceptable("file:///etc/passwd"));
    EXPECT_FALSE(webhook_url_acceptable("https://"));
    // A line break inside the URL would otherwise end the request line and smuggle in a header of
    // its own.
    EXPECT_FALSE(webhook_url_acceptable("http://10.0.0.1/a\r\nX-Evil: 1"));
    EXPECT_FALSE(webhook_url_acceptable("http://user:pw@10.0.0.1/"));
    EXPECT_TRUE(webhook_url_acceptable("https://10.0.0.1/" + std::string(2048 - 17, 'a')));
    EXPECT_FALSE(webhook_url_acceptable("https://10.0.0.1/" + std::string(2049 - 17, 'a')));
}

TEST(WebhookPost, HttpRequestCarriesExactlyTheFourHeadersAndTheBody) {
    WebhookReceiver rx;
    WebhookRules rules;
    rules.allow_loopback = true;
    // The two Chinese characters take three bytes each in UTF-8, so the body is 27 bytes but 23
    // characters. A Content-Length that counted characters would fail the comparison below.
    const std::string body = R"({"id":"x","stage":"中文"})";
    // The braces and brackets must arrive as written, not be expanded into several URLs.
    EXPECT_EQ(post_webhook(rx.base_url() + "/hook/path?q=1&r={a,b}[1-3]", body, rules), 200);
    ASSERT_TRUE(rx.wait_for(1));
    const std::string expected = "POST /hook/path?q=1&r={a,b}[1-3] HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(rx.port()) +
                                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // The whole request is compared, so an added header, a changed order or different letter case
    // fails the test.
    EXPECT_EQ(rx.requests().at(0), expected);
}

TEST(WebhookPost, HttpsWithALargeBody) {
    WebhookReceiver rx(WebhookReceiver::Mode::tls);
    WebhookRules rules;
    rules.allow_loopback = true;
    // The receiver's certificate is self-signed, so the client has to be given it as a root for
    // the handshake to succeed.
    rules.ca_file = rx.certificate_file().string();
    // The 3 MiB of filler spans many TLS records, so the receiver has to gather the body over many
    // reads.
    const std::string body = "{\"logs\":\"" + std::string(3 << 20, 'x') + "\"}";  // far beyond an argument
    EXPECT_EQ(post_webhook(rx.base_url() + "/tls", body, rules), 200);
    ASSERT_TRUE(rx.wait_for(1));
    const std::string req = rx.requests().at(0);
    EXPECT_EQ(req.rfind("POST /tls HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(req.substr(req.size() - body.size()), body);
}

TEST(WebhookPost, RefusedTargetsReceiveNothing) {
    WebhookReceiver rx;
    WebhookRules rules;  // the job came from another machine: loopback refused
    // A result of 0 stands for no HTTP status at all, as opposed to the 200 of a delivered post.
    EXPECT_EQ(post_webhook(rx.base_url() + "/", "{}", rules), 0);
    rules.allow_loopback = true;
    rules.server_port = rx.port();  // pretend the receiver is this server
    EXPECT_EQ(post_webhook(rx.base_url() + "/", "{}", rules), 0);
    EXPECT_EQ(post_webhook("http://localhost:" + std::to_string(rx.port()) + "/", "{}", rules), 0);
    // This waits the full 300 ms when all goes well. The receiver also records an empty request
    // when a client connects and closes without sending, so even a bare connection from one of the
    // three posts would show up here.
    EXPECT_FALSE(rx.wait_for(1, 300ms));
}

TEST(WebhookPost, TheWholeExchangeIsBounded) {
    WebhookReceiver slow(WebhookReceiver::Mode::plain, 2500ms);
    WebhookRules rules;
    rules.allow_loopback = true;
    rules.timeout_ms = 1000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(post_webhook(slow.base_url() + "/", "{}", rules), 0);
    // The reply would come after 2500 ms, so returning in under 2400 ms shows that the 1000 ms
    // timeout ended the call. The receiver's destructor still waits for the rest of the delay,
    // outside the measured time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2400ms);
}

}  // namespace
}  // namespace tevlo::server::jobs::testing
