#include "cli/launch.hpp"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "platform/os_text.hpp"
#include "server/jobs/runtime.hpp"
#include "server/server.hpp"

namespace tevlo::cli {

namespace {

std::size_t to_size(std::uint64_t v) {
    return v > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                        : static_cast<std::size_t>(v);
}

void write_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The console server: banner, then the server on 127.0.0.1 with the browser
// opened unless TEVLO_NO_OPEN is present.
void run_console_server(const LaunchSettings& settings) {
    const std::string rule(60, '=');
    write_out(fmt::format("{}\n  TevloPPT 单文件绿色版（PPTX → HTML5 · 极速瘦身 · 高清 PDF）\n  工作台地址: http://127.0.0.1:{}\n"
                          "  临时任务目录: {}\n{}\n",
                          rule, settings.port, platform::lossy_utf8(settings.work_dir), rule));
    server::ServerSettings s;
    s.work_dir = settings.work_dir;
    s.host = "127.0.0.1";
    s.port = settings.port;
    s.max_concurrency = to_size(settings.max_concurrency);
    s.open_browser = !fs::env_raw("TEVLO_NO_OPEN").has_value();
    server::jobs::Runtime runtime;
    server::run_server(runtime, s);
}

}  // namespace

std::filesystem::path default_work_dir() { return server::default_work_dir(); }

void launch_ui(const LaunchSettings& settings) {
    if (settings.browser || fs::env_raw("TEVLO_NO_GUI").has_value()) {
        run_console_server(settings);
        return;
    }
    throw Error("the desktop window is not part of this build yet; use `ui --browser` or set TEVLO_NO_GUI");
}

void launch_serve(const Serve& serve) {
    server::ServerSettings s;
    s.work_dir = serve.work_dir;
    s.host = serve.host;
    s.port = serve.port;
    s.max_concurrency = to_size(serve.max_concurrency);
    s.max_jobs = to_size(serve.max_jobs);
    server::jobs::Runtime runtime;
    server::run_headless_server(runtime, s);
}

}  // namespace tevlo::cli
