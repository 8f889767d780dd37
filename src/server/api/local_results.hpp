#pragma once
// Saving a job's results into the user's download folder and opening them
// with the desktop's default application, on this machine.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "server/http/reply.hpp"
#include "server/http/request.hpp"
#include "server/jobs/state.hpp"

namespace tevlo::server::api {

// POST "/api/v1/jobs/{id}/save/{kind}", ".../save-all", ".../save-downloads".
boost::asio::awaitable<http::Reply> handle_save_kind(http::Request& request, jobs::ServerState state);
boost::asio::awaitable<http::Reply> handle_save_all(http::Request& request, jobs::ServerState state);
boost::asio::awaitable<http::Reply> handle_save_to_downloads(http::Request& request, jobs::ServerState state);

// POST "/api/v1/jobs/{id}/open/{kind}" and ".../open-file". Only a job's own
// result file with the extension of its kind is handed to the opener.
boost::asio::awaitable<http::Reply> handle_open_kind(http::Request& request, jobs::ServerState state);
boost::asio::awaitable<http::Reply> handle_open_file(http::Request& request, jobs::ServerState state);

}  // namespace tevlo::server::api
