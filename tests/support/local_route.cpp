/*
 * Adds a local route with the ip program in the constructor and deletes it in the destructor. A
 * failure does not throw: added_ stays false and why_not_ holds the reason.
 */
#include "support/local_route.hpp"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "core/process.hpp"

namespace tevlo::testing {

namespace {

process::RunResult ip_route(const std::string& verb, const std::string& prefix) {
    process::RunOptions options;
    options.capture_stderr = true;
    options.timeout = std::chrono::seconds(30);
    return process::run({"ip", "route", verb, "local", prefix, "dev", "lo"}, options);
}

}  // namespace

// The result of the first "del" is ignored, since normally there is no such route and the command
// fails.
ScopedLocalRoute::ScopedLocalRoute(std::string prefix) : prefix_(std::move(prefix)) {
    if (::geteuid() != 0) {
        why_not_ = "needs root to add a route";
        return;
    }
    if (!process::find_on_path("ip")) {
        why_not_ = "needs the ip program";
        return;
    }
    // One left behind by an interrupted run goes first.
    ip_route("del", prefix_);
    const auto r = ip_route("add", prefix_);
    added_ = r.ok();
    if (!added_) why_not_ = "ip route add local " + prefix_ + " failed: " + r.err;
}

ScopedLocalRoute::~ScopedLocalRoute() {
    // A route that was not added here is left alone.
    if (added_) ip_route("del", prefix_);
}

}  // namespace tevlo::testing
