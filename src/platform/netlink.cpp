/*
 * Carries one request and its answer over a netlink socket that lives for a single call. Each
 * datagram received is split into its messages, and those with the request's sequence number go to
 * the callback, whose verdict decides whether to read on. Nothing here interprets message types:
 * the callback has to recognise errors and, for answers in several parts, the closing NLMSG_DONE,
 * or the loop waits for more until the receive times out.
 */
#include "platform/netlink.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tevlo::platform {

namespace {

// A netlink socket, closed on scope exit.
class NetlinkSocket {
public:
    explicit NetlinkSocket(int protocol) : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol)) {
        if (fd_ < 0) return;
        // The kernel answers at once; the bound only keeps a request from hanging.
        timeval limit{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

bool ask_kernel(int protocol, const nlmsghdr& request,
                const std::function<NetlinkNext(const nlmsghdr& message)>& on_message) {
    NetlinkSocket sock(protocol);
    if (sock.fd() < 0) return false;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // nlmsg_len bytes are read from the address of `request`, so the reference must be to the head
    // of a buffer holding the whole message, not to a copy of the header alone.
    if (::sendto(sock.fd(), &request, request.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(request.nlmsg_len))
        return false;

    // One buffer per thread, kept between calls and off the stack. The callback is handed messages
    // inside it, so it must not call ask_kernel itself or keep a reference after it returns.
    alignas(nlmsghdr) static thread_local std::array<char, 64 * 1024> buffer;
    for (;;) {
        sockaddr_nl from{};
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(sock.fd(), &msg, 0);
        if (n < 0 && errno == EINTR) continue;
        // An expired timeout also ends up here, as recvmsg then returns -1. A datagram larger than
        // the buffer has lost its tail and counts as a failure.
        if (n <= 0 || (msg.msg_flags & MSG_TRUNC)) return false;
        if (from.nl_pid != 0) continue;  // only the kernel answers
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != request.nlmsg_seq) continue;
            switch (on_message(*h)) {
                // This leaves the switch, not the loop; once the datagram is used up, the outer
                // loop receives the next one.
                case NetlinkNext::more: break;
                case NetlinkNext::done: return true;
                case NetlinkNext::failed: return false;
            }
        }
    }
}

}  // namespace tevlo::platform
