#pragma once
// A streaming reader of multipart/form-data bodies: parts come one at a time,
// a part's body is read in pieces through a fixed buffer and never held whole.
#include <utility>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http/request.hpp"

namespace tevlo::server::http {

inline constexpr std::string_view invalid_boundary_text = "Invalid `boundary` for `multipart/form-data` request";

// The boundary of a "multipart/form-data" Content-Type (quoted or not,
// 1 to 70 characters); none when the type is another one or the boundary is
// missing or unusable.
std::optional<std::string> form_data_boundary(std::string_view content_type);

// The body is not a well-formed form, or passes one of the reader's limits.
class MultipartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PartInfo {
    std::string name;                     // "name" of Content-Disposition; empty when none
    // "filename" as sent, as UTF-8 text: each ill-formed byte sequence is
    // replaced by U+FFFD.
    std::optional<std::string> filename;
    std::string content_type;             // the part's Content-Type; empty when none
};

struct MultipartLimits {
    std::size_t max_parts = 1000;
    std::size_t max_header_bytes = 8 * 1024;  // all header lines of one part
};

class MultipartReader {
public:
    MultipartReader(BodySource& body, std::string boundary, MultipartLimits limits = {});
    ~MultipartReader();
    MultipartReader(const MultipartReader&) = delete;
    MultipartReader& operator=(const MultipartReader&) = delete;

    // The next part, positioned at the start of its body; none when the form
    // has ended. What is left of the current part is skipped. After the
    // closing delimiter, a short epilogue is read and dropped so that the
    // body ends. Throws MultipartError or BodyError.
    boost::asio::awaitable<std::optional<PartInfo>> next_part();

    // Up to out.size() bytes of the current part's body; 0 at its end.
    // Throws MultipartError (the body ended inside the part) or BodyError.
    boost::asio::awaitable<std::size_t> read(std::span<char> out);

    // Like read(), without the copy: a view of up to `max` bytes of the
    // current part inside the reader's buffer, valid until the next call;
    // empty at the part's end.
    boost::asio::awaitable<std::span<const char>> read_view(std::size_t max);

    // The rest of the current part as text when it is at most `cap` bytes;
    // otherwise the part is read to its end and dropped, and none is returned.
    boost::asio::awaitable<std::optional<std::string>> read_text(std::size_t cap);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The part's body as UTF-8 text: UTF-8 unless its Content-Type names
// ISO-8859-1 (or latin1 / US-ASCII); ill-formed bytes become U+FFFD.
std::string decode_part_text(std::string_view bytes, std::string_view content_type);

}  // namespace tevlo::server::http
