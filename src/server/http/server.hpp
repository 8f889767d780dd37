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
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/router.hpp"

namespace tevlo::server::http {

struct ServerLimits {
    std::uint64_t body_limit = 4294967296ULL;  // 4 GiB, chunked bodies included
    std::uint32_t header_limit = 64 * 1024;
    // From a request's first byte to its full headers; also the longest
    // silence before a request, after which the connection closes quietly.
    std::chrono::milliseconds header_timeout{30'000};
    std::chrono::milliseconds body_idle_timeout{60'000};  // longest pause inside a body
    // Once the server has waited `body_rate_grace` in all for a body, the
    // body must keep coming at `body_min_rate` bytes a second on average over
    // that waiting time, or the connection is dropped. Time the server spends
    // on the bytes it has is not counted against the client. 0: no minimum.
    // A body cut for a timeout (its rate, or silence) and headers that are
    // not complete in time are answered 408 before the connection closes.
    std::uint64_t body_min_rate = 16 * 1024;
    std::chrono::milliseconds body_rate_grace{20'000};
    // Open connections at most; 0: connection_cap() of the descriptor limit
    // in force when serving starts. At the cap a new connection closes a
    // stalled event stream; else, as no client address is refused while
    // another holds more connections than it does, a connection of the
    // address that holds the most (more than the newcomer's): its idle
    // connection that waited longest, else its oldest event stream, else its
    // slowest request body; else one of the newcomer's address's own idle
    // connections. When there is none, it is refused (503).
    std::size_t max_connections = 0;
    // Open connections one client address may hold (an IPv6 client counts by
    // its /64 network); none: per_address_share() of the cap; 0: no limit of
    // its own. Beyond it a new connection of that address closes one of the
    // address's own stalled streams or idle connections, else it is refused
    // (503).
    std::optional<std::size_t> max_connections_per_address;
    std::chrono::milliseconds write_timeout{60'000};  // longest stall while sending
    // An event stream whose client has taken none of the bytes sent to it
    // for `stream_stall_timeout` is closed; one stalled for
    // `stream_stall_evict` goes first at the connection cap.
    std::chrono::milliseconds stream_stall_timeout{60'000};
    std::chrono::milliseconds stream_stall_evict{10'000};
    std::uint64_t drain_limit = 1024 * 1024;  // unread body dropped before closing
    std::chrono::milliseconds drain_timeout{1'000};
    // After a 408 the client gets this long to read it while what it still
    // sends is dropped (at most `drain_limit` bytes).
    std::chrono::milliseconds linger_timeout{5'000};
};

// The connection cap for a descriptor limit: half of it (the rest is kept
// for upload and job files), at least 1 and at most 16,384.
std::size_t connection_cap(std::uint64_t descriptor_limit);

// The default share of one client address: a quarter of the connection cap,
// at least 16, at most the cap.
std::size_t per_address_share(std::size_t cap);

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
