#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/netlink.hpp"

namespace tevlo::platform {

namespace {

using Addr16 = std::array<std::uint8_t, 16>;

// Any address as 16 bytes, IPv4 as IPv4-mapped IPv6.
std::optional<Addr16> parse_address(std::string_view text) {
    std::string s(text);
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
    Addr16 out{};
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        out[10] = out[11] = 0xFF;
        std::memcpy(out.data() + 12, &v4, 4);
        return out;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::memcpy(out.data(), &v6, 16);
        return out;
    }
    return std::nullopt;
}

bool is_v4_mapped(const Addr16& a) {
    for (int i = 0; i < 10; ++i)
        if (a[i] != 0) return false;
    return a[10] == 0xFF && a[11] == 0xFF;
}

struct Endpoint {
    Addr16 address;
    std::uint16_t port;
    bool operator==(const Endpoint&) const = default;
};

// One socket as the kernel reports it.
struct FoundSocket {
    Endpoint local;
    Endpoint remote;
    unsigned state;
    uid_t uid;
    // 0 for a socket no process holds any more (closed, or a TIME_WAIT
    // remnant, which the kernel reports as uid 0 whoever made it).
    std::uint32_t inode;
};

// The states of a client socket that may still send us a request: connected,
// or connected with its own sending side shut down (shutdown(SHUT_WR) after
// the request). Never TIME_WAIT, nor the states that follow our own close.
constexpr std::uint32_t kClientStates = (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2);

bool is_client_state(unsigned state) { return state < 32 && ((1u << state) & kClientStates) != 0; }

// The TCP sockets of `family` in one of `kClientStates` whose source port is
// `src_port` and whose destination port is `dst_port`, added to `out`.
// False when the kernel could not be asked or its answer was incomplete.
bool client_sockets(int family, std::uint16_t src_port, std::uint16_t dst_port, std::vector<FoundSocket>& out) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = static_cast<std::uint8_t>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = kClientStates;
    request.body.id.idiag_sport = htons(src_port);
    request.body.id.idiag_dport = htons(dst_port);
    request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    return ask_kernel(NETLINK_SOCK_DIAG, request.header, [&](const nlmsghdr& h) {
        // A dump that changed under the kernel's walk may miss or repeat sockets.
        if (h.nlmsg_flags & NLM_F_DUMP_INTR) return NetlinkNext::failed;
        if (h.nlmsg_type == NLMSG_DONE) return NetlinkNext::done;
        if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return NetlinkNext::failed;  // NLMSG_ERROR included
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
        FoundSocket s{};
        if (d->idiag_family == AF_INET) {
            s.local.address[10] = s.local.address[11] = s.remote.address[10] = s.remote.address[11] = 0xFF;
            std::memcpy(s.local.address.data() + 12, &d->id.idiag_src[0], 4);
            std::memcpy(s.remote.address.data() + 12, &d->id.idiag_dst[0], 4);
        } else if (d->idiag_family == AF_INET6) {
            std::memcpy(s.local.address.data(), d->id.idiag_src, 16);
            std::memcpy(s.remote.address.data(), d->id.idiag_dst, 16);
        } else {
            return NetlinkNext::failed;
        }
        s.local.port = ntohs(d->id.idiag_sport);
        s.remote.port = ntohs(d->id.idiag_dport);
        s.state = d->idiag_state;
        s.uid = d->idiag_uid;
        s.inode = d->idiag_inode;
        out.push_back(s);
        return NetlinkNext::more;
    });
}

}  // namespace

bool is_loopback_address(std::string_view address) {
    const auto a = parse_address(address);
    if (!a) return false;
    static constexpr Addr16 v6_loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (*a == v6_loopback) return true;
    return is_v4_mapped(*a) && (*a)[12] == 127;
}

std::optional<uid_t> tcp_peer_uid(std::string_view peer_address, std::uint16_t peer_port,
                                  std::string_view local_address, std::uint16_t local_port) {
    const auto peer = parse_address(peer_address);
    const auto local = parse_address(local_address);
    if (!peer || !local || is_v4_mapped(*peer) != is_v4_mapped(*local)) return std::nullopt;
    // The client's socket: its local end is the peer, its remote end is us.
    const Endpoint client_local{*peer, peer_port};
    const Endpoint client_remote{*local, local_port};

    // An IPv4 connection belongs to an IPv4 socket or to an IPv6 socket that
    // connected to an IPv4-mapped address; an IPv6 one to an IPv6 socket.
    std::vector<FoundSocket> found;
    if (is_v4_mapped(*peer) && !client_sockets(AF_INET, peer_port, local_port, found)) return std::nullopt;
    if (!client_sockets(AF_INET6, peer_port, local_port, found)) return std::nullopt;

    std::optional<uid_t> owner;
    int matches = 0;
    for (const auto& s : found) {
        // A socket that no process holds is nobody's: its uid says nothing.
        if (!is_client_state(s.state) || s.inode == 0 || s.local != client_local || s.remote != client_remote)
            continue;
        ++matches;
        owner = s.uid;
    }
    if (matches != 1) return std::nullopt;
    return owner;
}

}  // namespace tevlo::platform
