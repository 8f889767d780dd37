#pragma once
// A local webhook endpoint for tests: listens on 127.0.0.1 (plain TCP or
// TLS with a certificate made at start-up), records every raw request and
// answers 200 after an optional delay.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tevlo::server::jobs::testing {

class WebhookReceiver {
public:
    enum class Mode { plain, tls };
    explicit WebhookReceiver(Mode mode = Mode::plain, std::chrono::milliseconds reply_delay = {});
    ~WebhookReceiver();

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string base_url() const;
    // PEM file of the TLS certificate (trusted by the test's client).
    const std::filesystem::path& certificate_file() const { return cert_file_; }

    std::vector<std::string> requests() const;
    // Waits until `n` requests arrived; false after `limit`.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    void serve();
    std::string read_request(int fd, void* ssl);

    Mode mode_;
    std::chrono::milliseconds delay_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    void* ctx_ = nullptr;
    std::filesystem::path cert_file_;
    std::thread thread_;
    bool stopping_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> requests_;
};

}  // namespace tevlo::server::jobs::testing
