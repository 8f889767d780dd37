#pragma once
// Asking an older instance of the program that holds our port to stop, and
// stopping the one that holds our work directory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tevlo::server {

// The pid file in the work folder: "pid:port" of the running server, for
// people and other programs to read. A start never acts on it: the pid of a
// server that was killed may name any process by now.
inline constexpr std::string_view pid_file_name = ".tevlo-server.pid";

// How long an older instance that has been asked to stop (by the handoff or
// SIGTERM) may take to end before it is ended by force: as long as a stop of
// a busy server takes, running jobs ended and their files cleaned up.
inline constexpr std::chrono::milliseconds kHandoffWait{15000};

// What the probe of an older instance found: it answered as this program
// (the detection line has been printed), and it accepted the handoff (a 2xx
// answer; a refusal, such as a 503 at its connection cap, is no handoff).
struct ProbeOutcome {
    bool detected = false;
    bool handed_off = false;
};

// Asks an older instance that answers on `port` to stop; never fails.
//
// It asks "/health" on 127.0.0.1:`port`; when the answer holds "TevloPPT"
// or "Brimsel", it prints a line, posts "/__tevlo_shutdown" and pauses
// 120 ms. Each connect and read waits at most 400 ms. It signals no
// process: whoever answers the port is asked, and only asked.
ProbeOutcome takeover_older_instance(std::uint16_t port);

// Stops the older server of a work directory on `port` and waits for it to
// end. `holder` is the process that holds the work directory's lock, as the
// kernel reports it (none when unknown); `current_holder` tells who holds it
// now. The holder is held through a pidfd and checked to be a live instance
// of this program of this user that still holds the lock; only then is it
// signalled. The probe asks whatever answers the port; the detection line
// is printed unless the probe did. A holder that did not accept the handoff
// gets SIGTERM; every holder gets SIGCONT, so that a stopped one can act on
// the request. It is given kHandoffWait to end and only then ended with
// SIGKILL (followed by a 150 ms pause). True when the holder was such an
// instance and has ended; false when nobody was signalled (the handoff may
// still have asked whoever answered). Never fails.
bool stop_older_server(std::optional<std::uint32_t> holder, std::uint16_t port,
                       const std::function<std::optional<std::uint32_t>()>& current_holder);

// True when an HTTP answer (status line, headers and body, any bytes) names
// the product.
bool answer_names_product(std::string_view answer);

}  // namespace tevlo::server
