#pragma once
// A real server on loopback for the local-route tests: the job engine's
// runtime, the job routes and the local routes, served on a free port, with
// the compile service stood in for on loopback.
#include <utility>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "server/http/server.hpp"
#include "server/jobs/record.hpp"
#include "server/jobs/runtime.hpp"
#include "server/jobs/state.hpp"
#include "support/cloud_double.hpp"
#include "support/http_client.hpp"

namespace tevlo::server::api::test {

class LocalServer {
public:
    // `any_address`: listen on 0.0.0.0 instead of 127.0.0.1.
    explicit LocalServer(bool any_address = false);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    std::uint16_t port() const { return port_; }
    jobs::ServerState& state() { return state_; }
    const std::filesystem::path& work_dir() const { return state_.work_dir; }
    const std::filesystem::path& tmp() const { return tmp_.path(); }
    // True once the shutdown signal has fired.
    bool shutdown_fired() const;

    // One request with our Host header and the extra headers given.
    tevlo::test::HttpResponse post(const std::string& target, const std::string& body = {},
                            const std::vector<std::pair<std::string, std::string>>& headers = {});
    tevlo::test::HttpResponse post_json(const std::string& target, const std::string& body);
    tevlo::test::HttpResponse get(const std::string& target);
    // Sends the bytes as they are and reads one response.
    tevlo::test::HttpResponse raw(const std::string& bytes);

    std::optional<jobs::JobRecord> wait_final(const jobs::JobId& id,
                                              std::chrono::seconds limit = std::chrono::seconds(180));
    // Registers a finished record as the job engine would leave it.
    void add_record(jobs::JobRecord record);
    // Number of jobs in the store.
    std::size_t job_count() const;

private:
    // Jobs that convert talk to a local stand-in of the compile service.
    tevlo::testing::CloudDouble cloud_;
    tevlo::testing::UseCloudDouble use_cloud_{cloud_};
    jobs::Runtime runtime_;
    fs::TempDir tmp_;
    jobs::ServerState state_;
    std::shared_ptr<http::StopLatch> stop_;
    std::shared_ptr<std::atomic<bool>> fired_;
    jobs::ShutdownSignal::Registration on_fire_;
    std::uint16_t port_ = 0;
    std::future<void> served_;
};

nlohmann::json json_of(const tevlo::test::HttpResponse& r);

// A real deck from the test data folder.
std::filesystem::path real_deck(const std::string& name);

// A deck whose one movie is `bytes` of noise.
void write_movie_deck(const std::filesystem::path& deck, std::size_t bytes);

}  // namespace tevlo::server::api::test
