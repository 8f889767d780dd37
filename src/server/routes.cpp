// The route table of every server mode: the embedded pages, health,
// releases, the job API, the local-machine routes and the preview tree.
#include <nlohmann/json.hpp>

#include "convert/cloud.hpp"
#include "convert/pdf.hpp"
#include "core/text.hpp"
#include "server/api/job_api.hpp"
#include "server/api/local_routes.hpp"
#include "server/releases.hpp"
#include "server/server.hpp"
#ifdef TEVLO_HAVE_ASSETS
#include "server/assets/assets.hpp"
#endif

namespace tevlo::server {

namespace {

namespace asio = boost::asio;
using http::Method;
using http::Reply;
using http::Request;

// The embedded file `name` under its own Content-Type; 404 when unknown.
Reply asset_reply(std::string_view name, std::string_view cache_control) {
#ifdef TEVLO_HAVE_ASSETS
    auto asset = assets::find_asset(name);
    if (!asset) return http::empty_reply(404);
    Reply r = http::bytes_reply(200, std::string(asset->bytes), std::string(asset->content_type));
    if (!cache_control.empty()) r.headers.emplace_back("cache-control", std::string(cache_control));
    return r;
#else
    return http::empty_reply(404);
#endif
}

Reply workbench_page() {
    // What fills the slots never changes: the page is built on the first
    // request and each later one gets a copy.
    static const Reply page = [] {
        Reply r = asset_reply("index.html", "");
        if (r.status == 200) {
            r.body = text::replace_all(r.body, "__TITLE__", product_title);
            r.body = text::replace_all(r.body, "__TEVLO_THIN_CLIENT__", "true");
            r.body = text::replace_all(r.body, "__TEVLO_COMPILE_SERVICE__",
                                       convert::cloud_compile_configured() ? "true" : "false");
            // This server's own compile route is the stub: the zero-upload
            // mode cannot finish against it, whatever service the build has.
            r.body = text::replace_all(r.body, "__TEVLO_ORIGIN_COMPILES__", "false");
        }
        return r;
    }();
    return page;
}

}  // namespace

Reply handle_health(const jobs::ServerState& state) {
    nlohmann::json j = nlohmann::json::object();
    j["active_jobs"] = jobs::running_jobs(state.execution_slots, state.max_concurrency);
    j["cloud_compile"] = false;
    // Whether HTML5 and PDF have a compile service to go to in this build.
    j["compile_service"] = convert::cloud_compile_configured();
    // The media tools are built in (FFmpeg libraries in process).
    j["ffmpeg"] = true;
    j["ffprobe"] = true;
    j["macos_native"] = false;
    j["max_concurrency"] = state.max_concurrency;
    j["pdf_browser"] = convert::find_local_browser().has_value();
    j["service"] = "Brimsel (TevloPPT)";
    j["status"] = "ok";
    j["thin_client"] = true;
    j["version"] = std::string(server_version);
    // This is the Linux build: no Windows media layer.
    j["windows_native"] = false;
    return http::json_reply(200, j.dump());
}

http::Router build_router(const jobs::ServerState& state) {
    http::Router router;
    auto get = [&](std::string_view path, std::function<Reply(Request&)> fn) {
        router.add(Method::get, path, [fn = std::move(fn)](Request& r) -> asio::awaitable<Reply> { co_return fn(r); });
    };
    const std::filesystem::path work_dir = state.work_dir;
    get("/", [](Request&) { return workbench_page(); });
    get("/favicon.ico", [](Request&) { return asset_reply("favicon.ico", "public, max-age=86400"); });
    get("/downloads", [work_dir](Request& r) { return downloads_page(work_dir, r.query); });
    get("/releases/{filename}", [work_dir](Request& r) { return release_file(work_dir, r.param("filename")); });
    get("/api/v1/releases", [work_dir](Request&) { return releases_json(work_dir); });
    get("/static/zero-upload.js", [](Request&) { return asset_reply("zero-upload.js", "no-cache"); });
    get("/health", [state](Request&) { return handle_health(state); });
    get("/legal/privacy", [](Request&) { return asset_reply("legal/privacy", ""); });
    get("/legal/terms", [](Request&) { return asset_reply("legal/terms", ""); });
    get("/legal/support", [](Request&) { return asset_reply("legal/support", ""); });
    api::add_job_routes(router, state);
    api::add_local_routes(router, state);
    return router;
}

}  // namespace tevlo::server
