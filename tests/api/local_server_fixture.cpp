/*
 * Runs a job server inside the test process and gives tests blocking helpers to talk to it. The
 * constructor builds the state and routes, binds a port, starts the runtime and spawns the accept
 * loop, whose end is reported through a future. Requests go over real sockets to that port, while
 * the job helpers read and write the store in `state_` directly. The destructor stops the loop
 * before it stops the runtime that carries it.
 */
#include "local_server_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "server/api/job_api.hpp"
#include "support/deck_builder.hpp"
#include "server/api/local_routes.hpp"

namespace tevlo::server::api::test {

namespace asio = boost::asio;

LocalServer::LocalServer(bool any_address)
    : runtime_(4, 8), tmp_("tevlo-local-routes-"), stop_(std::make_shared<http::StopLatch>()),
      fired_(std::make_shared<std::atomic<bool>>(false)) {
    state_ = jobs::make_server_state(runtime_, tmp_.path() / "work", 2);
    std::filesystem::create_directories(state_.work_dir);
    // The callback holds its own references to the flag and the latch instead of `this`, so it
    // does not depend on the fixture's members.
    on_fire_ = state_.shutdown_signal.on_fire([fired = fired_, stop = stop_] {
        fired->store(true);
        stop->request_stop();
    });
    http::Router router;
    add_job_routes(router, state_);
    add_local_routes(router, state_);
    // Port 0 lets the system pick a free port. The real number has to be read back before the
    // listener is moved into the server coroutine below.
    auto listener = http::bind_listener(
        runtime_.executor(), {asio::ip::make_address(any_address ? "0.0.0.0" : "127.0.0.1"), 0});
    port_ = listener.local_endpoint().port();
    state_.port->store(port_);
    runtime_.start();
    served_ = asio::co_spawn(runtime_.executor(),
                             http::serve_until_stopped(std::move(listener),
                                                       std::make_shared<const http::Router>(std::move(router)), stop_),
                             asio::use_future);
}

LocalServer::~LocalServer() {
    stop_->request_stop();
    state_.shutdown_signal.fire();
    // The wait needs the runtime still running, and is bounded: after ten seconds teardown goes on
    // whatever the server is doing.
    served_.wait_for(std::chrono::seconds(10));
    runtime_.stop();
    runtime_.join();
}

bool LocalServer::shutdown_fired() const { return fired_->load(); }

tevlo::test::HttpResponse LocalServer::post(const std::string& target, const std::string& body,
                                     const std::vector<std::pair<std::string, std::string>>& headers) {
    auto r = tevlo::test::http_request(port_, "POST", target, body, headers);
    // ASSERT_* needs a void function, so a failed request is recorded here and the caller gets an
    // empty response.
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(tevlo::test::HttpResponse{});
}

tevlo::test::HttpResponse LocalServer::post_json(const std::string& target, const std::string& body) {
    return post(target, body, {{"content-type", "application/json"}});
}

tevlo::test::HttpResponse LocalServer::get(const std::string& target) {
    auto r = tevlo::test::http_request(port_, "GET", target);
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(tevlo::test::HttpResponse{});
}

tevlo::test::HttpResponse LocalServer::raw(const std::string& bytes) {
    tevlo::test::RawConnection c(port_);
    c.send(bytes);
    auto r = c.read_response(std::chrono::seconds(30));
    EXPECT_TRUE(r.has_value());
    return r.value_or(tevlo::test::HttpResponse{});
}

// Polls the store every 20 ms. An id the store does not know is polled until the limit as well,
// then gives nullopt.
std::optional<jobs::JobRecord> LocalServer::wait_final(const jobs::JobId& id, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto r = state_.jobs->snapshot(id);
        if (r && jobs::is_final(r->state)) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

void LocalServer::add_record(jobs::JobRecord record) {
    ASSERT_TRUE(state_.jobs->insert(std::move(record), jobs::JobChannel::open(8)));
}

std::size_t LocalServer::job_count() const { return state_.jobs->size(); }

nlohmann::json json_of(const tevlo::test::HttpResponse& r) {
    // With exceptions off, a bad body yields a discarded value, which the next line reports
    // together with the text.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
}

std::filesystem::path real_deck(const std::string& name) { return std::filesystem::path(TEVLO_TESTDATA_DIR) / name; }

void write_movie_deck(const std::filesystem::path& deck, std::size_t bytes) {
    tevlo::testing::DeckBuilder builder;
    builder.add_media("ppt/media/media1.mp4", tevlo::testing::noise_bytes(bytes));
    const std::string slide = builder.add_slide({}, "");
    // The target is relative to the slide's folder: from ppt/slides it leads to
    // ppt/media/media1.mp4.
    builder.add_relationship(slide, "rIdM", "video", "../media/media1.mp4");
    builder.write(deck);
}

}  // namespace tevlo::server::api::test
