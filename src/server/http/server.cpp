#include "server/http/server.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <list>
#include <thread>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/machine.hpp"
#include "core/text.hpp"

namespace tevlo::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------
// Stop latch

void StopLatch::request_stop() {
    std::vector<std::function<void()>> run;
    {
        std::lock_guard lock(mutex_);
        if (stopped_.exchange(true)) return;
        run.swap(callbacks_);
    }
    for (auto& fn : run) fn();
}

void StopLatch::on_stop(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (!stopped_.load()) {
            callbacks_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

// ---------------------------------------------------------------------------
// Listener

tcp::acceptor bind_listener(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) throw boost::system::system_error(error_code(errno, boost::system::system_category()));
    tcp::acceptor acceptor(executor);
    error_code ec;
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        throw boost::system::system_error(ec);
    }
    // Rebinding over connections in TIME_WAIT must work at once; the port is
    // never shared with another listener (no SO_REUSEPORT).
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    acceptor.bind(endpoint);
    acceptor.listen(128);
    return acceptor;
}

namespace {

constexpr std::size_t body_buffer_size = 64 * 1024;
constexpr std::size_t idle_buffer_size = 4 * 1024;
constexpr std::string_view last_chunk = "0\r\n\r\n";
constexpr std::string_view crlf = "\r\n";

bool is_connection_error(const error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused || ec == asio::error::network_reset ||
           ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
           ec == asio::error::timed_out || ec == asio::error::shut_down;
}

using Clock = std::chrono::steady_clock;

// Cancels the stream's operations once `until` has passed: they end with
// operation_aborted and fired() is true. Unlike the stream's own timeouts it
// leaves the socket open, so that the client can still be told why. Lives
// on the connection's loop.
class Deadline {
public:
    Deadline(beast::tcp_stream& stream, Clock::time_point until)
        : state_(std::make_shared<State>()), timer_(stream.get_executor(), until) {
        stream.expires_never();
        timer_.async_wait([state = state_, s = &stream](const error_code& ec) {
            // Disarmed: the operation ended first; the stream may be gone.
            if (ec || !state->armed) return;
            state->fired = true;
            s->cancel();
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        state_->armed = false;
        timer_.cancel();
    }
    bool fired() const { return state_->fired; }

private:
    struct State {
        bool armed = true;
        bool fired = false;
    };
    std::shared_ptr<State> state_;
    asio::steady_timer timer_;
};

// The key a client is counted under for the per-address limit: its IPv4
// address (an IPv4-mapped IPv6 one unwrapped), or the /64 network of an
// IPv6 address, as raw bytes.
std::string client_key(const tcp::endpoint& peer) {
    auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return std::string(bytes.begin(), bytes.end());
    }
    const auto bytes = address.to_v6().to_bytes();
    return std::string(1, '6') + std::string(bytes.begin(), bytes.begin() + 8);
}

// ---------------------------------------------------------------------------
// Shared bookkeeping of one serving run

constexpr const char* too_many_connections = "too many connections; retry later";
constexpr const char* too_many_from_address = "too many connections from this address; retry later";

// Where a connection stands; read across threads to choose which
// connection to close when a limit is reached.
enum class Phase : int {
    waiting,    // for a request, of which nothing has arrived yet
    receiving,  // a request's headers, some of which have arrived
    body,       // a request whose body is still coming (its handler runs)
    busy,       // a request's handler or its reply
    streaming,  // an event stream
};

// What a connection holds, as far as making room for a newer one goes; in
// the order in which such connections are closed.
enum class Kind : unsigned {
    stalled_stream,  // an event stream whose client has taken nothing for a while
    waiting,
    receiving,
    stream,
    body,
    busy,  // never closed
};
constexpr unsigned bit(Kind k) { return 1u << static_cast<unsigned>(k); }
// Connections whose loss costs their client nothing it cannot redo at once.
constexpr unsigned idle_kinds = bit(Kind::stalled_stream) | bit(Kind::waiting) | bit(Kind::receiving);
// What an address may lose to one that holds fewer connections than it.
constexpr unsigned share_kinds = idle_kinds | bit(Kind::stream) | bit(Kind::body);

// Average bytes a second since `since`, taken over at least a second.
double average_rate(std::uint64_t bytes, Clock::rep since, Clock::rep now) {
    const auto elapsed = std::max<Clock::duration>(Clock::duration(now - since), std::chrono::seconds(1));
    return static_cast<double>(bytes) / std::chrono::duration<double>(elapsed).count();
}

struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    tcp::endpoint peer;
    std::string client;  // client_key() of the peer
    bool stopping = false;  // the connection's loop only
    std::atomic<Phase> phase{Phase::waiting};
    std::atomic<Clock::rep> phase_since{Clock::now().time_since_epoch().count()};
    // An event stream whose client has stopped taking its bytes: since when
    // (0: it takes them, or this is no stream). Written on the connection's loop.
    std::atomic<Clock::rep> stalled_since{0};
    // Requests whose headers have come; of the latest, the body bytes read
    // and since when its body has been awaited.
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> body_received{0};
    std::atomic<Clock::rep> body_since{0};
    // Chosen to be closed for a newer connection: set and cleared under the
    // registry's lock, with the reason and the kinds the choice may close.
    // The connection's own loop looks at it too: a request that completes
    // its headers after the choice is refused with `evict_reason` rather
    // than served, so a connection chosen while it waited never stays on.
    std::atomic<bool> evicting{false};
    const char* evict_reason = nullptr;
    unsigned evict_kinds = 0;
    // Being closed to make room, and why; what wakes the event stream it
    // sends. The connection's loop only.
    std::optional<std::string> evicted;
    std::function<void()> on_evicted;
    std::list<Connection*>::iterator self;

    void enter(Phase p) {
        phase_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        phase.store(p);  // sequentially consistent: see Registry::choose_eviction
    }
    bool between_requests() const {
        const Phase p = phase.load(std::memory_order_acquire);
        return p == Phase::waiting || p == Phase::receiving;
    }
    // Stalled for at least `least`; the moment it began in `since`.
    bool stalled(Clock::rep now, Clock::duration least, Clock::rep& since) const {
        since = stalled_since.load(std::memory_order_relaxed);
        return since != 0 && now - since >= least.count();
    }
    Kind kind(Clock::rep now, Clock::duration stall_evict) const {
        Clock::rep since = 0;
        switch (phase.load()) {
            case Phase::waiting: return Kind::waiting;
            case Phase::receiving: return Kind::receiving;
            case Phase::body: return Kind::body;
            case Phase::streaming: return stalled(now, stall_evict, since) ? Kind::stalled_stream : Kind::stream;
            case Phase::busy: break;
        }
        return Kind::busy;
    }
    // Its place among connections of kind `k`, the lowest closed first: the
    // longest stalled or waiting, the slowest body.
    double order(Kind k, Clock::rep now) const {
        if (k == Kind::stalled_stream) return static_cast<double>(stalled_since.load(std::memory_order_relaxed));
        if (k == Kind::body)
            return average_rate(body_received.load(std::memory_order_relaxed),
                                body_since.load(std::memory_order_relaxed), now);
        return static_cast<double>(phase_since.load(std::memory_order_relaxed));
    }
};

// Stops what `c` is doing so that it closes: a connection between requests
// ends, an event stream ends, a body's next read fails; each is told `why`
// where it can be (see run_connection). The connection's loop only.
void interrupt(Connection& c, std::string why) {
    c.evicted = std::move(why);
    if (c.on_evicted) c.on_evicted();
    c.stream.cancel();
}

// The open connections of one serving run. An entry stays valid while it is
// listed: a connection's task removes it before letting go of the connection.
struct Registry {
    explicit Registry(Clock::duration stall_evict) : stall_evict(stall_evict) {}

    std::mutex mutex;
    std::list<Connection*> connections;  // newest first
    std::size_t evicting = 0;  // listed connections chosen to be closed
    struct Count {
        std::size_t open = 0;
        std::size_t evicting = 0;
    };
    std::unordered_map<std::string, Count> per_client;
    bool stopping = false;
    const Clock::duration stall_evict;

    // Listed connections that are not about to close, in all and of `client`.
    std::size_t open() const { return connections.size() - evicting; }
    std::size_t open_of(const std::string& client) const {
        auto it = per_client.find(client);
        return it == per_client.end() ? 0 : it->second.open - it->second.evicting;
    }
    void add(Connection* c) {
        connections.push_front(c);
        c->self = connections.begin();
        ++per_client[c->client].open;
    }
    void remove(Connection* c) {
        connections.erase(c->self);
        if (c->evicting) unmark(c);
        auto it = per_client.find(c->client);
        if (--it->second.open == 0) per_client.erase(it);
    }
    void unmark(Connection* c) {
        c->evicting.store(false);
        --evicting;
        --per_client[c->client].evicting;
    }

    // Whether `c`, chosen, may be closed now: it still does what the choice
    // may close. The connection's loop, where its phase changes.
    bool closable(const Connection& c) const {
        return c.evicting && (c.evict_kinds & bit(c.kind(Clock::now().time_since_epoch().count(), stall_evict)));
    }

    // Which connections a choice may close: those of `kinds`; of the address
    // `only` when given; when `richer_than` is given, only those of other
    // addresses that hold more open connections than it, of the address that
    // holds the most first.
    struct Want {
        unsigned kinds;
        const std::string* only = nullptr;
        const std::string* richer_than = nullptr;
    };

    // The connection to close so that a newer one can be served, of the
    // kinds wanted in the order of Kind and, within one kind, the longest
    // stalled or waiting first and the slowest body first. None when no
    // connection qualifies. Marks it, with `reason` for a request that still
    // completes on it; call with the lock held.
    std::shared_ptr<Connection> choose_eviction(const char* reason, const Want& want) {
        // A waiting connection may begin a request while it is chosen: its
        // loop sets the phase, then looks at the mark; this sets the mark,
        // then looks at the phase again. One of the two sees the other.
        std::vector<Connection*> passed;
        while (Connection* c = pick(want, passed)) {
            c->evict_reason = reason;
            c->evict_kinds = want.kinds;
            c->evicting.store(true);
            if (!(want.kinds & bit(c->kind(Clock::now().time_since_epoch().count(), stall_evict)))) {
                c->evicting.store(false);
                passed.push_back(c);
                continue;
            }
            ++evicting;
            ++per_client[c->client].evicting;
            return c->shared_from_this();
        }
        return nullptr;
    }

    // Room for a new connection of `client` at the connection cap. A stream
    // whose client has stopped reading goes first, whoever holds it. Then the
    // rule that every limit shares: an address is not refused while another
    // holds more than it does, so a connection of the address that holds the
    // most (more than `client`) closes. Else one of the client's own idle
    // connections. None: the new one is refused.
    std::shared_ptr<Connection> make_room(const std::string& client) {
        if (auto c = choose_eviction(too_many_connections, {bit(Kind::stalled_stream)})) return c;
        if (auto c = choose_eviction(too_many_connections, {share_kinds, nullptr, &client})) return c;
        return choose_eviction(too_many_connections, {idle_kinds, &client});
    }

private:
    Connection* pick(const Want& want, const std::vector<Connection*>& passed) const {
        const Clock::rep now = Clock::now().time_since_epoch().count();
        const std::size_t floor = want.richer_than ? open_of(*want.richer_than) : 0;
        Connection* best = nullptr;
        std::size_t best_held = 0;
        Kind best_kind = Kind::busy;
        double best_order = 0;
        for (Connection* c : connections) {
            if (c->evicting || (want.only && c->client != *want.only)) continue;
            std::size_t held = 0;
            if (want.richer_than) {
                if (c->client == *want.richer_than) continue;
                held = open_of(c->client);
                if (held <= floor) continue;
            }
            const Kind k = c->kind(now, stall_evict);
            if (!(want.kinds & bit(k))) continue;
            if (std::find(passed.begin(), passed.end(), c) != passed.end()) continue;
            const double order = c->order(k, now);
            // The list is newest first: on a tie the older one wins.
            if (!best || held > best_held ||
                (held == best_held && (k < best_kind || (k == best_kind && order <= best_order)))) {
                best = c;
                best_held = held;
                best_kind = k;
                best_order = order;
            }
        }
        return best;
    }
};

// Closes `conn`, chosen by choose_eviction, on its own loop unless it has
// since begun what the choice may not close (a request, a stream's client
// taking its bytes again).
void evict(const std::shared_ptr<Registry>& registry, std::shared_ptr<Connection> conn) {
    auto ex = conn->stream.get_executor();
    asio::post(ex, [registry, conn = std::move(conn)] {
        // The phase and the stall change only on this loop: nothing can
        // begin between the look and the close.
        if (registry->closable(*conn)) {
            interrupt(*conn, conn->evict_reason);
            return;
        }
        std::lock_guard lock(registry->mutex);
        if (conn->evicting) registry->unmark(conn.get());
    });
}

// ---------------------------------------------------------------------------
// Body source of one request

// "16 KiB" for whole KiB, else bytes ("1000 bytes").
std::string amount_text(std::uint64_t bytes) {
    if (bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
    return fmt::format("{} bytes", bytes);
}

// "60 s" for whole seconds, else milliseconds ("400 ms").
std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

// What a body is called in the texts that cut it: "upload" for a form
// upload (multipart/form-data), "request body" for any other.
std::string_view body_name(const bhttp::request_parser<bhttp::buffer_body>& parser) {
    const auto& req = parser.get();
    auto it = req.find(bhttp::field::content_type);
    if (it == req.end()) return "request body";
    std::string_view type(it->value().data(), it->value().size());
    type = text::trim_ows(type.substr(0, type.find(';')));
    return text::iequals_ascii(type, "multipart/form-data") ? "upload" : "request body";
}

// A hold on the body of one request of a connection (its number among the
// connection's requests), for use from other threads.
class ConnectionBodyHandle final : public BodyHandle {
public:
    ConnectionBodyHandle(std::weak_ptr<Connection> conn, std::uint64_t request)
        : conn_(std::move(conn)), request_(request) {}

    double rate() const override {
        auto c = conn_.lock();
        if (!c || c->requests.load() != request_) return 0;
        return average_rate(c->body_received.load(std::memory_order_relaxed),
                            c->body_since.load(std::memory_order_relaxed), Clock::now().time_since_epoch().count());
    }

    void cut(std::string why) override {
        auto c = conn_.lock();
        if (!c) return;
        auto ex = c->stream.get_executor();
        asio::post(ex, [c = std::move(c), request = request_, why = std::move(why)]() mutable {
            // Only while this body still comes: a body in whole is answered.
            if (c->requests.load() == request && c->phase.load() == Phase::body && !c->evicted)
                interrupt(*c, std::move(why));
        });
    }

private:
    std::weak_ptr<Connection> conn_;
    std::uint64_t request_;
};

class ConnectionBody final : public BodySource {
public:
    ConnectionBody(Connection& conn, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::buffer_body>& parser,
                   const ServerLimits& limits, bool expect_continue)
        : conn_(conn), stream_(conn.stream), buffer_(buffer), parser_(parser), limits_(limits),
          expect_continue_(expect_continue), name_(body_name(parser)) {
        // A body of known length is read straight from the socket into the
        // caller's buffer (no copy through the parser, no 64 KiB cap).
        if (!parser.chunked() && parser.content_length() && !parser.is_done()) {
            direct_ = true;
            remaining_ = *parser.content_length();
        }
        if (!complete()) {
            conn_.body_received.store(0, std::memory_order_relaxed);
            conn_.body_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            conn_.enter(Phase::body);
        }
    }

    asio::awaitable<std::size_t> read_some(std::span<char> out) override {
        if (out.empty() || complete()) co_return 0;
        if (conn_.evicted) cut();
        if (failed_) throw BodyError("the request body could not be read");
        if (expect_continue_ && !continue_sent_) {
            continue_sent_ = true;
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            error_code ec;
            stream_.expires_after(limits_.write_timeout);
            co_await asio::async_write(stream_, asio::buffer(cont.data(), cont.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) fail(ec);
        }
        std::size_t n = 0;
        if (direct_) n = co_await read_direct(out);
        else n = co_await read_parsed(out);
        conn_.body_received.store(received_, std::memory_order_relaxed);
        // A body in whole can no longer be cut: its request is answered.
        if (complete()) conn_.enter(Phase::busy);
        co_return n;
    }

    bool complete() const override { return direct_ ? remaining_ == 0 : parser_.is_done(); }
    std::shared_ptr<BodyHandle> handle() override {
        return std::make_shared<ConnectionBodyHandle>(conn_.weak_from_this(), conn_.requests.load());
    }
    bool failed() const { return failed_; }
    // Why the body was cut for taking too long; none when it was not.
    const std::optional<std::string>& timeout() const { return timeout_; }
    // Why the body was cut to make room (see interrupt); none when it was not.
    const std::optional<std::string>& cut_reason() const { return cut_; }

private:
    asio::awaitable<std::size_t> read_parsed(std::span<char> out) {
        // Read the body in large pieces: the buffer otherwise stays at the
        // size the headers needed, and every read would bring a few hundred
        // bytes. Given back after the request (see run_connection).
        if (buffer_.capacity() < body_buffer_size) buffer_.reserve(body_buffer_size);
        while (true) {
            auto& body = parser_.get().body();
            body.data = out.data();
            body.size = out.size();
            body.more = true;
            error_code ec;
            const Allowance allowance = wait_allowance();
            const auto started = Clock::now();
            bool timed_out = false;
            {
                Deadline deadline(stream_, started + allowance.length);
                co_await bhttp::async_read_some(stream_, buffer_, parser_,
                                                asio::redirect_error(asio::use_awaitable, ec));
                timed_out = deadline.fired() && ec == asio::error::operation_aborted;
            }
            waited_ += Clock::now() - started;
            if (conn_.evicted) cut();
            if (timed_out) time_out(allowance.rate);
            const std::size_t n = out.size() - parser_.get().body().size;
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) fail(ec);
            received_ += n;
            if (n > 0 || parser_.is_done()) co_return n;
        }
    }

    asio::awaitable<std::size_t> read_direct(std::span<char> out) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
        std::size_t n = 0;
        if (buffer_.size() > 0) {
            n = asio::buffer_copy(asio::buffer(out.data(), want), buffer_.data());
            buffer_.consume(n);
        } else {
            // Take what the socket already holds without a trip through the
            // scheduler; wait only when it is empty.
            const ssize_t got = ::recv(stream_.socket().native_handle(), out.data(), want, MSG_DONTWAIT);
            if (got > 0) {
                remaining_ -= static_cast<std::uint64_t>(got);
                received_ += static_cast<std::uint64_t>(got);
                co_return static_cast<std::size_t>(got);
            }
            if (got == 0) fail(bhttp::error::partial_message);
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                fail(error_code(errno, boost::system::system_category()));
            error_code ec;
            const Allowance allowance = wait_allowance();
            const auto started = Clock::now();
            bool timed_out = false;
            {
                Deadline deadline(stream_, started + allowance.length);
                n = co_await stream_.async_read_some(asio::buffer(out.data(), want),
                                                     asio::redirect_error(asio::use_awaitable, ec));
                timed_out = deadline.fired() && ec == asio::error::operation_aborted;
            }
            waited_ += Clock::now() - started;
            if (conn_.evicted) cut();
            if (timed_out) time_out(allowance.rate);
            if (ec == asio::error::eof) fail(bhttp::error::partial_message);
            if (ec) fail(ec);
        }
        remaining_ -= n;
        received_ += n;
        co_return n;
    }

    // How long the next wait for body bytes may last: the silence limit, or
    // less when the body would then fall below the minimum average rate
    // (`rate` tells which). Throws BodyError when it already has.
    struct Allowance {
        Clock::duration length;
        bool rate;
    };
    Allowance wait_allowance() {
        Allowance allowance{limits_.body_idle_timeout, false};
        if (limits_.body_min_rate == 0) return allowance;
        // The waiting time that the bytes received so far pay for.
        const auto earned = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(received_) / static_cast<double>(limits_.body_min_rate)));
        const Clock::duration budget = std::max<Clock::duration>(limits_.body_rate_grace, earned);
        if (waited_ >= budget) time_out(true);
        if (budget - waited_ < allowance.length) allowance = {budget - waited_, true};
        return allowance;
    }

    [[noreturn]] void time_out(bool rate) {
        timeout_ = rate ? fmt::format("{} too slow: under {}/s, stopped", name_, amount_text(limits_.body_min_rate))
                        : fmt::format("{} stalled: nothing received for {}, stopped", name_,
                                      duration_text(limits_.body_idle_timeout));
        stop(*timeout_);
    }

    [[noreturn]] void cut() {
        cut_ = *conn_.evicted;
        stop(*cut_);
    }

    [[noreturn]] void fail(const error_code& ec) {
        if (conn_.evicted) cut();
        stop(ec.message());
    }

    [[noreturn]] void stop(const std::string& why) {
        failed_ = true;
        conn_.enter(Phase::busy);
        throw BodyError(why);
    }

    Connection& conn_;
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    bhttp::request_parser<bhttp::buffer_body>& parser_;
    const ServerLimits& limits_;
    bool expect_continue_;
    std::string_view name_;
    bool continue_sent_ = false;
    bool failed_ = false;
    bool direct_ = false;
    std::uint64_t remaining_ = 0;
    std::uint64_t received_ = 0;  // body bytes handed out
    std::chrono::steady_clock::duration waited_{};  // time spent waiting for the client's bytes
    std::optional<std::string> timeout_;
    std::optional<std::string> cut_;
};

// ---------------------------------------------------------------------------
// Writing replies

std::string reply_head(const Reply& reply, bool keep_alive, std::optional<std::uint64_t> content_length, bool chunked) {
    std::string head;
    head.reserve(256);
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status));
    head += fmt::format("HTTP/1.1 {} {}\r\n", reply.status, std::string_view(reason.data(), reason.size()));
    for (const auto& [name, value] : reply.headers) {
        if (text::iequals_ascii(name, "content-length") || text::iequals_ascii(name, "connection") ||
            text::iequals_ascii(name, "transfer-encoding"))
            continue;
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (content_length) head += fmt::format("content-length: {}\r\n", *content_length);
    if (chunked) head += "transfer-encoding: chunked\r\n";
    if (!keep_alive) head += "connection: close\r\n";
    head += "\r\n";
    return head;
}

// Writes as much as the socket takes at once without waiting; the bytes
// written. -1 on a socket error.
ssize_t send_now(int fd, std::vector<asio::const_buffer>& buffers) {
    std::vector<iovec> iov;
    iov.reserve(buffers.size());
    for (const auto& b : buffers)
        if (b.size()) iov.push_back({const_cast<void*>(b.data()), b.size()});
    if (iov.empty()) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    // Drop what was sent from the front of the list.
    std::size_t left = static_cast<std::size_t>(n);
    std::vector<asio::const_buffer> rest;
    for (const auto& b : buffers) {
        if (left >= b.size()) {
            left -= b.size();
            continue;
        }
        rest.push_back(b + left);
        left = 0;
    }
    buffers.swap(rest);
    return n;
}

// Whether the client of an event stream takes the bytes sent to it: while
// any are outstanding (SIOCOUTQ: sent, not yet acknowledged), the part it
// has acknowledged must grow. Publishes a stall on the connection for the
// connection cap. The connection's loop only.
class ReaderWatch {
public:
    explicit ReaderWatch(Connection& conn) : conn_(conn), progress_(Clock::now()) {}
    ReaderWatch(const ReaderWatch&) = delete;
    ReaderWatch& operator=(const ReaderWatch&) = delete;
    ~ReaderWatch() { conn_.stalled_since.store(0, std::memory_order_relaxed); }

    // How long the client has taken none of the outstanding bytes; zero when
    // it took some since the last look, or none are outstanding.
    Clock::duration look(Clock::time_point now) {
        int outstanding = 0;
        if (::ioctl(conn_.stream.socket().native_handle(), SIOCOUTQ, &outstanding) != 0 || outstanding <= 0) {
            made_progress(now, handed_);
            return {};
        }
        const auto unacked = static_cast<std::uint64_t>(outstanding);
        const std::uint64_t taken = handed_ > unacked ? handed_ - unacked : 0;
        if (taken > taken_) {
            made_progress(now, taken);
            return {};
        }
        conn_.stalled_since.store(progress_.time_since_epoch().count(), std::memory_order_relaxed);
        return now - progress_;
    }
    // A write has to wait for the client: it counts as stalled meanwhile.
    void waiting() {
        look(Clock::now());
        conn_.stalled_since.store(progress_.time_since_epoch().count(), std::memory_order_relaxed);
    }
    void handed(std::uint64_t bytes) { handed_ += bytes; }

private:
    void made_progress(Clock::time_point now, std::uint64_t taken) {
        taken_ = taken;
        progress_ = now;
        conn_.stalled_since.store(0, std::memory_order_relaxed);
    }

    Connection& conn_;
    std::uint64_t handed_ = 0;  // bytes the kernel has taken from the stream's writes
    std::uint64_t taken_ = 0;   // of those, acknowledged by the client at the last look
    Clock::time_point progress_;
};

// `watch`, when given, learns of the bytes written and of a wait for the client.
asio::awaitable<bool> write_buffers(beast::tcp_stream& stream, std::vector<asio::const_buffer> buffers,
                                    const ServerLimits& limits, ReaderWatch* watch) {
    const std::size_t total = asio::buffer_size(buffers);
    // Most replies fit in the socket's buffer: send them without a trip
    // through the scheduler.
    if (send_now(stream.socket().native_handle(), buffers) < 0) co_return false;
    if (asio::buffer_size(buffers) > 0) {
        if (watch) watch->waiting();
        error_code ec;
        stream.expires_after(limits.write_timeout);
        co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
    }
    if (watch) watch->handed(total);
    co_return true;
}

// Not coroutines: the buffer list is built here, outside any coroutine frame.
template <class... Buffers>
asio::awaitable<bool> write_watched(beast::tcp_stream& stream, const ServerLimits& limits, ReaderWatch* watch,
                                    Buffers... buffers) {
    std::vector<asio::const_buffer> list;
    list.reserve(sizeof...(Buffers));
    (list.push_back(asio::const_buffer(buffers)), ...);
    return write_buffers(stream, std::move(list), limits, watch);
}

template <class... Buffers>
asio::awaitable<bool> write_all(beast::tcp_stream& stream, const ServerLimits& limits, Buffers... buffers) {
    return write_watched(stream, limits, nullptr, buffers...);
}

// Sends the file slice with sendfile (no copy through user space), waiting
// for the socket whenever its buffer is full, at most `write_timeout` each.
asio::awaitable<bool> write_file_slice(beast::tcp_stream& stream, const FileSlice& file, const ServerLimits& limits) {
    constexpr std::uint64_t piece = 1024 * 1024;
    auto& socket = stream.socket();
    error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return false;
    off_t offset = static_cast<off_t>(file.offset);
    std::uint64_t left = file.length;
    while (left > 0) {
        const ssize_t n = ::sendfile(socket.native_handle(), file.file->fd(), &offset,
                                     static_cast<std::size_t>(std::min(piece, left)));
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) co_return false;  // the file shrank: the promised length can't be met
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        Deadline deadline(stream, Clock::now() + limits.write_timeout);
        co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
    }
    co_return true;
}

// Server-sent events: one task pulls chunks from the source while this one
// writes them, writing a keep-alive comment whenever the source stays quiet
// for the interval; a read on the socket notices a client that went away.
struct EventPump {
    explicit EventPump(const asio::any_io_executor& ex) : wake(ex), space(ex) {}
    asio::steady_timer wake;   // the writer waits on it
    asio::steady_timer space;  // the puller waits on it until its chunk is taken
    std::optional<std::string> pending;
    bool source_done = false;
    bool client_gone = false;
    std::array<char, 1> probe{};
};

asio::awaitable<void> pull_events(std::shared_ptr<EventPump> pump, std::shared_ptr<EventSource> source) {
    try {
        while (!pump->client_gone) {
            std::optional<std::string> chunk = co_await source->next();
            if (!chunk) break;
            pump->pending = std::move(chunk);
            pump->wake.cancel();
            while (pump->pending && !pump->client_gone) {
                pump->space.expires_at(asio::steady_timer::time_point::max());
                error_code ec;
                co_await pump->space.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
        }
    } catch (const std::exception&) {
    }
    pump->source_done = true;
    pump->wake.cancel();
}

// A client that has taken none of the stream's bytes for
// `stream_stall_timeout` has stopped reading: the stream ends.
asio::awaitable<void> write_event_stream(Connection& conn, std::shared_ptr<EventSource> source,
                                         std::chrono::milliseconds keep_alive, const ServerLimits& limits) {
    beast::tcp_stream& stream = conn.stream;
    ReaderWatch watch(conn);
    auto ex = co_await asio::this_coro::executor;
    auto pump = std::make_shared<EventPump>(ex);
    stream.socket().async_read_some(asio::buffer(pump->probe), [pump, source](error_code, std::size_t) {
        pump->client_gone = true;
        pump->wake.cancel();
        pump->space.cancel();
        source->cancel();
    });
    asio::co_spawn(ex, pull_events(pump, source), asio::detached);
    // Closed to make room: the waits end at once.
    conn.on_evicted = [pump] {
        pump->wake.cancel();
        pump->space.cancel();
    };
    bool ok = true;
    while (ok && !pump->client_gone && !conn.evicted) {
        if (watch.look(Clock::now()) >= limits.stream_stall_timeout) break;
        if (pump->pending) {
            std::string data = std::move(*pump->pending);
            pump->pending.reset();
            pump->space.cancel();
            const std::string size_line = fmt::format("{:x}\r\n", data.size());
            ok = co_await write_watched(stream, limits, &watch, asio::buffer(size_line), asio::buffer(data),
                                        asio::buffer(crlf.data(), crlf.size()));
            continue;
        }
        if (pump->source_done) {
            ok = co_await write_all(stream, limits, asio::buffer(last_chunk.data(), last_chunk.size()));
            break;
        }
        pump->wake.expires_after(keep_alive);
        error_code ec;
        co_await pump->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec && !pump->pending && !pump->source_done && !pump->client_gone) {
            if (watch.look(Clock::now()) >= limits.stream_stall_timeout) break;
            static constexpr std::string_view comment = "e\r\n: keep-alive\n\n\r\n";
            ok = co_await write_watched(stream, limits, &watch, asio::buffer(comment.data(), comment.size()));
        }
    }
    conn.on_evicted = nullptr;
    if (!pump->source_done) {
        pump->client_gone = true;
        pump->space.cancel();
        source->cancel();
    }
    // A stream closed to make room ends in order, saying why in a comment,
    // as far as the socket takes it at once (not after a cut-off write).
    if (conn.evicted && ok) {
        const std::string comment = fmt::format(": closed: {}\n\n", *conn.evicted);
        const std::string end = fmt::format("{:x}\r\n{}\r\n{}", comment.size(), comment, last_chunk);
        std::vector<asio::const_buffer> buffers{asio::buffer(end)};
        send_now(stream.socket().native_handle(), buffers);
    }
}

// Ends the reply (a FIN), then reads and drops what the client still sends
// for up to `wait` and `drain_limit` bytes before closing, so that closing
// does not reset the connection under the reply before the client has read
// it.
asio::awaitable<void> drain_and_close(beast::tcp_stream& stream, const ServerLimits& limits,
                                      std::chrono::milliseconds wait) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> sink(16 * 1024);
    std::uint64_t total = 0;
    stream.expires_after(wait);
    while (total < limits.drain_limit) {
        const std::size_t n =
            co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        total += n;
    }
    stream.socket().close(ec);
}

bool host_ok(const bhttp::request_parser<bhttp::buffer_body>& parser) {
    const auto& req = parser.get();
    if (req.count(bhttp::field::host) > 1) return false;
    auto it = req.find(bhttp::field::host);
    if (it == req.end()) return true;
    for (char c : it->value()) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return false;
    }
    return true;
}

bool transfer_encoding_ok(const bhttp::request_parser<bhttp::buffer_body>& parser) {
    const auto& req = parser.get();
    auto it = req.find(bhttp::field::transfer_encoding);
    if (it == req.end()) return true;
    return text::iequals_ascii(text::trim_ows(std::string_view(it->value().data(), it->value().size())), "chunked");
}

// 503 with {"error": why} and Retry-After: a connection not served.
Reply busy_reply(std::string_view why) {
    Reply r = error_json_reply(503, why);
    r.headers.emplace_back("retry-after", "5");
    return r;
}

// Whether the client asks to keep the connection open: HTTP/1.1 unless a
// "close" token is in any Connection header; HTTP/1.0 only with a
// "keep-alive" token and no "close".
bool client_keeps_alive(const bhttp::request_parser<bhttp::buffer_body>& parser) {
    const auto& req = parser.get();
    bool close = false;
    bool keep = false;
    for (const auto& f : req) {
        if (f.name() != bhttp::field::connection) continue;
        std::string_view rest(f.value().data(), f.value().size());
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view token = text::trim_ows(rest.substr(0, comma));
            if (text::iequals_ascii(token, "close")) close = true;
            else if (text::iequals_ascii(token, "keep-alive")) keep = true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (close) return false;
    return req.version() >= 11 || keep;
}

// Sends `reply` with the cross-origin headers and "connection: close", then
// closes, giving the client `linger` to read it.
asio::awaitable<void> send_and_close(beast::tcp_stream& stream, Reply reply, const ServerLimits& limits,
                                     std::chrono::milliseconds linger) {
    add_cors_headers(reply);
    const std::string head = reply_head(reply, false, reply.body.size(), false);
    co_await write_all(stream, limits, asio::buffer(head), asio::buffer(reply.body));
    co_await drain_and_close(stream, limits, linger);
}

asio::awaitable<void> send_plain_and_close(beast::tcp_stream& stream, unsigned status, std::string_view text,
                                           const ServerLimits& limits) {
    co_await send_and_close(stream, text_reply(status, std::string(text)), limits, limits.drain_timeout);
}

// 408 with {"error": why}: the client took too long over its request.
asio::awaitable<void> send_timeout_and_close(beast::tcp_stream& stream, const std::string& why,
                                             const ServerLimits& limits) {
    co_await send_and_close(stream, error_json_reply(408, why), limits, limits.linger_timeout);
}

// Tells a connection that is not served why, without waiting for it: the
// busy reply, as far as the socket takes it at once. What the client has
// sent so far is dropped first, so that the close does not reset the
// connection under the reply.
void refuse(tcp::socket& socket, std::string_view why) {
    Reply r = busy_reply(why);
    add_cors_headers(r);
    const std::string head = reply_head(r, false, r.body.size(), false);
    std::vector<asio::const_buffer> buffers{asio::buffer(head), asio::buffer(r.body)};
    send_now(socket.native_handle(), buffers);
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> sink;
    for (int i = 0; i < 16 && ::recv(socket.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i) {
    }
    socket.close(ec);
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn, std::shared_ptr<const Router> router,
                                     ServerLimits limits) {
    beast::tcp_stream& stream = conn->stream;
    error_code ec;
    const tcp::endpoint local = stream.socket().local_endpoint(ec);
    beast::flat_buffer buffer;
    while (!conn->stopping) {
        bool begun = buffer.size() != 0;  // some of the request has come
        conn->enter(begun ? Phase::receiving : Phase::waiting);
        bhttp::request_parser<bhttp::buffer_body> parser;
        parser.header_limit(limits.header_limit);
        parser.body_limit(limits.body_limit);
        bool header_timed_out = false;
        if (!begun) {
            // The first bytes are awaited on their own, so that a connection
            // that has sent nothing can be told from one sending its headers:
            // silent for the header time, it closes without a word.
            stream.expires_after(limits.header_timeout);
            const std::size_t n = co_await stream.async_read_some(buffer.prepare(idle_buffer_size),
                                                                  asio::redirect_error(asio::use_awaitable, ec));
            buffer.commit(n);
            begun = n > 0;
            if (!ec) conn->enter(Phase::receiving);
        }
        // The time for the headers runs from their first byte.
        const auto header_deadline = Clock::now() + limits.header_timeout;
        if (!ec && !conn->evicted) {
            // Headers that are in whole are parsed at once; the rest is read.
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec == bhttp::error::need_more) {
                ec = {};
                // Part of a request has come: at its deadline the client is
                // told, so the socket stays open.
                Deadline deadline(stream, header_deadline);
                co_await bhttp::async_read_header(stream, buffer, parser,
                                                  asio::redirect_error(asio::use_awaitable, ec));
                header_timed_out = deadline.fired() && ec == asio::error::operation_aborted;
            }
        }
        conn->enter(Phase::busy);
        if (conn->evicted) {
            // Closed to make room. A request under way, or a new connection
            // that may have sent one the server has not read yet, is told
            // why; a connection idle between requests closes quietly.
            if (!begun && conn->requests.load() > 0) break;
            refuse(stream.socket(), *conn->evicted);
            co_return;
        }
        if (header_timed_out && !conn->stopping) {
            co_await send_timeout_and_close(
                stream,
                fmt::format("request headers too slow: not complete within {}, stopped",
                            duration_text(limits.header_timeout)),
                limits);
            co_return;
        }
        if (ec) {
            if (ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted ||
                ec == beast::error::timeout || ec == asio::error::eof || is_connection_error(ec) || conn->stopping)
                break;
            const bool too_large = ec == bhttp::error::header_limit;
            co_await send_plain_and_close(stream, too_large ? 431 : 400,
                                          too_large ? "Request Header Fields Too Large" : "Bad Request", limits);
            co_return;
        }
        if (!host_ok(parser) || !transfer_encoding_ok(parser)) {
            co_await send_plain_and_close(stream, 400, "Bad Request", limits);
            co_return;
        }
        // Chosen to make room for a newer connection while the request came.
        if (conn->evicting.load()) {
            co_await send_and_close(stream, busy_reply(conn->evict_reason), limits, limits.drain_timeout);
            co_return;
        }
        conn->requests.fetch_add(1);
        auto& msg = parser.get();
        Request request;
        request.method = std::string(msg.method_string());
        request.target = std::string(msg.target());
        const std::size_t q = request.target.find('?');
        request.path = request.target.substr(0, q);
        if (q != std::string::npos) request.query = request.target.substr(q + 1);
        request.headers.reserve(16);
        for (const auto& f : msg)
            request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        request.peer = conn->peer;
        request.client = conn->client;
        request.local = local;
        request.local_port = local.port();
        bool expect_continue = false;
        if (auto it = msg.find(bhttp::field::expect); it != msg.end())
            expect_continue = text::iequals_ascii(std::string_view(it->value().data(), it->value().size()),
                                                  "100-continue");
        ConnectionBody body(*conn, buffer, parser, limits, expect_continue);
        request.body = &body;
        const bool head = request.is_head();
        const bool client_keep_alive = client_keeps_alive(parser);

        Reply reply;
        bool handler_failed = false;
        try {
            reply = co_await router->dispatch(request);
        } catch (const std::exception&) {
            handler_failed = true;
        }
        conn->enter(Phase::busy);
        // A body cut to make room, or for taking too long, is answered so
        // whatever the handler made of it.
        if (body.cut_reason()) {
            co_await send_and_close(stream, busy_reply(*body.cut_reason()), limits, limits.linger_timeout);
            co_return;
        }
        if (body.timeout()) {
            co_await send_timeout_and_close(stream, *body.timeout(), limits);
            co_return;
        }
        // A handler that fails outright gets no reply: the connection closes
        // and the server serves on.
        if (handler_failed) break;
        const bool body_read = body.complete();
        const bool keep_alive =
            client_keep_alive && body_read && !reply.close && !reply.events && !conn->stopping && !conn->evicted;

        bool ok = true;
        if (reply.events) {
            const std::string headtext = reply_head(reply, false, std::nullopt, true);
            ok = co_await write_all(stream, limits, asio::buffer(headtext));
            conn->enter(Phase::streaming);
            if (ok && !head && !conn->evicted) co_await write_event_stream(*conn, reply.events, reply.keep_alive, limits);
            else reply.events->cancel();
            break;
        }
        const bool no_body = reply.status == 304 || reply.status == 204 || reply.status < 200;
        std::optional<std::uint64_t> length;
        if (!no_body) length = reply.file ? reply.file->length : reply.body.size();
        const std::string headtext = reply_head(reply, keep_alive, length, false);
        if (head || no_body) {
            ok = co_await write_all(stream, limits, asio::buffer(headtext));
        } else if (reply.file) {
            ok = co_await write_all(stream, limits, asio::buffer(headtext));
            if (ok) ok = co_await write_file_slice(stream, *reply.file, limits);
        } else {
            ok = co_await write_all(stream, limits, asio::buffer(headtext), asio::buffer(reply.body));
        }
        if (!ok) break;
        if (!body_read && !body.failed()) {
            // The rest of the body must never be read as another request.
            co_await drain_and_close(stream, limits, limits.drain_timeout);
            co_return;
        }
        if (!keep_alive) break;
        // An idle connection keeps only a small buffer (one that held a
        // large request or body is given back; a small one is kept for the
        // next request).
        if (buffer.size() == 0 && buffer.capacity() > idle_buffer_size) buffer.shrink_to_fit();
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

// Connections run on their own event loops, one thread each, handed out in
// turn: a connection stays on one thread, so its steps never wake another
// thread, and no loop shares its queue with the job engine.
class ConnectionLoops {
public:
    explicit ConnectionLoops(std::size_t count) {
        loops_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            auto loop = std::make_unique<Loop>();
            loop->thread = std::thread([l = loop.get()] { l->io.run(); });
            loops_.push_back(std::move(loop));
        }
    }
    ConnectionLoops(const ConnectionLoops&) = delete;
    ConnectionLoops& operator=(const ConnectionLoops&) = delete;
    ~ConnectionLoops() {
        for (auto& l : loops_) l->io.stop();
        for (auto& l : loops_)
            if (l->thread.joinable()) l->thread.join();
    }

    asio::io_context::executor_type next() { return loops_[next_++ % loops_.size()]->io.get_executor(); }

    // Lets each loop end once its work is done, waiting at most `limit`.
    asio::awaitable<void> wind_down(std::chrono::milliseconds limit) {
        for (auto& l : loops_) l->guard.reset();
        asio::steady_timer poll(co_await asio::this_coro::executor);
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until &&
               std::any_of(loops_.begin(), loops_.end(), [](const auto& l) { return !l->io.stopped(); })) {
            poll.expires_after(std::chrono::milliseconds(5));
            error_code ec;
            co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

private:
    struct Loop {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::size_t next_ = 0;  // the accepting strand only
};

std::size_t connection_loop_count() { return std::min<std::size_t>(machine::logical_cpus(), 64); }

}  // namespace

std::size_t connection_cap(std::uint64_t descriptor_limit) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptor_limit / 2, 1, 16384));
}

std::size_t per_address_share(std::size_t cap) { return std::min(cap, std::max<std::size_t>(cap / 4, 16)); }

asio::awaitable<void> serve_until_stopped(tcp::acceptor listener, std::shared_ptr<const Router> router,
                                          std::shared_ptr<StopLatch> stop, ServerLimits limits) {
    auto base = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(base);
    auto registry = std::make_shared<Registry>(limits.stream_stall_evict);
    auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener));
    auto loops = std::make_shared<ConnectionLoops>(connection_loop_count());
    if (limits.max_connections == 0) {
        rlimit nofile{};
        ::getrlimit(RLIMIT_NOFILE, &nofile);
        limits.max_connections =
            connection_cap(nofile.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(nofile.rlim_cur));
    }
    if (!limits.max_connections_per_address)
        limits.max_connections_per_address = per_address_share(limits.max_connections);
    const std::size_t per_address = *limits.max_connections_per_address;

    stop->on_stop([registry, acceptor, strand] {
        asio::post(strand, [acceptor] {
            error_code ec;
            acceptor->close(ec);
        });
        std::lock_guard lock(registry->mutex);
        registry->stopping = true;
        for (Connection* listed : registry->connections) {
            asio::post(listed->stream.get_executor(), [conn = listed->shared_from_this()] {
                conn->stopping = true;
                if (conn->between_requests()) conn->stream.cancel();
            });
        }
    });

    co_await asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer pause(strand);
            while (!stop->stop_requested()) {
                tcp::socket socket(loops->next());
                error_code ec;
                co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
                if (stop->stop_requested() || !acceptor->is_open()) break;
                if (ec) {
                    if (is_connection_error(ec)) continue;
                    // Out of descriptors: a connection that waits for a
                    // request makes room, and accepting goes on at once.
                    std::shared_ptr<Connection> victim;
                    if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
                        std::lock_guard lock(registry->mutex);
                        victim = registry->choose_eviction(too_many_connections, {idle_kinds});
                    }
                    if (victim) evict(registry, std::move(victim));
                    pause.expires_after(victim ? std::chrono::milliseconds(10) : std::chrono::milliseconds(1000));
                    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    continue;
                }
                ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
                socket.set_option(tcp::no_delay(true), ec);
                const tcp::endpoint peer = socket.remote_endpoint(ec);
                if (ec) continue;
                auto conn = std::make_shared<Connection>(std::move(socket));
                conn->peer = peer;
                conn->client = client_key(peer);
                std::shared_ptr<Connection> own_victim, victim;
                const char* refusal = nullptr;
                {
                    std::lock_guard lock(registry->mutex);
                    if (registry->stopping) continue;
                    // The client's own share first: one of its idle
                    // connections makes room, or it is refused.
                    if (per_address != 0 && registry->open_of(conn->client) >= per_address) {
                        own_victim =
                            registry->choose_eviction(too_many_from_address, {idle_kinds, &conn->client});
                        if (!own_victim) refusal = too_many_from_address;
                    }
                    if (!refusal && registry->open() >= limits.max_connections) {
                        victim = registry->make_room(conn->client);
                        if (!victim) refusal = too_many_connections;
                    }
                    if (!refusal) registry->add(conn.get());
                    else if (own_victim) registry->unmark(own_victim.get());
                }
                if (refusal) {
                    refuse(conn->stream.socket(), refusal);
                    continue;
                }
                if (own_victim) evict(registry, std::move(own_victim));
                if (victim) evict(registry, std::move(victim));
                auto ex = conn->stream.get_executor();
                asio::co_spawn(
                    ex,
                    [conn, router, limits, registry]() -> asio::awaitable<void> {
                        try {
                            co_await run_connection(conn, router, limits);
                        } catch (const std::exception&) {
                        }
                        std::lock_guard lock(registry->mutex);
                        registry->remove(conn.get());
                    },
                    asio::detached);
            }
            error_code ec;
            acceptor->close(ec);
        },
        asio::use_awaitable);

    // Drain: wait until the last connection has ended.
    asio::steady_timer poll(strand);
    while (true) {
        {
            std::lock_guard lock(registry->mutex);
            if (registry->connections.empty()) break;
        }
        poll.expires_after(std::chrono::milliseconds(20));
        error_code ec;
        co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await loops->wind_down(std::chrono::seconds(2));
}

}  // namespace tevlo::server::http
