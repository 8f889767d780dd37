// Where the webhook of an uploaded job may go, by who created the job: a
// client on another address of this machine (not loopback) reaches none of
// this machine's addresses, written plainly or as IPv4-mapped IPv6; a
// loopback client still does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "api/api_fixture.hpp"
#include "support/local_route.hpp"

namespace {

using namespace tevlo::test;
using namespace std::chrono_literals;

// A service listening on one address of this machine: answers every
// request 200 at once and counts them.
class Listener {
public:
    explicit Listener(const std::string& ip) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listen on " + ip);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Listener() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Connections so far, waiting up to `limit` for `at_least` of them.
    int connections(int at_least, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (count_ < at_least && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        return count_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++count_;
            char buf[4096];
            std::string got;
            pollfd in{c, POLLIN, 0};
            while (got.find("\r\n\r\n") == std::string::npos && ::poll(&in, 1, 2000) > 0) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            const std::string_view reply = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
};

class WebhookReach : public ApiFixture {
protected:
    WebhookReach() : ApiFixture(1) {}

    // Uploads a deck to be slimmed with `webhook`, from `from` (an address of
    // this machine; loopback when none), and waits until the job has given
    // its slot back, which it does after the webhook.
    void compress_with_webhook(const std::string& webhook, const char* from) {
        const std::string body = form_body(
            {{"file", "deck.pptx", test_deck_bytes("minimal.pptx")}, {"webhook_url", std::nullopt, webhook}}, "b0uNd");
        RawConnection c(port_, "127.0.0.1", from);
        c.send("POST /api/v1/compress HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port_) +
               "\r\ncontent-type: multipart/form-data; boundary=b0uNd\r\ncontent-length: " +
               std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body);
        const auto r = c.read_response(30s);
        ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        ASSERT_TRUE(wait_final(job_id_of(*r)));
        for (int i = 0; i < 3000 && state_.execution_slots.free_count() == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(state_.execution_slots.free_count(), 1u);
    }
};

TEST_F(WebhookReach, AClientOnAnotherAddressReachesNoneOfThisMachine) {
    const auto own = own_outside_address(AF_INET);
    if (!own) GTEST_SKIP() << "this machine has no IPv4 address but loopback";
    Listener service(*own);
    const std::string port = std::to_string(service.port());
    const std::string plain = "http://" + *own + ":" + port + "/hook";
    const std::string mapped = "http://[::ffff:" + *own + "]:" + port + "/hook";
    for (const std::string& url : {plain, mapped}) compress_with_webhook(url, own->c_str());
    EXPECT_EQ(service.connections(0, 0ms), 0);
    // A loopback client's job keeps them.
    for (const std::string& url : {plain, mapped}) compress_with_webhook(url, nullptr);
    EXPECT_EQ(service.connections(2, 10s), 2);
}

// An address is this machine's when the kernel routes it here, whether or
// not an interface holds it: with a whole prefix routed "local", a job from
// another address reaches no service of this machine at any address of it.
TEST_F(WebhookReach, AddressesRoutedLocalCountAsThisMachines) {
    tevlo::testing::ScopedLocalRoute route("198.51.100.0/24");
    if (!route.added()) GTEST_SKIP() << route.why_not();
    Listener service("0.0.0.0");
    const std::string port = std::to_string(service.port());
    const std::string plain = "http://198.51.100.7:" + port + "/hook";
    const std::string mapped = "http://[::ffff:198.51.100.7]:" + port + "/hook";
    // The client comes from an address of that prefix: not loopback.
    for (const std::string& url : {plain, mapped}) compress_with_webhook(url, "198.51.100.1");
    EXPECT_EQ(service.connections(0, 0ms), 0);
    // The address does lead to the service: a loopback client's job gets there.
    compress_with_webhook(plain, nullptr);
    EXPECT_EQ(service.connections(1, 10s), 1);
}

}  // namespace
