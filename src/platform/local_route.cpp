/*
 * Finds out whether traffic to an address stays on this machine by asking the kernel's routing
 * table. The socket address is reduced to a family and raw bytes, which become the destination
 * attribute of one RTM_GETROUTE request. ask_kernel sends it and hands the answer to a callback
 * that sets the result. The result stays empty unless the callback understood the answer, which is
 * why the return value of ask_kernel is not looked at.
 */
#include "platform/local_route.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/netlink.hpp"

namespace tevlo::platform {

namespace {

// The address's family and bytes, an IPv4-mapped IPv6 address as IPv4.
struct Destination {
    int family = AF_UNSPEC;
    std::array<unsigned char, 16> bytes{};
    std::size_t size = 0;
};

// The length is checked before the cast, so a sockaddr too short for its family gives none instead
// of a read past its end.
std::optional<Destination> destination_of(const sockaddr* address, socklen_t length) {
    Destination d;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        d.family = AF_INET;
        d.size = 4;
        std::memcpy(d.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        return d;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            d.family = AF_INET;
            d.size = 4;
            std::memcpy(d.bytes.data(), a.s6_addr + 12, 4);
        } else {
            d.family = AF_INET6;
            d.size = 16;
            std::memcpy(d.bytes.data(), a.s6_addr, 16);
        }
        return d;
    }
    return std::nullopt;
}

}  // namespace

std::optional<bool> routes_to_this_machine(const sockaddr* address, socklen_t length) {
    if (!address) return std::nullopt;
    const auto dest = destination_of(address, length);
    if (!dest) return std::nullopt;

    // The three parts must lie without gaps, because the message is sent as one run of bytes
    // starting at the header. The attribute space is sized for the larger case, a 16-byte IPv6
    // address.
    struct {
        nlmsghdr header;
        rtmsg route;
        alignas(RTA_ALIGNTO) char attributes[RTA_SPACE(16)];
    } request{};
    // For IPv4 this is 28 + 8 = 36 bytes, for IPv6 28 + 20 = 48; the unused tail of `attributes`
    // is not sent.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(dest->size);
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = static_cast<unsigned char>(dest->family);
    // The prefix length is in bits: 32 or 128, so the lookup is for the single address.
    request.route.rtm_dst_len = static_cast<unsigned char>(dest->size * 8);
    auto* attr = reinterpret_cast<rtattr*>(request.attributes);
    attr->rta_type = RTA_DST;
    attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(dest->size));
    std::memcpy(RTA_DATA(attr), dest->bytes.data(), dest->size);

    std::optional<bool> local;
    ask_kernel(NETLINK_ROUTE, request.header, [&](const nlmsghdr& h) {
        if (h.nlmsg_type == NLMSG_ERROR) {
            if (h.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return NetlinkNext::failed;
            // Netlink carries errors as negative errno values. An error other than the two below
            // ends the exchange with `local` still empty.
            const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(&h))->error;
            // No route at all: nothing of this machine is reached there.
            if (err == ENETUNREACH || err == EHOSTUNREACH) local = false;
            return NetlinkNext::done;
        }
        if (h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return NetlinkNext::failed;
        const auto type = static_cast<const rtmsg*>(NLMSG_DATA(&h))->rtm_type;
        local = type == RTN_LOCAL || type == RTN_ANYCAST || type == RTN_BROADCAST;
        return NetlinkNext::done;
    });
    return local;
}

}  // namespace tevlo::platform
