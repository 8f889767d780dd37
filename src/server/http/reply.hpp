#pragma once
// What a handler answers: status, headers and one of three bodies (bytes in
// memory, a slice of an open file, or a stream of server-sent events).
#include <utility>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tevlo::server::http {

// Header lines in the order they were sent or set; names keep their case.
using Fields = std::vector<std::pair<std::string, std::string>>;

// First value of the header `name` (compared without ASCII case); none when
// absent.
std::optional<std::string_view> find_field(const Fields& fields, std::string_view name);

// An open file descriptor, closed when the last holder lets go.
class FileHandle {
public:
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

// The bytes [offset, offset + length) of a file, read and sent in pieces of
// 64 KiB; never read whole.
struct FileSlice {
    std::shared_ptr<FileHandle> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The source of a server-sent event stream. The connection asks for one
// chunk at a time and writes it; while no chunk comes for the reply's
// keep-alive interval it writes the comment ": keep-alive".
class EventSource {
public:
    virtual ~EventSource() = default;
    // The next chunk of the stream, already framed as server-sent events
    // ("event: ...\ndata: ...\n\n"); none when the stream has ended.
    virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
    // The connection stops reading from the source before its end (the client
    // went away or the server stops): a pending next() should finish soon.
    // Called on the connection's executor.
    virtual void cancel() {}
};

struct Reply {
    unsigned status = 200;
    Fields headers;
    // The body, unless `file` or `events` is set.
    std::string body;
    std::optional<FileSlice> file;
    std::shared_ptr<EventSource> events;
    std::chrono::milliseconds keep_alive{10'000};
    // Close the connection after this reply.
    bool close = false;
    // False: the router adds no cross-origin headers (replies of routes that
    // act on this machine, which no other origin may read).
    bool cross_origin = true;

    // Replaces every header named `name` (ASCII case ignored) by one line.
    void set(std::string_view name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const { return find_field(headers, name); }
};

inline constexpr std::string_view text_plain_utf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view application_json = "application/json";

// 200-or-other replies with a body and its Content-Type.
Reply text_reply(unsigned status, std::string text);  // "text/plain; charset=utf-8"
Reply json_reply(unsigned status, std::string json_text);  // "application/json"
Reply bytes_reply(unsigned status, std::string body, std::string content_type);
Reply empty_reply(unsigned status);

// {"error": message} with the status, as "application/json".
Reply error_json_reply(unsigned status, std::string_view message);

}  // namespace tevlo::server::http
