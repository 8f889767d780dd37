#pragma once
// The request as a handler sees it: method, path, query, headers, the peer
// and a streaming source of the body.
#include <utility>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/reply.hpp"

namespace tevlo::server::http {

// The body could not be read: the client went away or stalled, the framing
// was malformed, or the body passed the size limit.
class BodyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A hold on a body that is still coming, to be kept and used from any thread
// (also after the request has ended, when it does nothing).
class BodyHandle {
public:
    virtual ~BodyHandle() = default;
    // The body's average rate so far, bytes a second (over at least a second).
    virtual double rate() const = 0;
    // Stops the body where it stands unless it is already in whole: its next
    // read throws BodyError, and the request is answered 503 with
    // {"error": why} and Retry-After whatever the handler makes of it; then
    // the connection closes.
    virtual void cut(std::string why) = 0;
};

// The request body, read as it arrives. A handler that answers without
// reading all of it makes the connection close after the reply.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Up to out.size() bytes of the body; 0 once the body has ended (or when
    // out is empty). Throws BodyError.
    virtual boost::asio::awaitable<std::size_t> read_some(std::span<char> out) = 0;
    // True once every byte of the body has been read.
    virtual bool complete() const = 0;
    // A hold on this body while it comes; none when it cannot be cut.
    virtual std::shared_ptr<BodyHandle> handle() { return nullptr; }
};

// Reads the rest of the body into `scratch` (not empty) and drops it, until
// the body ends or more than `limit` bytes have gone; true when the body
// ended within the limit. Throws BodyError.
boost::asio::awaitable<bool> discard_body(BodySource& body, std::uint64_t limit, std::span<char> scratch);

struct Request {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // as sent: path and query
    std::string path;    // the target up to '?', still percent-encoded
    std::string query;   // the text after the first '?'; empty without one
    Fields headers;  // names as sent, in order
    boost::asio::ip::tcp::endpoint peer;
    // The client address the peer counts under for shared limits (an IPv4
    // address, or the /64 network of an IPv6 one), as opaque bytes.
    std::string client;
    // Our end of the connection: the address the client connected to, and its port.
    boost::asio::ip::tcp::endpoint local;
    std::uint16_t local_port = 0;
    // Path parameters of the matched route, percent-decoded, in pattern order.
    std::vector<std::pair<std::string, std::string>> params;
    // For a mounted tree: the rest of the path after the mount prefix,
    // still encoded ("/" when the path is the prefix itself).
    std::string mount_path;
    // Never null while a handler runs; an empty source when there is no body.
    BodySource* body = nullptr;

    std::optional<std::string_view> header(std::string_view name) const { return find_field(headers, name); }
    // The decoded parameter; empty when the route has none of that name.
    std::string_view param(std::string_view name) const;
    bool is_head() const { return method == "HEAD"; }
    // The target has a '?' (the query may still be empty).
    bool has_query() const { return target.size() > path.size(); }
};

}  // namespace tevlo::server::http
