#pragma once
// Who owns the other end of a loopback TCP connection.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tevlo::platform {

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104 (address text).
bool is_loopback_address(std::string_view address);

// The user id that owns the client socket of a TCP connection made on this
// machine to our port `local_port`: the row of /proc/net/tcp or
// /proc/net/tcp6 whose local end is the peer's address and port and whose
// remote port is ours. IPv4 addresses and IPv4-mapped IPv6 addresses compare
// equal. None when no such row is found or the address does not parse.
std::optional<uid_t> tcp_peer_uid(std::string_view peer_address, std::uint16_t peer_port, std::uint16_t local_port);

}  // namespace tevlo::platform
