#pragma once
// Files served from disk: the read-only tree under a root folder (GET and
// HEAD, directory index, ranges, conditional requests) and single files sent
// as attachments. Files are streamed; their size comes from fstat.
#include <utility>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http/reply.hpp"
#include "server/http/request.hpp"

namespace tevlo::server::http {

struct StaticTreeOptions {
    std::filesystem::path root;
    // Decides, for a file found under the root, whether it is served inline;
    // others go out as attachments. Called with the file's real path and the
    // same path relative to the root's real path ("job/published/index.html").
    // Unset: everything inline.
    std::function<bool(const std::string& real, std::string_view below_root)> inline_allowed;
};

// The handler of a mounted tree (see Router::mount): Request::mount_path is
// the file path below the root. Links are followed only while the real path
// stays inside the root; anything else is 404.
Reply serve_static_tree(const Request& request, const StaticTreeOptions& options);

// The absolute path with every link, "." and ".." resolved (realpath); none
// when that fails, errno telling why.
std::optional<std::string> real_path(const std::filesystem::path& path);

// Content type by a file name's extension; "application/octet-stream" when
// unknown.
std::string_view content_type_for(std::string_view file_name);

// Opens a regular file for reading without following a final link; none when
// it is missing, not a regular file or unreadable. Sets size from fstat.
std::optional<FileSlice> open_regular_file(const std::filesystem::path& path, bool follow_links = true);

// Opens the regular file `relative` below the folder `root` with no link
// followed anywhere below the folder that holds `root`: not `root` itself,
// not a folder on the way, not the file. None when `relative` is empty or
// holds "..", or when anything on the way is missing, a link or unreadable.
std::optional<FileSlice> open_file_below(const std::filesystem::path& root, const std::filesystem::path& relative);

// Content-Disposition "attachment" with an ASCII fallback name and the UTF-8
// name percent-encoded.
std::string attachment_disposition(std::string_view download_name);
std::string sanitize_download_name(std::string_view name);
std::string percent_encode_filename(std::string_view name);

// HTTP dates (IMF-fixdate); parsing also accepts the two obsolete forms.
std::string http_date(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace tevlo::server::http
