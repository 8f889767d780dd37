#include "server/api/local_routes.hpp"

namespace tevlo::server::api {

// None yet: their paths answer 404.
void add_local_routes(http::Router&, const jobs::ServerState&) {}

}  // namespace tevlo::server::api
