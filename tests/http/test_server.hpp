/*
 * Runs a router behind a real listening socket, so tests can talk to it as network clients. The
 * constructor binds first, then starts the accept coroutine, whose end is kept as a future, and
 * lastly the threads that drive it. Stopping goes through a latch shared with that coroutine.
 */
#pragma once
// An in-process HTTP server on a free loopback port, run by a few threads.
#include <utility>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/http/server.hpp"

namespace tevlo::test {

class TestServer {
public:
    explicit TestServer(server::http::Router router, server::http::ServerLimits limits = {}, int threads = 4)
        : router_(std::make_shared<server::http::Router>(std::move(router))),
          stop_(std::make_shared<server::http::StopLatch>()) {
        namespace asio = boost::asio;
        // Port 0 lets the system pick a free port, which is then read back for port().
        auto listener = server::http::bind_listener(ioc_.get_executor(),
                                                    {asio::ip::make_address("127.0.0.1"), 0});
        port_ = listener.local_endpoint().port();
        done_ = asio::co_spawn(ioc_, server::http::serve_until_stopped(std::move(listener), router_, stop_, limits),
                               asio::use_future);
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~TestServer() {
        stop();
        // Without this, run() could go on while connections remain open, and the joins below would
        // hang.
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return port_; }
    void stop() { stop_->request_stop(); }
    // True when serving ended within the wait.
    bool wait_stopped(std::chrono::milliseconds wait) {
        return done_.wait_for(wait) == std::future_status::ready;
    }
    boost::asio::io_context& io() { return ioc_; }

private:
    boost::asio::io_context ioc_;
    std::shared_ptr<server::http::Router> router_;
    std::shared_ptr<server::http::StopLatch> stop_;
    std::uint16_t port_ = 0;
    std::future<void> done_;
    std::vector<std::thread> threads_;
};

}  // namespace tevlo::test
