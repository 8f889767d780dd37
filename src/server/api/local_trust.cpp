/*
 * Decides whether a request may use the routes that act on this machine, and refuses at the first
 * test that fails. The tests go from the peer address through the Host and Origin headers to the
 * owner of the peer's socket. Each refusal is a 403 from forbidden, which passes it through
 * local_reply to switch the cross-origin flag off. The Origin test reads hosts.front(), so it has
 * to come after the Host test, which leaves exactly one value.
 */
#include "server/api/local_trust.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <string>

#include "core/text.hpp"
#include "platform/socket_owner.hpp"

namespace tevlo::server::api {

namespace {

// A Host value that names this server on a loopback address: "localhost",
// an IPv4 literal in 127.0.0.0/8 or "[::1]", then ":" and our port.
bool host_is_local(std::string_view host, std::uint16_t port) {
    std::string_view name = host;
    std::optional<std::string_view> port_text;
    if (!name.empty() && name.front() == '[') {
        const auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        if (close + 1 < name.size()) {
            if (name[close + 1] != ':') return false;
            port_text = name.substr(close + 2);
        }
        name = name.substr(0, close + 1);
    } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
        port_text = name.substr(colon + 1);
        name = name.substr(0, colon);
    }
    // Without a port, a Host stands for HTTP's default of 80, so a bare "localhost" passes only if
    // the server listens there. The limit of five characters refuses zero-padded ports such as
    // "008080".
    const auto value = port_text ? text::parse_decimal_u64(*port_text) : std::optional<std::uint64_t>(80);
    if (!value || *value != port || (port_text && port_text->size() > 5)) return false;
    if (text::iequals_ascii(name, "localhost")) return true;
    if (name == "[::1]") return true;
    in_addr v4{};
    const std::string literal(name);
    return ::inet_pton(AF_INET, literal.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

http::Reply forbidden(std::string_view reason) {
    return local_reply(http::error_json_reply(403, reason));
}

}  // namespace

http::Reply local_reply(http::Reply reply) {
    reply.cross_origin = false;
    return reply;
}

std::optional<http::Reply> refuse_foreign_caller(const http::Request& request, LocalCaller caller) {
    const auto peer = request.peer.address();
    if (!platform::is_loopback_address(peer.to_string()))
        return forbidden("Forbidden: this route only answers requests made on this machine");

    std::vector<std::string> hosts, origins;
    for (const auto& [name, value] : request.headers) {
        if (text::iequals_ascii(name, "host")) hosts.emplace_back(text::trim_ows(value));
        if (text::iequals_ascii(name, "origin")) origins.emplace_back(text::trim_ows(value));
    }
    if (hosts.size() != 1 || !host_is_local(hosts.front(), request.local_port))
        return forbidden("Forbidden: the Host header must name this server on a loopback address");

    if (caller == LocalCaller::script && !origins.empty())
        return forbidden("Forbidden: this route takes no requests from web pages");
    if (origins.size() > 1 ||
        (origins.size() == 1 && !text::iequals_ascii(origins.front(), "http://" + hosts.front())))
        return forbidden("Forbidden: requests from other web origins are not allowed on this route");

    const auto uid = platform::tcp_peer_uid(peer.to_string(), request.peer.port(), request.local.address().to_string(),
                                            request.local_port);
    // An owner that cannot be determined is refused just like a different user.
    if (!uid || *uid != ::getuid()) return forbidden("Forbidden: the request did not come from this user");
    return std::nullopt;
}

}  // namespace tevlo::server::api
