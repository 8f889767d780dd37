/*
 * Registers the POST routes for work on this machine and wraps all but the demo route in a caller
 * check. A guarded request passes through refuse_foreign_caller, then the handler, then
 * local_reply. Handlers get their own clone of the server state, so they can keep it beyond the
 * request, as the shutdown route does: it answers first and fires the shutdown signal from a
 * separate coroutine.
 */
#include <utility>

#include "server/api/local_routes.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

#include "server/api/job_api.hpp"
#include "server/api/local_path_jobs.hpp"
#include "server/api/local_results.hpp"
#include "server/api/local_trust.hpp"
#include "server/jobs/runtime.hpp"
#include "server/jobs/state.hpp"

namespace tevlo::server::api {

namespace asio = boost::asio;

namespace {

using LocalHandler = std::function<asio::awaitable<http::Reply>(http::Request&, jobs::ServerState)>;

// A handler that first checks who is calling, and whose replies no other
// origin may read.
http::Handler guarded(const jobs::ServerState& state, LocalCaller caller, LocalHandler fn) {
    // The captures live in the closure, not in the coroutine frame, so the stored handler must
    // outlive every request still running in it.
    return [state = jobs::clone_server_state(state), caller, fn = std::move(fn)](
               http::Request& request) -> asio::awaitable<http::Reply> {
        // A refusal ends the request here, before fn runs or has any effect.
        if (auto refusal = refuse_foreign_caller(request, caller)) co_return std::move(*refusal);
        http::Reply reply = co_await fn(request, jobs::clone_server_state(state));
        co_return local_reply(std::move(reply));
    };
}

// Waits 20 ms so that the reply has time to go out before the signal fires. The state is taken by
// value because this coroutine outlives the handler that spawned it.
asio::awaitable<void> signal_shutdown_after_delay(jobs::ServerState state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    state.shutdown_signal.fire();
}

asio::awaitable<http::Reply> handle_handoff_shutdown(http::Request&, jobs::ServerState state) {
    const std::string line = "Received handoff signal from a newer TevloPPT instance; shutting down cleanly...\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    // Copied out first: the order in which call arguments are evaluated is not fixed, so reading
    // state.executor beside std::move(state) could read a moved-from state.
    const auto executor = state.executor;
    asio::co_spawn(executor, signal_shutdown_after_delay(std::move(state)), asio::detached);
    co_return http::json_reply(200, R"({"status":"shutting_down"})");
}

}  // namespace

void add_local_routes(http::Router& router, const jobs::ServerState& state) {
    using http::Method;
    const auto machine = LocalCaller::this_machine;
    router.add(Method::post, "/api/v1/convert-path", guarded(state, machine, handle_convert_path));
    router.add(Method::post, "/api/v1/compress-path", guarded(state, machine, handle_compress_path));
    router.add(Method::post, "/api/v1/pdf-path", guarded(state, machine, handle_pdf_path));
    router.add(Method::post, "/api/v1/jobs/{id}/save/{kind}", guarded(state, machine, handle_save_kind));
    router.add(Method::post, "/api/v1/jobs/{id}/save-all", guarded(state, machine, handle_save_all));
    router.add(Method::post, "/api/v1/jobs/{id}/save-downloads", guarded(state, machine, handle_save_to_downloads));
    router.add(Method::post, "/api/v1/jobs/{id}/open/{kind}", guarded(state, machine, handle_open_kind));
    router.add(Method::post, "/api/v1/jobs/{id}/open-file", guarded(state, machine, handle_open_file));
    // The one route here that asks for this_user instead of this_machine, as it stops the whole
    // server.
    router.add(Method::post, "/__tevlo_shutdown", guarded(state, LocalCaller::this_user, handle_handoff_shutdown));
    // Added without guarded: the request names no path, only a language, and the deck goes into a
    // new job folder.
    router.add(Method::post, "/api/v1/demo",
               [state = jobs::clone_server_state(state)](http::Request& request) -> asio::awaitable<http::Reply> {
                   co_return co_await handle_demo(request, jobs::clone_server_state(state));
               });
}

}  // namespace tevlo::server::api
