#pragma once
// The exchange with the cloud compile service: the skeleton goes out as a
// multipart form, the player page's pieces and asset slots come back.
#include <optional>
#include <string>
#include <vector>

#include "convert/html5.hpp"

namespace tevlo::convert {

// One place in the page that the service wants a local medium in. The
// reply's slots also carry `id` and `kind`; nothing reads them, and they are
// not kept.
struct CloudAssetSlot {
    std::string zip_path;    // the media entry's name as the manifest lists it
    std::string asset_key;   // the medium's key in the player page
    std::string ext;         // chooses the MIME type
};

// The service's reply to one compile request.
struct CloudCompileResponse {
    CloudCompileMeta meta;
    std::optional<std::string> packed_script_tag;
    std::string head_prefix;
    std::string fonts_html;
    std::string body_suffix;
    std::vector<CloudAssetSlot> asset_slots;
};

// The built-in origin of the service (a build setting); empty when this
// build has no compile service.
std::string cloud_compile_base_url();

// True when compile requests have somewhere to go: the build names a service
// (or a test has put its double in place).
bool cloud_compile_configured();

// What every caller says when this build has no compile service: HTML5 and
// PDF cannot be made, and the build setting that names a service.
std::string no_compile_service_message();

// Throws tevlo::Error with no_compile_service_message() unless
// cloud_compile_configured(). Callers check before they touch the deck.
void require_cloud_compile();

// Posts the skeleton with the title and options to the service and reads
// its reply. Throws tevlo::Error: no_compile_service_message() when this
// build has no service, "连接云端核心编译服务失败" (with the
// client's error as cause), the service's refusal text, or
// "解析云端编译响应失败" (with the body-decoding error and the JSON
// reader's message as causes: among them a body over its bound, checked
// while it arrives, and meta numbers out of range).
CloudCompileResponse request_cloud_compile(std::string skeleton, const std::string& title,
                                           const ThinConvertOptions& options);

}  // namespace tevlo::convert
