/*
 * Builds replies whose body is held in memory, and finds or replaces their header lines, comparing
 * names without ASCII case. The text and JSON builders pick a content type and hand the body to
 * bytes_reply; error_json_reply goes through json_reply in turn.
 */
#include "server/http/reply.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tevlo::server::http {

std::optional<std::string_view> find_field(const Fields& fields, std::string_view name) {
    for (const auto& [n, v] : fields)
        if (text::iequals_ascii(n, name)) return std::string_view(v);
    return std::nullopt;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

void Reply::set(std::string_view name, std::string value) {
    // Drops all lines of that name first, so the new one stands alone, and last, whatever place
    // the old one had.
    std::erase_if(headers, [&](const auto& f) { return text::iequals_ascii(f.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

Reply bytes_reply(unsigned status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("content-type", std::move(content_type));
    return r;
}

Reply text_reply(unsigned status, std::string text) {
    return bytes_reply(status, std::move(text), std::string(text_plain_utf8));
}

Reply json_reply(unsigned status, std::string json_text) {
    return bytes_reply(status, std::move(json_text), std::string(application_json));
}

Reply empty_reply(unsigned status) {
    Reply r;
    r.status = status;
    return r;
}

Reply error_json_reply(unsigned status, std::string_view message) {
    nlohmann::json j = nlohmann::json::object();
    j["error"] = std::string(message);
    // With the `replace` handler, ill-formed UTF-8 in the message becomes U+FFFD; the default one
    // would throw here.
    return json_reply(status, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace tevlo::server::http
