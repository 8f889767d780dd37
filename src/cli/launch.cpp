#include "cli/launch.hpp"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/interrupt.hpp"
#include "platform/os_text.hpp"
#include "server/jobs/runtime.hpp"
#include "server/server.hpp"
#include "server/takeover.hpp"

#ifdef TEVLO_HAVE_DESKTOP
#include <unistd.h>

#include "desktop/module_loader.hpp"
#endif

namespace tevlo::cli {

namespace {

std::size_t to_size(std::uint64_t v) {
    return v > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                        : static_cast<std::size_t>(v);
}

std::optional<std::size_t> to_size(const std::optional<std::uint64_t>& v) {
    if (!v) return std::nullopt;
    return to_size(*v);
}

void write_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The console server: banner, then the server on 127.0.0.1 with the browser
// opened unless TEVLO_NO_OPEN is present.
void run_console_server(const LaunchSettings& settings) {
    const auto banner = [work_dir = settings.work_dir](std::uint16_t port) {
        const std::string rule(60, '=');
        write_out(fmt::format("{}\n  TevloPPT 单文件绿色版（PPTX → HTML5 · 极速瘦身 · 高清 PDF）\n  工作台地址: http://127.0.0.1:{}\n"
                              "  临时任务目录: {}\n{}\n",
                              rule, port, platform::lossy_utf8(work_dir), rule));
    };
    server::ServerSettings s;
    s.work_dir = settings.work_dir;
    s.host = "127.0.0.1";
    s.port = settings.port;
    s.max_concurrency = to_size(settings.max_concurrency);
    s.open_browser = !fs::env_raw("TEVLO_NO_OPEN").has_value();
    // The banner names the port served: for any free port (0) it waits for the bind.
    if (settings.port != 0) banner(settings.port);
    else s.on_bound = banner;
    s.retention = server::jobs::retention_from_hours(settings.retention_hours);
    s.max_connections_per_client = to_size(settings.max_connections_per_client);
    server::jobs::Runtime runtime;
    server::run_server(runtime, s);
}

#ifdef TEVLO_HAVE_DESKTOP
// The desktop window in front of the server. Returns only with a start-up
// error; once the window has been shown the process ends here, with exit
// code 0, when the user closes the window (which stops the server) or when
// the server is told to stop (a newer instance took over).
void run_desktop(const LaunchSettings& settings) {
    // SIGINT, SIGTERM and SIGHUP end the program as they end a command: its
    // children, its jobs' temporary folders and unfinished results and its
    // pid file go with it. Installed before the window's libraries start
    // threads of their own.
    const interrupt::InterruptCleanup cleanup;
    // The window's libraries are loaded here, and only here. Without the
    // module or a display nothing is started: no older instance is taken
    // over and no pid file is left behind for a window that cannot be shown.
    const desktop::DesktopModule window = desktop::DesktopModule::load(desktop::module_path());
    window.open_display();
    server::jobs::Runtime runtime;
    server::DesktopServer started =
        server::start_desktop_server(runtime, settings.work_dir, to_size(settings.max_concurrency), settings.port,
                                     server::jobs::retention_from_hours(settings.retention_hours),
                                     to_size(settings.max_connections_per_client));

    desktop::DesktopModule::WindowOptions options;
    options.closer = window.make_closer();
    options.url = started.page_url;
    options.title = std::string(server::product_title);
    options.on_user_close = [shutdown = started.shutdown]() mutable { shutdown.fire(); };
    // When the server is told to stop (a newer instance takes over), the pid
    // file goes at once: the newer instance ends whatever process it still
    // names shortly after its handoff, and this one is about to exit anyway.
    const std::filesystem::path pid_file = settings.work_dir / std::string(server::pid_file_name);
    const interrupt::OnInterrupt remove_pid_file_on_interrupt([pid_file] { server::remove_pid_file_if_ours(pid_file); });
    const auto relay = started.shutdown.on_fire([closer = options.closer, pid_file] {
        server::remove_pid_file_if_ours(pid_file);
        closer.request_close();
    });
    // On an error the runtime, and with it the server, stops as this returns.
    window.run_window(options);

    // Neither the server's graceful end nor running jobs are waited for;
    // tearing down the web view is left to the process's end. What an
    // interrupt cleans is cleaned here too: the jobs' children (ffmpeg, the
    // browser) end, and their temporary folders and unfinished results go.
    interrupt::stop_and_clean_up();
    server::remove_pid_file_if_ours(pid_file);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}
#endif

}  // namespace

std::filesystem::path default_work_dir() { return server::default_work_dir(); }

void launch_ui(const LaunchSettings& settings) {
    if (settings.browser || fs::env_raw("TEVLO_NO_GUI").has_value()) {
        run_console_server(settings);
        return;
    }
#ifdef TEVLO_HAVE_DESKTOP
    run_desktop(settings);
#else
    throw Error("this build has no desktop window; use `ui --browser` or set TEVLO_NO_GUI");
#endif
}

void launch_serve(const Serve& serve) {
    server::ServerSettings s;
    s.work_dir = serve.work_dir;
    s.host = serve.host;
    s.port = serve.port;
    s.max_concurrency = to_size(serve.max_concurrency);
    s.max_jobs = to_size(serve.max_jobs);
    s.retention = server::jobs::retention_from_hours(serve.retention_hours);
    s.max_connections_per_client = to_size(serve.max_connections_per_client);
    server::jobs::Runtime runtime;
    server::run_headless_server(runtime, s);
}

}  // namespace tevlo::cli
