#pragma once
// The local server: settings, start-up (console, `serve`, desktop) and the
// router every mode serves.
#include <utility>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "server/http/router.hpp"
#include "server/jobs/retention.hpp"
#include "server/jobs/runtime.hpp"
#include "server/jobs/state.hpp"

namespace tevlo::server {

inline constexpr std::string_view product_title = "Brimsel — PPT 极速瘦身 · 单文件 HTML5 · 高清 PDF";
inline constexpr std::string_view server_version = "0.1.0";

struct ServerSettings {
    std::filesystem::path work_dir;
    std::string host = "127.0.0.1";
    std::uint16_t port = 18880;  // 0: any free port
    std::size_t max_concurrency = 4;
    bool open_browser = false;
    // Queued plus running jobs accepted at once.
    std::size_t max_jobs = 64;
    // Called once with the port bound, before the listening line is printed.
    std::function<void(std::uint16_t)> on_bound;
    // How long finished jobs and their folders are kept (0: for ever).
    std::chrono::seconds retention = jobs::default_retention;
    // Open connections one client address may hold (none: a share of the
    // connection cap; 0: no limit of its own).
    std::optional<std::size_t> max_connections_per_client;
};

// The per-user default jobs folder: "TevloPPT/jobs" in $XDG_CACHE_HOME when
// that is an absolute path, else in $HOME/.cache when HOME is absolute, else
// "TevloPPT-jobs-<uid>" in the temporary folder. (The runtime directory is
// often a small RAM-backed file system: decks never go there.)
std::filesystem::path default_work_dir();

// Creates the work directory (mode 0700, missing parents 0700 too), or checks an
// existing one: a real directory (not a link), owned by this user, writable
// by neither its group nor others, in folders no one else may change
// (work_dir_path_fault). Throws tevlo::Error.
void prepare_work_dir(const std::filesystem::path& work_dir);

// Why another user could change what `work_dir` leads to, naming the folder
// at fault; none when no one else can. Every folder on the way (links
// followed, the folders they lead through included) must belong to root or
// this user and be closed to other writers, except a sticky folder (as /tmp
// is) whose entry on the way belongs to root or this user.
std::optional<std::string> work_dir_path_fault(const std::filesystem::path& work_dir);

// Raises the soft limit on open descriptors to the hard limit, so that the
// connection cap (half the limit) leaves room for upload and job files.
// Returns the soft limit in force afterwards (UINT64_MAX for none).
std::uint64_t raise_descriptor_limit();

// "host:port" as a socket address: an IPv4 literal or an IPv6 literal in
// brackets. Throws tevlo::Error("invalid socket address syntax").
boost::asio::ip::tcp::endpoint parse_listen_address(std::string_view host, std::uint16_t port);

// The router of every server mode over `state`.
http::Router build_router(const jobs::ServerState& state);

// GET /health: facts of this build and the slots in use.
http::Reply handle_health(const jobs::ServerState& state);

// The console server: prepares, binds (with takeover and retries), writes
// the pid file, prints the banner, opens the browser when asked, serves until
// the shutdown signal (or SIGINT, SIGTERM, SIGHUP) fires, then removes the
// pid file.
// Blocks the calling thread; `runtime` is started here. Throws tevlo::Error
// when start-up fails.
void run_server(jobs::Runtime& runtime, const ServerSettings& settings);
// `serve`: run_server without the browser.
void run_headless_server(jobs::Runtime& runtime, ServerSettings settings);

// The server behind the desktop window: as run_server up to the pid file, on
// 127.0.0.1, without banner or browser; serving goes on in the background.
struct DesktopServer {
    std::string page_url;  // "http://127.0.0.1:{port}/?desktop=1"
    std::uint16_t port = 0;
    jobs::ShutdownSignal shutdown;
    std::shared_future<void> served;  // ready once serving has ended and the pid file is cleaned up
};
DesktopServer start_desktop_server(jobs::Runtime& runtime, const std::filesystem::path& work_dir,
                                   std::size_t max_concurrency, std::uint16_t port,
                                   std::chrono::seconds retention = jobs::default_retention,
                                   std::optional<std::size_t> max_connections_per_client = std::nullopt);

// Removes the pid file at `path` when it names this process.
void remove_pid_file_if_ours(const std::filesystem::path& path);

}  // namespace tevlo::server
