/*
 * Chooses the handler for a request by path, then method, and adds the cross-origin headers to the
 * reply. Patterns are cut into segments when they are added; dispatch cuts the request path the
 * same way and compares the two, after mounted prefixes have had their chance. Parameters are
 * decoded only once a route and its method fit, and reach the handler through the Request. The
 * body-discarding loop is separate from routing.
 */
#include "server/http/router.hpp"

#include <map>

#include "core/text.hpp"

namespace tevlo::server::http {

namespace {

struct Segment {
    std::string text;  // literal text, or the parameter's name
    bool param = false;
};

struct Route {
    Method method;
    std::vector<Segment> segments;
    Handler handler;
};

struct Mount {
    std::string prefix;
    Handler handler;
};

// Skips the first character unseen, so callers must pass a non-empty path. A trailing slash yields
// an empty last segment: "/a/" gives {"a", ""} and so differs in length from "/a". The views point
// into `path`.
std::vector<std::string_view> split_path(std::string_view path) {
    // "/a/b" -> {"a", "b"}; "/" -> {""}; the leading "/" is required.
    std::vector<std::string_view> out;
    std::size_t start = 1;
    while (true) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(path.substr(start));
            break;
        }
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// What a cross-origin reply varies by, on the preflight answer as on others.
constexpr std::string_view cors_vary = "origin, access-control-request-method, access-control-request-headers";

}  // namespace

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2 and is refused, while "%41" passes
        // and gives 4 * 16 + 1 = 65, "A".
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = text::hex_digit_value(s[i + 1]);
        const int lo = text::hex_digit_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// Appends without looking for earlier origin lines, so call it once for a reply.
void add_cors_headers(Reply& reply) {
    reply.headers.emplace_back("access-control-allow-origin", "*");
    reply.headers.emplace_back("access-control-expose-headers", "*");
    for (auto& [name, value] : reply.headers) {
        if (text::iequals_ascii(name, "vary")) {
            // Extends the first "vary" line, keeping what the handler put there: "accept" becomes
            // "accept, origin, ...".
            value = value.empty() ? std::string(cors_vary) : value + ", " + std::string(cors_vary);
            return;
        }
    }
    reply.headers.emplace_back("vary", std::string(cors_vary));
}

// Both lists keep the order of adding, which is the order dispatch tries them in.
struct Router::Impl {
    std::vector<Route> routes;
    std::vector<Mount> mounts;
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
// A moved-from router holds no Impl: assign to it before using it again.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(Method method, std::string_view pattern, Handler handler) {
    Route route{method, {}, std::move(handler)};
    for (auto seg : split_path(pattern)) {
        // Only a segment wholly in braces is a parameter: "{id}" gives the name "id", while
        // "x{id}" stays literal text.
        if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}')
            route.segments.push_back({std::string(seg.substr(1, seg.size() - 2)), true});
        else
            route.segments.push_back({std::string(seg), false});
    }
    impl_->routes.push_back(std::move(route));
}

void Router::mount(std::string_view prefix, Handler handler) {
    impl_->mounts.push_back({std::string(prefix), std::move(handler)});
}

boost::asio::awaitable<Reply> Router::dispatch(Request& request) const {
    // Answered before any lookup, so a preflight gets 200 even for a path that has no route, and
    // mounted handlers don't see OPTIONS.
    if (request.method == "OPTIONS") {
        Reply r = empty_reply(200);
        r.headers.emplace_back("access-control-allow-origin", "*");
        r.headers.emplace_back("vary", std::string(cors_vary));
        r.headers.emplace_back("access-control-allow-methods", "*");
        r.headers.emplace_back("access-control-allow-headers", "*");
        co_return r;
    }
    const std::string_view path = request.path;
    Reply reply;
    const Handler* handler = nullptr;
    if (!path.empty() && path.front() == '/') {
        for (const auto& m : impl_->mounts) {
            if (path == m.prefix) {
                request.mount_path = "/";
                handler = &m.handler;
                break;
            }
            // The character after the prefix must be a slash: with prefix "/ui", "/ui/a" matches
            // and leaves "/a", but "/uix" does not match.
            if (path.size() > m.prefix.size() && path.starts_with(m.prefix) && path[m.prefix.size()] == '/') {
                request.mount_path = std::string(path.substr(m.prefix.size()));
                handler = &m.handler;
                break;
            }
        }
        if (!handler) {
            const auto segs = split_path(path);
            const Route* matched = nullptr;
            // The first route whose segments fit wins. The method plays no part in this choice; it
            // only decides afterwards between the handler and 405.
            for (const auto& route : impl_->routes) {
                if (route.segments.size() != segs.size()) continue;
                bool ok = true;
                for (std::size_t i = 0; i < segs.size() && ok; ++i) {
                    const auto& s = route.segments[i];
                    // Literals compare with the still encoded segment, so "%61" does not match
                    // "a".
                    ok = s.param ? !segs[i].empty() : s.text == segs[i];
                }
                if (ok) {
                    matched = &route;
                    break;
                }
            }
            if (!matched) {
                reply = empty_reply(404);
            } else {
                const bool get_like = request.method == "GET" || request.method == "HEAD";
                const bool allowed = matched->method == Method::get ? get_like : request.method == "POST";
                if (!allowed) {
                    reply = empty_reply(405);
                    reply.headers.emplace_back("allow", matched->method == Method::get ? "GET,HEAD" : "POST");
                } else {
                    request.params.clear();
                    bool bad = false;
                    for (std::size_t i = 0; i < segs.size(); ++i) {
                        const auto& s = matched->segments[i];
                        if (!s.param) continue;
                        // Decoding after the split keeps an encoded slash inside its parameter:
                        // "a%2Fb" arrives as the one value "a/b".
                        auto decoded = percent_decode(segs[i]);
                        if (!decoded || !text::is_valid_utf8(*decoded)) {
                            reply = text_reply(400, "Invalid URL: Invalid UTF-8 in `" + s.text + "`");
                            bad = true;
                            break;
                        }
                        request.params.emplace_back(s.text, std::move(*decoded));
                    }
                    if (!bad) handler = &matched->handler;
                }
            }
        }
    } else {
        reply = empty_reply(404);
    }
    // `handler` points into the router's own lists, so nothing may be added to the router while a
    // dispatch is suspended here. An exception from the handler passes on to the caller.
    if (handler) reply = co_await (*handler)(request);
    if (reply.cross_origin) add_cors_headers(reply);
    co_return reply;
}

// The view points into `params` and lasts only while that is unchanged.
std::string_view Request::param(std::string_view name) const {
    for (const auto& [n, v] : params)
        if (n == name) return v;
    return {};
}

boost::asio::awaitable<bool> discard_body(BodySource& body, std::uint64_t limit, std::span<char> scratch) {
    std::uint64_t total = 0;
    while (true) {
        const std::size_t n = co_await body.read_some(scratch);
        if (n == 0) co_return true;
        total += n;
        // Exactly `limit` bytes are still allowed: with a limit of 10, reads of 6 and 4 go on to
        // the next read, which may find the end; 6 and 6 stop at 12.
        if (total > limit) co_return false;
    }
}

}  // namespace tevlo::server::http
