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
// machine to this process: the one socket, asked of the kernel (sock_diag),
// held by a process, ESTABLISHED or with only its own sending side shut down
// (FIN_WAIT1, FIN_WAIT2; never TIME_WAIT), whose local end is exactly the
// peer's address and port and whose remote end is exactly our address and
// port. A connection
// seen as IPv4 or as IPv4-mapped IPv6 matches a client socket of either
// family. None when no such socket is found, when more than one is, when an
// address does not parse or the two are of different kinds, or when the
// kernel cannot be asked: the caller then trusts nobody.
std::optional<uid_t> tcp_peer_uid(std::string_view peer_address, std::uint16_t peer_port,
                                  std::string_view local_address, std::uint16_t local_port);

}  // namespace tevlo::platform
