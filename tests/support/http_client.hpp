#pragma once
// A small HTTP/1.1 client on raw loopback sockets for tests: exact bytes out,
// every byte back, responses split without interpretation beyond framing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

namespace tevlo::test {

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

// A connected loopback socket; closed on destruction.
class RawConnection {
public:
    // `source`: the local address the connection is made from (none: the
    // kernel's choice). `connect_timeout` 0: as long as the system tries;
    // otherwise throws when the connection is not made within it.
    explicit RawConnection(std::uint16_t port, const char* host = "127.0.0.1", const char* source = nullptr,
                           std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(0));
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(std::string_view bytes);
    // Reads until the peer closes or `timeout` passes with nothing new; what
    // arrived. `closed()` tells whether the peer closed.
    std::string read_until_close(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads one complete response (content-length, chunked, or to close).
    std::optional<HttpResponse> read_response(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                            bool head = false);
    // Reads until `needle` has arrived (true) or `timeout` passes; keeps the bytes.
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    const std::string& received() const { return pending_; }
    // Reads whatever arrives within `timeout` (at least one read attempt).
    std::string read_some(std::chrono::milliseconds timeout);
    bool closed() const { return closed_; }
    int fd() const { return fd_; }

private:
    bool fill(std::chrono::milliseconds timeout);
    int fd_ = -1;
    bool closed_ = false;
    std::string pending_;
};

// Every complete response in `bytes`, in order (bodies framed by
// content-length or chunked encoding).
std::vector<HttpResponse> parse_responses(std::string_view bytes);

// One request on a fresh connection ("connection: close" added); none when
// no response came.
std::optional<HttpResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                         std::string_view body = {},
                                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                                         const char* source = nullptr);

// A multipart/form-data body: each part is (name, optional filename, bytes).
struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string data;
};
std::string form_body(const std::vector<FormPart>& parts, std::string_view boundary);

// A free TCP port on 127.0.0.1 (bound and released at once).
std::uint16_t free_port();

// The first address of this machine's interfaces in `family` (AF_INET or
// AF_INET6) that is neither loopback nor link-local, as text; none when it
// has none. A connection from it to 127.0.0.1 stays on this machine while
// the server sees a remote peer.
std::optional<std::string> own_outside_address(int family = AF_INET);

}  // namespace tevlo::test
