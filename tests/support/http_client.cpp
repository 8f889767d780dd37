/*
 * Sends HTTP/1.1 requests as raw bytes over IPv4 sockets and cuts what comes back into responses.
 * RawConnection gathers arrivals in pending_ through fill, the one place that reads the socket and
 * sets closed_; its read methods take from that buffer, so bytes beyond one response wait for the
 * next call. parse_one does the framing for both read_response and parse_responses and answers 0
 * until a response is whole. http_request joins these steps for a single exchange.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tevlo::test {

namespace {

// Changes ASCII letters only, whatever the locale. Header names are both stored and looked up
// through it, which makes the lookup blind to case.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Parses one response at the start of `bytes`; the bytes used, or 0 when
// incomplete. `to_close`: a body without framing runs to the end.
std::size_t parse_one(std::string_view bytes, HttpResponse& out, bool to_close, bool head_only = false) {
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return 0;
    std::string_view head = bytes.substr(0, head_end);
    out = {};
    std::size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    // The code sits at a fixed place: in "HTTP/1.1 200 OK" nine characters come before it, so
    // substr(9, 3) gives 200 and twelve characters are the least needed.
    if (status_line.size() < 12) return 0;
    out.status = std::stoi(std::string(status_line.substr(9, 3)));
    // line_end stays on the CRLF before the header to be read. head stops short of the blank line,
    // so the last header has no CRLF after it: next is npos and the loop ends.
    while (line_end != std::string_view::npos) {
        const std::size_t next = head.find("\r\n", line_end + 2);
        std::string_view line = head.substr(line_end + 2, next == std::string_view::npos ? std::string_view::npos
                                                                                          : next - line_end - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            out.headers.emplace_back(lower(line.substr(0, colon)), std::string(v));
        }
        line_end = next;
    }
    std::size_t pos = head_end + 4;
    if (out.status == 100) return pos;
    // The answer to HEAD may state a content-length with no body behind it; waiting for those
    // bytes would end in a timeout.
    if (head_only) return pos;
    if (auto te = out.header("transfer-encoding"); te && lower(*te) == "chunked") {
        while (true) {
            const std::size_t e = bytes.find("\r\n", pos);
            if (e == std::string_view::npos) return 0;
            // Sizes are hexadecimal: "1a" is 26 bytes. For "5", the data and its CRLF move pos on
            // by 7; the chunk of size 0 still needs its closing CRLF before the response counts as
            // whole.
            const std::size_t n = std::stoul(std::string(bytes.substr(pos, e - pos)), nullptr, 16);
            pos = e + 2;
            if (bytes.size() < pos + n + 2) return 0;
            out.body.append(bytes.substr(pos, n));
            pos += n + 2;
            if (n == 0) return pos;
        }
    }
    if (auto cl = out.header("content-length")) {
        const std::size_t n = std::stoull(*cl);
        if (bytes.size() < pos + n) return 0;
        out.body = std::string(bytes.substr(pos, n));
        return pos + n;
    }
    if (out.status == 304 || out.status == 204) return pos;
    // Without framing only the peer's close marks the end of the body, so the response is
    // incomplete until then.
    if (!to_close) return 0;
    out.body = std::string(bytes.substr(pos));
    return bytes.size();
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string n = lower(name);
    for (const auto& [k, v] : headers)
        if (k == n) return v;
    return std::nullopt;
}

RawConnection::RawConnection(std::uint16_t port, const char* host, const char* source,
                             std::chrono::milliseconds connect_timeout) {
    // Non-blocking only when a limit is given, so that connect returns at once and poll does the
    // timing.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (connect_timeout.count() > 0 ? SOCK_NONBLOCK : 0), 0);
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd_);
            throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        if (err == EINPROGRESS) {
            // POLLOUT reports the end of the attempt, whether it worked or not; SO_ERROR then
            // replaces EINPROGRESS in err with 0 or the real cause.
            pollfd p{fd_, POLLOUT, 0};
            socklen_t len = sizeof err;
            if (::poll(&p, 1, static_cast<int>(connect_timeout.count())) != 1) err = ETIMEDOUT;
            else ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        }
        // The destructor does not run when the constructor throws, so the socket is closed here.
        if (err != 0) {
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error(std::string("connect: ") + std::strerror(err));
        }
    }
    // Back to blocking mode, as send would take EAGAIN from a full socket buffer for a failure.
    if (connect_timeout.count() > 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes writing to a closed peer an error return, where SIGPIPE would by
        // default end the process. One call may take only part of the bytes, hence the loop.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Does at most one poll and one recv. False stands for a timeout or a failed poll as well as for
// the end of the connection; closed_ tells these apart and, once set, stops further reads. A recv
// error counts as a close.
bool RawConnection::fill(std::chrono::milliseconds timeout) {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

// The timeout starts anew with each arrival, so a peer that keeps sending can hold this call far
// longer. Bytes already pending are part of the result.
std::string RawConnection::read_until_close(std::chrono::milliseconds timeout) {
    while (fill(timeout)) {
    }
    return std::exchange(pending_, {});
}

std::string RawConnection::read_some(std::chrono::milliseconds timeout) {
    fill(timeout);
    return std::exchange(pending_, {});
}

std::optional<HttpResponse> RawConnection::read_response(std::chrono::milliseconds timeout, bool head) {
    while (true) {
        HttpResponse r;
        const std::size_t used = parse_one(pending_, r, closed_, head);
        if (used > 0) {
            pending_.erase(0, used);
            if (r.status == 100) continue;
            return r;
        }
        if (!fill(timeout)) {
            if (closed_) {
                // The close that fill has just noticed completes a body without framing, so the
                // same bytes are parsed again with to_close set. After a mere timeout they stay in
                // pending_.
                const std::size_t again = parse_one(pending_, r, true, head);
                if (again > 0) {
                    pending_.erase(0, again);
                    return r;
                }
            }
            return std::nullopt;
        }
    }
}

bool RawConnection::wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
    // One deadline covers the whole wait, unlike in read_until_close: each fill gets just the time
    // left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(left)) return pending_.find(needle) != std::string::npos;
    }
    return true;
}

std::vector<HttpResponse> parse_responses(std::string_view bytes) {
    std::vector<HttpResponse> out;
    while (!bytes.empty()) {
        HttpResponse r;
        // Nothing more will arrive, so a last body without framing runs to the end of the bytes.
        const std::size_t used = parse_one(bytes, r, true);
        if (used == 0) break;
        bytes.remove_prefix(used);
        if (r.status != 100) out.push_back(std::move(r));
    }
    return out;
}

std::optional<HttpResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                         std::string_view body,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         const char* source) {
    RawConnection c(port, "127.0.0.1", source);
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1:" +
                      std::to_string(port) + "\r\nconnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // An empty POST still states "content-length: 0", so the server knows that no body follows.
    if (!body.empty() || method == "POST") req += "content-length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    if (!c.send(req)) return std::nullopt;
    return c.read_response(std::chrono::seconds(30), method == "HEAD");
}

// Each part is a "--boundary" line, headers, a blank line and the data; "--boundary--" ends the
// list. Names and data go in as they are, so the boundary must not occur in the data.
std::string form_body(const std::vector<FormPart>& parts, std::string_view boundary) {
    std::string out;
    for (const auto& p : parts) {
        out += "--" + std::string(boundary) + "\r\n";
        out += "Content-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) out += "; filename=\"" + *p.filename + "\"";
        out += "\r\n";
        if (p.filename) out += "Content-Type: application/octet-stream\r\n";
        out += "\r\n" + p.data + "\r\n";
    }
    out += "--" + std::string(boundary) + "--\r\n";
    return out;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Binding to port 0 let the kernel choose; getsockname puts its choice into addr.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::optional<std::string> own_outside_address(int family) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> out;
    for (auto* a = list; a && !out; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != family) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            // In host order a top byte of 127 is loopback, and the top two bytes 0xA9FE are
            // 169.254, the link-local range.
            if ((ntohl(in->sin_addr.s_addr) >> 24) == 127 || (ntohl(in->sin_addr.s_addr) >> 16) == 0xA9FE) continue;
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        } else {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) ||
                IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
                continue;
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        }
        out = text;
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace tevlo::test
