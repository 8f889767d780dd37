#pragma once
// Jobs on decks that already lie on this machine, named by path in a JSON
// body, and the demo job on a generated sample deck.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "server/http/reply.hpp"
#include "server/http/request.hpp"
#include "server/jobs/state.hpp"

namespace tevlo::server::api {

boost::asio::awaitable<http::Reply> handle_convert_path(http::Request& request, jobs::ServerState state);
boost::asio::awaitable<http::Reply> handle_compress_path(http::Request& request, jobs::ServerState state);
boost::asio::awaitable<http::Reply> handle_pdf_path(http::Request& request, jobs::ServerState state);

// POST "/api/v1/demo?lang=...": writes the sample deck into a new job folder
// and starts a process job with all three outputs on it.
boost::asio::awaitable<http::Reply> handle_demo(http::Request& request, jobs::ServerState state);

}  // namespace tevlo::server::api
