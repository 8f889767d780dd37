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

// How long an older instance that has been asked to stop (by the handoff or
// SIGTERM) may take to end before it is ended by force: as long as a stop of
// a busy server takes, running jobs ended and their files cleaned up.
inline constexpr std::chrono::milliseconds kHandoffWait{15000};

// Blocks until an older instance serving `port` (or named by the pid file in
// `work_dir`) has been asked to stop and has ended; never fails.
//
// It asks "/health" on 127.0.0.1:`port`; when the answer holds "TevloPPT"
// or "Brimsel", it prints a line, posts "/__tevlo_shutdown" and pauses
// 120 ms. Then, whatever the probe found, it reads the pid file: a process
// it names for this same port that runs this program's executable under
// this user is ended as kill_stale_instance says. Each connect and read of
// the probe waits at most 400 ms.
void takeover_older_instance(const std::filesystem::path& work_dir, std::uint16_t port);

// The process id of a pid file's text ("pid:port" with white space around)
// when its port is `port`; none for any other text, a pid of 0 or 1 included.
std::optional<std::uint32_t> pid_for_port(std::string_view pid_file_text, std::uint16_t port);

// What the probe of an older instance found: it answered as this program
// (the detection line has been printed), and it accepted the handoff (a 2xx
// answer; a refusal, such as a 503 at its connection cap, is no handoff).
struct ProbeOutcome {
    bool detected = false;
    bool handed_off = false;
};

// Ends process `pid` when it is a live instance of this program of this
// user; anything else is left alone and false returned. It prints the
// detection line for `port` unless the probe did, asks the process to stop
// with SIGTERM unless it accepted the handoff, waits up to kHandoffWait for
// it to end, and only then sends SIGKILL (followed by a 150 ms pause). Never
// fails.
bool kill_stale_instance(std::uint32_t pid, std::uint16_t port, const ProbeOutcome& probe = {});

// True when an HTTP answer (status line, headers and body, any bytes) names
// the product.
bool answer_names_product(std::string_view answer);

}  // namespace tevlo::server
