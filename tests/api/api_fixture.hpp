/*
 * Runs the job API inside the test process behind a real loopback socket, so a test can send
 * requests over HTTP and still look straight into the server's state. The constructor starts the
 * runtime, builds state and routes on a temporary work folder and spawns the serving coroutine;
 * its future, kept in done_, is what the destructor waits on after asking for a stop. wait_final
 * and job_dirs bypass HTTP and read the job store and the folder.
 */
#pragma once
// The job API served from a real runtime and state on a free loopback port.
#include <utility>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/fs.hpp"
#include "server/api/job_api.hpp"
#include "server/http/server.hpp"
#include "server/jobs/record.hpp"
#include "server/jobs/runtime.hpp"
#include "server/jobs/state.hpp"
#include "server/jobs/store.hpp"
#include "support/http_client.hpp"

namespace tevlo::test {

inline std::string test_deck_bytes(const std::string& name) {
    return fs::read_file(std::filesystem::path(TEVLO_TESTDATA_DIR) / name);
}

class ApiFixture : public ::testing::Test {
protected:
    explicit ApiFixture(std::size_t slots = 2) : runtime_(4, 8), tmp_("tevlo_api_test_") {
        namespace asio = boost::asio;
        runtime_.start();
        work_ = tmp_.path() / "work";
        std::filesystem::create_directories(work_);
        state_ = server::jobs::make_server_state(runtime_, work_, slots);
        server::http::Router router;
        server::api::add_job_routes(router, state_);
        stop_ = std::make_shared<server::http::StopLatch>();
        // Port 0 has the kernel pick a free port, so tests running in parallel do not collide. The
        // number must be read back before the listener is moved into the coroutine below.
        auto listener = server::http::bind_listener(runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
        port_ = listener.local_endpoint().port();
        done_ = asio::co_spawn(runtime_.executor(),
                               server::http::serve_until_stopped(
                                   std::move(listener), std::make_shared<server::http::Router>(std::move(router)), stop_),
                               asio::use_future);
    }
    ~ApiFixture() override {
        stop_->request_stop();
        state_.shutdown_signal.fire();
        // Bounded, so a server that does not stop cannot hang the test here. The runtime is joined
        // afterwards, before the members its threads may use are destroyed.
        done_.wait_for(std::chrono::seconds(30));
        runtime_.stop();
        runtime_.join();
    }

    std::optional<HttpResponse> upload(std::string_view route, const std::vector<FormPart>& parts) {
        return http_request(port_, "POST", route, form_body(parts, "tEvLoBoUnDaRy"),
                            {{"content-type", "multipart/form-data; boundary=tEvLoBoUnDaRy"}});
    }
    std::optional<HttpResponse> get(std::string_view target) { return http_request(port_, "GET", target); }

    // Entries directly in the work folder.
    std::vector<std::string> job_dirs() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(work_)) out.push_back(e.path().filename().string());
        return out;
    }

    std::optional<server::jobs::JobRecord> wait_final(const std::string& id,
                                                      std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // A missing record is polled again just like an unfinished job, so a wrong id ends as
            // nullopt after the full limit.
            auto r = state_.jobs->snapshot(id);
            if (r && server::jobs::is_final(r->state)) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    // Members are destroyed in reverse order: the state goes before the temporary folder it works
    // in, and the runtime goes last.
    server::jobs::Runtime runtime_;
    fs::TempDir tmp_;
    std::filesystem::path work_;
    server::jobs::ServerState state_;
    std::shared_ptr<server::http::StopLatch> stop_;
    std::uint16_t port_ = 0;
    std::future<void> done_;
};

inline std::string job_id_of(const HttpResponse& r) { return nlohmann::json::parse(r.body).at("job_id"); }

}  // namespace tevlo::test
