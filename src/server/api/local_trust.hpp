#pragma once
// Who may use the routes that act on this machine (path jobs, saving,
// opening, the handoff): a client of this user on this machine, speaking to
// this server by a loopback name, from no other web origin.
#include <optional>

#include "server/http/reply.hpp"
#include "server/http/request.hpp"

namespace tevlo::server::api {

enum class LocalCaller {
    // A loopback peer whose socket belongs to this process's user (another
    // user's files are not ours to hand out); exactly one Host header naming
    // a loopback address or "localhost" with this server's port (a rebound
    // DNS name is refused); no Origin header, or one equal to "http://" +
    // that Host.
    page_or_script,
    // All of the above and no Origin header at all: not a web page.
    script,
};

// None when the request may act; otherwise the 403 reply ({"error": reason},
// no cross-origin headers), and nothing must happen.
std::optional<http::Reply> refuse_foreign_caller(const http::Request& request, LocalCaller caller);

// A JSON reply for this machine only: no cross-origin headers.
http::Reply local_reply(http::Reply reply);

}  // namespace tevlo::server::api
