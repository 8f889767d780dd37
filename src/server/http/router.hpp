#pragma once
// Method and path dispatch with the permissive cross-origin layer.
//
// Patterns are literal segments and "{name}" segments, each "{name}" matching
// one non-empty segment. A path is matched as sent (no decoding, no trailing
// slash added or removed); parameters are percent-decoded afterwards and must
// be UTF-8. A GET route also answers HEAD (the connection drops the body).
#include <utility>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http/reply.hpp"
#include "server/http/request.hpp"

namespace tevlo::server::http {

using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;

enum class Method { get, post };

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    void add(Method method, std::string_view pattern, Handler handler);
    // Every path equal to `prefix` or starting with `prefix` + "/" goes to
    // `handler` whatever its method; Request::mount_path holds the rest.
    void mount(std::string_view prefix, Handler handler);

    // OPTIONS: 200 with the cross-origin headers. No route: 404. Wrong
    // method: 405 with "allow". A parameter that is not UTF-8: 400
    // "Invalid URL: Invalid UTF-8 in `name`". Every reply carries the
    // cross-origin headers.
    boost::asio::awaitable<Reply> dispatch(Request& request) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Adds the cross-origin headers of an ordinary reply ("*" origin, every
// header exposed, "vary" extended).
void add_cors_headers(Reply& reply);

// Percent-decoding of a path segment ("+" stays "+"); none when an escape is
// malformed.
std::optional<std::string> percent_decode(std::string_view s);

}  // namespace tevlo::server::http
