#pragma once
// The HTTP/1.1 server: listener, connections, limits and graceful stop.
#include <utility>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/router.hpp"

namespace tevlo::server::http {

struct ServerLimits {
    std::uint64_t body_limit = 4294967296ULL;  // 4 GiB, chunked bodies included
    std::uint32_t header_limit = 64 * 1024;
    std::chrono::milliseconds header_timeout{30'000};  // from connection or previous reply to full headers
    std::chrono::milliseconds body_idle_timeout{60'000};  // longest pause inside a body
    // Once the server has waited `body_rate_grace` in all for a body, the
    // body must keep coming at `body_min_rate` bytes a second on average over
    // that waiting time, or the connection is dropped. Time the server spends
    // on the bytes it has is not counted against the client. 0: no minimum.
    std::uint64_t body_min_rate = 16 * 1024;
    std::chrono::milliseconds body_rate_grace{20'000};
    // Open connections at most; 0: connection_cap() of the descriptor limit
    // in force when serving starts. At the cap a new connection closes the
    // oldest one that waits for a request; when none does, it is refused.
    std::size_t max_connections = 0;
    std::chrono::milliseconds write_timeout{60'000};  // longest stall while sending
    std::uint64_t drain_limit = 1024 * 1024;  // unread body dropped before closing
    std::chrono::milliseconds drain_timeout{1'000};
};

// The connection cap for a descriptor limit: half of it (the rest is kept
// for upload and job files), at least 1 and at most 16,384.
std::size_t connection_cap(std::uint64_t descriptor_limit);

// A latch that stops serving: once requested it stays requested, so a stop
// asked for before serving has begun is not lost. Thread-safe.
class StopLatch {
public:
    void request_stop();
    bool stop_requested() const noexcept { return stopped_.load(); }
    // Runs `fn` once when the stop is requested (at once when it already
    // was). Callbacks run on the thread that requests the stop.
    void on_stop(std::function<void()> fn);

private:
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::vector<std::function<void()>> callbacks_;
};

// A TCP listener on `endpoint`: backlog 128, SO_REUSEADDR (never
// SO_REUSEPORT), close-on-exec. Throws boost::system::system_error with the
// system's error.
boost::asio::ip::tcp::acceptor bind_listener(const boost::asio::any_io_executor& executor,
                                             const boost::asio::ip::tcp::endpoint& endpoint);

// Serves `router` on `listener` until `stop` is requested, then stops
// accepting, lets requests in progress (event streams included) finish,
// closes idle connections, and completes when the last connection has ended.
// Connections run on event loops of their own, one thread each.
boost::asio::awaitable<void> serve_until_stopped(boost::asio::ip::tcp::acceptor listener,
                                                 std::shared_ptr<const Router> router,
                                                 std::shared_ptr<StopLatch> stop, ServerLimits limits = {});

}  // namespace tevlo::server::http
