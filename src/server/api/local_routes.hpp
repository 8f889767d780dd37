#pragma once
// The routes that act on this machine itself: jobs on local paths, saving and
// opening results, the demo and its sample files.
#include "server/http/router.hpp"

namespace tevlo::server::jobs {
struct ServerState;
}

namespace tevlo::server::api {

// Adds those routes to `router`; each handler works on its own copy of
// `state`.
void add_local_routes(http::Router& router, const jobs::ServerState& state);

}  // namespace tevlo::server::api
