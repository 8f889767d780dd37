#pragma once
// The server's front-end, compiled into the program: the workbench page, its
// browser conversion script, the icon and the legal pages.
#include <optional>
#include <string_view>

namespace tevlo::server::assets {

struct Asset {
    std::string_view bytes;
    std::string_view content_type;
};

// Looks up an embedded file by its logical name: "index.html" (the workbench
// page, with its "__TITLE__", "__TEVLO_THIN_CLIENT__",
// "__TEVLO_COMPILE_SERVICE__" and "__TEVLO_ORIGIN_COMPILES__" slots still in it),
// "zero-upload.js", "favicon.ico" (an SVG document), "legal/terms",
// "legal/privacy" and "legal/support"; nullopt when unknown.
std::optional<Asset> find_asset(std::string_view name);

}  // namespace tevlo::server::assets
