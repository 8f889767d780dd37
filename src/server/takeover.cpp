#include "server/takeover.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/own_process.hpp"

namespace tevlo::server {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kStepDeadline{400};
constexpr std::chrono::milliseconds kPauseAfterShutdown{120};
constexpr std::chrono::milliseconds kPauseAfterKill{150};

class Socket {
public:
    Socket() = default;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Connects to 127.0.0.1:port within the deadline.
    bool connect_loopback(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
        if (errno != EINPROGRESS) return false;
        if (!wait_for(POLLOUT, Clock::now() + kStepDeadline)) return false;
        int err = 0;
        socklen_t len = sizeof err;
        return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }

    // Sends everything it can; a failure is not reported.
    void send_all(std::string_view bytes) {
        const auto until = Clock::now() + kStepDeadline;
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait_for(POLLOUT, until)) return;
            } else {
                return;
            }
        }
    }

    // Reads until the peer closes, `max` bytes have come, an error, or the
    // deadline; what arrived until then.
    std::string read_until_close(std::size_t max, bool once) {
        std::string out;
        const auto until = Clock::now() + kStepDeadline;
        char buf[4096];
        while (out.size() < max) {
            if (!wait_for(POLLIN, until)) break;
            const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, max - out.size()), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            if (once) break;
        }
        return out;
    }

private:
    bool wait_for(short events, Clock::time_point until) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            return r > 0;
        }
    }

    int fd_ = -1;
};

void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

bool answer_names_product(std::string_view answer) {
    const std::string text = text::lossy_utf8(answer);
    return text.find("TevloPPT") != std::string::npos || text.find("Brimsel") != std::string::npos;
}

namespace {

void print_detection_line(std::uint16_t port) {
    print_line(fmt::format("Detected existing Brimsel on port {}; terminating previous instance...\n", port));
}

// Whether an answer to the handoff accepts it: its status line says 2xx. A
// refusal (a server at its connection cap answers 503) asks nothing of the
// older instance, which must then be asked to stop another way.
bool accepts_handoff(std::string_view answer) {
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.") || answer[8] != ' ') return false;
    const auto status = text::parse_decimal_u64(answer.substr(9, 3));
    return status && *status >= 200 && *status <= 299;
}

}  // namespace

ProbeOutcome takeover_older_instance(std::uint16_t port) {
    ProbeOutcome outcome;
    Socket probe;
    if (!probe.connect_loopback(port)) return outcome;
    probe.send_all(fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port));
    const std::string answer = probe.read_until_close(std::size_t{1} << 20, false);
    if (!answer_names_product(answer)) return outcome;
    print_detection_line(port);
    outcome.detected = true;
    Socket stop;
    if (stop.connect_loopback(port)) {
        stop.send_all(fmt::format("POST /__tevlo_shutdown HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                  "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                  port));
        outcome.handed_off = accepts_handoff(stop.read_until_close(128, true));
    }
    std::this_thread::sleep_for(kPauseAfterShutdown);
    return outcome;
}

bool stop_older_server(std::optional<std::uint32_t> holder, std::uint16_t port,
                       const std::function<std::optional<std::uint32_t>()>& current_holder) {
    // Held before it is checked: once the pidfd is open, a holder that is
    // still the holder is the process behind it, not a newcomer with its pid.
    auto older = holder ? platform::OwnInstance::open(*holder) : std::nullopt;
    if (older && current_holder() != holder) older.reset();
    const ProbeOutcome probe = takeover_older_instance(port);
    if (!older) return false;
    // A live instance is never ended without a word, nor without the time a
    // handoff takes: its running jobs end as a stop ends them, leaving no
    // half-written file behind.
    if (!probe.detected) print_detection_line(port);
    if (!older->ask_to_stop(!probe.handed_off)) return false;
    if (older->wait_ended(kHandoffWait)) return true;
    older->kill();
    older->wait_ended(kHandoffWait);
    std::this_thread::sleep_for(kPauseAfterKill);
    return true;
}

}  // namespace tevlo::server
