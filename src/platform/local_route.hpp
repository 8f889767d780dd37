#pragma once
// Whether an address is this machine's own, as the kernel routes it.
#include <sys/socket.h>

#include <optional>

namespace tevlo::platform {

// Asks the kernel (rtnetlink, a route lookup for the address) whether a
// packet sent to `address` would be taken in by this machine itself: true
// for a local route (an address of any interface, a whole prefix routed
// "local", such as 127.0.0.0/8), and for anycast and broadcast routes; false
// for a route that leads elsewhere or for no route at all. The port is not
// looked at; an IPv4-mapped IPv6 address is asked as the IPv4 address it
// carries. None when the kernel cannot be asked or its answer is not
// understood: the caller then takes the address as local.
std::optional<bool> routes_to_this_machine(const sockaddr* address, socklen_t length);

}  // namespace tevlo::platform
