/*
 * Turns a request path into a file reply: the path is decoded, joined part by part under the
 * resolved root, resolved again through its links and checked to lie inside that root before the
 * file is opened. The open descriptor then gives the size and modification time from which the
 * conditional answers, the range and the headers are worked out. The two other open functions
 * leave HTTP aside and end in one helper that takes over the descriptor. Expected failures come
 * back as status replies or empty optionals, and calls share nothing but constant tables.
 */
#include "server/http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "server/http/router.hpp"

namespace tevlo::server::http {

namespace {

struct TypeEntry {
    std::string_view ext;
    std::string_view type;
};

// Extensions stand here without the dot and in lower case, because content_type_for lowers the
// name before comparing; an entry with a capital would never match.
constexpr TypeEntry media_types[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"txt", "text/plain"},
    {"xml", "text/xml"},
    {"csv", "text/csv"},
    {"pdf", "application/pdf"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"zip", "application/zip"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
};

// Compares text only, so both paths must already be resolved. The test for a slash after the
// prefix keeps "/srv/www2" out of the root "/srv/www". The root "/" needs its own case: in "/etc"
// the character after the prefix is "e", not a slash.
bool inside(const std::string& real, const std::string& root) {
    if (real == root) return true;
    if (root == "/") return true;
    return real.size() > root.size() && real.compare(0, root.size(), root) == 0 && real[root.size()] == '/';
}

// The part of `real` after `root` and its slash; empty for the root itself.
// `real` is inside `root`.
std::string_view below(const std::string& real, const std::string& root) {
    if (real.size() <= root.size()) return {};
    // With root "/srv/www", "/srv/www/a/b.txt" gives "a/b.txt"; the root "/" already ends in the
    // slash to skip. The view points into `real`, which must outlive it.
    return std::string_view(real).substr(root == "/" ? 1 : root.size() + 1);
}

bool names_drive(std::string_view c) {
    return c.size() >= 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

// Both ends are inclusive, so a range holds last - first + 1 bytes and cannot be empty.
struct ByteRange {
    std::uint64_t first;
    std::uint64_t last;
};

// What a Range header asks of a representation of a given size.
struct RangeAnswer {
    enum Kind {
        whole,          // ignored: another unit, not well-formed, or not one range; 200
        unsatisfiable,  // a well-formed byte range set of which nothing lies in the file; 416
        part,           // 206 with `range`
    } kind;
    ByteRange range{};
};

// 1*DIGIT as a number, saturating at 2^64-1; none for anything else.
std::optional<std::uint64_t> saturating_digits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // The division tests v * 10 + d against the maximum without overflowing. Once saturated,
        // the value stays so, and the loop still runs on to reject a later character that is not a
        // digit.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    return v;
}

// A Range header: "bytes" (any case) "=" and a comma-separated list of
// "first-last", "first-" and "-suffix" (empty list elements are skipped).
// What lies in the file of the ranges asked for is merged where they touch;
// one range left is served, several are answered with the whole file (no
// multipart replies), none is unsatisfiable. A header that is not
// well-formed, or of another unit, is ignored.
RangeAnswer answer_range(std::string_view header, std::uint64_t size) {
    header = text::trim_ows(header);
    const std::size_t eq = header.find('=');
    if (eq == std::string_view::npos || !text::iequals_ascii(header.substr(0, eq), "bytes"))
        return {RangeAnswer::whole};
    std::string_view set = header.substr(eq + 1);
    std::vector<ByteRange> inside;
    bool any = false;
    bool empty_file_suffix = false;  // a suffix range of an empty file: satisfiable, but nothing to send
    while (true) {
        const std::size_t comma = set.find(',');
        const std::string_view spec = text::trim_ows(set.substr(0, comma));
        if (!spec.empty()) {
            any = true;
            const std::size_t dash = spec.find('-');
            if (dash == std::string_view::npos) return {RangeAnswer::whole};
            const std::string_view a = spec.substr(0, dash);
            const std::string_view b = spec.substr(dash + 1);
            if (a.empty()) {
                const auto n = saturating_digits(b);
                // One malformed element voids the whole header, even after good ones.
                if (!n) return {RangeAnswer::whole};
                if (*n > 0 && size == 0) empty_file_suffix = true;
                // For 2000 bytes, "-500" gives 1500-1999 and "-5000" gives 0-1999. "-0" is
                // well-formed but adds nothing, so alone it ends as unsatisfiable.
                if (*n > 0 && size > 0) inside.push_back({*n >= size ? 0 : size - *n, size - 1});
            } else {
                const auto first = saturating_digits(a);
                // An open end becomes the largest number, so that "first-" passes through the same
                // order check and clamp as "first-last".
                const auto last = b.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : saturating_digits(b);
                if (!first || !last || *last < *first) return {RangeAnswer::whole};
                // For 2000 bytes, "1500-9999" becomes 1500-1999, and a start at 2000 or later adds
                // nothing. With size 0 the test fails first, so size - 1 cannot wrap around.
                if (*first < size) inside.push_back({*first, std::min(*last, size - 1)});
            }
        }
        if (comma == std::string_view::npos) break;
        set.remove_prefix(comma + 1);
    }
    if (!any) return {RangeAnswer::whole};
    if (inside.empty()) return {empty_file_suffix ? RangeAnswer::whole : RangeAnswer::unsatisfiable};
    // Sorted by start, each range needs comparing only with what has been merged so far.
    std::sort(inside.begin(), inside.end(), [](const ByteRange& x, const ByteRange& y) { return x.first < y.first; });
    ByteRange merged = inside.front();
    // "0-99,100-199" merges to 0-199, while "0-99,101-199" leaves byte 100 out and gets the whole
    // file. The first half of the test keeps the unsigned subtraction from wrapping when ranges
    // overlap.
    for (std::size_t i = 1; i < inside.size(); ++i) {
        // Ranges that overlap or meet make one; a gap leaves several.
        if (inside[i].first > merged.last && inside[i].first - merged.last > 1) return {RangeAnswer::whole};
        // The maximum matters when one range lies within another: 0-999 followed by 100-199 must
        // still end at 999.
        merged.last = std::max(merged.last, inside[i].last);
    }
    return {RangeAnswer::part, merged};
}

// The whole of the regular file open as `fd` (taken over; negative: none);
// none when it is not a regular file.
std::optional<FileSlice> whole_regular_file(int fd) {
    if (fd < 0) return std::nullopt;
    // The handle takes the descriptor before the first check, so the early return below has no
    // close of its own.
    auto handle = std::make_shared<FileHandle>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Opened non-blocking so that a FIFO never hangs the open; reads of a
    // regular file are not affected, but clear it anyway.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return FileSlice{std::move(handle), 0, static_cast<std::uint64_t>(st.st_size)};
}

// File errors that mean there is nothing to serve at the path: missing, a
// name the file system cannot hold, a link loop, no access.
bool names_nothing(int error) {
    // Other errors, such as running out of descriptors, say nothing about the path;
    // serve_static_tree answers those with 500 instead of 404.
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == ENAMETOOLONG || error == ELOOP;
}

}  // namespace

// Each part of the path must exist, so a missing file gives none. serve_static_tree reads errno
// after a failure; add no call here that could change it.
std::optional<std::string> real_path(const std::filesystem::path& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

// Only the text after the last dot of the last name counts: "a.tar.gz" is looked up as "gz" and
// falls back to the general type. Folders are cut off first, so a dot in "v1.2/readme" is not
// taken for an extension.
std::string_view content_type_for(std::string_view file_name) {
    const std::size_t slash = file_name.find_last_of('/');
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const std::string ext = text::ascii_lower(file_name.substr(dot + 1));
    for (const auto& e : media_types)
        if (e.ext == ext) return e.type;
    return "application/octet-stream";
}

// Without `follow_links` only a link as the last name is refused; links among the folders before
// it are still followed. open_file_below refuses those below its root as well.
std::optional<FileSlice> open_regular_file(const std::filesystem::path& path, bool follow_links) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    return whole_regular_file(::open(path.c_str(), flags));
}

// Walks down one folder descriptor at a time: for "a/b/c.txt" it opens the root, "a" in it, "b" in
// that, then the file. Each name is looked up in a folder already held open and links are refused,
// so swapping a folder for a link during the walk cannot lead elsewhere. The root's own last name
// must not be a link either.
std::optional<FileSlice> open_file_below(const std::filesystem::path& root, const std::filesystem::path& relative) {
    std::vector<std::string> names;
    for (const auto& part : relative) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        // An absolute path yields "/" as its first part, so the slash test refuses it too.
        if (name == ".." || name.find('/') != std::string::npos) return std::nullopt;
        names.push_back(name);
    }
    if (names.empty()) return std::nullopt;
    constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    auto folder = std::make_unique<FileHandle>(::open(root.c_str(), folder_flags));
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (folder->fd() < 0) return std::nullopt;
        // The new folder is opened before the assignment drops the old handle, so the parent is
        // still open while it is used.
        folder = std::make_unique<FileHandle>(::openat(folder->fd(), names[i].c_str(), folder_flags));
    }
    // The loop checks a folder only on the pass after it was opened, so the last one is checked
    // here.
    if (folder->fd() < 0) return std::nullopt;
    return whole_regular_file(
        ::openat(folder->fd(), names.back().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

// Gives one underscore per UTF-8 character, not per byte: "é.txt" becomes "_.txt". Quotes and
// backslashes are replaced too, so the result fits between double quotes without escaping.
std::string sanitize_download_name(std::string_view name) {
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        const auto u = static_cast<unsigned char>(name[i]);
        std::size_t len = 1;
        if (u >= 0xF0) len = 4;
        else if (u >= 0xE0) len = 3;
        else if (u >= 0xC0) len = 2;
        const char c = name[i];
        if (u < 0x80 && (text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_')) out.push_back(c);
        else out.push_back('_');
        // A sequence cut short at the end of the name would otherwise step past it.
        i += std::min(len, name.size() - i);
    }
    return out;
}

std::string percent_encode_filename(std::string_view name) {
    std::string out;
    out.reserve(name.size() * 3);
    for (char c : name) {
        // Bytes are encoded singly, so "é" becomes "%C3%A9". The unsigned cast below keeps bytes
        // from 0x80 up from being formatted as negative numbers.
        if (text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out.push_back(c);
        else out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

std::string attachment_disposition(std::string_view download_name) {
    // A client saves the file under this name: no control character in it.
    const std::string name = text::stored_name(download_name);
    // The plain name serves clients that do not read the extended form, which carries the full
    // one: "é 1.txt" gives "__1.txt" and "%C3%A9%201.txt".
    return "attachment; filename=\"" + sanitize_download_name(name) + "\"; filename*=UTF-8''" +
           percent_encode_filename(name);
}

// Day and month names come from tables because HTTP dates are in English whatever the locale. Zero
// gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::int64_t unix_seconds) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    const std::string s(text);
    std::tm tm{};
    const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
    for (const char* f : formats) {
        // A failed attempt may have filled some fields, which must not leak into the next format.
        tm = {};
        const char* end = ::strptime(s.c_str(), f, &tm);
        // Text left over after the date makes the format fail. The fields are read as UTC, not
        // local time.
        if (end && *end == '\0') return static_cast<std::int64_t>(::timegm(&tm));
    }
    return std::nullopt;
}

Reply serve_static_tree(const Request& request, const StaticTreeOptions& options) {
    if (request.method != "GET" && request.method != "HEAD") {
        Reply r = empty_reply(405);
        r.headers.emplace_back("allow", "GET,HEAD");
        return r;
    }
    std::string_view rel = request.mount_path;
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    // Decoding comes before the split, so an encoded slash separates parts and encoded dots are
    // seen as dots. A NUL byte is refused because the C calls would end the path there.
    auto decoded = percent_decode(rel);
    if (!decoded || !text::is_valid_utf8(*decoded) || decoded->find('\0') != std::string::npos)
        return empty_reply(404);

    std::error_code ec;
    const auto root_abs = std::filesystem::absolute(options.root, ec);
    if (ec) return empty_reply(404);
    auto real_root = real_path(root_abs.string());
    if (!real_root) return empty_reply(404);

    std::string joined = *real_root;
    std::size_t start = 0;
    const std::string& d = *decoded;
    // A backslash separates as well, so "..\x" cannot pass as one harmless name. Empty parts and
    // "." vanish: "css//./a.css" adds "/css/a.css". An empty path leaves the root itself.
    while (start <= d.size()) {
        std::size_t sep = d.find_first_of("/\\", start);
        if (sep == std::string::npos) sep = d.size();
        const std::string_view comp(d.data() + start, sep - start);
        start = sep + 1;
        if (comp.empty() || comp == ".") continue;
        if (comp == ".." || names_drive(comp)) return empty_reply(404);
        joined += '/';
        joined += comp;
    }

    auto real = real_path(joined);
    if (!real) return names_nothing(errno) ? empty_reply(404) : empty_reply(500);
    // A link within the tree may lead out of it; that shows only after resolving, and is answered
    // like a missing file.
    if (!inside(*real, *real_root)) return empty_reply(404);
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0) return empty_reply(404);
    if (S_ISDIR(st.st_mode)) {
        // Without the final slash a browser would resolve the page's relative links against the
        // parent folder. "/docs" with the query "v=2" is sent to "/docs/?v=2".
        if (request.path.empty() || request.path.back() != '/') {
            Reply r = empty_reply(307);
            std::string location = request.path + "/";
            if (request.has_query()) location += "?" + request.query;
            r.headers.emplace_back("location", std::move(location));
            return r;
        }
        auto index = real_path(*real + "/index.html");
        // The index may itself be a link, so it has to pass the same test as the folder.
        if (!index || !inside(*index, *real_root)) return empty_reply(404);
        real = index;
    }
    // The path is already resolved, so a link found here was put in place since then, and is
    // refused.
    const int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return names_nothing(errno) ? empty_reply(404) : empty_reply(500);
    auto handle = std::make_shared<FileHandle>(fd);
    // Replaces what was read by path with the data of the file actually opened; size and time
    // below must come from it.
    if (::fstat(fd, &st) != 0) return empty_reply(500);
    if (!S_ISREG(st.st_mode)) return empty_reply(404);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Whole seconds, as HTTP dates carry no fraction; the comparisons below rely on both sides
    // having the same precision.
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);

    if (auto h = request.header("if-unmodified-since")) {
        // With a modification time of 1000, a date of 999 gives 412 and 1000 goes on. A date that
        // cannot be parsed is ignored, here and in the next check.
        if (auto t = parse_http_date(*h); t && *t < mtime) return empty_reply(412);
    }
    if (auto h = request.header("if-modified-since")) {
        // Equal counts as unchanged, since the client sends back the last-modified value it was
        // given.
        if (auto t = parse_http_date(*h); t && *t >= mtime) return empty_reply(304);
    }

    Reply r;
    r.file = FileSlice{handle, 0, size};
    // A Range header counts only when an If-Range with it names this very
    // modification time (the one validator served; an entity tag never matches).
    auto range_header = request.header("range");
    if (auto h = request.header("if-range"); range_header && h) {
        const auto t = parse_http_date(text::trim_ows(*h));
        // Without the range the client gets the whole file, so it does not join pieces of two
        // different states.
        if (!t || *t != mtime) range_header.reset();
    }
    if (range_header) {
        const RangeAnswer answer = answer_range(*range_header, size);
        if (answer.kind == RangeAnswer::unsatisfiable) {
            Reply bad = empty_reply(416);
            bad.headers.emplace_back("content-range", fmt::format("bytes */{}", size));
            return bad;
        }
        if (answer.kind == RangeAnswer::part) {
            r.status = 206;
            r.file->offset = answer.range.first;
            // "0-99" gives offset 0 and length 100.
            r.file->length = answer.range.last - answer.range.first + 1;
            r.headers.emplace_back("content-range",
                                   fmt::format("bytes {}-{}/{}", answer.range.first, answer.range.last, size));
        }
    }
    // The type follows the resolved file: a link gets its target's type, and a folder that of its
    // index.html.
    r.headers.emplace_back("content-type", std::string(content_type_for(*real)));
    r.headers.emplace_back("accept-ranges", "bytes");
    r.headers.emplace_back("last-modified", http_date(mtime));
    // Without a callback no file is marked as a download. With one, it sees the full resolved path
    // and the part below the root, and a false answer adds the header.
    if (options.inline_allowed && !options.inline_allowed(*real, below(*real, *real_root))) {
        const std::size_t slash = real->rfind('/');
        r.headers.emplace_back("content-disposition", attachment_disposition(real->substr(slash + 1)));
    }
    return r;
}

}  // namespace tevlo::server::http
