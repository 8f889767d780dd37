#pragma once
// Who may use the routes that act on this machine (path jobs, saving,
// opening, the handoff): a client on this machine, speaking to this server
// by a loopback name, from no other web origin.
#include <optional>

#include "server/http/reply.hpp"
#include "server/http/request.hpp"

namespace tevlo::server::api {

enum class LocalCaller {
    // A loopback peer; exactly one Host header naming a loopback address or
    // "localhost" with this server's port (a rebound DNS name is refused);
    // no Origin header, or one equal to "http://" + that Host.
    this_machine,
    // All of the above, no Origin header at all, and a peer socket owned by
    // this process's user.
    this_user,
};

// None when the request may act; otherwise the 403 reply ({"error": reason},
// no cross-origin headers), and nothing must happen.
std::optional<http::Reply> refuse_foreign_caller(const http::Request& request, LocalCaller caller);

// A JSON reply for this machine only: no cross-origin headers.
http::Reply local_reply(http::Reply reply);

}  // namespace tevlo::server::api
