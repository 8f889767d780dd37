/*
 * Runs a small HTTP/1.1 server on a loopback port, so that tests can inspect what a client sent
 * and choose what it gets back. One background thread takes connections one at a time: it reads a
 * request, splits a multipart body, unpacks the zip in the skeleton part, records the result, and
 * then asks the script for a reply or, without a script, builds an echo. The script and the
 * recorded requests are shared with the test's thread under one mutex, while the stop flag and the
 * byte counter are atomic. A connection carries a single request and is closed after it.
 */
#include "support/cloud_double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "core/fs.hpp"
#include "core/zip.hpp"

namespace tevlo::testing {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// A parameter of a header value such as `form-data; name="x"; filename="y"`.
std::optional<std::string> header_param(const std::string& value, const std::string& param) {
    const std::string needle = param + "=";
    std::size_t pos = 0;
    while ((pos = value.find(needle, pos)) != std::string::npos) {
        // The text "name=" also occurs inside "filename=", so a hit counts just at the start or
        // after a space or semicolon. In `form-data; filename="y"; name="x"` a search for name
        // passes over the first hit and returns x.
        const bool at_start = pos == 0 || value[pos - 1] == ' ' || value[pos - 1] == ';';
        if (!at_start) {
            pos += needle.size();
            continue;
        }
        std::size_t v = pos + needle.size();
        if (v < value.size() && value[v] == '"') {
            const auto end = value.find('"', v + 1);
            return value.substr(v + 1, end == std::string::npos ? std::string::npos : end - v - 1);
        }
        const auto end = value.find(';', v);
        return trim(value.substr(v, end == std::string::npos ? std::string::npos : end - v));
    }
    return std::nullopt;
}

// Splits a body at its boundary. Malformed input ends the loop without an error: parts completed
// before that point are kept, and a part with no delimiter after it is dropped.
std::vector<CloudPart> parse_multipart(const std::string& body, const std::string& boundary) {
    std::vector<CloudPart> parts;
    const std::string delim = "--" + boundary;
    std::size_t pos = body.find(delim);
    while (pos != std::string::npos) {
        pos += delim.size();
        if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
        if (body.compare(pos, 2, "\r\n") != 0) break;
        pos += 2;
        const auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) break;
        CloudPart part;
        std::size_t line = pos;
        while (line < head_end) {
            auto eol = body.find("\r\n", line);
            if (eol == std::string::npos || eol > head_end) eol = head_end;
            const std::string h = body.substr(line, eol - line);
            const auto colon = h.find(':');
            // Names are stored in lower case, which the comparisons below rely on; values keep
            // their case.
            if (colon != std::string::npos) part.headers.emplace_back(lower(h.substr(0, colon)), trim(h.substr(colon + 1)));
            line = eol + 2;
        }
        for (const auto& [name, value] : part.headers) {
            if (name == "content-disposition") {
                part.name = header_param(value, "name").value_or("");
                part.file_name = header_param(value, "filename");
            } else if (name == "content-type") {
                part.content_type = value;
            }
        }
        const std::size_t data_start = head_end + 4;
        // The line break before a delimiter belongs to the delimiter, not to the data:
        // "abc\r\n--B" gives "abc". Line breaks inside the data are kept.
        const auto next = body.find("\r\n" + delim, data_start);
        if (next == std::string::npos) break;
        part.data = body.substr(data_start, next - data_start);
        parts.push_back(std::move(part));
        // Steps over the line break alone, so that pos is at the delimiter again, as the top of
        // the loop expects.
        pos = next + 2;
    }
    return parts;
}

// Fills skeleton_entries from the zip. Failures go into skeleton_error instead of being thrown,
// since this runs on the server thread; entries read before a failure stay. A request without the
// part, such as a plain GET, gets an error text too.
void unzip_skeleton(CloudRequest& r) {
    const CloudPart* p = r.part("skeleton");
    if (p == nullptr) {
        r.skeleton_error = "no skeleton part";
        return;
    }
    try {
        fs::TempDir dir("tevlo_cloud_double_");
        const auto file = dir.path() / "skeleton.zip";
        fs::write_file(file, p->data);
        zip::ZipReader reader = zip::ZipReader::open(file);
        for (std::uint64_t i = 0; i < reader.size(); ++i) {
            r.skeleton_entries.emplace_back(reader.entry(i).name, reader.read(i));
        }
    } catch (const std::exception& e) {
        r.skeleton_error = e.what();
    }
}

// One send may take just part of the data, hence the loop. MSG_NOSIGNAL makes a client that hung
// up show as a false result here rather than as a SIGPIPE that would end the test program.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 502: return "Bad Gateway";
        default: return "Status";
    }
}

}  // namespace

// Finds the first header of that name. The argument must be in lower case, because read_request
// stores the names that way.
std::optional<std::string> CloudRequest::header(const std::string& lower_name) const {
    for (const auto& [n, v] : headers)
        if (n == lower_name) return v;
    return std::nullopt;
}

// The pointer leads into parts, so it is good just as long as this request lives and parts is
// unchanged. With duplicate names the first part wins.
const CloudPart* CloudRequest::part(const std::string& name) const {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

// A missing part and an empty one both give an empty string; part() tells them apart.
std::string CloudRequest::field(const std::string& name) const {
    const CloudPart* p = part(name);
    return p ? p->data : std::string();
}

const std::string* CloudRequest::skeleton_entry(const std::string& name) const {
    for (const auto& [n, data] : skeleton_entries)
        if (n == name) return &data;
    return nullptr;
}

// Gives JSON null when the entry is missing and a discarded value when its text does not parse.
// Neither is an object, so a caller can test is_object() for both, as echo_body does.
nlohmann::json CloudRequest::manifest() const {
    const std::string* m = skeleton_entry("__tevlo_skeleton_media__.json");
    if (m == nullptr) return nullptr;
    return nlohmann::json::parse(*m, nullptr, false);
}

// The mutex guards script and requests. listen_fd and port are set before the thread starts and do
// not change while it runs.
struct CloudDouble::Impl {
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> body_bytes_sent{0};
    mutable std::mutex mutex;
    std::condition_variable wake;
    Script script;
    std::vector<CloudRequest> requests;

    // Waits up to `d`; returns false early when the double shuts down or the
    // client on `fd` hangs up (so that the next request is not held up).
    bool pause(int fd, std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::unique_lock lock(mutex);
                // The condition variable wakes for a shutdown but not for the socket, so the wait
                // is cut into slices of 20 ms with a look at the client after each.
                if (wake.wait_for(lock, std::chrono::milliseconds(20), [&] { return stop.load(); })) return false;
            }
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 0) > 0) {
                if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
                char c;
                // Readable can mean data or an orderly close. Peeking returns 0 for the close and
                // leaves real data in place.
                if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
            }
        }
        return true;
    }

    // Reads one request from `fd`; false when the client went away.
    bool read_request(int fd, CloudRequest& r) {
        std::string buf;
        char tmp[65536];
        // Appends what arrives to buf. Silence for 10 seconds, a close and an error all give
        // false, and serve_one then neither records the request nor answers it.
        auto fill = [&]() -> bool {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
            const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<std::size_t>(n));
            return true;
        };
        std::size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return false;
        }
        const std::string head = buf.substr(0, head_end);
        // The read may have gone past the headers; what remains in buf is the beginning of the
        // body.
        buf.erase(0, head_end + 4);
        std::size_t eol = head.find("\r\n");
        const std::string request_line = head.substr(0, eol);
        const auto sp1 = request_line.find(' ');
        // For "POST /a HTTP/1.1" the spaces are at 4 and 7, so the target is the 2 characters from
        // 5: "/a".
        const auto sp2 = request_line.find(' ', sp1 + 1);
        r.method = request_line.substr(0, sp1);
        r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t line = eol == std::string::npos ? head.size() : eol + 2;
        while (line < head.size()) {
            auto e = head.find("\r\n", line);
            if (e == std::string::npos) e = head.size();
            const std::string h = head.substr(line, e - line);
            const auto colon = h.find(':');
            if (colon != std::string::npos) r.headers.emplace_back(lower(h.substr(0, colon)), trim(h.substr(colon + 1)));
            line = e + 2;
        }
        // A client that sent this header may hold back its body until it gets the interim answer,
        // so that must go out before the body is read.
        if (auto expect = r.header("expect"); expect && lower(*expect) == "100-continue") {
            if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
        }
        if (auto te = r.header("transfer-encoding"); te && lower(*te).find("chunked") != std::string::npos) {
            for (;;) {
                std::size_t e;
                while ((e = buf.find("\r\n")) == std::string::npos)
                    if (!fill()) return false;
                // The size is hexadecimal: "1a" announces 26 bytes. Parsing stops at the first
                // other character, so an extension after a semicolon is ignored. The 2 added below
                // is for the line break that follows the chunk data.
                const std::size_t size = std::stoul(buf.substr(0, e), nullptr, 16);
                buf.erase(0, e + 2);
                while (buf.size() < size + 2)
                    if (!fill()) return false;
                r.body.append(buf, 0, size);
                buf.erase(0, size + 2);
                if (size == 0) break;
            }
        } else {
            const std::size_t length = std::stoul(r.header("content-length").value_or("0"));
            while (buf.size() < length)
                if (!fill()) return false;
            r.body = buf.substr(0, length);
        }
        if (auto ct = r.header("content-type")) {
            if (auto boundary = header_param(*ct, "boundary")) r.parts = parse_multipart(r.body, *boundary);
        }
        unzip_skeleton(r);
        return true;
    }

    void serve_one(int fd) {
        CloudRequest request;
        if (!read_request(fd, request)) return;
        Script s;
        {
            std::lock_guard lock(mutex);
            // Recorded before any reply goes out, so a test that has its response finds the
            // request in the list.
            requests.push_back(request);
            // Copied under the lock and called without it, so a script may itself use the methods
            // of the double that lock. A script set meanwhile takes effect with the next request.
            s = script;
        }
        CloudReply reply = s ? s(request) : echo(request);
        // When the pause is cut short nothing is sent at all, and run closes the connection.
        if (reply.delay_before_headers.count() > 0 && !pause(fd, reply.delay_before_headers)) return;
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
        // HTTP allows no body with these statuses, so both the length header and the body are left
        // out.
        const bool no_body = reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
        const std::uint64_t length = reply.body_piece ? reply.streamed_bytes : reply.body.size();
        if (!no_body && !reply.no_length) head += fmt::format("Content-Length: {}\r\n", length);
        for (const auto& [n, v] : reply.headers) head += fmt::format("{}: {}\r\n", n, v);
        head += "Connection: close\r\n\r\n";
        if (!send_all(fd, head)) return;
        if (no_body) return;
        const auto send_body = [&](std::string_view bytes) {
            if (!send_all(fd, bytes)) return false;
            // Counted after the whole piece was handed to the socket; a piece that fails midway
            // adds nothing.
            body_bytes_sent += bytes.size();
            return true;
        };
        if (reply.body_piece) {
            // Asks for pieces by offset. With streamed_bytes 10 and pieces of 4 the offsets are 0,
            // 4 and 8, and the last piece is cut to 2 bytes.
            for (std::uint64_t at = 0; at < reply.streamed_bytes && !stop;) {
                std::string piece = reply.body_piece(at);
                // An empty piece ends the stream early. The length announced is still
                // streamed_bytes, so the client sees a body that was cut off.
                if (piece.empty()) break;
                if (piece.size() > reply.streamed_bytes - at) piece.resize(reply.streamed_bytes - at);
                if (!send_body(piece)) return;
                at += piece.size();
            }
        } else if (reply.delay_in_body.count() > 0) {
            // Rounds down: of 5 bytes, 2 go out before the pause and 3 after it.
            const std::size_t half = reply.body.size() / 2;
            if (!send_body(std::string_view(reply.body).substr(0, half))) return;
            if (!pause(fd, reply.delay_in_body)) return;
            send_body(std::string_view(reply.body).substr(half));
        } else {
            send_body(reply.body);
        }
    }

    void run() {
        while (!stop) {
            pollfd p{listen_fd, POLLIN, 0};
            // Wakes every 100 ms so that the stop flag is noticed when no client connects.
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) continue;
            serve_one(fd);
            ::shutdown(fd, SHUT_WR);
            // Let the client read everything before the socket goes away.
            char drain[4096];
            pollfd d{fd, POLLIN, 0};
            // Ends when the client closes or stays quiet for 200 ms. Closing with unread input
            // could reset the connection and cost the client the end of its reply.
            while (::poll(&d, 1, 200) > 0 && ::recv(fd, drain, sizeof drain, 0) > 0) {
            }
            ::close(fd);
        }
    }
};

CloudDouble::CloudDouble() : CloudDouble(Script{}) {}

CloudDouble::CloudDouble(Script script) : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listen_fd < 0) throw std::runtime_error("cloud double: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname reads back below, so several
    // doubles can run side by side.
    addr.sin_port = 0;
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 16) != 0) {
        ::close(impl_->listen_fd);
        throw std::runtime_error("cloud double: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    // Started last: the thread reads listen_fd, and the throws above happen while there is no
    // thread to join. Clients can connect at once, since the socket is already listening.
    impl_->thread = std::thread([this] { impl_->run(); });
}

CloudDouble::~CloudDouble() {
    {
        // Changing the flag under the mutex keeps pause from missing the wake-up between its check
        // and its sleep.
        std::lock_guard lock(impl_->mutex);
        impl_->stop = true;
    }
    impl_->wake.notify_all();
    // Joined before the socket is closed, so that run does not poll a descriptor number that may
    // already stand for something else.
    if (impl_->thread.joinable()) impl_->thread.join();
    ::close(impl_->listen_fd);
}

std::string CloudDouble::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void CloudDouble::set_script(Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(script);
}

// Returns a copy, which stays valid while the thread goes on adding requests.
std::vector<CloudRequest> CloudDouble::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t CloudDouble::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

std::uint64_t CloudDouble::body_bytes_sent() const { return impl_->body_bytes_sent.load(); }

CloudRequest CloudDouble::last_request() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->requests.empty()) throw std::runtime_error("cloud double: no request received");
    return impl_->requests.back();
}

std::string CloudDouble::echo_body(const CloudRequest& request) {
    static const std::regex slide_re("ppt/slides/slide[0-9]+\\.xml");
    std::uint64_t slides = 0;
    // The whole name has to match: "ppt/slides/slide12.xml" counts,
    // "ppt/slides/_rels/slide12.xml.rels" does not.
    for (const auto& [name, data] : request.skeleton_entries)
        if (std::regex_match(name, slide_re)) ++slides;
    nlohmann::ordered_json slots = nlohmann::ordered_json::array();
    const nlohmann::json manifest = request.manifest();
    if (manifest.is_object()) {
        std::size_t n = 0;
        // The manifest type keeps its keys sorted, so ids follow the order of the paths and not
        // that of the file: with "b.png" written before "a.png", "a.png" still becomes s1.
        for (auto it = manifest.begin(); it != manifest.end(); ++it) {
            slots.push_back(nlohmann::ordered_json{{"id", fmt::format("s{}", ++n)},
                                                   {"zip_path", it.key()},
                                                   {"asset_key", "k:" + it.key()},
                                                   {"ext", it.value().value("ext", "")},
                                                   {"kind", "media"}});
        }
    }
    nlohmann::ordered_json reply = {
        {"meta",
         {{"title", request.field("title")}, {"slide_width", 960}, {"slide_height", 540}, {"slide_count", slides}}},
        {"packed_script_tag", kPackedScript},
        {"head_prefix", kHeadPrefix},
        {"fonts_html", kFontsHtml},
        {"body_suffix", kBodySuffix},
        {"asset_slots", slots},
    };
    // The title comes straight from the request and may hold invalid UTF-8. With this handler such
    // bytes are replaced, where the default one would throw.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CloudReply CloudDouble::echo(const CloudRequest& request) {
    CloudReply r;
    r.status = 200;
    r.body = echo_body(request);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

// The returned script owns the body and copies it into each reply, so it gives the same answer
// however often it is called. It sets no headers; serve_one adds the length.
CloudDouble::Script CloudDouble::answer(int status, std::string body) {
    return [status, body = std::move(body)](const CloudRequest&) {
        CloudReply r;
        r.status = status;
        r.body = body;
        return r;
    };
}

}  // namespace tevlo::testing
