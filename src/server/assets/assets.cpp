/*
 * Finds an embedded front-end file by scanning the table for an exact name, and returns a view of
 * its bytes, uncopied, with a content type chosen from the name.
 */
#include "server/assets/assets.hpp"

#include <cstddef>

namespace tevlo::server::assets {

namespace detail {
struct EmbeddedFile {
    const char* name;
    const unsigned char* data;
    std::size_t size;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace detail

namespace {

std::string_view content_type_of(std::string_view name) {
    if (name.ends_with(".js")) return "application/javascript; charset=utf-8";
    if (name == "favicon.ico") return "image/svg+xml";
    // Names without an extension, such as "legal/terms", end up here and are served as HTML.
    return "text/html; charset=utf-8";
}

}  // namespace

std::optional<Asset> find_asset(std::string_view name) {
    for (std::size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
        const auto& f = detail::kEmbeddedFiles[i];
        if (name == f.name) {
            return Asset{std::string_view(reinterpret_cast<const char*>(f.data), f.size),
                         content_type_of(name)};
        }
    }
    return std::nullopt;
}

}  // namespace tevlo::server::assets
