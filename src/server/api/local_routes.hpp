#pragma once
// The routes that act on this machine itself: jobs on local paths, saving and
// opening results, the demo and its sample files, and the handoff that stops
// this instance for a newer one.
#include "server/http/router.hpp"

namespace tevlo::server::jobs {
struct ServerState;
}

namespace tevlo::server::api {

// Adds those routes to `router`; each handler works on its own copy of
// `state`. Path jobs, saving, opening and the handoff act only for callers
// on this machine (see local_trust.hpp); their replies carry no
// cross-origin headers.
void add_local_routes(http::Router& router, const jobs::ServerState& state);

}  // namespace tevlo::server::api
