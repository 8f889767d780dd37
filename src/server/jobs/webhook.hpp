#pragma once
// The one notification of a finished job: an HTTP POST of its final snapshot
// as JSON to the address the client gave. Best effort: nothing is retried,
// no failure is reported.
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "server/jobs/record.hpp"
#include "server/jobs/runtime.hpp"
#include "server/jobs/state.hpp"

namespace tevlo::server::jobs {

struct WebhookRules {
    // The job was created by a loopback client: loopback targets are
    // allowed, and this machine's own addresses on every port but the
    // server's. Otherwise no address of this machine is allowed at all.
    bool allow_loopback = false;
    // This server's own port: refused on every local address (0: none).
    std::uint16_t server_port = 0;
    // Whole exchange, connection included.
    long timeout_ms = 10'000;
    // Certificates to trust for https instead of the system's store (empty:
    // the system's store).
    std::string ca_file;
};

// Longest URL that is sent to.
inline constexpr std::size_t kMaxWebhookUrlBytes = 2048;

// Whether the URL may be posted to at all: "http://" or "https://" exactly,
// at most 2,048 bytes, no control byte, no user information for "http://".
bool webhook_url_acceptable(std::string_view url);

// Whether a resolved address may be connected to under `rules`, an IPv6
// address carrying an IPv4 one (::ffff:a.b.c.d) judged as that IPv4
// address: never link-local, unspecified, multicast or broadcast; loopback
// only when allowed; never this server's own port on a local address; no
// local address at all for a job from another machine (whether an address
// is this machine's is asked of the kernel's routing at each call).
bool webhook_address_allowed(const sockaddr* address, socklen_t length, const WebhookRules& rules);

// Blocking: posts `body` to `url` with libcurl (http and https, no
// redirects, no proxy), connecting only to allowed addresses. Returns the
// reply's status, 0 when nothing was answered.
long post_webhook(const std::string& url, const std::string& body, const WebhookRules& rules);

// Blocking (the job task calls it on the blocking pool, still holding the
// job's slot): writes the snapshot and posts it; never fails.
void send_job_webhook(const ServerState& state, const std::string& url, const JobRecord& snapshot,
                      bool loopback_client) noexcept;

}  // namespace tevlo::server::jobs
