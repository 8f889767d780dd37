#pragma once
// Asking an older instance of the program that holds our port to stop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tevlo::server {

// The pid file in the work folder: "pid:port" of the running server.
inline constexpr std::string_view pid_file_name = ".tevlo-server.pid";

// Blocks until an older instance serving `port` (or named by the pid file in
// `work_dir`) has been asked to stop; never fails.
//
// It asks "/health" on 127.0.0.1:`port`; when the answer holds "TevloPPT"
// or "Brimsel", it prints a line, posts "/__tevlo_shutdown" and pauses
// 120 ms. Then, whatever the probe found, it reads the pid file: a process
// it names for this same port is ended (kill_stale_instance) when it runs
// this program's executable under this user. Each connect and read waits at
// most 400 ms.
void takeover_older_instance(const std::filesystem::path& work_dir, std::uint16_t port);

// The process id of a pid file's text ("pid:port" with white space around)
// when its port is `port`; none for any other text, a pid of 0 or 1 included.
std::optional<std::uint32_t> pid_for_port(std::string_view pid_file_text, std::uint16_t port);

// Ends process `pid` when it is an instance of this program of this user
// (SIGTERM, then SIGKILL when it is still alive after 150 ms), then pauses
// 150 ms. Anything else is left alone. Never fails.
void kill_stale_instance(std::uint32_t pid);

// True when an HTTP answer (status line, headers and body, any bytes) names
// the product.
bool answer_names_product(std::string_view answer);

}  // namespace tevlo::server
