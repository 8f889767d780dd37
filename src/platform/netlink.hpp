#pragma once
// Asking the kernel one question over netlink.
#include <linux/netlink.h>

#include <functional>

namespace tevlo::platform {

// What the reader of an answer wants after one of its messages.
enum class NetlinkNext { more, done, failed };

// Sends `request` (a whole netlink message, its header first, length in
// the header) to the kernel on a new socket of `protocol`, then hands each
// message of the answer that carries the request's sequence number to
// `on_message`, until it says `done` or `failed`. True once it said `done`;
// false when the kernel could not be asked, an answer was cut short or did
// not come within 2 s, or `on_message` said `failed`.
bool ask_kernel(int protocol, const nlmsghdr& request,
                const std::function<NetlinkNext(const nlmsghdr& message)>& on_message);

}  // namespace tevlo::platform
